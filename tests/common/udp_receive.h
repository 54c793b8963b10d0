// Test helpers for datagrams on a real UDP endpoint: WireFrame, a datagram
// with readers for its PDV header, and ReceiveWithin, which waits for one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp_endpoint.h"

namespace pdvtest {

// A datagram as seen on the wire, with helpers to read its header.
struct WireFrame {
  std::vector<uint8_t> bytes;
  platform::Ipv4Address to;  // destination (recorded sends) or sender (received)

  int Length() const { return static_cast<int>(bytes.size()); }
  std::string Letters() const {
    return bytes.size() >= 16 ? std::string(bytes.begin() + 12, bytes.begin() + 16) : "";
  }
  uint32_t Seq() const {
    if (bytes.size() < 20) return 0;
    return (uint32_t{bytes[16]} << 24) | (uint32_t{bytes[17]} << 16) |
           (uint32_t{bytes[18]} << 8) | bytes[19];
  }
  int Dest() const { return bytes.size() > 20 ? bytes[20] : 0; }
  int Source() const { return bytes.size() > 21 ? bytes[21] : 0; }
  bool HasMagic() const {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "VESTRAL LDX ", 12) == 0;
  }
};

// Room for the largest PDV frame and then some: a longer datagram is cut.
inline constexpr int kReceiveCapacity = 2048;

// The next datagram endpoint receives within timeout (0: only one already
// waiting, give or take a millisecond), with its sender in WireFrame::to;
// nothing when none came in time.
// REQUIRES: endpoint is created and bound; called on its receiving thread.
inline std::optional<WireFrame> ReceiveWithin(platform::UdpEndpoint& endpoint,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    // One millisecond more than is left: a wait cut short by the rounding
    // down would otherwise spin until the deadline.
    if (endpoint.WaitReadable(static_cast<int>(left.count()) + 1) !=
        platform::UdpEndpoint::WaitResult::kReadable) {
      continue;
    }
    uint8_t buffer[kReceiveCapacity];
    WireFrame frame;
    bool fromIpv4 = false;
    const int n = endpoint.ReceiveFrom(buffer, sizeof buffer, &frame.to, &fromIpv4);
    if (n < 0) continue;
    frame.bytes.assign(buffer, buffer + n);
    return frame;
  }
}

}  // namespace pdvtest
