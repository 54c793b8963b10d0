// MPDVSocket: the PDV link layer over one MUDPListenerSocket: the peer table,
// the link protocol (SYNC/SACK/SREQ/DATA/REPT/DACK/NACK) and the transmit
// queue with its retransmission.
//
// Threads: the receive thread runs the frame processing and, on idle
// seconds, the transmit service. The server's worker takes messages, queues
// replies and runs the transmit service. The window reads peer rows and the
// packet count. peerLock (re-entrant) guards the peer table and everything
// in it; every public method takes it itself where it needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "link/frame.h"
#include "link/pdv_peer.h"
#include "link/udp_listener.h"

inline constexpr int PDV_UDP_PORT = 4711;
inline constexpr int RETRY_LIMIT = 5;  // transmissions of one SYNC or DATA
// Seconds between two of them, on the monotonic clock in whole seconds: a
// repetition follows after one to two seconds, and a step of the calendar
// clock neither hastens nor delays it.
inline constexpr uint32_t RETRY_INTERVAL = 2;

// Whom the socket wakes when received records are waiting (the server).
class MPDVSocketOwner {
 public:
  // Called on the receive thread after a frame, without peerLock; must not
  // block.
  virtual void WakeUp() = 0;
  // Called on the receive thread with peerLock held, for each record just
  // queued; true when it needs no prompt service because a later record
  // will wake the owner anyway. Must not block.
  virtual bool CanWait(const uint8_t* /*record*/) { return false; }

 protected:
  ~MPDVSocketOwner() = default;
};

class MPDVSocket : public MUDPListenerSocket {
 public:
  // owner may be null. See MUDPListenerSocket for port and listenIp.
  explicit MPDVSocket(MPDVSocketOwner* owner, int port = PDV_UDP_PORT, uint32_t listenIp = 0);
  ~MPDVSocket() override;

  // Own station number; -1 = learn it from the next frame. Any thread.
  int GetOwnStation() const { return ownStation.load(std::memory_order_relaxed); }
  void SetOwnStation(int station) { ownStation.store(station, std::memory_order_relaxed); }

  // Index of the peer with this station number (0..255), or -1. Any thread.
  int FindPeer(int station);

  // Appends one row per peer, in table order. Any thread.
  void GetPeerInfo(std::vector<MPDVPeerInfo>& rows);

  // Replaces rows by one entry per peer, in table order. Any thread.
  void GetStationHealth(std::vector<StationHealth>& rows);

  // Number of peers, and a copy of one peer's state (false if no such index).
  int GetPeerCount();
  bool GetPeerState(int index, MPDVPeerState* state);

  // Moves the oldest waiting message into destination (276 bytes, may be
  // null) and returns its peer, or null when none waits. Peers take turns:
  // the search starts after the peer served last, so a late or slow station
  // is not starved by busier ones. A peer whose reply queue is full is
  // passed over until its node takes replies. linkEpoch (may be null)
  // receives the station's link epoch when the message arrived.
  MPDVPeer* TakeMessage(uint8_t* destination, uint32_t* linkEpoch = nullptr);

  // Queues a 256-byte reply for the station named by record bytes 0..1 (two
  // station characters), for the life linkEpoch of its link. Dropped with a
  // log line when no such peer exists, and quietly when the node's link has
  // started afresh since (the reply belongs to a job of its previous life).
  // Never refused for a full queue: the caller keeps to ReplyRoom, and no
  // more DATA is taken from a station whose replies pile up.
  void QueueReply(const uint8_t* record, uint32_t linkEpoch);
  // The same for the life of the station's link in force now.
  void QueueReply(const uint8_t* record);

  // How many more replies may be queued for station before its queue is
  // full (0 for a station never heard). Any thread.
  int ReplyRoom(int station);

  // Drops the replies queued for station whose record carries jobNumber
  // (record byte 4), except one already on the wire. Any thread.
  void WithdrawReplies(int station, int jobNumber);

  // The life and silence of every station 0..255 (see StationLife). True
  // when some station's requests of an ended life still wait, so that its
  // jobs of that life cannot end yet. Any thread.
  bool GetStationLives(StationLife (&lives)[kStationCount]);
  // Counts new lives of any station's link: when it has not changed, no job
  // has become a leftover. Any thread.
  uint64_t LifeChanges() const { return lifeChanges_.load(std::memory_order_acquire); }

  // One pass of the transmit service over every peer. True when a
  // synchronised peer still has queued jobs (call again).
  bool ServiceTransmit();
  // The transmit service for the peers replies were queued for since, at a
  // cost that does not grow with the peers that have nothing to do. The
  // retry timers are left to the thread that receives (each frame, each
  // quiet second): it has read every acknowledgement that came before, so a
  // timer never fires ahead of one already on its way in.
  void ServiceQueued();

  // Resets the transmit side of a peer: its queued replies are dropped, it
  // becomes DISCONNECTED and its next reply starts with a SYNC. Received
  // messages stay: they were acknowledged.
  void ResetPeer(int index);

  // Builds one frame and sends it. buffer: 276 bytes or null (scratch).
  // peerIndex -1 looks the peer up by station. False for an unknown peer or
  // type (a failed send is logged). Takes peerLock; called while a pass of
  // the frame processing or the transmit service holds it, the frame goes
  // out in order with that pass's others when the pass ends.
  bool SendFrame(int type, int station, int peerIndex, uint8_t* buffer, uint32_t sequence);

  // Processes one datagram as if it had been received. For sockets built
  // without a receive thread (negative port) only.
  void ProcessDatagram(const uint8_t* data, int length, const platform::Ipv4Address& from);

 protected:
  void OnDatagram() override { ProcessFrame(); }
  void OnIdle() override;
  void BeginBatch() override;
  void EndBatch() override;

 private:
  // A frame a pass has built, waiting for the pass to end.
  struct Outgoing {
    uint8_t bytes[PDV_DATA_FRAME_LENGTH];
    int length;
    platform::Ipv4Address to;
    const char* failure;  // logged after "sendto() failed" when it cannot be sent; may be null
  };
  // Holds peerLock for a pass of the link's work (a frame handled, the
  // transmit service). The frames the pass builds go out when the outermost
  // pass ends, after the lock is released: a thread that a datagram wakes
  // on the same core never runs into the lock its sender still holds.
  class Pass {
   public:
    explicit Pass(MPDVSocket& socket);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    MPDVSocket& socket_;
  };

  void ProcessFrame();
  // The frame in rxBuffer; true when the owner should be woken.
  // REQUIRES: a pass.
  bool HandleFrame();
  // The index of station's peer, or -1. REQUIRES: peerLock.
  int PeerIndex(int station) const;
  // Builds a frame into the pass's outbox (see SendFrame). failure: what to
  // log when it cannot be sent. REQUIRES: a pass.
  bool QueueFrame(int type, int station, int peerIndex, uint8_t* buffer, uint32_t sequence,
                  const char* failure);
  bool AcceptDestination(int dest);
  void AddPeer(int station, const platform::Ipv4Address& address);
  void OnSync(MPDVPeer& p, int index, int source, uint32_t n);
  bool MoveStation(MPDVPeer& p, const platform::Ipv4Address& to);
  static bool ContinuesNumbering(const MPDVPeer& p, uint32_t n);
  void StartNewLife(MPDVPeer& p, const char* why);
  void ResetTransmitSide(MPDVPeer& p);
  void OnSack(MPDVPeer& p, uint32_t n);
  void OnSreq(MPDVPeer& p, int index, int source, uint32_t n);
  void OnData(MPDVPeer& p, int index, int source, uint32_t n, bool repetition);
  // A record of an earlier life, numbered n, that its node or the network
  // may still deliver (see MPDVPeer::taken). REQUIRES: frame holds it.
  bool IsLeftover(const MPDVPeer& p, uint32_t n, bool repetition) const;
  // The record in frame was taken under number n in the station's current
  // life (one of the last TAKEN_REMEMBERED): a repetition.
  bool WasTaken(const MPDVPeer& p, uint32_t n) const;
  void OnDack(MPDVPeer& p, uint32_t n);
  void OnNack(MPDVPeer& p, uint32_t n);
  bool QueuesFull(const MPDVPeer& p) const;
  void ServicePeer(MPDVPeer& p, int index, uint32_t now);
  // With the frame processing: every peer once the retry clock's second has
  // changed, otherwise the queued ones (ServeQueue). REQUIRES: a pass.
  void ServiceQueued(uint32_t now);
  void ServeQueue(uint32_t now);
  bool AnyMessageWaiting() const;
  // The peers with received records waiting, one bit per index in peers.
  void MarkWaiting(int index, bool waiting);
  // The first such peer in [from, limit), or -1.
  int NextWaitingPeer(size_t from, size_t limit) const;

  std::atomic<int> ownStation{-1};
  std::vector<std::unique_ptr<MPDVPeer>> peers;  // in order of first contact
  int16_t peerIndex_[kStationCount];              // station -> index in peers, or -1
  uint8_t* frame;
  std::recursive_mutex peerLock;
  MPDVSocketOwner* owner;
  uint8_t scratch_[PDV_DATA_FRAME_LENGTH] = {};  // SendFrame without buffer; under peerLock
  size_t waitingMessages_ = 0;                   // messages queued over all peers; under peerLock
  size_t takeCursor_ = 0;       // peer index TakeMessage looks at first; under peerLock
  uint64_t waitingPeers_[kStationCount / 64] = {};  // see MarkWaiting; under peerLock
  bool queuedCanWait_ = false;  // the frame in hand queued a record that can wait; under peerLock
  bool wakeForRoom_ = false;    // a full reply queue drained to REPLY_QUEUE_RESUME; under peerLock
  // Peers replies were queued for while nothing of theirs was in flight,
  // and the retry clock's second of the last pass over all; under peerLock.
  std::vector<int> serviceQueue_;
  uint32_t lastSweepSecond_ = 0;
  std::atomic<uint64_t> lifeChanges_{0};
  std::vector<Outgoing> outbox_;  // frames of the passes running; under peerLock
  int passDepth_ = 0;             // passes held by the thread that holds peerLock
  // The receive thread's batch of datagrams: one pass around them all, and
  // the owner woken once at its end. Receive thread only.
  std::optional<Pass> batch_;
  bool batchWake_ = false;
};
