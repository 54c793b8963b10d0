// The IPv4 UDP endpoint over loopback.
#include "platform/udp_endpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

using platform::Ipv4Address;
using platform::UdpEndpoint;

// Caps waits that should end as soon as data arrives; loopback traffic is expected long before
// this, so it only bounds a hung test at ten seconds.
constexpr int kGenerousMs = 10000;

// An endpoint bound to a free port.
struct BoundEndpoint {
  // Binding port 0 lets the system choose a free port; ok is true only when both creation and bind
  // succeed, and every test asserts it before use.
  BoundEndpoint() { ok = endpoint.Create() && endpoint.Bind(0); }
  // Loopback address with the port the bind obtained, so a peer endpoint can send here.
  Ipv4Address Address() const { return Ipv4Address::Loopback(endpoint.LocalPort()); }
  UdpEndpoint endpoint;
  bool ok = false;
};

// DottedQuad takes the address in host byte order and prints the most significant byte first, e.g.
// 0xC0A80164 gives 192.168.1.100.
TEST(DottedQuadTest, FormatsHostOrderAddresses) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x7F000001u, "127.0.0.1"},
      {0x0A000007u, "10.0.0.7"},
      {0u, "0.0.0.0"},
      {0xFFFFFFFFu, "255.255.255.255"},
      {0xC0A80164u, "192.168.1.100"},
  };
  for (const auto& [ip, text] : cases) EXPECT_EQ(platform::DottedQuad(ip), text);
}

// ResolveIpv4 also yields host order, so "localhost" must come back as the same value as
// 127.0.0.1.
TEST(ResolveIpv4Test, ParsesDottedQuadsAndLocalhost) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"127.0.0.1", 0x7F000001u},
      {"10.0.0.7", 0x0A000007u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"localhost", 0x7F000001u},
  };
  for (const auto& [text, expected] : cases) {
    uint32_t ip = 0;
    ASSERT_TRUE(platform::ResolveIpv4(text, &ip)) << text;
    EXPECT_EQ(ip, expected) << text;
  }
}

TEST(UdpEndpointTest, BindsAFreePortAndRefusesATakenOne) {
  BoundEndpoint first;
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.endpoint.IsOpen());
  EXPECT_NE(first.endpoint.LocalPort(), 0);

  UdpEndpoint second;
  ASSERT_TRUE(second.Create());
  // Binding the port the first endpoint holds fails, and LastError keeps the errno, EADDRINUSE.
  EXPECT_FALSE(second.Bind(first.endpoint.LocalPort()));
  EXPECT_EQ(second.LastError(), EADDRINUSE);
}

TEST(UdpEndpointTest, DatagramRoundTripWithSender) {
  BoundEndpoint a, b;
  ASSERT_TRUE(a.ok && b.ok);
  const std::vector<uint8_t> data = {1, 2, 3, 0, 255};
  ASSERT_EQ(a.endpoint.SendTo(data.data(), 5, b.Address()), 5);
  ASSERT_EQ(b.endpoint.WaitReadable(kGenerousMs), UdpEndpoint::WaitResult::kReadable);
  uint8_t buffer[64] = {};
  Ipv4Address from;
  bool fromIpv4 = false;
  // The zero byte inside the payload shows the returned length, not a terminator, bounds the data;
  // from must name a's bound address and port.
  ASSERT_EQ(b.endpoint.ReceiveFrom(buffer, sizeof buffer, &from, &fromIpv4), 5);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), data);
  EXPECT_TRUE(fromIpv4);
  EXPECT_EQ(from, a.Address());
}

TEST(UdpEndpointTest, LongDatagramIsCutAndEmptyOneHasLengthZero) {
  BoundEndpoint a, b;
  ASSERT_TRUE(a.ok && b.ok);
  const std::vector<uint8_t> big(3000, 0x42);
  ASSERT_EQ(a.endpoint.SendTo(big.data(), 3000, b.Address()), 3000);
  // The empty datagram is sent after the long one, so the second receive below is expected to
  // return it.
  ASSERT_EQ(a.endpoint.SendTo(big.data(), 0, b.Address()), 0);
  std::vector<uint8_t> buffer(2048, 0);
  Ipv4Address from;
  bool fromIpv4 = false;
  ASSERT_EQ(b.endpoint.WaitReadable(kGenerousMs), UdpEndpoint::WaitResult::kReadable);
  // Only 2047 of the 2048 bytes are offered, so buffer[2047] staying 0 shows a 3000-byte datagram
  // is cut to the capacity; the next receive then gets the empty datagram, not the remainder.
  EXPECT_EQ(b.endpoint.ReceiveFrom(buffer.data(), 2047, &from, &fromIpv4), 2047);
  EXPECT_EQ(buffer[2047], 0) << "wrote past the capacity";
  ASSERT_EQ(b.endpoint.WaitReadable(kGenerousMs), UdpEndpoint::WaitResult::kReadable);
  // Returns 0 here, which keeps an empty datagram apart from the -1 of a failed receive.
  EXPECT_EQ(b.endpoint.ReceiveFrom(buffer.data(), 2047, &from, &fromIpv4), 0);
}

TEST(UdpEndpointTest, WaitTimesOutWokenOrReadable) {
  BoundEndpoint a;
  ASSERT_TRUE(a.ok);
  // A time-out of 0 polls without blocking.
  EXPECT_EQ(a.endpoint.WaitReadable(0), UdpEndpoint::WaitResult::kTimeout);
  EXPECT_EQ(a.endpoint.WaitReadable(10), UdpEndpoint::WaitResult::kTimeout);

  // A wake before the wait ends the next wait, once.
  a.endpoint.Wake();
  // The earlier Wake is held until this wait consumes it; the following zero wait timing out shows
  // it fires only once.
  EXPECT_EQ(a.endpoint.WaitReadable(kGenerousMs), UdpEndpoint::WaitResult::kWoken);
  EXPECT_EQ(a.endpoint.WaitReadable(0), UdpEndpoint::WaitResult::kTimeout);

  // A wake from another thread ends a wait in progress.
  std::thread waker([&] { a.endpoint.Wake(); });
  // The thread may call Wake before or during this wait; either way the wait must report kWoken.
  EXPECT_EQ(a.endpoint.WaitReadable(kGenerousMs), UdpEndpoint::WaitResult::kWoken);
  waker.join();
}

TEST(UdpEndpointTest, ReceiveWithinTakesADatagramOrTimesOut) {
  BoundEndpoint a, b;
  ASSERT_TRUE(a.ok && b.ok);
  uint8_t buffer[64];
  Ipv4Address from;
  bool fromIpv4 = false;
  // Nothing there: 0 does not wait, a short time-out expires.
  EXPECT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, 0, &from, &fromIpv4), -1);
  // A receive that finds nothing in time reports -1 with EAGAIN, whether it did not wait at all or
  // waited 20 ms.
  EXPECT_EQ(b.endpoint.LastError(), EAGAIN);
  EXPECT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, 20, &from, &fromIpv4), -1);
  EXPECT_EQ(b.endpoint.LastError(), EAGAIN);

  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(a.endpoint.SendTo(hello, 2, b.Address()), 2);
  ASSERT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, kGenerousMs, &from, &fromIpv4), 2);
  EXPECT_TRUE(fromIpv4);
  EXPECT_EQ(from, a.Address());
  // A time-out that changes between calls is taken each time.
  ASSERT_EQ(a.endpoint.SendTo(hello, 1, b.Address()), 1);
  // The time-out differs from the previous call's, and the 10 ms call after it must expire
  // quickly, so each call's value has to be applied rather than an earlier one reused.
  EXPECT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, kGenerousMs - 1, &from, &fromIpv4), 1);
  EXPECT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, 10, &from, &fromIpv4), -1);
}

// A nudge from another thread ends a receive in progress with an empty
// datagram from the endpoint itself.
TEST(UdpEndpointTest, NudgeEndsAWaitingReceive) {
  BoundEndpoint a;
  ASSERT_TRUE(a.ok);
  std::thread nudger([&] { a.endpoint.Nudge(); });
  uint8_t buffer[64];
  Ipv4Address from;
  bool fromIpv4 = false;
  // Nudge sends an empty datagram to the endpoint itself, so the receive returns 0 and from
  // carries its own port.
  EXPECT_EQ(a.endpoint.ReceiveWithin(buffer, sizeof buffer, kGenerousMs, &from, &fromIpv4), 0);
  nudger.join();
  EXPECT_EQ(from.port, a.endpoint.LocalPort());
}

// One datagram, a batch, and more than one system call takes: every
// datagram arrives, in order; the first that cannot be sent (too long for
// UDP) ends the batch, with what went before it counted and its error kept.
TEST(UdpEndpointTest, SendBatchSendsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    int count;
    int tooLongAt;  // index of a datagram UDP cannot carry, or -1
  };
  // Cases: one, a few, 70 (more than one system call is expected to take), a failure at the very
  // first datagram (0 sent), and one after two sent.
  const Case cases[] = {{1, -1}, {3, -1}, {70, -1}, {1, 0}, {5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " datagrams, too long at " << c.tooLongAt);
    BoundEndpoint a, b;
    ASSERT_TRUE(a.ok && b.ok);
    // A 1 MiB receive buffer holds up to 70 unread datagrams until the receive loop runs.
    ASSERT_TRUE(b.endpoint.SetReceiveBufferSize(1 << 20));
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<UdpEndpoint::Outgoing> batch;
    for (int i = 0; i < c.count; ++i) {
      // 70000 bytes exceeds the largest UDP payload over IPv4 (65507), so that send fails with
      // EMSGSIZE; the others are 20 to 26 bytes, each filled with its index.
      payloads.push_back(std::vector<uint8_t>(i == c.tooLongAt ? 70000 : 20 + i % 7,
                                              static_cast<uint8_t>(i)));
    }
    for (const auto& payload : payloads) {
      batch.push_back({payload.data(), static_cast<int>(payload.size()), b.Address()});
    }
    // Datagrams expected sent: all when none is too long, otherwise the failing index, e.g. 2 for
    // {5, 2}.
    const int expected = c.tooLongAt < 0 ? c.count : c.tooLongAt;
    EXPECT_EQ(a.endpoint.SendBatch(batch.data(), c.count), expected);
    if (c.tooLongAt >= 0) {
      EXPECT_EQ(a.endpoint.LastError(), EMSGSIZE);
    }
    for (int i = 0; i < expected; ++i) {
      uint8_t buffer[64] = {};
      Ipv4Address from;
      bool fromIpv4 = false;
      ASSERT_EQ(b.endpoint.ReceiveWithin(buffer, sizeof buffer, kGenerousMs, &from, &fromIpv4),
                static_cast<int>(payloads[static_cast<size_t>(i)].size()))
          << "datagram " << i;
      // The first byte equals the index, so a datagram arriving out of order fails here.
      EXPECT_EQ(buffer[0], static_cast<uint8_t>(i));
      EXPECT_EQ(from, a.Address());
    }
  }
}

TEST(UdpEndpointTest, CloseIsIdempotentAndSendingOnAClosedEndpointFails) {
  BoundEndpoint a, b;
  ASSERT_TRUE(a.ok && b.ok);
  a.endpoint.Close();
  // A second Close must be harmless.
  a.endpoint.Close();
  EXPECT_FALSE(a.endpoint.IsOpen());
  // LocalPort reads 0 once the endpoint is closed.
  EXPECT_EQ(a.endpoint.LocalPort(), 0);
  const uint8_t byte = 1;
  EXPECT_EQ(a.endpoint.SendTo(&byte, 1, b.Address()), -1);
  a.endpoint.Wake();  // harmless once closed
  a.endpoint.Nudge();
}

TEST(UdpEndpointTest, TransientErrors) {
  // Transient errors are the ones a caller may retry: a non-blocking call with nothing to do, or
  // an interrupted call.
  EXPECT_TRUE(UdpEndpoint::IsTransientError(EAGAIN));
  EXPECT_TRUE(UdpEndpoint::IsTransientError(EWOULDBLOCK));
  EXPECT_TRUE(UdpEndpoint::IsTransientError(EINTR));
  for (int error : {0, EBADF, ECONNREFUSED, ENOTSOCK, EMSGSIZE}) {
    EXPECT_FALSE(UdpEndpoint::IsTransientError(error)) << error;
  }
}

}  // namespace
