// The transfer journal: one JSON object per line for every finished job, in
// a file the operator names (JournalFile). Lines are queued by the worker
// and written by the journal's own thread, so a slow or full disk never holds
// up the link; each line is appended and flushed on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"

struct Auftrag;

// What the journal records of one finished job.
struct JournalRecord {
  int64_t timeMs = 0;  // when it ended, ms since 1970 UTC
  int station = 0;
  std::string peer;      // dotted IPv4 address of the station, or empty
  std::string kind;      // read, write, append, update, listing, delete, ...
  std::string nodePath;  // UTF-8
  std::string hostPath;  // UTF-8
  uint64_t bytes = 0;
  uint32_t blocks = 0;
  int64_t durationMs = 0;
  int error = -1;         // -1: ok
  std::string errorText;  // with error
};

// The kind of job as the journal names it: the job's journal_kind when set,
// else from its mode word, or read and write for D and A jobs, message for
// the console.
std::string JournalKind(const Auftrag& job);

// The operation a mode word ("860E": 4 characters) selects, named as the
// journal names it; null for none.
const char* JournalKindOfModeWord(const char* word);

// True for the kinds in which a node sends data (write, append, update).
bool JournalKindWrites(const std::string& kind);

// One JSON object and a line feed: {"time":..,"station":..,"peer":..,
// "kind":..,"node_path":..,"host_path":..,"bytes":..,"blocks":..,
// "duration_ms":..,"result":"ok"} or "result":{"error":N,"text":".."}.
std::string JournalLine(const JournalRecord& record);

// Thread-safe. Not copyable.
class TransferJournal {
 public:
  // Lines waiting beyond this are dropped (and counted) instead of queued.
  static constexpr size_t kQueueLimit = 4096;
  // How long destruction waits for the journal's thread to write what is
  // queued before it leaves the thread behind.
  static constexpr std::chrono::milliseconds kStopWait = std::chrono::seconds(5);

  explicit TransferJournal(std::chrono::milliseconds stopWait = kStopWait);
  // Writes what is queued, waiting stopWait at most: a write held by the
  // file system (a hung network mount) is left to finish on its own, with
  // the lines behind it lost, so that the service still stops.
  ~TransferJournal();
  TransferJournal(const TransferJournal&) = delete;
  TransferJournal& operator=(const TransferJournal&) = delete;

  // Writes to path from now on; empty: no journal. Opening happens on the
  // journal's thread and never waits: a path that is no regular file or
  // character device (a pipe, a socket, a directory) is refused. A file that
  // cannot be opened is logged once and its lines dropped until the next
  // SetFile or Reopen; one that does not take a line is logged when that
  // begins and, with the count of lines lost, when it takes one again or is
  // closed.
  void SetFile(const std::string& path);
  // True while a file is named (whether or not it could be opened).
  bool IsOn();
  // Closes and opens the file again (after logrotate moved it).
  void Reopen();
  // Queues one record; never waits for the disk.
  void Add(const JournalRecord& record);
  // Waits until every line queued so far has been handled (tests).
  void Drain();
  // Lines lost: dropped at the full queue or not taken by the file.
  uint64_t DroppedCount();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  const std::chrono::milliseconds stopWait_;
  // Shared with the thread, which may outlive this object (see ~).
  std::shared_ptr<State> state_;
  std::thread thread_;
};
