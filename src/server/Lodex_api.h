// The one way in which the file-manager engine reaches the outside world:
// sending records, the log, the own station number and the path map. Each
// engine holds one (server/engine.h); the server is the real one.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>

// One path map entry: a node path prefix and the host path prefix it maps to.
// Entries form a list through next; the first one is built in (used 0, never
// matches).
struct PathMapEntry {
  uint32_t used = 0;
  char rtos_prefix[512] = {};
  char server_prefix[512] = {};
  // Symbolic links below server_prefix may lead outside it (the operator's
  // choice); 0: such links are refused.
  uint32_t follow_links_outside = 0;
  // 1: nodes may read below server_prefix but change nothing there.
  uint32_t read_only = 0;
  // The operator's row number (from 1) for log lines; 0 for the built-in entry.
  int row = 0;
  const PathMapEntry* next = nullptr;
};

struct Auftrag;

class Lodex_MessageInterface {
 public:
  // Hands a 256-byte record to the link layer for the station in bytes 0..1,
  // for the life linkEpoch of that station's link (the epoch of the request
  // or job it answers): a record for a life that has ended is not sent.
  virtual void SendRecord(const uint8_t* record, uint32_t linkEpoch) = 0;
  // How many more records may be handed on for station now; the pump
  // composes no more for it until its node has taken some. Worker thread.
  virtual int ReplyRoom(int /*station*/) { return INT_MAX; }
  // Takes back the records of job number jobNumber queued for station and not
  // yet on the wire (the job has been given up). Worker thread.
  virtual void WithdrawRecords(int /*station*/, int /*jobNumber*/) {}
  // Always logged, as "[Lodex] Error/Warning: <text>".
  virtual void ErrorMessage(const char* text) = 0;
  // Logged as "[Lodex] <text>" when LOG_TRANSACTIONS is set.
  virtual void TransactionMessage(const char* text) = 0;
  virtual void FQuittung() = 0;
  // Logged as it is when LOG_USER_MESSAGES is set.
  virtual void UserMessage(const char* text) = 0;
  virtual void SetOwnStation(int station) = 0;
  virtual int GetOwnStation() = 0;
  virtual void Notify() = 0;
  // The first entry of an immutable snapshot of the path map; the snapshot
  // stays valid while the returned pointer is held, whatever the window does.
  virtual std::shared_ptr<const PathMapEntry> GetPathMap() = 0;
  // A job has ended (job->error: the error number it ended with, or -1).
  // Worker thread; must not block.
  virtual void JobFinished(const Auftrag& /*job*/) {}

 protected:
  ~Lodex_MessageInterface() = default;
};
