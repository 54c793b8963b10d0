#include <algorithm>
#include <cstdio>
#include <iterator>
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

namespace {
// The retry timer's clock: whole seconds that never go back, so that a
// repetition comes after one to two seconds whatever the calendar does.
uint32_t MonotonicSeconds() { return static_cast<uint32_t>(platform::MonotonicMilliseconds() / 1000); }
}  // namespace

MPDVSocket::MPDVSocket(MPDVSocketOwner* owner, int port, uint32_t listenIp)
    : MUDPListenerSocket(port, listenIp), frame(rxBuffer), owner(owner) {
  std::fill(std::begin(peerIndex_), std::end(peerIndex_), int16_t{-1});
  StartReceiving();
}

MPDVSocket::~MPDVSocket() { Close(); }

int MPDVSocket::FindPeer(int station) {
  if (!IsStation(station)) return -1;
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  return peerIndex_[station];
}

int MPDVSocket::PeerIndex(int station) const { return IsStation(station) ? peerIndex_[station] : -1; }

// --- Passes: the link's work under peerLock, its frames sent after it. ---

MPDVSocket::Pass::Pass(MPDVSocket& socket) : socket_(socket) {
  socket_.peerLock.lock();
  ++socket_.passDepth_;
}

MPDVSocket::Pass::~Pass() {
  if (--socket_.passDepth_ > 0 || socket_.outbox_.empty()) {
    socket_.peerLock.unlock();
    return;
  }
  // Sent without the lock: a thread the datagram wakes on this core would
  // otherwise run into the lock at once and hand the core back. Each thread
  // sends from a buffer of its own, which keeps its capacity.
  thread_local std::vector<Outgoing> sending;
  thread_local std::vector<platform::UdpEndpoint::Outgoing> datagrams;
  sending.swap(socket_.outbox_);
  socket_.peerLock.unlock();
  datagrams.clear();
  for (const Outgoing& out : sending) datagrams.push_back({out.bytes, out.length, out.to});
  const int count = static_cast<int>(datagrams.size());
  for (int done = 0; done < count;) {
    done += socket_.SendDatagrams(datagrams.data() + done, count - done);
    if (done == count) break;
    // One frame could not be sent: the timers repeat it like a lost one.
    LogLine(LogSeverity::kWarning, "[PDVSocket] sendto() failed");
    if (const char* failure = sending[static_cast<size_t>(done)].failure) {
      LogLine(LogSeverity::kWarning, failure);
    }
    ++done;
  }
  sending.clear();
}

void MPDVSocket::AddPeer(int station, const platform::Ipv4Address& address) {
  auto peer = std::make_unique<MPDVPeer>();
  peer->station = station;
  peer->address = address;
  peerIndex_[station] = static_cast<int16_t>(peers.size());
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

namespace {
// Time since a monotonic stamp; a stamp taken after now (by a frame that came
// while now was read) is no time at all, never a wrapped eternity.
uint64_t Since(uint64_t now, uint64_t stamp) { return now > stamp ? now - stamp : 0; }
}  // namespace

void MPDVSocket::GetStationHealth(std::vector<StationHealth>& rows) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const uint64_t now = platform::MonotonicMilliseconds();
  rows.clear();
  rows.reserve(peers.size());
  for (const auto& p : peers) {
    StationHealth row;
    row.station = p->station;
    row.address = p->address;
    row.lastHeardSecondsAgo = static_cast<uint32_t>(Since(now, p->lastHeardMs) / 1000);
    row.rttMs = p->hasRtt ? static_cast<int32_t>(p->smoothedRttMs + 0.5) : -1;
    row.recordsIn = p->recordsIn;
    row.recordsOut = p->recordsOut;
    row.repeatsSent = p->repeatsSent;
    row.nacksReceived = p->nacksReceived;
    row.resets = p->resets;
    row.freshStarts = p->freshStarts;
    row.leftovers = p->leftovers;
    rows.push_back(row);
  }
}

bool MPDVSocket::GetStationLives(StationLife (&lives)[kStationCount]) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  bool endedLifeWaits = false;
  const uint64_t now = platform::MonotonicMilliseconds();
  for (int station = 0; station < kStationCount; ++station) {
    const int index = peerIndex_[station];
    if (index < 0) {
      lives[station] = StationLife{};
      continue;
    }
    const MPDVPeer& p = *peers[static_cast<size_t>(index)];
    const uint32_t reached = p.messages.empty() ? p.linkEpoch : p.messages.front().linkEpoch;
    endedLifeWaits = endedLifeWaits || reached != p.linkEpoch;
    lives[station] = StationLife{true, reached, Since(now, p.lastHeardMs)};
  }
  return endedLifeWaits;
}

void MPDVSocket::WithdrawReplies(int station, int jobNumber) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const int index = PeerIndex(station);
  if (index < 0) return;
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  const auto carries = [jobNumber](const MPDVTransmitJob& job) {
    return job.frame[PDV_RECORD_OFFSET + PDV_RECORD_JOB_OFFSET] == static_cast<uint8_t>(jobNumber);
  };
  if (p.jobs.empty()) return;
  // A record in flight has been sent; one the node refused has not arrived.
  const bool frontGoes = p.state != DACK_WAIT && carries(p.jobs.front());
  p.jobs.EraseIf(1, carries);
  if (frontGoes) {
    p.jobs.pop_front();
    p.frontSent = false;
    p.timingData = false;
    p.refused = false;
  }
}

int MPDVSocket::ReplyRoom(int station) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const int index = PeerIndex(station);
  if (index < 0) return 0;
  const size_t queued = peers[static_cast<size_t>(index)]->jobs.size();
  return queued >= MAX_QUEUED_REPLIES ? 0 : static_cast<int>(MAX_QUEUED_REPLIES - queued);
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
  bool wake = false;
  {
    Pass pass(*this);
    wake = HandleFrame();
  }
  if (!wake) return;
  // The worker is woken once the lock is free and the frames are out:
  // woken earlier, it would often run straight into the lock (its first
  // step takes a message) and cost two more thread switches per record.
  // Within a batch that is once, at its end.
  if (batch_) {
    batchWake_ = true;
  } else {
    owner->WakeUp();
  }
}

void MPDVSocket::BeginBatch() { batch_.emplace(*this); }

void MPDVSocket::EndBatch() {
  batch_.reset();
  if (batchWake_) {
    batchWake_ = false;
    owner->WakeUp();
  }
}

bool MPDVSocket::HandleFrame() {
  TraceFrame(frame, rxLength, fromAddress, false);
  if (!HasPdvMagic(frame)) {
    LogLine("[PDVSocket] Non-RTOS-data received on socket, ignored");
    return false;
  }
  if (!AcceptDestination(DecodePdvNode(frame[PDV_DEST_OFFSET]))) {
    LogLine("[PDVSocket] PDV-message for other node received, ignored");
    return false;
  }
  const uint32_t n = DecodePdvSequence(frame);
  const int source = DecodePdvNode(frame[PDV_SOURCE_OFFSET]);
  int index = PeerIndex(source);
  if (index < 0) {
    AddPeer(source, fromAddress);
    index = PeerIndex(source);
  }
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  const uint64_t nowMs = platform::MonotonicMilliseconds();
  p.lastHeardMs = nowMs;
  switch (ClassifyFrame(frame)) {
    case PDV_SYNC: OnSync(p, index, source, n); break;
    case PDV_SACK: OnSack(p, n); break;
    case PDV_SREQ: OnSreq(p, index, source, n); break;
    case PDV_DATA: OnData(p, index, source, n, false); break;
    case PDV_REPT: OnData(p, index, source, n, true); break;
    case PDV_DACK: OnDack(p, n); break;
    case PDV_NACK: OnNack(p, n); break;
    default:
      LogLine("[PDVSocket] Unknown sublayer code, neither sync nor data, packet ignored");
      break;
  }
  // A frame that only queued a record the owner can leave waiting does not
  // wake it: each wake-up of a sleeping worker costs a thread switch.
  const bool wake = owner && ((waitingMessages_ > 0 && !queuedCanWait_) || wakeForRoom_);
  queuedCanWait_ = false;
  wakeForRoom_ = false;
  // A frame changes its own peer only: that one is served now, with any
  // whose replies were queued meanwhile; the others' timers once a second.
  const uint32_t now = static_cast<uint32_t>(nowMs / 1000);
  ServicePeer(p, index, now);
  ServiceQueued(now);
  return wake;
}

// --- Received frames: one handler per row group of the state table. ---

bool MPDVSocket::MoveStation(MPDVPeer& p, const platform::Ipv4Address& to) {
  if (to == p.address) return false;
  LogPrintf("[PDVSocket] Station %d moved from %s:%u to %s:%u", p.station,
            platform::DottedQuad(p.address.ip).c_str(), static_cast<unsigned>(p.address.port),
            platform::DottedQuad(to.ip).c_str(), static_cast<unsigned>(to.port));
  p.address = to;
  return true;
}

// A node resynchronises a running link with a SYNC that numbers on from
// where its link stands: the SYNC in force again (its SACK was lost), or a
// number a little ahead (DATA the server never took). A node that starts
// afresh numbers from its own start: behind the number in force, far ahead
// of it, or 0. Where the two cannot be told apart (a SYNC duplicated by the
// network and delivered late looks like a fresh start) the fresh start is
// the side that never hands a record on twice nor mixes two lives' jobs.
bool MPDVSocket::ContinuesNumbering(const MPDVPeer& p, uint32_t n) {
  if (p.rxSeq == 0 || n == 0) return false;
  if (n == p.rxSeq) return true;
  // Numbers go on from 0xFFFFFFFF to 2: a 1 never follows anything.
  return n != 1 && n - p.rxSeq <= RESYNC_WINDOW;
}

void MPDVSocket::OnSync(MPDVPeer& p, int index, int source, uint32_t n) {
  // Only a SYNC moves a station: it is what a node sends when it starts
  // afresh (new lease, restarted process). Any other frame from another
  // address changes nothing about where answers go.
  const bool moved = MoveStation(p, fromAddress);
  if (moved || !ContinuesNumbering(p, n)) {
    StartNewLife(p, moved ? "came back from another address" : "started its link afresh");
  } else if (p.state == SYNCHRONIZED) {
    // Nothing of ours in flight: our next reply synchronises the node too,
    // in case this SYNC was a fresh start after all.
    ResetTransmitSide(p);
  }
  // Otherwise a resynchronisation concerns the node's transmit side only: a
  // reply in flight stays in flight and is repeated with its own number,
  // never sent again under a new one (a node that did start afresh answers
  // the repetition with SREQ, which ends the old life then).
  p.rxSeq = n;
  QueueFrame(PDV_SACK, source, index, nullptr, n, "[PDVSocket] cant send SYNC message");
}

void MPDVSocket::StartNewLife(MPDVPeer& p, const char* why) {
  const bool firstContact = p.rxSeq == 0 && p.txSeq == 0 && p.recordsIn == 0;
  if (!firstContact) {
    ++p.freshStarts;
    LogPrintf("[PDVSocket] Station %d %s: %zu replies of its previous run dropped", p.station, why,
              p.jobs.size());
  }
  ++p.linkEpoch;
  lifeChanges_.fetch_add(1, std::memory_order_release);
  // Requests of the previous life that wait for the worker were acknowledged:
  // they are served in their own life (a last 'C' still commits its file),
  // but their answers go nowhere.
  p.jobs.clear();
  ResetTransmitSide(p);
}

void MPDVSocket::ResetTransmitSide(MPDVPeer& p) {
  // The next reply starts with a SYNC: the node may have lost what it knew
  // of our numbering, and a DATA it was not synchronised for is a fault to a
  // strict node. The numbering itself runs on, so that a late copy of an
  // earlier DACK, NACK or SREQ never names a later record.
  p.state = DISCONNECTED;
  p.mustSync = true;
  p.refused = false;
  p.syncSeq = 0;
  p.frontSent = false;
  p.timingData = false;
}

void MPDVSocket::OnSack(MPDVPeer& p, uint32_t n) {
  if (p.state != SACK_WAIT) return;
  // It must answer the SYNC in flight: the first one carries 1 and its
  // repetitions 0, the others their own number. A late SACK of an earlier
  // SYNC is ignored.
  const bool answers = p.syncSeq == 0 ? n <= 1 : n == p.syncSeq;
  if (!answers) return;
  p.txAckedSeq = n;
  p.syncSeq = 0;
  p.state = SYNCHRONIZED;
}

void MPDVSocket::OnSreq(MPDVPeer& p, int, int, uint32_t n) {
  if (p.state == DACK_WAIT && n == p.txSeq) {
    // The node is not synchronised for the record in flight: it has lost what
    // it received, so it started afresh. Sending that record again would hand
    // a record of its previous life to the new one.
    StartNewLife(p, "asked for synchronisation");
    return;
  }
  if (p.state == DACK_WAIT || p.state == SACK_WAIT) return;  // late, or a duplicate
  // Asked while nothing is in flight: the next reply starts with a SYNC.
  ResetTransmitSide(p);
}

namespace {

// FNV-1a over the record after its two station bytes: what tells one record
// from another of the same number.
uint64_t RecordDigest(const uint8_t* frame) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = PDV_RECORD_OFFSET + 2; i < PDV_RECORD_OFFSET + PDV_RECORD_LENGTH; ++i) {
    h = (h ^ frame[i]) * 1099511628211ull;
  }
  return h;
}

}  // namespace

bool MPDVSocket::IsLeftover(const MPDVPeer& p, uint32_t n, bool repetition) const {
  // A node repeats a record for at most RETRY_LIMIT intervals; a copy of its
  // DATA is on its way for about one. A node that did start afresh, however
  // alike its records are to its previous run's, is not shut out past that.
  const uint64_t windowMs = uint64_t{RETRY_INTERVAL} * 1000 * (repetition ? RETRY_LIMIT : 1);
  uint64_t digest = 0;
  for (const MPDVPeer::TakenRecord& t : p.taken) {
    if (t.ms == 0 || t.seq != n || t.linkEpoch == p.linkEpoch) continue;
    if (p.lastHeardMs - t.ms >= windowMs) continue;
    if (digest == 0) digest = RecordDigest(frame);
    if (t.digest == digest) return true;
  }
  return false;
}

bool MPDVSocket::WasTaken(const MPDVPeer& p, uint32_t n) const {
  uint64_t digest = 0;
  for (const MPDVPeer::TakenRecord& t : p.taken) {
    if (t.ms == 0 || t.seq != n || t.linkEpoch != p.linkEpoch) continue;
    if (digest == 0) digest = RecordDigest(frame);
    if (t.digest == digest) return true;
  }
  return false;
}

void MPDVSocket::OnData(MPDVPeer& p, int index, int source, uint32_t n, bool repetition) {
  if (p.rxSeq == 0) {
    QueueFrame(PDV_SREQ, source, index, nullptr, n,
               "[PDVSocket] DATA without SYNC received... ok, but cant send SREQ message");
    return;
  }
  const uint32_t expected = nextSeq(p.rxSeq);
  if (IsLeftover(p, n, repetition)) {
    // A record of the previous life again, after a SYNC that only looked
    // like a fresh start: acknowledged, not taken twice. The receive side
    // stays where the SYNC put it.
    ++p.leftovers;
    LogPrintf("[PDVSocket] Station %d: %s(%u) repeats a record of its previous run: "
              "acknowledged, not taken again",
              p.station, repetition ? "REPT" : "DATA", n);
    QueueFrame(PDV_DACK, source, index, nullptr, n,
               "[PDVSocket] cant send DACK reply for old DATA msg");
    return;
  }
  if (n == expected) {
    // No room: dropped without DACK, so the node repeats it as after a loss.
    if (QueuesFull(p)) return;
    p.rxSeq = n;
    p.taken[p.takenNext++ % TAKEN_REMEMBERED] =
        MPDVPeer::TakenRecord{n, p.linkEpoch, p.lastHeardMs, RecordDigest(frame)};
    ++p.recordsIn;
    MPDVMessage& message = p.messages.push_back();
    std::memcpy(message.frame, frame, PDV_DATA_FRAME_LENGTH);
    message.linkEpoch = p.linkEpoch;
    ++waitingMessages_;
    MarkWaiting(index, true);
    queuedCanWait_ = owner && owner->CanWait(p.messages.back().frame + PDV_RECORD_OFFSET);
    QueueFrame(PDV_DACK, source, index, nullptr, n, "[PDVSocket] cant send DACK msg");
  } else if (SeqBefore(n, expected) && WasTaken(p, n)) {
    // A repetition: acknowledged again, delivered once.
    QueueFrame(PDV_DACK, source, index, nullptr, n, "[PDVSocket] cant send DACK reply for old DATA msg");
  } else {
    // Ahead of the numbering, or behind it without being a record taken
    // under that number (a SYNC delayed on the network moved the numbering
    // on): refused, so that the node synchronises, never acknowledged
    // without being taken.
    QueueFrame(PDV_NACK, source, index, nullptr, n, "[PDVSocket] cant send NACK msg");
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
  if (p.jobs.size() == REPLY_QUEUE_RESUME) wakeForRoom_ = true;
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
  Pass pass(*this);
  return QueueFrame(type, station, peerIndex, buffer, sequence, nullptr);
}

bool MPDVSocket::QueueFrame(int type, int station, int peerIndex, uint8_t* buffer,
                            uint32_t sequence, const char* failure) {
  if (peerIndex < 0) {
    peerIndex = PeerIndex(station);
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
  Outgoing& queued = outbox_.emplace_back();
  std::memcpy(queued.bytes, out, static_cast<size_t>(length));
  queued.length = length;
  queued.to = to;
  queued.failure = failure;
  return true;
}

void MPDVSocket::MarkWaiting(int index, bool waiting) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  uint64_t& word = waitingPeers_[index / 64];
  word = waiting ? word | bit : word & ~bit;
}

int MPDVSocket::NextWaitingPeer(size_t from, size_t limit) const {
  while (from < limit) {
    const uint64_t word = waitingPeers_[from / 64] >> (from % 64);
    if (word != 0) {
      const size_t index = from + static_cast<size_t>(__builtin_ctzll(word));
      return index < limit ? static_cast<int>(index) : -1;
    }
    from = (from / 64 + 1) * 64;
  }
  return -1;
}

MPDVPeer* MPDVSocket::TakeMessage(uint8_t* destination, uint32_t* linkEpoch) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (waitingMessages_ == 0) return nullptr;
  const size_t count = peers.size();
  const size_t start = takeCursor_ % count;
  // Peers with records waiting, from the one after the peer served last
  // round to it again.
  for (const auto& [from, limit] : {std::pair{start, count}, std::pair{size_t{0}, start}}) {
    for (int i = NextWaitingPeer(from, limit); i >= 0;
         i = NextWaitingPeer(static_cast<size_t>(i) + 1, limit)) {
      MPDVPeer& p = *peers[static_cast<size_t>(i)];
      // A station whose replies wait in full keeps its records until the
      // node takes some: serving it would grow its reply queue past the bound.
      if (p.jobs.size() >= MAX_QUEUED_REPLIES) continue;
      if (destination) std::memcpy(destination, p.messages.front().frame, PDV_DATA_FRAME_LENGTH);
      if (linkEpoch) *linkEpoch = p.messages.front().linkEpoch;
      p.messages.pop_front();
      if (p.messages.empty()) MarkWaiting(i, false);
      --waitingMessages_;
      takeCursor_ = static_cast<size_t>(i) + 1;
      return &p;
    }
  }
  return nullptr;
}

void MPDVSocket::QueueReply(const uint8_t* record) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const int index = PeerIndex(DecodeStationChars(record));
  QueueReply(record, index < 0 ? 0 : peers[static_cast<size_t>(index)]->linkEpoch);
}

void MPDVSocket::QueueReply(const uint8_t* record, uint32_t linkEpoch) {
  const int station = DecodeStationChars(record);
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  const int index = PeerIndex(station);
  if (index < 0) {
    LogLine(LogSeverity::kWarning, "[PDVSocket] Response to unknown node (have no ip/net table)");
    return;
  }
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  if (p.linkEpoch != linkEpoch) return;  // for a life that has ended
  std::memcpy(p.jobs.push_back().frame + PDV_RECORD_OFFSET, record, PDV_RECORD_LENGTH);
  if (!p.serviceQueued && (p.state == DISCONNECTED || p.state >= SYNCHRONIZED)) {
    // Nothing in flight: the reply can go at once.
    p.serviceQueued = true;
    serviceQueue_.push_back(index);
  }
}

bool MPDVSocket::ServiceTransmit() {
  Pass pass(*this);
  const uint32_t now = MonotonicSeconds();
  lastSweepSecond_ = now;
  serviceQueue_.clear();
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i]->serviceQueued = false;
    ServicePeer(*peers[i], static_cast<int>(i), now);
  }
  for (const auto& p : peers) {
    if (p->state >= SYNCHRONIZED && !p->jobs.empty()) return true;
  }
  return false;
}

void MPDVSocket::ServiceQueued() {
  Pass pass(*this);
  ServeQueue(MonotonicSeconds());
}

void MPDVSocket::ServiceQueued(uint32_t now) {
  // A retry falls due only when the second changes: the timers count whole
  // seconds, so one pass over every peer per second misses none.
  if (now != lastSweepSecond_) {
    ServiceTransmit();
    return;
  }
  ServeQueue(now);
}

void MPDVSocket::ServeQueue(uint32_t now) {
  for (const int index : serviceQueue_) {
    MPDVPeer& p = *peers[static_cast<size_t>(index)];
    p.serviceQueued = false;
    // Only what can go at once: a peer that has a frame in flight since it
    // was queued waits for its answer or its retry timer.
    if (p.state == DISCONNECTED || p.state >= SYNCHRONIZED) ServicePeer(p, index, now);
  }
  serviceQueue_.clear();
}

void MPDVSocket::ServicePeer(MPDVPeer& p, int index, uint32_t now) {
  const uint32_t elapsed = now - p.lastSendTime;
  switch (p.state) {
    case SACK_WAIT:
      if (elapsed < RETRY_INTERVAL) return;
      if (--p.retriesLeft > 0) {
        p.lastSendTime = now;
        // A repeated first SYNC carries 0; any other carries its own number
        // (after a NACK, the refused one).
        QueueFrame(PDV_SYNC, p.station, index, nullptr, p.syncSeq, nullptr);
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
        QueueFrame(PDV_REPT, p.station, index, p.jobs.front().frame, p.txSeq, nullptr);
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
        // The first SYNC to a node carries 1, its repetitions 0.
        QueueFrame(PDV_SYNC, p.station, index, nullptr, 1, nullptr);
        p.txSeq = 1;
        p.syncSeq = 0;
        p.mustSync = false;
        p.state = SACK_WAIT;
      } else if (p.mustSync) {
        // Later ones carry the number in force, repetitions included: the
        // next DATA follows it.
        QueueFrame(PDV_SYNC, p.station, index, nullptr, p.txSeq, nullptr);
        p.syncSeq = p.txSeq;
        p.mustSync = false;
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
        QueueFrame(PDV_DATA, p.station, index, p.jobs.front().frame, p.txSeq, nullptr);
      }
      return;
  }
}

void MPDVSocket::ResetPeer(int index) {
  std::lock_guard<std::recursive_mutex> lock(peerLock);
  if (index < 0 || index >= static_cast<int>(peers.size())) return;
  MPDVPeer& p = *peers[static_cast<size_t>(index)];
  p.jobs.clear();
  ResetTransmitSide(p);
  ++p.resets;
}

void MPDVSocket::OnIdle() {
  while (ServiceTransmit()) {
  }
}
