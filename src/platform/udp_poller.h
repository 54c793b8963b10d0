// Waiting on many UDP endpoints at once: one thread serves hundreds of
// sockets with one wait per round instead of a thread or a wait per socket
// (epoll). The load generator of the plant benchmark and its tests use it.
//
// One thread owns a poller. The endpoints it watches must outlive it or be
// removed first. Not copyable.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/udp_endpoint.h"

namespace platform {

class UdpPoller {
 public:
  UdpPoller();
  ~UdpPoller();
  UdpPoller(const UdpPoller&) = delete;
  UdpPoller& operator=(const UdpPoller&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Watches endpoint for datagrams; Wait reports tag when one can be read.
  // False with errno on failure. REQUIRES: endpoint is open.
  bool Add(const UdpEndpoint& endpoint, void* tag);
  // Stops watching endpoint. REQUIRES: it was added and is still open.
  void Remove(const UdpEndpoint& endpoint);

  // Waits at most timeoutMs (0: not at all) until some endpoint can be read
  // and replaces *ready by the tags of those that can. False on a failure
  // other than an interrupted wait (which returns true with none ready).
  bool Wait(int timeoutMs, std::vector<void*>* ready);

 private:
  int fd_ = -1;
  size_t watched_ = 0;
};

}  // namespace platform
