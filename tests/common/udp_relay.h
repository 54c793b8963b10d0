// Test helper: a lossy UDP relay between one client and one server.
//
// The client sends to the relay's port; the relay forwards through the same
// socket, so the server sees the relay's address as the client's, and sends
// the server's datagrams back to the client it last heard. Datagrams are
// dropped or duplicated (sent twice in a row) by a seeded random source, per
// direction. Runs its own thread from Start until Stop or destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/udp_endpoint.h"

namespace testutil {

class UdpRelay {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  struct Options {
    uint32_t seed = 1;
    double dropRate[2] = {0, 0};       // by Direction
    double duplicateRate[2] = {0, 0};  // by Direction
    // Never drops a datagram identical to one it dropped before, so that a
    // sender that repeats its frame gets through by its second repetition
    // at the latest (keeps retry budgets from running out).
    bool dropEachDatagramOnce = false;
    // Which datagrams may be dropped; null: all of them.
    std::function<bool(Direction, const uint8_t*, int)> mayDrop;
  };

  UdpRelay(const platform::Ipv4Address& server, Options options)
      : server_(server), options_(std::move(options)), random_(options_.seed) {}
  ~UdpRelay() { Stop(); }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Binds a free port and starts relaying. False when the socket fails.
  bool Start() {
    if (!endpoint_.Create() || !endpoint_.Bind(0)) return false;
    port_ = endpoint_.LocalPort();
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    endpoint_.Wake();
    thread_.join();
    endpoint_.Close();
  }

  platform::Ipv4Address Address() const { return platform::Ipv4Address::Loopback(port_); }

  uint64_t Forwarded(Direction d) const { return forwarded_[d].load(); }
  uint64_t Dropped(Direction d) const { return dropped_[d].load(); }
  uint64_t Duplicated(Direction d) const { return duplicated_[d].load(); }

 private:
  void Run() {
    uint8_t buffer[2048];
    while (!stop_.load()) {
      if (endpoint_.WaitReadable(1000) != platform::UdpEndpoint::WaitResult::kReadable) continue;
      platform::Ipv4Address from;
      bool fromIpv4 = false;
      const int n = endpoint_.ReceiveFrom(buffer, sizeof buffer, &from, &fromIpv4);
      if (n < 0 || !fromIpv4) continue;
      Direction direction = kToServer;
      if (from == server_) {
        direction = kToClient;
      } else {
        client_ = from;
        haveClient_ = true;
      }
      if (direction == kToClient && !haveClient_) continue;
      const platform::Ipv4Address& to = direction == kToServer ? server_ : client_;
      if (ShouldDrop(direction, buffer, n)) {
        dropped_[direction].fetch_add(1);
        continue;
      }
      endpoint_.SendTo(buffer, n, to);
      forwarded_[direction].fetch_add(1);
      if (Chance(options_.duplicateRate[direction])) {
        endpoint_.SendTo(buffer, n, to);
        duplicated_[direction].fetch_add(1);
      }
    }
  }

  bool ShouldDrop(Direction direction, const uint8_t* data, int length) {
    if (!Chance(options_.dropRate[direction])) return false;
    if (options_.mayDrop && !options_.mayDrop(direction, data, length)) return false;
    if (options_.dropEachDatagramOnce) {
      std::string key(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      key += static_cast<char>(direction);
      if (!droppedOnce_.insert(std::move(key)).second) return false;
    }
    return true;
  }

  bool Chance(double rate) {
    // Always draw, so that the sequence of decisions depends on the seed alone.
    const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    return draw < rate;
  }

  const platform::Ipv4Address server_;
  const Options options_;
  platform::UdpEndpoint endpoint_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Relay thread only.
  std::mt19937 random_;
  platform::Ipv4Address client_;
  bool haveClient_ = false;
  std::set<std::string> droppedOnce_;

  std::atomic<uint64_t> forwarded_[2] = {0, 0};
  std::atomic<uint64_t> dropped_[2] = {0, 0};
  std::atomic<uint64_t> duplicated_[2] = {0, 0};
};

}  // namespace testutil
