#include "platform/udp_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

bool UdpEndpoint::Bind(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    lastError_ = errno;
    return false;
  }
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

int UdpEndpoint::ReceiveFrom(uint8_t* buffer, int capacity, Ipv4Address* from, bool* fromIpv4) {
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  ssize_t n = ::recvfrom(fd_, buffer, static_cast<size_t>(capacity), 0,
                         reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) {
    lastError_ = errno;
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

void UdpEndpoint::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = -1;
  wakeFd_ = -1;
}

bool UdpEndpoint::IsTransientError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace platform
