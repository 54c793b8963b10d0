// The receive side of a node's link, by the rules every station follows: a
// DATA before any SYNC asks for one (SREQ); after SYNC(n) the next DATA must
// carry nextSeq(n), one further ahead is refused (NACK); the last number
// again is acknowledged again and dropped, an older one dropped silently. A
// SYNC numbered 0 (the server's repetitions carry 0) names no number: the
// next DATA is taken with whatever number it carries.
//
// Plain state, no I/O: NodeLink (blocking) and PlantStation (event-driven)
// send what the verdict asks for.
#pragma once

#include <cstdint>

#include "link/pdv_peer.h"

namespace node {

class ReceiveSide {
 public:
  enum class Verdict {
    kUnsynchronised,  // no SYNC yet: answer SREQ
    kAhead,           // the number ran ahead: answer NACK
    kRepeatOfLast,    // the last record again (its DACK was lost): DACK again, drop
    kStale,           // older still: drop without answer
    kNew,             // the next record: DACK and deliver
  };

  // A new run of the node: nothing received yet.
  void Reset() { *this = ReceiveSide(); }

  // False for a SYNC the node does not follow: the server's numbers never go
  // back within its run, so a SYNC behind the record taken last is a copy the
  // network delivered late, and following it would take the record in flight
  // twice. A SYNC(1), or its repetition 0, is a server that started afresh.
  bool OnSync(uint32_t sequence) {
    if (started_ && sequence > 1 && Ahead(last_, sequence)) return false;
    synced_ = true;
    started_ = sequence != 0;
    last_ = sequence;
    return true;
  }

  Verdict OnData(uint32_t sequence) {
    if (!synced_) return Verdict::kUnsynchronised;
    if (started_ && Ahead(sequence, nextSeq(last_))) return Verdict::kAhead;
    if (started_ && !Ahead(sequence, last_)) {
      return sequence == last_ ? Verdict::kRepeatOfLast : Verdict::kStale;
    }
    started_ = true;
    last_ = sequence;
    return Verdict::kNew;
  }

 private:
  // a is later than b in the server's numbering, across the wrap.
  static bool Ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

  bool synced_ = false;   // a SYNC has been received
  bool started_ = false;  // last_ is valid: later DATA must follow it
  uint32_t last_ = 0;     // number of the last new DATA
};

}  // namespace node
