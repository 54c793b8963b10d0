// The file-manager server: owns the PDV socket, the worker thread that runs the
// whole engine, and the path map. The window creates exactly one.
//
// Threads: construction, Shutdown, destruction, AddPath/ClearPaths,
// Get/SetOwnStation and GetPacketCount come from the window's thread; the
// receive thread only wakes the worker; the worker runs every engine operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/Sockets.h"
#include "server/Lodex_api.h"

class MRUVEvivad final : public Lodex_MessageInterface, private MPDVSocketOwner {
 public:
  // Opens the UDP endpoint on port (0: a free port, for tests), starts the
  // receive and worker threads and becomes the current interface.
  explicit MRUVEvivad(int port = PDV_UDP_PORT);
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
  void SetPaths(const std::vector<std::pair<std::string, std::string>>& rows);

  int GetPacketCount() { return socket.GetPacketCount(); }
  int GetPort() const { return socket.GetPort(); }
  MPDVSocket& Socket() { return socket; }

  // Lodex_MessageInterface
  void SendRecord(const uint8_t* record) override;
  void ErrorMessage(const char* text) override;
  void TransactionMessage(const char* text) override;
  void FQuittung() override;
  void UserMessage(const char* text) override;
  void SetOwnStation(int station) override;
  int GetOwnStation() override;
  void Notify() override;
  std::shared_ptr<const PathMapEntry> GetPathMap() override;

 private:
  void WakeUp() override;  // MPDVSocketOwner: receive thread
  void WorkerLoop();
  bool AppendPath(const char* rtosPrefix, const char* serverPrefix);  // REQUIRES: pathLock
  void PublishPathMap();                                              // REQUIRES: pathLock

  std::thread worker;
  std::atomic<int> workerThreadId{0};
  std::atomic<bool> stopRequested{false};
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

  std::mutex pathLock;                   // guards the two fields below
  std::vector<PathMapEntry> addedPaths;  // rows added by AddPath, in order
  std::shared_ptr<const std::vector<PathMapEntry>> pathSnapshot;  // built-in entry first

  std::mutex shutdownLock;
  bool shutDown = false;  // guarded by shutdownLock

  // Last member: its receive thread may call WakeUp as soon as it exists, and
  // it is destroyed (the thread ended) before everything above.
  MPDVSocket socket;
};
