// The file-manager server: owns the PDV socket, the engine with its jobs, the
// worker thread that runs the engine, and the path map. The window (or the
// daemon) creates one; several in one process share nothing.
//
// Threads: construction, Shutdown, destruction, AddPath/ClearPaths/SetPaths,
// SetFollowLinksOutside, Get/SetOwnStation and GetPacketCount come from the owner's thread; the
// receive thread only wakes the worker; the worker runs every engine operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/Sockets.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/pathmap.h"
#include "server/transfer_journal.h"

// What the jobs that ended since the start add up to, for the plant's
// monitoring.
struct JobTotals {
  struct Station {
    uint64_t bytesRead = 0;     // data nodes read: files, listings, reports
    uint64_t bytesWritten = 0;  // data nodes wrote
  };
  std::map<int, Station> stations;     // by station number
  std::map<int, uint64_t> endedByResult;  // jobs by the error they ended with; -1: ok
};

class MRUVEvivad final : public Lodex_MessageInterface, private MPDVSocketOwner {
 public:
  // Opens the UDP endpoint on port (0: a free port, for tests) of the local
  // address listenIp (host byte order; 0: every address) and starts the
  // receive and worker threads. Whether that worked: GetPort() != 0.
  explicit MRUVEvivad(int port = PDV_UDP_PORT, uint32_t listenIp = 0);
  // Shuts down; the engine's jobs are freed and their streams closed.
  ~MRUVEvivad();
  MRUVEvivad(const MRUVEvivad&) = delete;
  MRUVEvivad& operator=(const MRUVEvivad&) = delete;

  // Stops the worker (after its current operation) and closes the socket,
  // which ends the receive thread. Idempotent.
  void Shutdown();

  // Path map edits; each publishes a new map at once. A pair with an empty
  // side is skipped.
  void AddPath(const char* rtosPrefix, const char* serverPrefix);
  void ClearPaths();
  // Replaces every added pair by rows in one step, so a translation running
  // meanwhile sees the old or the new map, never one half rebuilt.
  void SetPaths(const std::vector<PathRow>& rows);
  // Lets symbolic links below the host prefixes lead outside them (off by
  // default: such links are refused). Takes effect for the next request.
  void SetFollowLinksOutside(bool follow);

  // Seconds a station may be silent before its jobs are abandoned; 0 keeps
  // jobs for ever. Any thread; the worker applies it at its next check.
  void SetJobIdleTimeout(uint32_t seconds) { jobIdleTimeout.store(seconds); }

  // Serves only datagrams from the IPv4 addresses and networks text lists
  // ("192.168.10.0/24, 10.1.2.3"); empty: every source. Entries that are no
  // address or network are logged and ignored. Takes effect at once.
  void SetAllowFrom(const std::string& text);

  // The transfer journal's file (empty: none); Reopen after logrotate;
  // Drain waits until every finished job so far is written.
  void SetJournalFile(const std::string& path) { journal_.SetFile(path); }
  void ReopenJournal() { journal_.Reopen(); }
  void DrainJournal() { journal_.Drain(); }

  // The link health of every station, in peer table order, with the jobs
  // each has open as of the worker's last pass. Any thread.
  std::vector<StationHealth> GetStationHealth();

  // The totals of the jobs ended so far. Any thread; the worker adds to them
  // under a lock of their own, held for a copy only.
  JobTotals GetJobTotals();
  // Journal lines lost: dropped from a full queue or refused by the file.
  // Any thread.
  uint64_t GetJournalDropped() { return static_cast<uint64_t>(journal_.DroppedCount()); }

  uint64_t GetPacketCount() { return socket.GetPacketCount(); }
  // How often received records woke the worker (each costs a thread
  // switch); blocks a write only needs to store wake it once per window.
  uint64_t GetWorkerWakeUps() const { return workerWakeUps.load(std::memory_order_relaxed); }
  int GetPort() const { return socket.GetPort(); }
  MPDVSocket& Socket() { return socket; }

  // Lodex_MessageInterface
  void SendRecord(const uint8_t* record, uint32_t linkEpoch) override;
  int ReplyRoom(int station) override { return socket.ReplyRoom(station); }
  void WithdrawRecords(int station, int jobNumber) override {
    socket.WithdrawReplies(station, jobNumber);
  }
  void ErrorMessage(const char* text) override;
  void TransactionMessage(const char* text) override;
  void FQuittung() override;
  void UserMessage(const char* text) override;
  void SetOwnStation(int station) override;
  int GetOwnStation() override;
  void Notify() override;
  std::shared_ptr<const PathMapEntry> GetPathMap() override;
  void JobFinished(const Auftrag& job) override;

 private:
  void WakeUp() override;  // MPDVSocketOwner: receive thread
  bool CanWait(const uint8_t* record) override;  // MPDVSocketOwner: receive thread
  // Worker: how many more blocks each receiving job takes before it owes the
  // node a reply.
  void PublishQuietBlocks();
  void WorkerLoop();
  // Builds the map from rows_, logs each pair taken and publishes it.
  // REQUIRES: pathLock held.
  void PublishPathMap();
  // Counts the engine's open jobs per station and publishes the counts for
  // GetStationHealth, when jobs were made or ended since. Worker only.
  void PublishOpenJobs();
  // After a change of the path map: ends the writes it no longer allows.
  // Worker only.
  void ApplyPathMapToRunningWrites();
  // Ends the jobs of a life of their station's link that has ended, and
  // those of stations silent for longer than the idle timeout (checked once
  // a second). Worker only.
  void EndLeftOverJobs();

  std::thread worker;
  std::atomic<int> workerThreadId{0};
  std::atomic<bool> stopRequested{false};
  std::atomic<uint32_t> jobIdleTimeout{JOB_IDLE_TIMEOUT_DEFAULT};
  static constexpr uint64_t kIdleCheckIntervalMs = 1000;
  // Worker only: what EndLeftOverJobs last saw.
  uint64_t lifeChangesSeen_ = 0;
  bool endedLifeWaits_ = false;  // requests of an ended life wait: look again
  uint64_t lastIdleCheckMs_ = 0;
  StationLife lives_[kStationCount];
  std::mutex workerExitLock;
  std::condition_variable workerExit;
  bool workerEnded = false;  // guarded by workerExitLock

  // Received records wake the worker: a semaphore of initial count 0 and
  // maximum count 1, so wake-ups that come while one is pending fold into it.
  // Built on a condition variable: libstdc++'s std::counting_semaphore
  // yields the processor four times before its timed wait blocks, and each
  // release makes a system call. A write wakes the worker for every block,
  // so that took processor time from the receive thread and the node.
  std::mutex wakeLock;
  std::condition_variable wakeSignal;
  bool wakePending = false;  // guarded by wakeLock
  std::atomic<uint64_t> workerWakeUps{0};

  // Blocks a node sends into a write only need storing until every 16th,
  // which the node waits for the server to acknowledge: those may wait in the
  // socket's queue without waking the worker. One row per receiving job,
  // chained per station so that a block finds its row at once.
  struct QuietBlocks {
    uint8_t station;
    uint8_t job;
    int left;  // blocks still to come before the one that needs a reply
    int next;  // the station's next row (counted from 1), or 0
  };
  std::mutex quietLock;
  std::vector<QuietBlocks> quietBlocks;     // guarded by quietLock
  int16_t quietFirst_[kStationCount] = {};  // each station's first row (from 1), or 0; guarded by quietLock

  std::mutex pathLock;                               // guards the three fields below
  std::vector<PathRow> rows_;                        // as added, in order
  bool followLinksOutside_ = false;
  std::shared_ptr<const PathMapEntry> pathSnapshot;  // the built-in entry first
  // Counts the changes of pathSnapshot; the worker compares it with the
  // count its jobs last met (appliedPathGeneration_, worker only).
  std::atomic<uint64_t> pathGeneration_{0};
  uint64_t appliedPathGeneration_ = 0;

  TransferJournal journal_;

  std::mutex totalsLock_;
  JobTotals totals_;  // guarded by totalsLock_

  // Open jobs per station, copied by the worker whenever jobs were made or
  // ended, so readers never touch the engine.
  std::mutex healthLock;
  int openJobs_[kStationCount] = {};  // guarded by healthLock
  uint64_t openJobsVersion_ = 0;      // worker only: EngineState::jobChanges copied
  bool pumpHeldBack_ = false;         // worker only: the last Pump left a job for lack of room

  // The engine; only the worker touches it (installed as its current
  // engine). Its jobs and their streams go with the server.
  Engine engine_{this};

  std::mutex shutdownLock;
  bool shutDown = false;  // guarded by shutdownLock

  // Last member: its receive thread may call WakeUp as soon as it exists, and
  // it is destroyed (the thread ended) before everything above.
  MPDVSocket socket;
};
