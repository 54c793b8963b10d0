#include <cstdio>
#include <cstring>

#include "link/pdv_socket.h"
#include "log/Log.h"
#include "platform/clock.h"

const char* PDVLinkStateName(int state) {
  switch (state) {
    case DISCONNECTED: return "DISCONNECTED";
    case SYNC_WAIT: return "SYNC_WAIT";
    case SACK_WAIT: return "SACK_WAIT";
    case DACK_WAIT: return "DACK_WAIT";
    case SYNCHRONIZED: return "SYNCHRONIZED";
    default: return "Unknown";
  }
}

MPDVSocket::MPDVSocket(MPDVSocketOwner* owner, int port, uint32_t listenIp)
    : MUDPListenerSocket(port, listenIp), frame(rxBuffer), owner(owner) {
  StartReceiving();
}

MPDVSocket::~MPDVSocket() { Close(); }

int MPDVSocket::FindPeer(int station) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  for (size_t i = 0; i < peers.size(); ++i) {
    if (peers[i]->station == station) return static_cast<int>(i);
  }
  return -1;
}

void MPDVSocket::AddPeer(int station, const platform::Ipv4Address& address) {
  auto peer = std::make_unique<MPDVPeer>();
  peer->station = station;
  peer->address = address;
  peers.push_back(std::move(peer));
}

void MPDVSocket::GetPeerInfo(std::vector<MPDVPeerInfo>& rows) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  for (const auto& p : peers) {
    MPDVPeerInfo row;
    std::snprintf(row.stationText, sizeof row.stationText, "SN%d", p->station);
    std::snprintf(row.description, sizeof row.description, "%s, ip=%s", PDVLinkStateName(p->state),
                  platform::DottedQuad(p->address.ip).c_str());
    rows.push_back(row);
  }
}

void MPDVSocket::GetStationHealth(std::vector<StationHealth>& rows) {
  const uint32_t now = platform::CalendarSeconds();
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  rows.clear();
  rows.reserve(peers.size());
  for (const auto& p : peers) {
    StationHealth row;
    row.station = p->station;
    row.address = p->address;
    // A calendar clock set back shows "just now", not a wrapped age.
    row.lastHeardSecondsAgo = now >= p->lastHeard ? now - p->lastHeard : 0;
    row.rttMs = p->hasRtt ? static_cast<int32_t>(p->smoothedRttMs + 0.5) : -1;
    row.recordsIn = p->recordsIn;
    row.recordsOut = p->recordsOut;
    row.repeatsSent = p->repeatsSent;
    row.nacksReceived = p->nacksReceived;
    row.resets = p->resets;
    rows.push_back(row);
  }
}

int MPDVSocket::GetPeerCount() {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  return static_cast<int>(peers.size());
}

bool MPDVSocket::GetPeerState(int index, MPDVPeerState* state) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (index < 0 || index >= static_cast<int>(peers.size())) return false;
  const MPDVPeer& p = *peers[index];
  *state = MPDVPeerState{p.station,     p.rxSeq,           p.txSeq,       p.txAckedSeq,
                         p.state,       p.address,         p.retriesLeft, p.lastSendTime,
                         p.jobs.size(), p.messages.size(), p.linkEpoch};
  return true;
}

void MPDVSocket::ProcessDatagram(const uint8_t* data, int length,
                                 const platform::Ipv4Address& from) {
  if (length < 0) length = 0;
  if (length > kReceiveBufferSize - 1) length = kReceiveBufferSize - 1;
  std::memset(rxBuffer, 0, sizeof rxBuffer);
  if (length > 0) std::memcpy(rxBuffer, data, static_cast<size_t>(length));
  rxLength = length;
  fromAddress = from;
  ProcessFrame();
}

bool MPDVSocket::AcceptDestination(int dest) {
  int own = ownStation.load(std::memory_order_relaxed);
  if (own < 0) {
    // Learning: the first frame with the magic names us. A negative number
    // (a byte of 128 or more) keeps learning going with the next frame.
    ownStation.store(dest, std::memory_order_relaxed);
    return true;
  }
  return dest == own;
}

void MPDVSocket::ProcessFrame() {
  TraceFrame(frame, rxLength, fromAddress, false);
  if (!HasPdvMagic(frame)) {
    LogLine("[PDVSocket] Non-RTOS-data received on socket, ignored");
    return;
  }
  if (!AcceptDestination(DecodePdvNode(frame[PDV_DEST_OFFSET]))) {
    LogLine("[PDVSocket] PDV-message for other node received, ignored");
    return;
  }
  const uint32_t n = DecodePdvSequence(frame);
  const int source = DecodePdvNode(frame[PDV_SOURCE_OFFSET]);

  std::unique_lock<std::recursive_mutex> lock(peerLock);
  int index = FindPeer(source);
  if (index < 0) {
    AddPeer(source, fromAddress);
    index = FindPeer(source);
  }
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  p.lastHeard = platform::CalendarSeconds();
  switch (ClassifyFrame(frame)) {
    case PDV_SYNC:
      // Only a SYNC moves a station: it is what a node sends when it starts
      // afresh (new lease, restarted process). Any other frame from another
      // address changes nothing about where answers go.
      if (!(fromAddress == p.address)) MoveStation(p, fromAddress);
      OnSync(p, index, source, n);
      break;
    case PDV_SACK: OnSack(p, n); break;
    case PDV_SREQ: OnSreq(p, index, source, n); break;
    case PDV_DATA:
    case PDV_REPT: OnData(p, index, source, n); break;
    case PDV_DACK: OnDack(p, n); break;
    case PDV_NACK: OnNack(p, n); break;
    default:
      LogLine("[PDVSocket] Unknown sublayer code, neither sync nor data, packet ignored");
      break;
  }
  // A frame that only queued a record the owner can leave waiting does not
  // wake it: each wake-up of a sleeping worker costs a thread switch.
  const bool wake = owner && waitingMessages_ > 0 && !queuedCanWait_;
  queuedCanWait_ = false;
  ServiceTransmit();
  // The worker is woken once the lock is free: woken earlier, it would
  // often run straight into the lock (its first step takes a message) and
  // cost two more thread switches per record.
  lock.unlock();
  if (wake) owner->WakeUp();
}

// --- Received frames: one handler per row group of the state table. ---

void MPDVSocket::MoveStation(MPDVPeer& p, const platform::Ipv4Address& to) {
  LogPrintf("[PDVSocket] Station %d moved from %s:%u to %s:%u", p.station,
            platform::DottedQuad(p.address.ip).c_str(), static_cast<unsigned>(p.address.port),
            platform::DottedQuad(to.ip).c_str(), static_cast<unsigned>(to.port));
  p.address = to;
  ++p.linkEpoch;
}

void MPDVSocket::OnSync(MPDVPeer& p, int index, int source, uint32_t n) {
  // A SYNC that repeats the one in force changes nothing: the node did not
  // start afresh.
  if (p.rxSeq != n) ++p.linkEpoch;
  p.rxSeq = n;
  p.state = DISCONNECTED;
  if (!SendFrame(PDV_SACK, source, index, nullptr, n)) {
    LogLine(LogSeverity::kWarning, "[PDVSocket] cant send SYNC message");
  }
}

void MPDVSocket::OnSack(MPDVPeer& p, uint32_t n) {
  if (p.state != SACK_WAIT) return;
  p.txAckedSeq = n;
  p.syncSeq = 0;
  p.state = SYNCHRONIZED;
}

void MPDVSocket::OnSreq(MPDVPeer& p, int index, int source, uint32_t) {
  p.state = SACK_WAIT;
  p.txSeq = p.txAckedSeq;
  p.retriesLeft = RETRY_LIMIT;
  p.lastSendTime = platform::CalendarSeconds();
  p.syncSeq = 0;
  p.refused = false;
  if (!SendFrame(PDV_SYNC, source, index, nullptr, 0)) {
    LogLine(LogSeverity::kWarning, "[PDVSocket] cant send SREQ message");
  }
}

void MPDVSocket::OnData(MPDVPeer& p, int index, int source, uint32_t n) {
  if (p.rxSeq == 0) {
    if (!SendFrame(PDV_SREQ, source, index, nullptr, n)) {
      LogLine(LogSeverity::kWarning,
              "[PDVSocket] DATA without SYNC received... ok, but cant send SREQ message");
    }
    return;
  }
  const uint32_t expected = nextSeq(p.rxSeq);
  if (n == expected) {
    // No room: dropped without DACK, so the node repeats it as after a loss.
    if (QueuesFull(p)) return;
    p.rxSeq = n;
    ++p.recordsIn;
    p.messages.emplace_back();
    std::memcpy(p.messages.back().frame, frame, PDV_DATA_FRAME_LENGTH);
    ++waitingMessages_;
    queuedCanWait_ = owner && owner->CanWait(p.messages.back().frame + PDV_RECORD_OFFSET);
    if (!SendFrame(PDV_DACK, source, index, nullptr, n)) {
      LogLine(LogSeverity::kWarning, "[PDVSocket] cant send DACK msg");
    }
  } else if (n < expected) {
    // A repetition: acknowledged again, delivered once.
    if (!SendFrame(PDV_DACK, source, index, nullptr, n)) {
      LogLine(LogSeverity::kWarning, "[PDVSocket] cant send DACK reply for old DATA msg");
    }
  } else {
    if (!SendFrame(PDV_NACK, source, index, nullptr, n)) {
      LogLine(LogSeverity::kWarning, "[PDVSocket] cant send NACK msg");
    }
  }
}

void MPDVSocket::OnDack(MPDVPeer& p, uint32_t n) {
  if (p.state != DACK_WAIT) return;
  // The DACK must name the DATA in flight. (Comparing with the successor of
  // the last acknowledged number instead would refuse every DACK for good
  // once a NACK, a SYNC from the node or a retry reset has moved txSeq on.)
  if (n != p.txSeq) {
    LogLine("[PDVSocket] DACK with unexpected seq num received");
    return;
  }
  p.txAckedSeq = n;
  ++p.recordsOut;
  if (p.timingData) {
    // RFC 6298's smoothing; only records sent once are timed (Karn), as a
    // DACK after a repetition may answer any of the copies.
    const double sample = static_cast<double>(platform::MonotonicMilliseconds() - p.dataSentMs);
    p.smoothedRttMs = p.hasRtt ? p.smoothedRttMs + (sample - p.smoothedRttMs) / 8 : sample;
    p.hasRtt = true;
  }
  p.timingData = false;
  p.frontSent = false;
  if (!p.jobs.empty()) p.jobs.pop_front();
  p.refused = false;
  p.state = SYNCHRONIZED;
}

void MPDVSocket::OnNack(MPDVPeer& p, uint32_t n) {
  // Only the refusal of the DATA in flight means anything; a late or
  // duplicated NACK is ignored. The receive side is left alone: a NACK says
  // nothing about the node's own transmissions, and forgetting rxSeq would
  // let a repetition of an acknowledged record count again.
  ++p.nacksReceived;
  if (p.state != DACK_WAIT || n != p.txSeq) return;
  // The node expects another number: synchronise it on the refused number,
  // then send the same record with the number after it. The SYNC waits for
  // the retry interval and, like the DATA after it, spends the record's
  // transmissions, so a node that refuses every DATA gets a handful of
  // frames and then the reset, never a flood.
  p.state = SACK_WAIT;
  p.syncSeq = n;
  p.refused = true;
}

bool MPDVSocket::QueuesFull(const MPDVPeer& p) const {
  return p.messages.size() >= MAX_WAITING_MESSAGES || p.jobs.size() >= MAX_QUEUED_REPLIES;
}

// --- Sending. ---

bool MPDVSocket::SendFrame(int type, int station, int peerIndex, uint8_t* buffer,
                           uint32_t sequence) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (peerIndex < 0) {
    peerIndex = FindPeer(station);
    if (peerIndex < 0) {
      LogLine(LogSeverity::kWarning, "[PDVSocket] Response to unknown node (have no ip/net table)");
      return false;
    }
  }
  uint8_t* out = buffer ? buffer : scratch_;
  const int length = EncodePdvHeader(out, type, sequence, station, GetOwnStation());
  if (length == 0) {
    LogLine(LogSeverity::kError, "[PDVSocket] unknown type, internal error");
    return false;
  }
  const platform::Ipv4Address& to = peers[static_cast<size_t>(peerIndex)]->address;
  TraceFrame(out, length, to, true);
  if (SendDatagram(out, length, to) != length) {
    LogLine(LogSeverity::kWarning, "[PDVSocket] sendto() failed");
    return false;
  }
  return true;
}

MPDVPeer* MPDVSocket::TakeMessage(uint8_t* destination, uint32_t* linkEpoch) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (waitingMessages_ == 0) return nullptr;
  const size_t count = peers.size();
  for (size_t k = 0; k < count; ++k) {
    const size_t i = (takeCursor_ + k) % count;
    MPDVPeer& p = *peers[i];
    // A station whose replies wait in full keeps its records until the node
    // takes some: serving it would grow its reply queue past the bound.
    if (p.messages.empty() || p.jobs.size() >= MAX_QUEUED_REPLIES) continue;
    if (destination) std::memcpy(destination, p.messages.front().frame, PDV_DATA_FRAME_LENGTH);
    p.messages.pop_front();
    --waitingMessages_;
    if (linkEpoch) *linkEpoch = p.linkEpoch;
    takeCursor_ = i + 1;
    return &p;
  }
  return nullptr;
}

void MPDVSocket::QueueReply(const uint8_t* record) {
  const int station = DecodeStationChars(record);
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const int index = FindPeer(station);
  if (index < 0) {
    LogLine(LogSeverity::kWarning, "[PDVSocket] Response to unknown node (have no ip/net table)");
    return;
  }
  auto& jobs = peers[static_cast<size_t>(index)]->jobs;
  jobs.emplace_back();
  std::memcpy(jobs.back().frame + PDV_RECORD_OFFSET, record, PDV_RECORD_LENGTH);
}

bool MPDVSocket::ServiceTransmit() {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  for (size_t i = 0; i < peers.size(); ++i) {
    ServicePeer(*peers[i], static_cast<int>(i), platform::CalendarSeconds());
  }
  for (const auto& p : peers) {
    if (p->state >= SYNCHRONIZED && !p->jobs.empty()) return true;
  }
  return false;
}

void MPDVSocket::ServicePeer(MPDVPeer& p, int index, uint32_t now) {
  const uint32_t elapsed = now - p.lastSendTime;
  switch (p.state) {
    case SACK_WAIT:
      if (elapsed < RETRY_INTERVAL) return;
      if (--p.retriesLeft > 0) {
        p.lastSendTime = now;
        // A repeated SYNC carries 0; one that resynchronises after a NACK
        // carries the refused number.
        SendFrame(PDV_SYNC, p.station, index, nullptr, p.syncSeq);
      } else {
        ResetPeer(index);
      }
      return;
    case DACK_WAIT:
      if (elapsed < RETRY_INTERVAL) return;
      if (--p.retriesLeft > 0) {
        p.lastSendTime = now;
        ++p.repeatsSent;
        p.timingData = false;
        SendFrame(PDV_REPT, p.station, index, p.jobs.front().frame, p.txSeq);
      } else {
        ResetPeer(index);
      }
      return;
    case SYNC_WAIT: return;  // never entered
    default:                 // DISCONNECTED, SYNCHRONIZED and anything above
      if (p.jobs.empty()) return;
      p.lastSendTime = now;
      // A record the node refused goes on with what is left of its budget.
      if (!p.refused) {
        p.retriesLeft = RETRY_LIMIT;
      } else if (--p.retriesLeft <= 0) {
        ResetPeer(index);
        return;
      }
      if (p.txSeq == 0) {
        SendFrame(PDV_SYNC, p.station, index, nullptr, 1);
        p.txSeq = 1;
        p.syncSeq = 0;
        p.state = SACK_WAIT;
      } else {
        p.txSeq = nextSeq(p.txSeq);
        p.state = DACK_WAIT;
        // A record sent before (refused by NACK, or again after an SREQ) is
        // a repetition under a new number: counted, never timed.
        if (p.frontSent) ++p.repeatsSent;
        p.timingData = !p.frontSent;
        p.frontSent = true;
        p.dataSentMs = platform::MonotonicMilliseconds();
        SendFrame(PDV_DATA, p.station, index, p.jobs.front().frame, p.txSeq);
      }
      return;
  }
}

void MPDVSocket::ResetPeer(int index) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (index < 0 || index >= static_cast<int>(peers.size())) return;
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  p.state = DISCONNECTED;
  p.jobs.clear();
  p.refused = false;
  p.syncSeq = 0;
  p.frontSent = false;
  p.timingData = false;
  ++p.resets;
}

void MPDVSocket::OnIdle() {
  while (ServiceTransmit()) {
  }
}
