// Test helper: a lossy UDP relay between one client and one server.
//
// The client sends to the relay's port; the relay forwards through the same
// socket, so the server sees the relay's address as the client's, and sends
// the server's datagrams back to the client it last heard. Datagrams are
// dropped, duplicated (sent twice in a row) or reordered by a seeded random
// source, per direction. A reordered datagram is held back and sent right
// after the next datagram of its direction, or when its hold time is over if
// none comes (a stop-and-wait sender may have nothing more to say until it is
// answered). A held datagram never overtakes a SACK to the client: a node
// takes what arrives after the SACK for its SYNC as sent once the server knew
// of that SYNC, which a strict node checks. Any datagram may also arrive a
// second time, late (a duplicate delayed on the network), SYNCs to the server
// at a rate of their own. Runs its own thread from Start until
// Stop or destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "platform/udp_endpoint.h"

namespace testutil {

class UdpRelay {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  struct Options {
    uint32_t seed = 1;
    double dropRate[2] = {0, 0};       // by Direction
    double duplicateRate[2] = {0, 0};  // by Direction
    double reorderRate[2] = {0, 0};    // by Direction: held back behind the next one
    int reorderHoldMs = 20;            // longest hold when no next datagram comes
    double lateRate[2] = {0, 0};  // by Direction: sent again after lateMs
    double lateSyncRate = 0;      // a SYNC to the server: sent again after lateMs
    int lateMs = 300;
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

  // Ends relaying; datagrams still held back are dropped.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    endpoint_.Wake();
    thread_.join();
    endpoint_.Close();
  }

  platform::Ipv4Address Address() const { return platform::Ipv4Address::Loopback(port_); }

  // Drops what is held back on its way to the client, as if lost: a client
  // that crashes loses what was on its way to it (what it sent is still on
  // its way to the server). Any thread; done before the relay next forwards
  // anything.
  void DropHeld() {
    dropHeld_.store(true);
    endpoint_.Wake();
  }

  uint64_t Forwarded(Direction d) const { return forwarded_[d].load(); }
  uint64_t Dropped(Direction d) const { return dropped_[d].load(); }
  uint64_t Duplicated(Direction d) const { return duplicated_[d].load(); }
  // Datagrams held back; each is also counted as forwarded once sent.
  uint64_t Reordered(Direction d) const { return reordered_[d].load(); }
  uint64_t LateSyncs() const { return lateSyncs_.load(); }
  uint64_t LateOthers() const { return lateOthers_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Held {
    std::vector<uint8_t> bytes;
    platform::Ipv4Address to;
    bool duplicate = false;
    Clock::time_point due;
  };

  void Run() {
    uint8_t buffer[2048];
    while (!stop_.load()) {
      const platform::UdpEndpoint::WaitResult wait = endpoint_.WaitReadable(WaitMs());
      if (dropHeld_.exchange(false)) {
        held_[kToClient].clear();
        std::erase_if(late_, [this](const Held& h) { return !(h.to == server_); });
      }
      ReleaseDue();
      if (wait != platform::UdpEndpoint::WaitResult::kReadable) continue;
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
      if (direction == kToClient && n >= 16 && std::memcmp(buffer + 12, "SACK", 4) == 0) {
        while (!held_[direction].empty()) ReleaseFront(direction);
      }
      const bool duplicate = Chance(options_.duplicateRate[direction]);
      // Drawn only when asked for, as reordering below.
      const bool sync = n >= 16 && std::memcmp(buffer + 12, "SYNC", 4) == 0;
      const double lateRate = direction == kToServer && sync ? options_.lateSyncRate
                                                             : options_.lateRate[direction];
      // A late copy of a server's SYNC(1) or SYNC(0) is what no node can tell
      // from a server that started afresh (README, "What the link
      // guarantees"): not made.
      const bool firstSync = direction == kToClient && sync && n >= 16 &&
                             DecodePdvSequence(buffer) <= 1;
      if (lateRate > 0 && Chance(lateRate) && !firstSync) {
        late_.push_back(Held{std::vector<uint8_t>(buffer, buffer + n), to, false,
                             Clock::now() + std::chrono::milliseconds(options_.lateMs)});
        (direction == kToServer && sync ? lateSyncs_ : lateOthers_).fetch_add(1);
      }
      // Drawn only when asked for, so that the decisions of a relay without
      // reordering stay those its seed always gave.
      if (options_.reorderRate[direction] > 0 && Chance(options_.reorderRate[direction])) {
        held_[direction].push_back(
            Held{std::vector<uint8_t>(buffer, buffer + n), to, duplicate,
                 Clock::now() + std::chrono::milliseconds(options_.reorderHoldMs)});
        reordered_[direction].fetch_add(1);
        continue;
      }
      Forward(direction, buffer, n, to, duplicate);
      // Whatever was held back in this direction now arrives after this one.
      while (!held_[direction].empty()) ReleaseFront(direction);
    }
  }

  void Forward(Direction direction, const uint8_t* data, int length,
               const platform::Ipv4Address& to, bool duplicate) {
    endpoint_.SendTo(data, length, to);
    forwarded_[direction].fetch_add(1);
    if (duplicate) {
      endpoint_.SendTo(data, length, to);
      duplicated_[direction].fetch_add(1);
    }
  }

  void ReleaseFront(Direction direction) {
    Held held = std::move(held_[direction].front());
    held_[direction].pop_front();
    Forward(direction, held.bytes.data(), static_cast<int>(held.bytes.size()), held.to,
            held.duplicate);
  }

  void ReleaseDue() {
    const Clock::time_point now = Clock::now();
    for (Direction d : {kToServer, kToClient}) {
      while (!held_[d].empty() && held_[d].front().due <= now) ReleaseFront(d);
    }
    while (!late_.empty() && late_.front().due <= now) {
      endpoint_.SendTo(late_.front().bytes.data(), static_cast<int>(late_.front().bytes.size()),
                       late_.front().to);
      late_.pop_front();
    }
  }

  // Until the next held datagram is due, at most a second.
  int WaitMs() const {
    int64_t wait = 1000;
    const Clock::time_point now = Clock::now();
    const auto consider = [&](const std::deque<Held>& queue) {
      if (queue.empty()) return;
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count();
      if (left < wait) wait = left < 0 ? 0 : left;
    };
    consider(held_[kToServer]);
    consider(held_[kToClient]);
    consider(late_);
    return static_cast<int>(wait);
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
  std::deque<Held> held_[2];
  std::deque<Held> late_;  // late copies of SYNCs, by due time
  std::atomic<bool> dropHeld_{false};

  std::atomic<uint64_t> forwarded_[2] = {0, 0};
  std::atomic<uint64_t> dropped_[2] = {0, 0};
  std::atomic<uint64_t> duplicated_[2] = {0, 0};
  std::atomic<uint64_t> reordered_[2] = {0, 0};
  std::atomic<uint64_t> lateSyncs_{0};
  std::atomic<uint64_t> lateOthers_{0};
};

}  // namespace testutil
