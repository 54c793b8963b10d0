#include "platform/udp_endpoint.h"

#include <arpa/inet.h>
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

bool ParseIpv4(const std::string& text, uint32_t* ip) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *ip = ntohl(parsed.s_addr);
  return true;
}

UdpEndpoint::~UdpEndpoint() { Close(); }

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

int UdpEndpoint::ReceiveWithin(uint8_t* buffer, int capacity, int timeoutMs, Ipv4Address* from,
                               bool* fromIpv4) {
  if (timeoutMs <= 0) return Receive(buffer, capacity, MSG_DONTWAIT, from, fromIpv4);
  // The time-out stays on the socket; it is set again only when it changes.
  if (timeoutMs != receiveTimeoutMs_) {
    timeval timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      lastError_ = errno;
      return -1;
    }
    receiveTimeoutMs_ = timeoutMs;
  }
  return Receive(buffer, capacity, 0, from, fromIpv4);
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

void UdpEndpoint::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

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

void UdpEndpoint::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = -1;
  wakeFd_ = -1;
  boundPort_ = 0;
  boundIp_ = 0;
  receiveTimeoutMs_ = -1;
}

bool UdpEndpoint::IsTransientError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace platform
