// The node's side of the PDV link: one UDP socket talking to one server.
//
// Transmit side: SYNC(k) until SACK(k), then one DATA at a time, repeated as
// REPT with the same number until its DACK; a NACK or SREQ for the record in
// flight makes the node synchronise again and resend it.
//
// Receive side, as strict as a real node: every DATA is acknowledged with
// its own number.
//  - SYNC(n) is answered SACK(n); the next DATA must carry the number after
//    n (a SYNC numbered 0, the server's repetition of one, names none: the
//    next DATA is taken with the number it carries).
//  - A DATA before any SYNC of this run is one the node was not synchronised
//    for: answered SREQ. Once the server has answered this run's SYNC (it
//    knows the node started afresh) such a DATA is counted as a violation: a
//    server must synchronise a node before its first DATA. Before that it may
//    be a leftover already on its way, which the SREQ deals with.
//  - The next number is delivered. The last one again (its DACK was lost) is
//    acknowledged again and dropped; an older one is ignored; one ahead is
//    refused with NACK.
//
// Every call handles whatever the server sends meanwhile: records that arrive
// while Send waits for its DACK are acknowledged and kept for Receive.
//
// Blocking and single-threaded: one thread owns a NodeLink. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"
#include "node/receive_side.h"
#include "platform/udp_endpoint.h"
#include "server/record.h"

namespace node {

// Default UDP port of the server, the server's usual station number, and the
// base of the local port a station uses run after run: the server answers a
// station at the address it first heard it from.
inline constexpr uint16_t kDefaultServerPort = 4711;
inline constexpr int kDefaultServerStation = 48;
inline constexpr uint16_t kLocalPortBase = 47100;

struct NodeLinkOptions {
  int ownStation = 1;                         // written as SourceNode
  int serverStation = kDefaultServerStation;  // written as DestNode
  platform::Ipv4Address server = platform::Ipv4Address::Loopback(kDefaultServerPort);
  int retryIntervalMs = 300;     // between two transmissions
  int retryLimit = 20;           // transmissions of one frame
  uint32_t initialSequence = 0;  // first SYNC number; 0 = random
  // A DATA before the server's SYNC is answered with SREQ either way; only
  // a link that expects it (a test of that path) does not count it as a
  // violation.
  bool expectUnsynchronisedData = false;
};

enum class LinkStatus { kOk, kTimeout, kError, kInterrupted };

// What the link did; for tests and diagnostics.
struct LinkCounters {
  uint64_t framesSent = 0;
  uint64_t repeats = 0;            // REPT, repeated SYNC and repeated SREQ frames
  uint64_t duplicatesDropped = 0;  // DATA/REPT not delivered again
  uint64_t lateSyncsIgnored = 0;   // SYNCs behind the numbering: late copies
  uint64_t resyncs = 0;            // own synchronisations after NACK or SREQ
  uint64_t recordsDelivered = 0;
  uint64_t recordsSent = 0;       // Send returned kOk: the server took the record
  uint64_t recordsMaybeSent = 0;  // Send failed after the record went out: it may have
  uint64_t nacksSent = 0;   // server DATA refused for running ahead
  uint64_t violations = 0;  // frames a real node would not accept (see Violations)
};

class NodeLink {
 public:
  explicit NodeLink(const NodeLinkOptions& options);
  ~NodeLink();
  NodeLink(const NodeLink&) = delete;
  NodeLink& operator=(const NodeLink&) = delete;

  // Binds the socket to localPort (0: any free port).
  LinkStatus Open(uint16_t localPort);
  // Closes the socket; queued records are dropped. Idempotent. Waits for an
  // Interrupt running on another thread to finish its wake-up.
  void Close();
  bool IsOpen() const { return endpoint_.IsOpen(); }
  uint16_t LocalPort() const { return endpoint_.LocalPort(); }

  // Synchronises the transmit side (SYNC(k) until SACK(k)). Send does this
  // by itself when needed. REQUIRES: open.
  LinkStatus Synchronise();

  // Delivers one 256-byte record: returns kOk once the server acknowledged
  // it. Bytes 0..1 go out as the two node numbers. After a failure the
  // record may or may not have arrived; the link stays usable. REQUIRES: open.
  LinkStatus Send(const uint8_t* record);

  // Takes the next record from the server into record (256 bytes; bytes 0..1
  // hold the node numbers as on the wire), waiting at most timeoutMs.
  // REQUIRES: open.
  LinkStatus Receive(uint8_t* record, int timeoutMs);

  // Handles the datagrams that have already arrived and takes a record if
  // one is waiting. Never blocks, never fails loudly.
  bool TryReceive(uint8_t* record);
  // Takes a record the link has already received (while it waited for an
  // acknowledgement, say), without asking the socket. Never blocks.
  bool TakeReceived(uint8_t* record) { return PopRecord(record); }

  // Ends the current or next wait with kInterrupted, and every later one
  // until ClearInterrupt. Any thread; async-signal-safe: for a SIGINT handler.
  void Interrupt();
  // Lets waits run again. The wake-up an Interrupt left in the socket is
  // dropped by the next wait. Owner thread.
  void ClearInterrupt() { interrupted_.store(false); }

  // Text of the last failure ("" before any).
  const std::string& LastError() const { return lastError_; }
  // What the server sent that a real node would not accept, the first few
  // described, each with the frames that led to it (Counters().violations
  // counts them all).
  const std::vector<std::string>& Violations() const { return violations_; }
  // The last frames in and out, oldest first, as "> DATA(5) < DACK(5)": for
  // diagnostics.
  std::string RecentFrames() const;
  const LinkCounters& Counters() const { return counters_; }
  const NodeLinkOptions& Options() const { return options_; }

 private:
  struct Record {
    uint8_t bytes[RECORD_SIZE];
  };

  // Waits until deadline (steady clock, ms) for one datagram and handles it;
  // at or after the deadline only handles one that has already arrived.
  // False when nothing came in time or the socket failed (waitStatus_).
  bool WaitAndHandle(int64_t deadlineMs);
  // Waits at most timeoutMs for one datagram and handles it; false when none
  // came or the socket failed (endpoint_.LastError() tells which).
  bool ReadOne(int timeoutMs);
  void HandleDatagram(int length);
  void HandleSync(uint32_t sequence);
  void HandleData(uint32_t sequence);
  void Violation(const std::string& what);
  // Keeps type and number of a frame in the short history that a
  // violation's description ends with. in: received, else sent.
  void Remember(bool in, const uint8_t* frame);
  bool SendControl(int type, uint32_t sequence);
  bool SendRaw(const uint8_t* frame, int length);
  LinkStatus Fail(LinkStatus status, const char* what);
  // The last wait ended by a socket failure or an interrupt.
  bool Stopped() const;
  LinkStatus FailStopped();

  void PushRecord(const uint8_t* record);
  bool PopRecord(uint8_t* record);

  NodeLinkOptions options_;
  platform::UdpEndpoint endpoint_;
  LinkStatus waitStatus_ = LinkStatus::kOk;
  std::atomic<bool> interrupted_{false};
  // Keeps Close from closing the socket under an Interrupt that is sending
  // its wake-up: kGateClosed while there is no socket to send to, plus
  // kNudgeInFlight for each Interrupt between its check and its send.
  static constexpr uint32_t kGateClosed = 1;
  static constexpr uint32_t kNudgeInFlight = 2;
  std::atomic<uint32_t> nudgeGate_{kGateClosed};

  // Transmit side.
  bool txSynchronised_ = false;
  bool serverKnowsRun_ = false;  // a SACK answered a SYNC of this run
  uint32_t txSeq_ = 0;        // last number the server acknowledged (SACK or DACK)
  uint32_t syncSeq_ = 0;      // the SYNC being answered
  uint32_t inFlightSeq_ = 0;  // the DATA being answered
  bool awaitingSack_ = false;
  bool awaitingDack_ = false;
  bool sackReceived_ = false;
  bool dackReceived_ = false;
  bool resyncRequested_ = false;

  ReceiveSide rx_;

  // Received records not yet taken: a ring that grows by doubling.
  std::vector<Record> queue_;
  size_t queueHead_ = 0;
  size_t queueCount_ = 0;

  uint8_t txFrame_[PDV_DATA_FRAME_LENGTH] = {};
  uint8_t controlFrame_[PDV_DATA_FRAME_LENGTH] = {};
  uint8_t rxBuffer_[2048] = {};

  LinkCounters counters_;
  std::string lastError_;
  std::vector<std::string> violations_;
  struct Seen {
    bool in;
    uint8_t type;  // PDVFrameType
    uint32_t sequence;
  };
  static constexpr size_t kHistory = 16;
  Seen history_[kHistory] = {};  // a ring of the last frames in and out
  size_t historyNext_ = 0;
};

}  // namespace node
