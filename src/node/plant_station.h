// One node of a plant, driven by events instead of blocking calls, so that
// one thread can run hundreds of them (the plant benchmark's load
// generator): it reads one file and writes another at once, over one link,
// as a node does, and checks everything the server sends as strictly as
// NodeLink and NodeClient do.
//
//   read    'S' (8008) -> 'K'; 'D' -> 'B'... ('I' after each 16) -> 'O' -> 'C'
//   write   'A' (8015) -> 'J'; 'B'... (wait for 'I' after each window);
//           'C' -> 'G'
//
// Both files' content is PlantFileBytes of their seed: every block read is
// compared with it as it arrives, and the file written is its bytes, so a
// block lost, doubled or taken from another file shows.
//
// What fails the station (Failure() says why): a block that differs from
// the content, a count or size that disagrees, an 'L' or a record its
// exchange does not allow, the server silent for silenceLimitMs, a frame
// repeated retryLimit times unanswered. What a real node would not accept is
// counted as a violation (Violations()) and fails it too: a DATA before the
// server synchronised the node, a record for a job it has not opened or
// has ended.
//
// No I/O of its own: frames go out through a PlantWire, datagrams and the
// time come in through OnDatagram and OnTimer. One thread. Not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/frame.h"
#include "node/node_link.h"
#include "node/receive_side.h"
#include "server/record.h"

namespace node {

// The content of a plant file: n bytes from offset of the file made from
// seed. Every 8-byte word depends on seed and on its offset.
void PlantFileBytes(uint32_t seed, uint64_t offset, uint8_t* out, size_t n);

// Where a station's frames go: the runner's socket, or a test.
class PlantWire {
 public:
  virtual void Send(const uint8_t* frame, int length) = 0;

 protected:
  ~PlantWire() = default;
};

// A file a station moves. An empty node path: no such transfer.
struct PlantFile {
  std::string nodePath;
  uint32_t seed = 0;
  uint64_t bytes = 0;
};

struct PlantStationOptions {
  int station = 1;
  int serverStation = kDefaultServerStation;
  PlantFile read;   // read from the server, compared with its content
  PlantFile write;  // written to the server
  int retryIntervalMs = 300;   // between two transmissions of a frame
  int retryLimit = 20;         // transmissions of one frame
  int silenceLimitMs = 15000;  // the server silent this long while work is left
  uint32_t initialSequence = 1;  // the first SYNC's number
  int readJob = 1;               // job numbers of the two exchanges
  int writeJob = 2;
};

class PlantStation {
 public:
  enum class State { kIdle, kRunning, kDone, kFailed };

  // REQUIRES: wire outlives the station.
  PlantStation(const PlantStationOptions& options, PlantWire& wire);
  PlantStation(const PlantStation&) = delete;
  PlantStation& operator=(const PlantStation&) = delete;

  // Opens both exchanges (its first frame is a SYNC). nowMs: any monotonic
  // milliseconds, the same clock for every call.
  void Start(int64_t nowMs);
  // A datagram from the server.
  void OnDatagram(const uint8_t* data, int length, int64_t nowMs);
  // Repeats what is due and checks the silence limit.
  void OnTimer(int64_t nowMs);

  State GetState() const { return state_; }
  bool Finished() const { return state_ == State::kDone || state_ == State::kFailed; }
  const std::string& Failure() const { return failure_; }
  // From Start to the end of both exchanges (or the failure).
  int64_t ElapsedMs() const { return finishedMs_ - startedMs_; }
  // Records moved: ours the server acknowledged, and the server's new ones.
  uint64_t Records() const { return recordsSent_ + recordsReceived_; }
  uint64_t Violations() const { return violationCount_; }
  const std::vector<std::string>& ViolationTexts() const { return violations_; }

 private:
  enum class Tx { kUnsynchronised, kAwaitSack, kIdle, kAwaitDack };
  enum class Job { kNone, kOpening, kMoving, kWaitingForI, kClosing, kDone };
  struct Record {
    uint8_t bytes[RECORD_SIZE];
  };

  void SendControl(int type, uint32_t sequence);
  void SendInFlight(int type);
  // Sends the next record when the link is free (a SYNC first when needed).
  void Pump(int64_t nowMs);
  bool NextRecord(uint8_t* record);
  void Queue(int job, char code, const char* param, const std::string& path);
  void OnDack(int64_t nowMs);
  void OnRecord(const uint8_t* record);
  void OnReadRecord(const uint8_t* record);
  void OnWriteRecord(const uint8_t* record);
  void CheckFinished(int64_t nowMs);
  void Fail(const std::string& why);
  void Violation(const std::string& what);

  PlantStationOptions options_;
  PlantWire& wire_;
  State state_ = State::kIdle;
  std::string failure_;
  int64_t startedMs_ = 0;
  int64_t finishedMs_ = 0;
  int64_t lastHeardMs_ = 0;
  int64_t nowMs_ = 0;  // of the call being handled

  // Transmit side: one frame in flight, repeated until answered.
  Tx tx_ = Tx::kUnsynchronised;
  bool serverKnowsRun_ = false;  // a SACK answered a SYNC of this run
  uint32_t txSeq_ = 0;           // last number the server acknowledged
  uint32_t syncSeq_ = 0;
  uint32_t inFlightSeq_ = 0;
  int attempts_ = 0;  // transmissions of the frame in flight
  int64_t lastSentMs_ = 0;
  uint8_t inFlight_[PDV_DATA_FRAME_LENGTH] = {};
  uint8_t control_[PDV_DATA_FRAME_LENGTH] = {};
  std::deque<Record> queue_;  // requests and answers waiting for the link
  char inFlightCode_ = 0;     // the code of the record in flight
  int inFlightJob_ = -1;

  ReceiveSide rx_;

  // The read: blocks and bytes received, the 'C' that ends it.
  Job read_ = Job::kNone;
  uint32_t readBlocks_ = 0;
  uint64_t readBytes_ = 0;
  // The write: the window the server gave, blocks and bytes sent.
  Job write_ = Job::kNone;
  uint32_t writeWindow_ = 0;
  uint32_t writeBlocks_ = 0;
  uint64_t writeBytes_ = 0;

  uint64_t recordsSent_ = 0;
  uint64_t recordsReceived_ = 0;
  uint64_t violationCount_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace node
