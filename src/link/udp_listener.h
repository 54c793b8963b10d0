// MUDPListenerSocket: one IPv4 UDP socket bound to a port, and the receive
// thread that waits on it. It knows nothing of PDV frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "link/allow_from.h"
#include "platform/udp_endpoint.h"

// A datagram listener with its own receive thread. The thread waits at most
// one second per round: a datagram goes to OnDatagram, a quiet second to OnIdle.
// Not copyable.
class MUDPListenerSocket {
 public:
  static constexpr int kReceiveBufferSize = 2048;
  static constexpr int kMaxDatagram = 2000;  // longer ones are counted and dropped
  // Room for datagrams that arrive while the receive thread is busy: a
  // frame or two from each of 255 stations at once, where the system's
  // default (about 200 KB) holds some 300 and the rest would be lost and
  // wait for a repetition. The system may grant less (net.core.rmem_max).
  static constexpr int kSocketReceiveBuffer = 1 << 20;
  // Datagrams taken in by one receive call at most.
  static constexpr int kBatchSize = 16;

  // Creates the socket and binds it to port on the local address ip (host
  // byte order; 0: every local interface); logs the reason and stays closed
  // when that fails. Port 0 binds a free port (tests); a negative port opens
  // nothing (frames are then fed with ProcessDatagram). The thread is
  // started by StartReceiving once the derived object is complete.
  explicit MUDPListenerSocket(int port, uint32_t ip = 0);
  virtual ~MUDPListenerSocket();
  MUDPListenerSocket(const MUDPListenerSocket&) = delete;
  MUDPListenerSocket& operator=(const MUDPListenerSocket&) = delete;

  // Ends the receive thread (within 500 ms; it holds no lock when it ends) and
  // closes the socket. Idempotent. Not from the receive thread.
  void Close();

  // Received datagrams so far (every receive call counts). Unsigned and 64
  // bits wide: at full load a 32-bit count overflows within about a day.
  // Any thread.
  uint64_t GetPacketCount();

  // The sources served from now on (AllowFrom); empty: every source.
  // Any thread.
  void SetAllowFrom(std::vector<Ipv4Network> networks) { allowFrom_.Set(std::move(networks)); }
  // Datagrams dropped because their source is not allowed. Any thread.
  uint64_t GetDroppedCount() { return allowFrom_.DroppedCount(); }

  bool IsOpen() const { return open_.load(); }
  // Why the socket could not be made or bound (an errno); 0 when it was.
  int BindError() const { return bindError_; }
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
  // Around the OnDatagram calls for the datagrams one receive call brought
  // in. Receive thread.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  // Sends one datagram through the socket; returns bytes sent or -1.
  virtual int SendDatagram(const uint8_t* data, int length, const platform::Ipv4Address& to);
  // Sends datagrams in order, several per system call; returns how many
  // went out before the first that could not be sent. A socket without an
  // endpoint (negative port) hands each to SendDatagram, which test doubles
  // override.
  int SendDatagrams(const platform::UdpEndpoint::Outgoing* datagrams, int count);

  uint8_t rxBuffer[kReceiveBufferSize] = {};
  int rxLength = 0;
  platform::Ipv4Address fromAddress;

 private:
  void ReceiveLoop();

  platform::UdpEndpoint sock;
  int port = 0;  // the bound port
  int bindError_ = 0;
  std::atomic<bool> open_{false};
  std::thread thread;
  std::atomic<bool> stopRequested{true};
  bool threadStarted_ = false;
  std::mutex exitLock_;
  std::condition_variable exitSignal_;
  bool threadEnded_ = false;
  std::atomic<uint64_t> packetCount{0};
  int previousLength_ = 0;
  AllowFromFilter allowFrom_;
};
