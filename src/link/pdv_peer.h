// MPDVPeer: what the link layer knows of one station, the link states of its
// transmit side, sequence numbers, the frame images in its two queues and the
// rows the peers view shows. Everything in a peer is guarded by the socket's
// peerLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>

#include "link/frame.h"
#include "platform/udp_endpoint.h"

enum PDVLinkState : uint8_t {
  DISCONNECTED = 0,
  SYNC_WAIT = 1,
  SACK_WAIT = 2,
  DACK_WAIT = 3,
  SYNCHRONIZED = 4,
};

// "DISCONNECTED" ... "SYNCHRONIZED", or "Unknown".
const char* PDVLinkStateName(int state);

// Successor of a sequence number; after 0xFFFFFFFF comes 2 (0 and 1 are skipped).
inline uint32_t nextSeq(uint32_t s) { return s == 0xFFFFFFFFu ? 2u : s + 1u; }

// Serial-number order: a comes before b when b lies less than half the
// number space ahead of a. Unlike a plain comparison it holds across the wrap
// from 0xFFFFFFFF to 2, so a repetition sent just before the wrap is still
// known as one after it.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// An accepted DATA/REPT frame image (bytes 20..275 are the record) and the
// link epoch of its station when it arrived.
struct MPDVMessage {
  uint8_t frame[PDV_DATA_FRAME_LENGTH];
  uint32_t linkEpoch;
};

// A record queued for sending; the header is written into it at each (re)send.
struct MPDVTransmitJob {
  uint8_t frame[PDV_DATA_FRAME_LENGTH];
};

// A FIFO of frame images in one buffer that doubles when full and is kept
// when emptied: once a station's traffic has reached its usual depth,
// queueing and taking a frame cost no allocation (a deque allocates per
// element of this size). Guarded like the peer that holds it.
template <typename T>
class FrameRing {
 public:
  FrameRing() = default;
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // REQUIRES: i < size(); 0 is the front.
  T& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[count_ - 1]; }

  // A slot at the end; its bytes are whatever the slot held before.
  T& push_back() {
    if (count_ == capacity_) Grow();
    ++count_;
    return back();
  }
  // REQUIRES: !empty().
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }
  void clear() { head_ = count_ = 0; }

  // Drops, from position first on, every element drop(element) is true
  // for; the rest keep their order.
  template <typename Pred>
  void EraseIf(size_t first, Pred drop) {
    size_t kept = first;
    for (size_t i = first; i < count_; ++i) {
      if (drop((*this)[i])) continue;
      if (kept != i) (*this)[kept] = (*this)[i];
      ++kept;
    }
    count_ = kept;
  }

 private:
  void Grow() {
    const size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    auto grown = std::make_unique<T[]>(capacity);
    for (size_t i = 0; i < count_; ++i) grown[i] = (*this)[i];
    slots_ = std::move(grown);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  size_t capacity_ = 0;  // a power of two
  size_t head_ = 0;
  size_t count_ = 0;
};

// Bounds per station. A station that sends faster than the server serves it
// finds its DATA dropped without DACK once either queue is full, and repeats
// it as after a loss; one station's flood cannot grow the server's memory.
inline constexpr size_t MAX_WAITING_MESSAGES = 64;  // received, not yet taken
// Replies waiting to be sent. The engine composes no more for a station once
// its queue holds this many (whatever window the node asked for), and the
// requests it has sent wait until the node has taken some; the answers to the
// one request being served may go a few beyond.
inline constexpr size_t MAX_QUEUED_REPLIES = 64;
// Once a full reply queue has drained to this, the owner is woken to compose
// more: early enough that the link never runs dry, late enough that a node
// taking records one by one does not wake it for each.
inline constexpr size_t REPLY_QUEUE_RESUME = MAX_QUEUED_REPLIES / 2;
// A SYNC that numbers on from the last number the node's link used, by at
// most this much, resynchronises a running link; any other starts it afresh
// (see MPDVSocket::OnSync).
inline constexpr uint32_t RESYNC_WINDOW = 1024;
// Records taken last that a station's peer remembers, to know a leftover of
// a previous life (see MPDVPeer::taken).
inline constexpr size_t TAKEN_REMEMBERED = 64;

// One station the server has heard from. Guarded by the socket's peerLock.
struct MPDVPeer {
  int32_t station = 0;      // 0..255, the number of the node byte
  uint32_t rxSeq = 0;       // last DATA/REPT accepted, or last SYNC; 0 = not synchronised
  uint32_t txSeq = 0;       // last DATA started; 0 = never synchronised
  uint32_t txAckedSeq = 0;  // last number the peer acknowledged
  uint8_t state = DISCONNECTED;
  platform::Ipv4Address address;  // first contact; moved by a SYNC from elsewhere
  int32_t retriesLeft = 0;
  uint32_t lastSendTime = 0;  // monotonic second of the last (re)transmission
  // Number carried by the repetitions of a SYNC in SACK_WAIT: 0 after the
  // first SYNC(1); the refused DATA's number when a NACK resynchronises.
  uint32_t syncSeq = 0;
  bool refused = false;        // the front job was refused by NACK; its budget runs on
  bool mustSync = false;       // the next record starts with a SYNC carrying txSeq
  bool serviceQueued = false;  // in the socket's list of peers to serve
  // Counts the node's fresh starts (a new life: see MPDVSocket::OnSync).
  // Received records carry it, jobs remember it and replies name it, so that
  // nothing of one life reaches the next.
  uint32_t linkEpoch = 0;
  // The records taken last: number, life, when, and a digest of the record.
  // After a fresh start that may have been a SYNC delayed on the network, the
  // node of the previous life may still be repeating them, and the network
  // may still deliver copies: a record of an earlier life under its own
  // number, while it could still be on its way, is known again and not taken
  // twice (see MPDVSocket::IsLeftover).
  struct TakenRecord {
    uint32_t seq = 0;
    uint32_t linkEpoch = 0;
    uint64_t ms = 0;
    uint64_t digest = 0;
  };
  std::array<TakenRecord, TAKEN_REMEMBERED> taken{};
  size_t takenNext = 0;

  // Link health for the operator. Kept here, under the lock the frame
  // processing holds anyway, so a frame costs a few increments at most.
  uint64_t lastHeardMs = 0;  // monotonic ms of the last frame from the station
  uint64_t dataSentMs = 0;   // monotonic ms when the DATA in flight went out
  bool frontSent = false;    // the front job has gone out at least once
  bool timingData = false;   // the DATA in flight went out once: its DACK times a round trip
  bool hasRtt = false;       // smoothedRttMs holds a sample
  double smoothedRttMs = 0;  // EWMA of DATA-to-DACK times, gain 1/8
  uint64_t recordsIn = 0;    // DATA accepted
  uint64_t recordsOut = 0;   // DATA acknowledged
  uint64_t repeatsSent = 0;  // records sent again (REPT, or DATA after NACK)
  uint64_t nacksReceived = 0;
  uint64_t resets = 0;       // transmit side given up and reset
  uint64_t freshStarts = 0;  // new lives of the node's link after the first
  uint64_t leftovers = 0;    // records of a previous life acknowledged, not taken

  FrameRing<MPDVTransmitJob> jobs;  // replies waiting to be sent; front is in flight
  FrameRing<MPDVMessage> messages;  // received records waiting for the server
};

// One row of the peers view.
struct MPDVPeerInfo {
  char stationText[16];
  char description[48];
};

// A station's link health, copied under the lock. openJobs is engine state:
// the link leaves it 0 and the server fills it in.
struct StationHealth {
  int station = 0;
  platform::Ipv4Address address;
  uint32_t lastHeardSecondsAgo = 0;
  int32_t rttMs = -1;  // smoothed round trip, rounded; -1 before the first sample
  uint64_t recordsIn = 0;
  uint64_t recordsOut = 0;
  uint64_t repeatsSent = 0;
  uint64_t nacksReceived = 0;
  uint64_t resets = 0;
  uint64_t freshStarts = 0;
  uint64_t leftovers = 0;  // records of a previous life acknowledged, not taken
  int openJobs = 0;
};

// What the worker needs to know of a station's link to end jobs: the life
// its requests have reached and how long the station has been silent.
struct StationLife {
  bool known = false;  // the station has been heard
  // The life of the oldest request still waiting for the worker, or the
  // link's life when none waits: the jobs of a life end once its requests
  // have all been served.
  uint32_t linkEpoch = 0;
  uint64_t silentMs = 0;  // since its last frame of any kind
};

// A copy of a peer's scalar state, for views and tests.
struct MPDVPeerState {
  int station;
  uint32_t rxSeq;
  uint32_t txSeq;
  uint32_t txAckedSeq;
  int state;
  platform::Ipv4Address address;
  int retriesLeft;
  uint32_t lastSendTime;  // monotonic seconds
  size_t jobCount;
  size_t messageCount;
  uint32_t linkEpoch;
};
