#include "node/node_link.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "link/Sockets.h"

namespace node {

// Interrupt runs in signal handlers: its atomics must not hide a lock.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {

constexpr size_t kInitialQueueSize = 32;  // a window of blocks and then some
constexpr int64_t kWaitStepMs = 10;       // see WaitAndHandle
constexpr size_t kViolationsKept = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t RandomInitialSequence() {
  std::random_device source;
  std::uniform_int_distribution<uint32_t> pick(1, 0x3FFFFFFF);
  return pick(source);
}

}  // namespace

NodeLink::NodeLink(const NodeLinkOptions& options) : options_(options) {
  if (options_.retryIntervalMs < 1) options_.retryIntervalMs = 1;
  if (options_.retryLimit < 1) options_.retryLimit = 1;
  txSeq_ = options_.initialSequence != 0 ? options_.initialSequence : RandomInitialSequence();
  queue_.resize(kInitialQueueSize);
}

NodeLink::~NodeLink() { Close(); }

LinkStatus NodeLink::Open(uint16_t localPort) {
  Close();
  if (!endpoint_.Create()) {
    char what[128];
    std::snprintf(what, sizeof what, "cannot create a UDP socket: %s",
                  std::strerror(endpoint_.LastError()));
    return Fail(LinkStatus::kError, what);
  }
  if (!endpoint_.Bind(localPort)) {
    const int error = endpoint_.LastError();
    endpoint_.Close();
    char text[160];
    std::snprintf(text, sizeof text, "cannot bind local UDP port %u: %s", localPort,
                  std::strerror(error));
    lastError_ = text;
    return LinkStatus::kError;
  }
  nudgeGate_.fetch_and(~kGateClosed);
  txSynchronised_ = false;
  serverKnowsRun_ = false;
  rx_.Reset();
  queueHead_ = queueCount_ = 0;
  return LinkStatus::kOk;
}

void NodeLink::Close() {
  nudgeGate_.fetch_or(kGateClosed);
  // An Interrupt that got through the gate is one non-blocking sendto away
  // from done.
  while (nudgeGate_.load() != kGateClosed) std::this_thread::yield();
  endpoint_.Close();
  queueHead_ = queueCount_ = 0;
}

bool NodeLink::Stopped() const {
  return waitStatus_ == LinkStatus::kError || waitStatus_ == LinkStatus::kInterrupted;
}

LinkStatus NodeLink::FailStopped() {
  if (waitStatus_ == LinkStatus::kInterrupted) {
    lastError_ = "interrupted";
    return LinkStatus::kInterrupted;
  }
  char what[128];
  std::snprintf(what, sizeof what, "UDP receive failed: %s", std::strerror(endpoint_.LastError()));
  return Fail(LinkStatus::kError, what);
}

LinkStatus NodeLink::Fail(LinkStatus status, const char* what) {
  char text[256];
  const std::string server = platform::DottedQuad(options_.server.ip);
  if (status == LinkStatus::kTimeout) {
    std::snprintf(text, sizeof text, "no answer from server %s:%u (station %d): %s", server.c_str(),
                  options_.server.port, options_.serverStation, what);
  } else {
    std::snprintf(text, sizeof text, "%s", what);
  }
  lastError_ = text;
  return status;
}

// --- Sending. ---

bool NodeLink::SendRaw(const uint8_t* frame, int length) {
  ++counters_.framesSent;
  Remember(false, frame);
  // A frame the socket refuses is treated as lost: the retry timer repeats it.
  return endpoint_.SendTo(frame, length, options_.server) == length;
}

bool NodeLink::SendControl(int type, uint32_t sequence) {
  const int length =
      EncodePdvHeader(controlFrame_, type, sequence, options_.serverStation, options_.ownStation);
  return SendRaw(controlFrame_, length);
}

LinkStatus NodeLink::Synchronise() {
  if (!IsOpen()) return Fail(LinkStatus::kError, "link not open");
  syncSeq_ = txSeq_;
  awaitingSack_ = true;
  sackReceived_ = false;
  for (int attempt = 0; attempt < options_.retryLimit && !sackReceived_; ++attempt) {
    if (attempt > 0) ++counters_.repeats;
    SendControl(PDV_SYNC, syncSeq_);
    const int64_t deadline = NowMs() + options_.retryIntervalMs;
    waitStatus_ = LinkStatus::kOk;
    while (!sackReceived_ && WaitAndHandle(deadline)) {
    }
    if (Stopped()) break;
  }
  awaitingSack_ = false;
  if (Stopped()) return FailStopped();
  if (!sackReceived_) {
    char what[64];
    std::snprintf(what, sizeof what, "no SACK after %d SYNC frames", options_.retryLimit);
    return Fail(LinkStatus::kTimeout, what);
  }
  txSynchronised_ = true;
  serverKnowsRun_ = true;
  return LinkStatus::kOk;
}

LinkStatus NodeLink::Send(const uint8_t* record) {
  if (!IsOpen()) return Fail(LinkStatus::kError, "link not open");
  std::memcpy(txFrame_ + PDV_RECORD_OFFSET, record, RECORD_SIZE);
  for (int round = 0;; ++round) {
    if (!txSynchronised_) {
      const LinkStatus status = Synchronise();
      if (status != LinkStatus::kOk) return status;
    }
    const uint32_t seq = nextSeq(txSeq_);
    inFlightSeq_ = seq;
    awaitingDack_ = true;
    dackReceived_ = false;
    resyncRequested_ = false;
    int type = PDV_DATA;
    for (int attempt = 0; attempt < options_.retryLimit && !dackReceived_ && !resyncRequested_;
         ++attempt) {
      if (attempt > 0) ++counters_.repeats;
      EncodePdvHeader(txFrame_, type, seq, options_.serverStation, options_.ownStation);
      SendRaw(txFrame_, PDV_DATA_FRAME_LENGTH);
      type = PDV_REPT;
      const int64_t deadline = NowMs() + options_.retryIntervalMs;
      waitStatus_ = LinkStatus::kOk;
      while (!dackReceived_ && !resyncRequested_ && WaitAndHandle(deadline)) {
      }
      if (Stopped()) break;
    }
    awaitingDack_ = false;
    if (dackReceived_) {
      txSeq_ = seq;
      ++counters_.recordsSent;
      return LinkStatus::kOk;
    }
    if (Stopped() || !resyncRequested_) {
      // The record may have arrived all the same. Counting its number as
      // used keeps the next Send from going out as a repetition of it (which
      // the server would acknowledge and drop); a NACK resynchronises if it
      // did not arrive.
      txSeq_ = seq;
      ++counters_.recordsMaybeSent;
    }
    if (Stopped()) return FailStopped();
    if (!resyncRequested_) {
      char what[64];
      std::snprintf(what, sizeof what, "no DACK after %d DATA/REPT frames", options_.retryLimit);
      return Fail(LinkStatus::kTimeout, what);
    }
    // The server lost our receive sequence (NACK) or never had it (SREQ).
    txSynchronised_ = false;
    ++counters_.resyncs;
    if (round + 1 >= options_.retryLimit) {
      return Fail(LinkStatus::kError, "server keeps refusing our DATA after synchronisation");
    }
  }
}

// --- Receiving. ---

LinkStatus NodeLink::Receive(uint8_t* record, int timeoutMs) {
  if (PopRecord(record)) return LinkStatus::kOk;
  if (!IsOpen()) return Fail(LinkStatus::kError, "link not open");
  const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  waitStatus_ = LinkStatus::kOk;
  while (queueCount_ == 0 && WaitAndHandle(deadline)) {
  }
  if (PopRecord(record)) return LinkStatus::kOk;
  if (Stopped()) return FailStopped();
  char what[80];
  std::snprintf(what, sizeof what, "no record within %.1f s", timeoutMs / 1000.0);
  return Fail(LinkStatus::kTimeout, what);
}

bool NodeLink::TryReceive(uint8_t* record) {
  if (PopRecord(record)) return true;
  if (!IsOpen()) return false;
  while (queueCount_ == 0 && ReadOne(0)) {
  }
  return PopRecord(record);
}

void NodeLink::Interrupt() {
  // The flag goes first, so a wait the nudge wakes finds it set and a nudge
  // read later, when the flag may have been cleared, means nothing. The
  // owner may close the socket as soon as it sees the flag: the gate keeps
  // the socket open until the nudge is sent.
  interrupted_.store(true);
  if ((nudgeGate_.fetch_add(kNudgeInFlight) & kGateClosed) == 0) endpoint_.Nudge();
  nudgeGate_.fetch_sub(kNudgeInFlight);
}

bool NodeLink::WaitAndHandle(int64_t deadlineMs) {
  if (interrupted_.load()) {
    waitStatus_ = LinkStatus::kInterrupted;
    return false;
  }
  int64_t left = deadlineMs - NowMs();
  if (left < 0) left = 0;
  // Waits of whole steps: the socket's time-out is set again only when the
  // wait changes, and a wait shortened by the rounding just comes round again.
  if (left >= 2 * kWaitStepMs) left -= left % kWaitStepMs;
  if (ReadOne(left > INT_MAX ? INT_MAX : static_cast<int>(left))) return true;
  const int error = endpoint_.LastError();
  if (error == EINTR) return true;
  if (error != EAGAIN) {
    waitStatus_ = LinkStatus::kError;
    return false;
  }
  if (NowMs() < deadlineMs) return true;  // woken early: wait on
  waitStatus_ = LinkStatus::kTimeout;
  return false;
}

bool NodeLink::ReadOne(int timeoutMs) {
  platform::Ipv4Address from;
  bool fromIpv4 = false;
  const int length =
      endpoint_.ReceiveWithin(rxBuffer_, sizeof rxBuffer_, timeoutMs, &from, &fromIpv4);
  if (length < 0) return false;
  // Only the server's own address speaks for the server. Anything else,
  // Interrupt's nudge included, only ends the wait: the caller looks at the
  // flag, which was set before the nudge was sent.
  if (fromIpv4 && from == options_.server) HandleDatagram(length);
  return true;
}

void NodeLink::HandleDatagram(int length) {
  if (length < PDV_CONTROL_FRAME_LENGTH || !HasPdvMagic(rxBuffer_)) return;
  if (DecodePdvNode(rxBuffer_[PDV_DEST_OFFSET]) != (options_.ownStation & 0xFF)) {
    return;
  }
  const uint32_t n = DecodePdvSequence(rxBuffer_);
  const PDVFrameType type = ClassifyFrame(rxBuffer_);
  Remember(true, rxBuffer_);
  switch (type) {
    case PDV_SYNC: HandleSync(n); return;
    case PDV_SACK:
      if (awaitingSack_ && n == syncSeq_) sackReceived_ = true;
      return;
    case PDV_DATA:
    case PDV_REPT:
      if (length >= PDV_DATA_FRAME_LENGTH) HandleData(n);
      return;
    case PDV_DACK:
      if (awaitingDack_ && n == inFlightSeq_) dackReceived_ = true;
      return;
    case PDV_SREQ:
    case PDV_NACK:
      // Only an answer to the DATA in flight counts; stale ones would make
      // the server renumber what it is sending us.
      if (awaitingDack_ && n == inFlightSeq_) resyncRequested_ = true;
      return;
    default: return;
  }
}

void NodeLink::HandleSync(uint32_t sequence) {
  SendControl(PDV_SACK, sequence);
  // A late copy of an earlier SYNC changes nothing (see ReceiveSide::OnSync).
  if (!rx_.OnSync(sequence)) ++counters_.lateSyncsIgnored;
}

void NodeLink::Remember(bool in, const uint8_t* frame) {
  history_[historyNext_++ % kHistory] =
      Seen{in, static_cast<uint8_t>(ClassifyFrame(frame)), DecodePdvSequence(frame)};
}

std::string NodeLink::RecentFrames() const {
  std::string text;
  for (size_t i = historyNext_ > kHistory ? historyNext_ - kHistory : 0; i < historyNext_; ++i) {
    const Seen& seen = history_[i % kHistory];
    const char* letters = PdvFrameLetters(seen.type);
    text += std::string(text.empty() ? "" : " ") + (seen.in ? "<" : ">") +
            (letters ? letters : "????") + "(" + std::to_string(seen.sequence) + ")";
  }
  return text;
}

void NodeLink::Violation(const std::string& what) {
  ++counters_.violations;
  if (violations_.size() >= kViolationsKept) return;
  violations_.push_back(what + "; last frames (> sent, < received): " + RecentFrames());
}

void NodeLink::HandleData(uint32_t sequence) {
  switch (rx_.OnData(sequence)) {
    case ReceiveSide::Verdict::kUnsynchronised:
      if (serverKnowsRun_ && !options_.expectUnsynchronisedData) {
        Violation("DATA(" + std::to_string(sequence) + ") before the server synchronised the node");
      }
      SendControl(PDV_SREQ, sequence);
      return;
    case ReceiveSide::Verdict::kAhead:
      // The server's number ran ahead (a record of it was lost to a reset):
      // refuse it, and the server synchronises again.
      ++counters_.nacksSent;
      SendControl(PDV_NACK, sequence);
      return;
    case ReceiveSide::Verdict::kRepeatOfLast:
      // Our DACK was lost. Older copies wait for nobody.
      ++counters_.duplicatesDropped;
      SendControl(PDV_DACK, sequence);
      return;
    case ReceiveSide::Verdict::kStale: ++counters_.duplicatesDropped; return;
    case ReceiveSide::Verdict::kNew:
      SendControl(PDV_DACK, sequence);
      PushRecord(rxBuffer_ + PDV_RECORD_OFFSET);
      ++counters_.recordsDelivered;
      return;
  }
}

void NodeLink::PushRecord(const uint8_t* record) {
  if (queueCount_ == queue_.size()) {
    std::vector<Record> larger(queue_.size() * 2);
    for (size_t i = 0; i < queueCount_; ++i) larger[i] = queue_[(queueHead_ + i) % queue_.size()];
    queue_.swap(larger);
    queueHead_ = 0;
  }
  std::memcpy(queue_[(queueHead_ + queueCount_) % queue_.size()].bytes, record, RECORD_SIZE);
  ++queueCount_;
}

bool NodeLink::PopRecord(uint8_t* record) {
  if (queueCount_ == 0) return false;
  std::memcpy(record, queue_[queueHead_].bytes, RECORD_SIZE);
  queueHead_ = (queueHead_ + 1) % queue_.size();
  --queueCount_;
  return true;
}

}  // namespace node
