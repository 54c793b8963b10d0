// Test helpers for the PDV link layer:
//  - BuildFrame/MakeRecord: frames and records put together byte by byte, the
//    way a node would, independent of the product's own encoder;
//  - RecordingSocket: an MPDVSocket without endpoint or thread that keeps
//    every frame it would send (frames are fed with ProcessDatagram);
//  - ScriptedPeer: a node on an ephemeral loopback UDP port that sends
//    hand-built frames to a real socket and waits (with a deadline) for
//    frames back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/udp_receive.h"
#include "common/wait.h"
#include "link/Sockets.h"
#include "link/station.h"
#include "platform/udp_endpoint.h"

namespace pdvtest {

inline constexpr int kControlLength = 22;
inline constexpr int kDataLength = 276;
inline constexpr int kRecordLength = 256;

// A frame with the magic, the four letters, the big-endian number and the
// two node bytes. DATA and REPT are 276 bytes long, with record bytes 2..255
// taken from record (when given) at 22..275; other letters give 22 bytes.
inline std::vector<uint8_t> BuildFrame(std::string_view letters, uint32_t seq, int dest,
                                       int source, const std::vector<uint8_t>* record = nullptr) {
  const bool carriesRecord = letters == "DATA" || letters == "REPT";
  std::vector<uint8_t> f(carriesRecord ? kDataLength : kControlLength, 0);
  std::memcpy(f.data(), "VESTRAL LDX ", 12);
  for (size_t i = 0; i < 4 && i < letters.size(); ++i) f[12 + i] = static_cast<uint8_t>(letters[i]);
  f[16] = static_cast<uint8_t>(seq >> 24);
  f[17] = static_cast<uint8_t>(seq >> 16);
  f[18] = static_cast<uint8_t>(seq >> 8);
  f[19] = static_cast<uint8_t>(seq);
  f[20] = static_cast<uint8_t>(dest);
  f[21] = static_cast<uint8_t>(source);
  if (carriesRecord && record) std::memcpy(f.data() + 22, record->data() + 2, kRecordLength - 2);
  return f;
}

// A 256-byte record whose first two bytes name the station as two digit
// characters ("07"); the rest is a pattern that differs with seed.
inline std::vector<uint8_t> MakeRecord(int station, uint8_t seed) {
  std::vector<uint8_t> r(kRecordLength);
  EncodeStationChars(station, r.data());
  for (int i = 2; i < kRecordLength; ++i) r[i] = static_cast<uint8_t>(seed + i * 7);
  return r;
}

// Counts the owner's wake-ups (the receive thread calls WakeUp).
class CountingOwner : public MPDVSocketOwner {
 public:
  void WakeUp() override { wakeUps.fetch_add(1); }
  std::atomic<int> wakeUps{0};
};

// An MPDVSocket without endpoint and thread whose sends are recorded. Set
// failSends to make every send report failure.
class RecordingSocket : public MPDVSocket {
 public:
  explicit RecordingSocket(MPDVSocketOwner* owner = nullptr) : MPDVSocket(owner, -1) {}

  using MPDVSocket::OnIdle;

  void Feed(const std::vector<uint8_t>& frame, const platform::Ipv4Address& from) {
    ProcessDatagram(frame.data(), static_cast<int>(frame.size()), from);
  }

  // Returns the frames sent since the last call, oldest first.
  std::vector<WireFrame> TakeSent() {
    std::lock_guard<std::mutex> lock(sentLock_);
    std::vector<WireFrame> out;
    out.swap(sent_);
    return out;
  }

  std::atomic<bool> failSends{false};

 protected:
  int SendDatagram(const uint8_t* data, int length, const platform::Ipv4Address& to) override {
    std::lock_guard<std::mutex> lock(sentLock_);
    sent_.push_back(WireFrame{std::vector<uint8_t>(data, data + length), to});
    return failSends.load() ? -1 : length;
  }

 private:
  std::mutex sentLock_;
  std::vector<WireFrame> sent_;
};

// Checks frames a transmit side synchronised afresh sent: SYNC(k), then, once
// the node answered it, DATA(k + 1) carrying record (told apart by byte 2).
inline void ExpectSyncThenData(const std::vector<WireFrame>& sent, uint32_t k,
                               const std::vector<uint8_t>& record) {
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Letters(), "SYNC");
  EXPECT_EQ(sent[0].Seq(), k);
  EXPECT_EQ(sent[1].Letters(), "DATA");
  EXPECT_EQ(sent[1].Seq(), nextSeq(k));
  EXPECT_EQ(sent[1].bytes[PDV_RECORD_OFFSET + 2], record[2]);
}

// A node at an ephemeral port (or localPort), talking to a server port on
// 127.0.0.1. It sends from 127.0.0.1 unless given another loopback address
// (localIp, host byte order), which Linux answers without any set-up.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(uint16_t serverPort, uint32_t localIp = 0, uint16_t localPort = 0)
      : server_(platform::Ipv4Address::Loopback(serverPort)), localIp_(localIp) {
    ok_ = endpoint_.Create() && endpoint_.BindTo(platform::Ipv4Address{localIp, localPort});
  }

  bool ok() const { return ok_; }
  uint16_t Port() const { return endpoint_.LocalPort(); }
  platform::Ipv4Address Address() const {
    return localIp_ != 0 ? platform::Ipv4Address{localIp_, Port()}
                         : platform::Ipv4Address::Loopback(Port());
  }

  bool Send(const std::vector<uint8_t>& datagram) {
    return endpoint_.SendTo(datagram.data(), static_cast<int>(datagram.size()), server_) ==
           static_cast<int>(datagram.size());
  }

  // The next datagram that arrives within timeout, or nothing.
  std::optional<WireFrame> Receive(std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    return ReceiveWithin(endpoint_, timeout);
  }

  // True when a datagram is waiting right now.
  bool HasPending() {
    return endpoint_.WaitReadable(0) == platform::UdpEndpoint::WaitResult::kReadable;
  }

 private:
  platform::UdpEndpoint endpoint_;
  platform::Ipv4Address server_;
  uint32_t localIp_ = 0;
  bool ok_ = false;
};

}  // namespace pdvtest
