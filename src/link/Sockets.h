// The PDV link layer: one UDP socket with its receive thread, the peer table,
// the link protocol (SYNC/SACK/SREQ/DATA/REPT/DACK/NACK) and the transmit queue.
//
// Threads: the receive thread runs OnDatagram (frame processing) and OnIdle
// (transmit service). The server's worker takes messages, queues replies and
// runs the transmit service. The window reads peer rows and the packet count.
// peerLock (re-entrant) guards the peer table and everything in it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "platform/udp_endpoint.h"

inline constexpr int PDV_UDP_PORT = 4711;
inline constexpr int RETRY_LIMIT = 5;         // transmissions of one SYNC or DATA
inline constexpr uint32_t RETRY_INTERVAL = 2;  // seconds between two of them

// A datagram listener with its own receive thread. The thread waits at most
// one second per round: a datagram goes to OnDatagram, a quiet second to OnIdle.
// Not copyable.
class MUDPListenerSocket {
 public:
  static constexpr int kReceiveBufferSize = 2048;
  static constexpr int kMaxDatagram = 2000;  // longer ones are counted and dropped

  // Creates the socket and binds it to port on every local interface; logs and
  // stays closed when that fails. Port 0 binds a free port (tests); a negative
  // port opens nothing (frames are then fed with ProcessDatagram). The thread
  // is started by StartReceiving once the derived object is complete.
  explicit MUDPListenerSocket(int port);
  virtual ~MUDPListenerSocket();
  MUDPListenerSocket(const MUDPListenerSocket&) = delete;
  MUDPListenerSocket& operator=(const MUDPListenerSocket&) = delete;

  // Ends the receive thread (within 500 ms; it holds no lock when it ends) and
  // closes the socket. Idempotent. Not from the receive thread.
  void Close();

  // Received datagrams so far (every receive call counts). Any thread.
  int GetPacketCount();

  bool IsOpen() const { return open_.load(); }
  // The bound port (useful after binding port 0), or 0 when closed.
  int GetPort() const { return port; }

 protected:
  // Starts the receive thread if the socket is bound. Called by the most
  // derived constructor, so that the virtual operations are complete.
  void StartReceiving();

  // A datagram of rxLength bytes from fromAddress is in rxBuffer; the rest of
  // the buffer is zero. Receive thread.
  virtual void OnDatagram() {}
  // A second passed without a datagram. Receive thread.
  virtual void OnIdle() {}
  // Sends one datagram through the socket; returns bytes sent or -1.
  virtual int SendDatagram(const uint8_t* data, int length, const platform::Ipv4Address& to);

  uint8_t rxBuffer[kReceiveBufferSize] = {};
  int rxLength = 0;
  platform::Ipv4Address fromAddress;

 private:
  void ReceiveLoop();

  platform::UdpEndpoint sock;
  int port = 0;  // the bound port
  std::atomic<bool> open_{false};
  std::thread thread;
  std::atomic<bool> stopRequested{true};
  bool threadStarted_ = false;
  std::mutex exitLock_;
  std::condition_variable exitSignal_;
  bool threadEnded_ = false;
  int packetCount = 0;
  std::mutex countLock;
  int previousLength_ = 0;
};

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

// An accepted DATA/REPT frame image; bytes 20..275 are the record.
struct MPDVMessage {
  uint8_t frame[PDV_DATA_FRAME_LENGTH];
};

// A record queued for sending; the header is written into it at each (re)send.
struct MPDVTransmitJob {
  uint8_t frame[PDV_DATA_FRAME_LENGTH];
};

// One station the server has heard from. Guarded by the socket's peerLock.
struct MPDVPeer {
  int32_t station = 0;
  uint32_t rxSeq = 0;       // last DATA/REPT accepted, or last SYNC; 0 = not synchronised
  uint32_t txSeq = 0;       // last DATA started; 0 = never synchronised
  uint32_t txAckedSeq = 0;  // last number the peer acknowledged
  uint8_t state = DISCONNECTED;
  platform::Ipv4Address address;  // set at first contact, never changed
  int32_t retriesLeft = 0;
  uint32_t lastSendTime = 0;
  std::deque<MPDVTransmitJob> jobs;   // replies waiting to be sent; front is in flight
  std::deque<MPDVMessage> messages;   // received records waiting for the server
};

// One row of the peers view.
struct MPDVPeerInfo {
  char stationText[16];
  char description[48];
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
  uint32_t lastSendTime;
  size_t jobCount;
  size_t messageCount;
};

// Whom the socket wakes when received records are waiting (the server).
class MPDVSocketOwner {
 public:
  // Called on the receive thread after a frame, without peerLock; must not
  // block.
  virtual void WakeUp() = 0;

 protected:
  ~MPDVSocketOwner() = default;
};

class MPDVSocket : public MUDPListenerSocket {
 public:
  // owner may be null. See MUDPListenerSocket for port.
  explicit MPDVSocket(MPDVSocketOwner* owner, int port = PDV_UDP_PORT);
  ~MPDVSocket() override;

  // Own station number; -1 = learn it from the next frame. Any thread.
  int GetOwnStation() const { return ownStation.load(std::memory_order_relaxed); }
  void SetOwnStation(int station) { ownStation.store(station, std::memory_order_relaxed); }

  // Index of the peer with this station number, or -1. Any thread.
  int FindPeer(int station);

  // Appends one row per peer, in table order. Any thread.
  void GetPeerInfo(std::vector<MPDVPeerInfo>& rows);

  // Number of peers, and a copy of one peer's state (false if no such index).
  int GetPeerCount();
  bool GetPeerState(int index, MPDVPeerState* state);

  // Moves the oldest waiting message of the first peer (table order) that has
  // one into destination (276 bytes, may be null). Returns that peer or null.
  MPDVPeer* TakeMessage(uint8_t* destination);

  // Queues a 256-byte reply for the station named by record bytes 0..1 (two
  // digit characters). Dropped with a log line when no such peer exists.
  void QueueReply(const uint8_t* record);

  // One pass of the transmit service over every peer. True when a
  // synchronised peer still has queued jobs (call again).
  bool ServiceTransmit();

  // Empties a peer's queues and makes it DISCONNECTED.
  void ResetPeer(int index);

  // Builds and sends one frame. buffer: 276 bytes or null (scratch).
  // peerIndex -1 looks the peer up by station. REQUIRES: peerLock held.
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
  void OnSack(MPDVPeer& p, uint32_t n);
  void OnSreq(MPDVPeer& p, int index, int source, uint32_t n);
  void OnData(MPDVPeer& p, int index, int source, uint32_t n);
  void OnDack(MPDVPeer& p, uint32_t n);
  void OnNack(MPDVPeer& p);
  void ServicePeer(MPDVPeer& p, int index, uint32_t now);
  bool AnyMessageWaiting() const;

  std::atomic<int> ownStation{-1};
  std::vector<std::unique_ptr<MPDVPeer>> peers;
  uint8_t* frame;
  std::recursive_mutex peerLock;
  MPDVSocketOwner* owner;
  uint8_t scratch_[PDV_DATA_FRAME_LENGTH] = {};  // SendFrame without buffer; under peerLock
  size_t waitingMessages_ = 0;                   // messages queued over all peers; under peerLock
};
