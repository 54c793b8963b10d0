/*
 * Wraps one epoll instance: Add registers an endpoint's socket for readability with a caller tag,
 * Remove unregisters it, and Wait returns the tags of readable sockets.
 */
#include "platform/udp_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {
constexpr size_t kEventsPerWait = 512;
}  // namespace

UdpPoller::UdpPoller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

UdpPoller::~UdpPoller() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpPoller::Add(const UdpEndpoint& endpoint, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = tag;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, endpoint.fd_, &event) != 0) return false;
  ++watched_;
  return true;
}

void UdpPoller::Remove(const UdpEndpoint& endpoint) {
  if (::epoll_ctl(fd_, EPOLL_CTL_DEL, endpoint.fd_, nullptr) == 0 && watched_ > 0) --watched_;
}

bool UdpPoller::Wait(int timeoutMs, std::vector<void*>* ready) {
  ready->clear();
  epoll_event events[kEventsPerWait];
  // epoll_wait needs at least one slot, so 0 watched gives 1; 700 watched gives 512, and the rest
  // are reported by the next Wait.
  const int capacity = static_cast<int>(std::clamp<size_t>(watched_, 1, kEventsPerWait));
  // A negative timeout polls rather than blocking forever.
  const int n = ::epoll_wait(fd_, events, capacity, timeoutMs < 0 ? 0 : timeoutMs);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) ready->push_back(events[i].data.ptr);
  return true;
}

}  // namespace platform
