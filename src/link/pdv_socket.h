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
#include <vector>

#include "link/frame.h"
#include "link/pdv_peer.h"
#include "link/udp_listener.h"

inline constexpr int PDV_UDP_PORT = 4711;
inline constexpr int RETRY_LIMIT = 5;          // transmissions of one SYNC or DATA
inline constexpr uint32_t RETRY_INTERVAL = 2;  // seconds between two of them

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

  // Index of the peer with this station number, or -1. Any thread.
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
  // passed over until its node takes replies. linkEpoch (may be null) receives the
  // peer's linkEpoch at the time of taking.
  MPDVPeer* TakeMessage(uint8_t* destination, uint32_t* linkEpoch = nullptr);

  // Queues a 256-byte reply for the station named by record bytes 0..1 (two
  // digit characters). Dropped with a log line when no such peer exists.
  // Never refused for a full queue: the bound on replies is kept by taking
  // no more DATA from a station whose replies pile up.
  void QueueReply(const uint8_t* record);

  // One pass of the transmit service over every peer. True when a
  // synchronised peer still has queued jobs (call again).
  bool ServiceTransmit();

  // Resets the transmit side of a peer: its queued replies are dropped and it
  // becomes DISCONNECTED. Received messages stay: they were acknowledged.
  void ResetPeer(int index);

  // Builds and sends one frame. buffer: 276 bytes or null (scratch).
  // peerIndex -1 looks the peer up by station. Takes peerLock; the frame
  // processing and the transmit service call it with the lock already held,
  // so frames to one peer never interleave.
  bool SendFrame(int type, int station, int peerIndex, uint8_t* buffer, uint32_t sequence);

  // Processes one datagram as if it had been received. For sockets built
  // without a receive thread (negative port) only.
  void ProcessDatagram(const uint8_t* data, int length, const platform::Ipv4Address& from);

 protected:
  void OnDatagram() override { ProcessFrame(); }
  void OnIdle() override;

 private:
  void ProcessFrame();
  bool AcceptDestination(int dest);
  void AddPeer(int station, const platform::Ipv4Address& address);
  void OnSync(MPDVPeer& p, int index, int source, uint32_t n);
  void MoveStation(MPDVPeer& p, const platform::Ipv4Address& to);
  void OnSack(MPDVPeer& p, uint32_t n);
  void OnSreq(MPDVPeer& p, int index, int source, uint32_t n);
  void OnData(MPDVPeer& p, int index, int source, uint32_t n);
  void OnDack(MPDVPeer& p, uint32_t n);
  void OnNack(MPDVPeer& p, uint32_t n);
  bool QueuesFull(const MPDVPeer& p) const;
  void ServicePeer(MPDVPeer& p, int index, uint32_t now);
  bool AnyMessageWaiting() const;

  std::atomic<int> ownStation{-1};
  std::vector<std::unique_ptr<MPDVPeer>> peers;
  uint8_t* frame;
  std::recursive_mutex peerLock;
  MPDVSocketOwner* owner;
  uint8_t scratch_[PDV_DATA_FRAME_LENGTH] = {};  // SendFrame without buffer; under peerLock
  size_t waitingMessages_ = 0;                   // messages queued over all peers; under peerLock
  size_t takeCursor_ = 0;       // peer index TakeMessage looks at first; under peerLock
  bool queuedCanWait_ = false;  // the frame in hand queued a record that can wait; under peerLock
};
