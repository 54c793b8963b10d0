// An IPv4 UDP endpoint over BSD sockets: the only place that calls the socket API.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

class UdpPoller;

// An IPv4 address and port, both in host byte order.
struct Ipv4Address {
  uint32_t ip = 0;
  uint16_t port = 0;

  static Ipv4Address Loopback(uint16_t port) { return Ipv4Address{0x7F000001u, port}; }
  bool operator==(const Ipv4Address&) const = default;
};

// "a.b.c.d" for ip (host byte order).
std::string DottedQuad(uint32_t ip);

// Parses "a.b.c.d" or a host name (IPv4 only). False when it cannot be resolved.
bool ResolveIpv4(const std::string& host, uint32_t* ip);

// Parses a dotted IPv4 address "a.b.c.d" only (no name is looked up).
bool ParseIpv4(const std::string& text, uint32_t* ip);

// What ip (host byte order) is to this host now: one of its addresses,
// the broadcast address of one of its networks, or none of its addresses
// (*error: the errno a bind there meets, EADDRNOTAVAIL).
enum class LocalAddressKind { kLocal, kBroadcast, kNotLocal };
LocalAddressKind KindOfLocalAddress(uint32_t ip, int* error);

// The errno that listening for TCP on ip:port (host byte order) meets now,
// or 0 when it could: the reason an HTTP endpoint there failed, which the
// HTTP library does not tell.
int TcpListenError(uint32_t ip, int port);

// One datagram socket, bound to the wildcard address or one local address. Receive operations
// belong to one thread; Wake may be called from any thread while that thread waits. Not copyable.
class UdpEndpoint {
 public:
  enum class WaitResult { kReadable, kTimeout, kWoken, kError };

  UdpEndpoint() = default;
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Creates the socket (blocking, no options). False on failure; see LastError.
  bool Create();
  // Makes sending and receiving return at once instead of waiting: a send
  // the socket cannot take fails with EAGAIN (a loss, to a link that
  // repeats), a receive with nothing waiting likewise. For endpoints a
  // UdpPoller watches. False on failure.
  bool SetNonBlocking();
  // Asks for room for bytes of datagrams waiting to be received; the system
  // may grant less (Linux: net.core.rmem_max). False on failure.
  bool SetReceiveBufferSize(int bytes);
  // Binds to INADDR_ANY:port; port 0 picks a free port. False on failure.
  bool Bind(uint16_t port);
  // Binds to one local address (a node that must send from a given source,
  // a server that serves one of the host's addresses).
  bool BindTo(const Ipv4Address& local);
  // The port the socket is bound to, or 0.
  uint16_t LocalPort() const;
  bool IsOpen() const { return fd_ >= 0; }

  // Waits until a datagram can be read, the time-out passes, or Wake is called.
  WaitResult WaitReadable(int timeoutMs);

  // Receives one datagram into buffer (at most capacity bytes). Returns its
  // length (longer datagrams are cut), 0 for an empty one, -1 on error.
  // *fromIpv4 is false when the sender was not an IPv4 peer.
  int ReceiveFrom(uint8_t* buffer, int capacity, Ipv4Address* from, bool* fromIpv4);

  // Waits at most timeoutMs (0: not at all) for one datagram and receives it
  // as ReceiveFrom does, in one system call: the way to wait where every
  // microsecond per datagram counts. -1 with LastError() EAGAIN when nothing
  // came in time. Nudge ends the wait with an empty datagram.
  int ReceiveWithin(uint8_t* buffer, int capacity, int timeoutMs, Ipv4Address* from,
                    bool* fromIpv4);

  // One datagram of a batch: its bytes (cut at kCapacity), its length (0
  // for an empty one) and its sender.
  struct Datagram {
    static constexpr int kCapacity = 2047;
    int length = 0;
    bool fromIpv4 = false;
    Ipv4Address from;
    uint8_t bytes[kCapacity];
  };
  // Waits as ReceiveWithin does for the first datagram, then takes the ones
  // already waiting behind it too, up to count, in one system call: under
  // load a datagram costs less than a call of its own. Returns how many
  // arrived (at least 1), or -1 as ReceiveWithin does.
  int ReceiveBatch(Datagram* datagrams, int count, int timeoutMs);

  // Sends one datagram; returns the number of bytes sent or -1.
  int SendTo(const uint8_t* data, int length, const Ipv4Address& to);

  // A datagram to send with SendBatch; data stays the caller's.
  struct Outgoing {
    const uint8_t* data = nullptr;
    int length = 0;
    Ipv4Address to;
  };
  // Sends the datagrams in order, as many per system call as it can: under
  // load a datagram costs less than a call of its own. Returns how many went
  // out before the first that could not be sent (count when all did);
  // LastError tells why that one failed.
  int SendBatch(const Outgoing* datagrams, int count);

  // Ends a current or the next WaitReadable with kWoken. Any thread.
  void Wake();

  // Sends an empty datagram to this endpoint itself (over loopback), which
  // ends a ReceiveWithin waiting for one. Any thread; async-signal-safe.
  void Nudge();

  // Closes the socket. Only after the receiving thread has stopped.
  void Close();

  // errno of the last failed call on this endpoint.
  int LastError() const { return lastError_.load(std::memory_order_relaxed); }
  // True when error means "nothing arrived in time" or "interrupted": not fatal.
  static bool IsTransientError(int error);

 private:
  friend class UdpPoller;  // watches fd_
  // Sets SO_RCVTIMEO when it differs from the last one set; false on failure.
  bool SetReceiveTimeout(int timeoutMs);
  int Receive(uint8_t* buffer, int capacity, int flags, Ipv4Address* from, bool* fromIpv4);

  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t boundPort_ = 0;
  uint32_t boundIp_ = 0;  // the address bound; 0: every address
  int receiveTimeoutMs_ = -1;  // as last set with SO_RCVTIMEO; -1 = none (block)
  std::atomic<int> lastError_{0};
};

}  // namespace platform
