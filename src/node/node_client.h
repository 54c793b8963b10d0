// The node's side of the file-manager exchanges, over a NodeLink:
//
//   Get   'S' (8008) -> 'K'; 'D' -> 'B'... ('I' after each window) -> 'O'
//         (server's count) -> 'C'
//   Put   'A' -> 'J' (window); 'B'... (wait for 'I' after each window);
//         'C' -> 'G' (server's count)
//   'T'   the server leads under its own job number: 'A' -> 'J'; 'B'... ('I'
//         after each window) -> 'C' -> 'G'; then, for a listing or report,
//         'U' under the node's job number (ReceiveTransfer). Listings and the
//         free-space report come this way (List, FreeSpace).
//   'R'   one operation by mode word -> 'U' (MakeDirectory, RemoveDirectory,
//         RemoveFile, ReadFileTime, SetFileTime).
//   'M'   a message for the operator -> 'Q' (SendMessage).
//   'F'   the station announcement; the server answers nothing (Announce).
//
// Every exchange runs under one job number of this client. A record of
// another job is dropped; unless it is a late answer (to an exchange that
// failed, or an 'L' answering the last record the node sent for a job), it
// is counted as a violation, as a real node would not accept it: a record
// for a job it never opened (in this run: nothing of an earlier run may
// reach it), or for one that has ended (a record delivered twice). An
// 'L' for the job fails the exchange with the server's error code; a failure
// on this side mid-transfer sends an 'L' so that the server drops its job.
//
// Blocking, single-threaded, like the link it uses. Not copyable.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_link.h"
#include "node/node_records.h"
#include "server/errors.h"

namespace node {

enum class FailureKind {
  kNone,
  kLink,        // the server stayed silent or the socket failed
  kRefused,     // the server answered with an 'L'
  kProtocol,    // the server sent something this exchange does not allow
  kBlockCount,  // the two block counts differ
  kLocal,       // a local file could not be read or written
  kUsage,       // the request cannot be expressed (e.g. a path too long)
  kInterrupted, // NodeLink::Interrupt ended the exchange
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  int errorCode = -1;   // kRefused: the code of the server's 'L'
  std::string message;  // complete text for the operator
};

// Receives the data of 'B' blocks in order.
class BlockSink {
 public:
  // False when the data cannot be kept; *error then says why.
  virtual bool Write(const uint8_t* data, size_t size, std::string* error) = 0;

 protected:
  ~BlockSink() = default;
};

// Supplies the data of 'B' blocks in order.
class BlockSource {
 public:
  // Up to capacity bytes into data; returns the count (0 only at the end),
  // or -1 with *error set.
  virtual long Read(uint8_t* data, size_t capacity, std::string* error) = 0;

 protected:
  ~BlockSource() = default;
};

// Collects received data in memory (listings, reports).
class StringSink : public BlockSink {
 public:
  bool Write(const uint8_t* data, size_t size, std::string*) override {
    text.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string text;
};

class TempFileSink;

// A node time stamp: the server host's local wall-clock time as a day number
// and the milliseconds since local midnight. It travels high byte first: in
// the 'U' that answers a file-time read (date at 15..16, time at 17..20) and
// after the path of a file-time set.
struct NodeTime {
  uint16_t date = 0;  // days since 31 December 1983 (day 0); 1 January 1984 is day 1
  uint32_t time = 0;  // 0 .. kMsPerDay - 1
};
inline constexpr uint32_t kMsPerDay = 86400000;

// The local calendar reading of a node time stamp.
struct CivilTime {
  int year = 1983;
  int month = 12;  // 1..12
  int day = 31;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// False when fields is no valid date and time or lies outside the days a
// node time stamp can carry (day 0 .. 65535: 1983-12-31 .. 2163-06-05).
bool CivilToNodeTime(const CivilTime& fields, NodeTime* stamp);
// REQUIRES: stamp.time < kMsPerDay.
CivilTime NodeTimeToCivil(NodeTime stamp);
// The local time of an instant (seconds and milliseconds since 1970 UTC) in
// the zone TZ selects. False when it lies outside what a stamp can carry.
bool NodeTimeFromUnix(int64_t seconds, int milliseconds, NodeTime* stamp);

// The listings a node can have built ('T' with a mode word of the directory
// group): lines end with CR.
enum class ListingKind {
  kDirectory,  // 800E: device header with the free space, three entries a line
  kLong,       // 860E: one line per entry with size and modification time
  kTree,       // 870E: the same for the directory and every one below it
};

// Called after every block: bytes so far and the total (-1 when unknown).
using ProgressFn = std::function<void(uint64_t bytesDone, int64_t bytesTotal)>;

struct NodeClientOptions {
  int replyTimeoutMs = 10000;  // longest wait for the server's next record
  int firstJob = 0;            // job number of the first exchange; 0 = random 1..127
  // The window a read asks for in its 'D' (four hex digits on the wire):
  // blocks the server sends before it waits for an 'I'. The server takes it
  // as a signed number and paces by its magnitude, 0 like 16.
  uint16_t readWindow = RECEIVE_WINDOW;
};

class NodeClient {
 public:
  static constexpr int kAnyJob = -1;

  // REQUIRES: link is open and outlives the client.
  NodeClient(NodeLink& link, const NodeClientOptions& options);
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Copies the host file that nodePath names into localFile. The data go to a
  // temporary file beside localFile, renamed over it only on success.
  bool Get(const std::string& nodePath, const std::string& localFile);

  // Copies localFile into the host file that nodePath names.
  bool Put(const std::string& localFile, const std::string& nodePath);

  // Has the server build a listing of the directory nodePath and receives
  // its text into *text (lines end with CR, no end mark).
  bool List(ListingKind kind, const std::string& nodePath, std::string* text);

  // The free-space report for nodePath ('T' 800D): "FREE SPACE ON ..." with
  // the figure in whole megabytes (the text says KB). The report exists only
  // in the server's job, so the transfer 'T' leads is the one way to get it;
  // an 'R' 800D would only be answered 'U'. A server that cannot tell the
  // free space answers nothing at all: the exchange then fails as kLink.
  bool FreeSpace(const std::string& nodePath, std::string* report);

  // Single operations ('R' -> 'U').
  bool MakeDirectory(const std::string& nodePath);    // 801A
  bool RemoveDirectory(const std::string& nodePath);  // 801B
  bool RemoveFile(const std::string& nodePath);       // 8001
  // The last-write time of the host file (8011). The server opens the file
  // for writing to read it: a read-only file is refused with error 9.
  bool ReadFileTime(const std::string& nodePath, NodeTime* stamp);
  // Sets the host file's times (C011).
  bool SetFileTime(const std::string& nodePath, NodeTime stamp);

  // Shows text to the server's operator ('M') and waits for its 'Q'. The
  // server's log keeps the first 77 characters.
  bool SendMessage(const std::string& text);

  // The station announcement 'F'. The server sends nothing back: this
  // returns once the link has delivered it. The first announcement a server
  // gets makes this station's number its own station number: from then on it
  // takes only frames addressed to that number (NodeLinkOptions::
  // serverStation must be changed to it), and later announcements change
  // nothing.
  bool Announce();

  // The failure of the last exchange that returned false.
  const Failure& LastFailure() const { return failure_; }
  // Records a real node would not accept (see above): how many, and the
  // first few described.
  uint64_t ViolationCount() const { return violationCount_; }
  const std::vector<std::string>& Violations() const { return violations_; }
  void SetProgress(ProgressFn progress) { progress_ = std::move(progress); }
  // The window later reads ask for (see NodeClientOptions::readWindow).
  void SetReadWindow(uint16_t window);

  // --- Building blocks for further exchanges. ---

  // Takes the next job number (1..127, wrapping) for a new exchange.
  int StartJob();
  int Job() const { return job_; }

  // Sends a request for the current job: param (mode word or window) at 6,
  // the priority "0010" at 10, the strings chained from 14.
  bool SendRequest(char code, const char* param, std::initializer_list<std::string_view> strings);

  // Sends a record without priority or strings: param (up to 8 characters,
  // may be null) at 6. For 'C', 'I', 'J', 'K', 'U' and the like.
  bool SendSimple(char code, int job, const char* param);

  // Waits for the next record of job (kAnyJob: any job) whose code is in
  // codes and copies it into record. An 'L' for job or errorJob fails with
  // kRefused; another code for job fails with kProtocol.
  bool AwaitRecord(int job, const char* codes, uint8_t* record, int errorJob = kAnyJob);

  // Receives 'B' blocks of job into sink until a record with one of endCodes
  // arrives (copied into endRecord); sends 'I' after every window blocks.
  bool ReceiveBlocks(int job, BlockSink& sink, const char* endCodes, uint32_t* blocks,
                     uint8_t* endRecord, uint32_t window = RECEIVE_WINDOW);

  // Sends source as 'B' blocks of job, waiting for the server's 'I' after
  // every window blocks.
  bool SendBlocks(int job, int window, BlockSource& source, uint32_t* blocks);

  // After a 'T' request of the current job: the transfer the server leads
  // ('A' -> 'J', blocks, 'C' -> 'G'), then, when closingU is set, the 'U'
  // under the current job (copied into closingRecord if not null).
  bool ReceiveTransfer(BlockSink& sink, bool closingU, uint8_t* closingRecord);

  // Tells the server to drop job: an 'L' with code. Best effort.
  void Abort(int job, ErrorCode code);

 private:
  bool Fail(FailureKind kind, std::string message);
  bool FailLink(LinkStatus status);
  bool FailRefused(const uint8_t* record);
  bool FailUnexpected(int job, const char* expected, const uint8_t* record);
  // A record of no job this exchange runs.
  void NoteStray(const uint8_t* record);
  // Takes the records that have already arrived: an 'L' (or any other
  // record) for job fails the exchange.
  bool CheckForRefusal(int job);
  // Sends the 'L' that matches a failure on this side (none for kLink and
  // kRefused: the server is gone or has dropped the job itself). After an
  // interrupt the link is cleared for this one record.
  void AbortAfterFailure(int job);
  bool SendRecord();
  void ReportProgress(uint64_t bytes);
  bool ReadFile(int job, const std::string& nodePath, TempFileSink& sink);
  // 'T' with modeWord for nodePath; the text the server sends lands in *text.
  bool ReceiveText(const char* modeWord, const std::string& nodePath, std::string* text);
  // 'R' with modeWord for nodePath -> 'U' (left in in_). When stamp is set,
  // its six bytes follow the path's chain string.
  bool Operation(const char* modeWord, const std::string& nodePath, const NodeTime* stamp);
  bool WriteFile(int job, const std::string& nodePath, BlockSource& source, uint32_t* sent);

  NodeLink& link_;
  NodeClientOptions options_;
  int station_;
  int job_ = 0;
  int serverJob_ = -1;  // the number a 'T' transfer runs under, once known
  int nextJob_;
  std::bitset<256> opened_;        // job numbers opened in this run
  std::bitset<256> endedUnclean_;  // ... whose exchange failed: late answers may come
  std::bitset<256> answerOwed_;    // ... whose last record was ours: an 'L' may answer it
  uint64_t violationCount_ = 0;
  std::vector<std::string> violations_;
  Failure failure_;
  ProgressFn progress_;
  int64_t progressTotal_ = -1;
  char readWindowText_[5] = {};  // options_.readWindow as the 'D' carries it
  uint32_t readPace_ = RECEIVE_WINDOW;
  uint8_t out_[RECORD_SIZE] = {};
  uint8_t in_[RECORD_SIZE] = {};
};

}  // namespace node
