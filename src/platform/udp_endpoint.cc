/*
 * Wraps an IPv4 UDP socket, with helpers that format, parse and resolve IPv4 addresses and that
 * probe whether an address is local or a TCP port can be listened on. Create opens the socket
 * together with an eventfd: WaitReadable polls both, so a Wake ends a wait without any datagram
 * arriving. BindTo records the bound address and port, which Nudge uses to send the socket an
 * empty datagram of its own. The receive calls set SO_RCVTIMEO through a cached value, and Close
 * clears every field so the endpoint can be created again. Failures leave their errno in
 * lastError_ and return false or -1.
 */
#include "platform/udp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

std::string DottedQuad(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

// A dotted literal is taken without any lookup. Otherwise getaddrinfo resolves the name and only
// its first IPv4 result is used; the result is in host order.
bool ResolveIpv4(const std::string& host, uint32_t* ip) {
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
    *ip = ntohl(parsed.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  *ip = ntohl(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(result);
  return true;
}

// Unlike ResolveIpv4, this never looks up a name, so a host name gives false.
bool ParseIpv4(const std::string& text, uint32_t* ip) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *ip = ntohl(parsed.s_addr);
  return true;
}

// An address equal to the broadcast address of any interface counts as kBroadcast. Otherwise a
// bind decides: only EADDRNOTAVAIL makes the address kNotLocal, and any other bind error counts as
// local with its errno left in *error. If getifaddrs fails, the broadcast check is skipped.
LocalAddressKind KindOfLocalAddress(uint32_t ip, int* error) {
  *error = 0;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    bool broadcast = false;
    for (const ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
      if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
      if ((at->ifa_flags & IFF_BROADCAST) == 0 || at->ifa_broadaddr == nullptr) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_broadaddr);
      broadcast |= ntohl(address->sin_addr.s_addr) == ip;
    }
    ::freeifaddrs(interfaces);
    if (broadcast) return LocalAddressKind::kBroadcast;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LocalAddressKind::kLocal;  // cannot tell: nothing to warn of
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  // The port stays 0, so the bind takes any free port: only the address is tested.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!bound) *error = errno;
  ::close(fd);
  return bound || *error != EADDRNOTAVAIL ? LocalAddressKind::kLocal : LocalAddressKind::kNotLocal;
}

// Returns 0 when a socket could bind ip:port and listen, or else the errno of the failing step.
// The probe socket is closed straight away, which leaves the port free again.
int TcpListenError(uint32_t ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // As the HTTP library binds: a port left in TIME_WAIT is no obstacle.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(ip);
  int error = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

UdpEndpoint::~UdpEndpoint() { Close(); }

// Either both descriptors are open or neither is. If the eventfd fails, the socket is closed
// again, so a failed Create leaves nothing open.
bool UdpEndpoint::Create() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    lastError_ = errno;
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    lastError_ = errno;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool UdpEndpoint::SetNonBlocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool UdpEndpoint::SetReceiveBufferSize(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

// Binds on every address. boundIp_ then stays INADDR_ANY, which Nudge turns into loopback.
bool UdpEndpoint::Bind(uint16_t port) { return BindTo(Ipv4Address{INADDR_ANY, port}); }

bool UdpEndpoint::BindTo(const Ipv4Address& local) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(local.ip);
  address.sin_port = htons(local.port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    lastError_ = errno;
    return false;
  }
  // The port is read back from the socket, so Bind(0) records the port the kernel chose; without
  // it Nudge would find port 0 and send nothing.
  boundPort_ = LocalPort();
  boundIp_ = local.ip;
  return true;
}

uint16_t UdpEndpoint::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A wake wins over pending data. Reading the eventfd resets its counter, so several Wakes before
// one wait give a single kWoken. EINTR counts as a time-out, although lastError_ still records it.
// If revents holds neither POLLIN nor POLLERR (POLLNVAL, for example), the result is kError with
// EBADF.
UdpEndpoint::WaitResult UdpEndpoint::WaitReadable(int timeoutMs) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs);
  if (n < 0) {
    lastError_ = errno;
    return errno == EINTR ? WaitResult::kTimeout : WaitResult::kError;
  }
  if (n == 0) return WaitResult::kTimeout;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
    return WaitResult::kWoken;
  }
  if (fds[0].revents & (POLLIN | POLLERR)) return WaitResult::kReadable;
  lastError_ = EBADF;
  return WaitResult::kError;
}

// EWOULDBLOCK is folded into EAGAIN, which is also what an expired SO_RCVTIMEO gives, so callers
// compare one value. from is written only when the sender is IPv4; otherwise it keeps what it
// held.
int UdpEndpoint::Receive(uint8_t* buffer, int capacity, int flags, Ipv4Address* from,
                         bool* fromIpv4) {
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  ssize_t n = ::recvfrom(fd_, buffer, static_cast<size_t>(capacity), flags,
                         reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) {
    lastError_ = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
  *fromIpv4 = sender.ss_family == AF_INET && length == sizeof(sockaddr_in);
  if (*fromIpv4) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sender);
    from->ip = ntohl(in->sin_addr.s_addr);
    from->port = ntohs(in->sin_port);
  }
  return static_cast<int>(n);
}

int UdpEndpoint::ReceiveFrom(uint8_t* buffer, int capacity, Ipv4Address* from, bool* fromIpv4) {
  return Receive(buffer, capacity, 0, from, fromIpv4);
}

// For example, 1500 ms becomes tv_sec 1 and tv_usec 500000. Close resets the cache to -1, so the
// first receive after a new Create always sets the option.
bool UdpEndpoint::SetReceiveTimeout(int timeoutMs) {
  // The time-out stays on the socket; it is set again only when it changes.
  if (timeoutMs == receiveTimeoutMs_) return true;
  timeval timeout{};
  timeout.tv_sec = timeoutMs / 1000;
  timeout.tv_usec = (timeoutMs % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    lastError_ = errno;
    return false;
  }
  receiveTimeoutMs_ = timeoutMs;
  return true;
}

int UdpEndpoint::ReceiveWithin(uint8_t* buffer, int capacity, int timeoutMs, Ipv4Address* from,
                               bool* fromIpv4) {
  // A time-out of zero or less means one non-blocking attempt, and the socket's stored time-out is
  // left as it is.
  if (timeoutMs <= 0) return Receive(buffer, capacity, MSG_DONTWAIT, from, fromIpv4);
  if (!SetReceiveTimeout(timeoutMs)) return -1;
  return Receive(buffer, capacity, 0, from, fromIpv4);
}

// At most 64 datagrams per call. MSG_WAITFORONE waits, up to SO_RCVTIMEO, only for the first
// datagram and then takes only those already queued. A datagram longer than a Datagram's bytes is
// cut short. Returns how many entries were filled, or -1.
int UdpEndpoint::ReceiveBatch(Datagram* datagrams, int count, int timeoutMs) {
  constexpr int kMostAtOnce = 64;
  count = count < kMostAtOnce ? count : kMostAtOnce;
  if (count <= 0) return 0;
  int flags = MSG_WAITFORONE;
  if (timeoutMs <= 0) {
    flags |= MSG_DONTWAIT;
  } else if (!SetReceiveTimeout(timeoutMs)) {
    return -1;
  }
  mmsghdr messages[kMostAtOnce];
  iovec parts[kMostAtOnce];
  sockaddr_storage senders[kMostAtOnce];
  for (int i = 0; i < count; ++i) {
    parts[i] = {datagrams[i].bytes, sizeof datagrams[i].bytes};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  const int n = ::recvmmsg(fd_, messages, static_cast<unsigned>(count), flags, nullptr);
  if (n < 0) {
    lastError_ = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    Datagram& d = datagrams[i];
    d.length = static_cast<int>(messages[i].msg_len);
    d.fromIpv4 = senders[i].ss_family == AF_INET &&
                 messages[i].msg_hdr.msg_namelen == sizeof(sockaddr_in);
    if (d.fromIpv4) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&senders[i]);
      d.from.ip = ntohl(in->sin_addr.s_addr);
      d.from.port = ntohs(in->sin_port);
    }
  }
  return n;
}

int UdpEndpoint::SendTo(const uint8_t* data, int length, const Ipv4Address& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(to.ip);
  address.sin_port = htons(to.port);
  ssize_t n = ::sendto(fd_, data, static_cast<size_t>(length), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (n < 0) {
    lastError_ = errno;
    return -1;
  }
  return static_cast<int>(n);
}

// Returns how many datagrams went out, in order from the first. With count 1 the result is 1 only
// when every byte was sent, and otherwise 0. A count of zero or less sends nothing and returns 0.
// Larger batches go in chunks of 64: 100 datagrams become 64 and then 36.
int UdpEndpoint::SendBatch(const Outgoing* datagrams, int count) {
  // One datagram, the usual case of a link that answers frame by frame:
  // sendto takes it without sendmmsg's work on a vector of messages.
  if (count == 1) {
    const Outgoing& only = datagrams[0];
    return SendTo(only.data, only.length, only.to) == only.length ? 1 : 0;
  }
  constexpr int kMostAtOnce = 64;
  mmsghdr messages[kMostAtOnce];
  iovec parts[kMostAtOnce];
  sockaddr_in addresses[kMostAtOnce];
  int sent = 0;
  while (sent < count) {
    const int n = count - sent < kMostAtOnce ? count - sent : kMostAtOnce;
    for (int i = 0; i < n; ++i) {
      const Outgoing& out = datagrams[sent + i];
      parts[i] = {const_cast<uint8_t*>(out.data), static_cast<size_t>(out.length)};
      addresses[i] = {};
      addresses[i].sin_family = AF_INET;
      addresses[i].sin_addr.s_addr = htonl(out.to.ip);
      addresses[i].sin_port = htons(out.to.port);
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
    }
    const int done = ::sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
    // A call that sent nothing without an errno is recorded as EIO.
    if (done <= 0) {
      lastError_ = done < 0 ? errno : EIO;
      return sent;
    }
    sent += done;
    if (done < n) {
      // The one after the last sent failed; sending it alone tells why.
      const Outgoing& next = datagrams[sent];
      // When the lone send succeeds, the loop carries on with the rest of the chunk.
      if (SendTo(next.data, next.length, next.to) != next.length) return sent;
      ++sent;
    }
  }
  return sent;
}

// The eventfd is non-blocking, so Wake never waits, even on a full counter.
void UdpEndpoint::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

// Sends the socket an empty datagram, so a receive blocked on it returns with length 0. Nothing is
// sent before a bind has recorded a port.
void UdpEndpoint::Nudge() {
  if (fd_ < 0 || boundPort_ == 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  // Bound to one address, the socket hears only datagrams sent to it.
  self.sin_addr.s_addr = htonl(boundIp_ != INADDR_ANY ? boundIp_ : INADDR_LOOPBACK);
  self.sin_port = htons(boundPort_);
  [[maybe_unused]] ssize_t ignored =
      ::sendto(fd_, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

// Calling this twice is harmless. It also resets the bound address and the time-out cache, so a
// later Create starts from nothing.
void UdpEndpoint::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = -1;
  wakeFd_ = -1;
  boundPort_ = 0;
  boundIp_ = 0;
  receiveTimeoutMs_ = -1;
}

// Errors after which the same call may simply be tried again.
bool UdpEndpoint::IsTransientError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace platform
