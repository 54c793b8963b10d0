// The UDP listener and its receive thread, over real loopback datagrams.
#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/scripted_peer.h"
#include "common/wait.h"
#include "link/Sockets.h"
#include "log/Log.h"

namespace {

using pdvtest::ScriptedPeer;
using testutil::WaitUntil;

// The exact lines the receive thread logs when it starts and when it ends; the tests count them to
// check that the thread ran and ended exactly once.
constexpr char kThreadStarted[] = "[Socket] Thread started. UDP-Rx.";
constexpr char kThreadTerminated[] = "[Socket] Thread terminated.";

// A listener that keeps what its receive thread hands to the two virtual
// operations.
class CountingListener : public MUDPListenerSocket {
 public:
  // One datagram as the receive thread handed it to OnDatagram.
  struct Datagram {
    int length;
    // The buffer is kept whole, not cut at length, so the tests can check that the bytes past a
    // datagram's end are zero.
    std::vector<uint8_t> buffer;  // the whole receive buffer
    platform::Ipv4Address from;
  };

  // The receive thread starts at once. After a failed bind the tests expect no thread-start line
  // in the log. An ip of 0 binds every address.
  explicit CountingListener(int port, uint32_t ip = 0) : MUDPListenerSocket(port, ip) {
    StartReceiving();
  }
  // The thread must be gone before this part of the object is.
  ~CountingListener() override { Close(); }

  // Returns a copy made under the lock, because the receive thread may append while the test
  // reads.
  std::vector<Datagram> Datagrams() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }
  size_t DatagramCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_.size();
  }
  // The counter is atomic, so reading it needs no lock.
  int Idles() const { return idles_.load(); }

 protected:
  // Runs on the receive thread, and is called only for datagrams that are passed on; empty and
  // oversized ones never reach it.
  void OnDatagram() override {
    std::lock_guard<std::mutex> lock(lock_);
    seen_.push_back(Datagram{rxLength, std::vector<uint8_t>(rxBuffer, rxBuffer + kReceiveBufferSize),
                             fromAddress});
  }
  // Called by the receive thread when nothing arrived; the tests only check that it runs at all.
  void OnIdle() override { idles_.fetch_add(1); }

 private:
  std::mutex lock_;
  std::vector<Datagram> seen_;
  std::atomic<int> idles_{0};
};

std::vector<uint8_t> Bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

class UdpListenerTest : public ::testing::Test {
 protected:
  LogCapture log_;
};

// Port 0 lets the system pick a free port, and GetPort then reports the port actually bound, so it
// is nonzero.
TEST_F(UdpListenerTest, BindsStartsItsThreadAndLogs) {
  CountingListener listener(0);
  ASSERT_TRUE(listener.IsOpen());
  ASSERT_NE(listener.GetPort(), 0);
  EXPECT_TRUE(WaitUntil([&] { return log_.Count(kThreadStarted) == 1; }));
  EXPECT_EQ(log_.Count("[Socket] Listening on UDP port " + std::to_string(listener.GetPort()) + "."),
            1);
  EXPECT_EQ(listener.GetPacketCount(), 0);
}

// The address to listen on must be one of this host's; the log says so.
TEST_F(UdpListenerTest, AnAddressOfAnotherHostIsRefusedWithItsReason) {
  constexpr uint32_t kDocumentationAddress = 0xC0000201u;  // 192.0.2.1, never a host's own
  CountingListener listener(0, kDocumentationAddress);
  EXPECT_FALSE(listener.IsOpen());
  // The bind error is kept as the errno value.
  EXPECT_EQ(listener.BindError(), EADDRNOTAVAIL);
  // The log line names the address, the port and the system's text for the errno.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[Socket] Cannot listen on 192.0.2.1, UDP port 0: "
                                                   "Cannot assign requested address"});
}

TEST_F(UdpListenerTest, SecondListenerOnTheSamePortFailsAndStartsNoThread) {
  CountingListener first(0);
  ASSERT_TRUE(first.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(kThreadStarted) == 1; }));
  log_.Clear();

  // The port is already held by the first listener, so the bind fails with EADDRINUSE and GetPort
  // stays 0.
  CountingListener second(first.GetPort());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.GetPort(), 0);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[Socket] Cannot listen on every address, UDP port " +
                                                    std::to_string(first.GetPort()) +
                                                    ": Address already in use"});
  EXPECT_EQ(second.BindError(), EADDRINUSE);

  // Datagrams reach the first listener only.
  ScriptedPeer peer(static_cast<uint16_t>(first.GetPort()));
  ASSERT_TRUE(peer.ok());
  // The first listener still receives, so the failed second bind left it unharmed.
  ASSERT_TRUE(peer.Send(Bytes(4, 1)));
  EXPECT_TRUE(WaitUntil([&] { return first.DatagramCount() == 1; }));
  EXPECT_EQ(second.DatagramCount(), 0u);
  EXPECT_EQ(second.GetPacketCount(), 0);
  // The second listener never ran its thread, so it counted nothing and made no idle calls.
  EXPECT_EQ(second.Idles(), 0);

  // Closing a listener that never ran logs nothing.
  log_.Clear();
  // Closing a listener whose thread never started writes no terminated line.
  second.Close();
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(log_.Count(kThreadStarted), 0);
}

TEST_F(UdpListenerTest, NegativePortOpensNothing) {
  {
    // A negative port opens nothing, and neither Close nor the destructor logs anything for it.
    CountingListener listener(-1);
    EXPECT_FALSE(listener.IsOpen());
    EXPECT_EQ(listener.GetPort(), 0);
    listener.Close();
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(UdpListenerTest, PassesDatagramsWithTheirSender) {
  CountingListener listener(0);
  ScriptedPeer peer(static_cast<uint16_t>(listener.GetPort()));
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.Send({'a', 'b', 'c', 'd', 'e'}));
  ASSERT_TRUE(WaitUntil([&] { return listener.DatagramCount() == 1; }));
  const CountingListener::Datagram d = listener.Datagrams()[0];
  EXPECT_EQ(d.length, 5);
  EXPECT_EQ(std::string(d.buffer.begin(), d.buffer.begin() + 5), "abcde");
  EXPECT_EQ(d.from, peer.Address());
  EXPECT_EQ(listener.GetPacketCount(), 1);
}

TEST_F(UdpListenerTest, OversizedDatagramsAreCountedButNotPassedOn) {
  CountingListener listener(0);
  ScriptedPeer peer(static_cast<uint16_t>(listener.GetPort()));
  ASSERT_TRUE(peer.ok());
  // Sizes above 2000 are dropped, while 2000 itself is passed on; all six sizes are counted as
  // packets.
  const size_t sizes[] = {2001, 2047, 2048, 5000, 2000, 1};
  for (size_t size : sizes) ASSERT_TRUE(peer.Send(Bytes(size, 0x5A))) << size;
  // The 1-byte datagram comes last: once it is seen, all were received.
  ASSERT_TRUE(WaitUntil([&] { return listener.DatagramCount() == 2; }));
  const std::vector<CountingListener::Datagram> seen = listener.Datagrams();
  // Only the 2000-byte and the 1-byte datagrams reached OnDatagram, in the order they were sent.
  EXPECT_EQ(seen[0].length, 2000);
  EXPECT_EQ(seen[1].length, 1);
  // The loop starts at 1 because byte 0 is the 1-byte datagram's own content.
  for (int i = 1; i < MUDPListenerSocket::kReceiveBufferSize; ++i) {
    ASSERT_EQ(seen[1].buffer[i], 0) << "byte " << i << " of an earlier datagram shows through";
  }
  // Dropped datagrams still count in GetPacketCount: 6 sent, 6 counted, 2 passed on.
  EXPECT_EQ(listener.GetPacketCount(), 6);
  // The listener drops oversized datagrams without logging a [PDVSocket] line.
  EXPECT_FALSE(log_.Contains("[PDVSocket]"));
}

TEST_F(UdpListenerTest, ShortDatagramAfterALongOneShowsZerosBeyondItsEnd) {
  CountingListener listener(0);
  ScriptedPeer peer(static_cast<uint16_t>(listener.GetPort()));
  ASSERT_TRUE(peer.ok());
  // A long datagram followed by a short one shows whether the short one sees leftovers of the long
  // one in the shared receive buffer.
  ASSERT_TRUE(peer.Send(Bytes(1500, 0xAA)));
  ASSERT_TRUE(peer.Send(Bytes(10, 0x55)));
  ASSERT_TRUE(WaitUntil([&] { return listener.DatagramCount() == 2; }));
  const std::vector<CountingListener::Datagram> seen = listener.Datagrams();
  ASSERT_EQ(seen[1].length, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[1].buffer[i], 0x55) << i;
  // From byte 10 on, the bytes must be zero, not the 0xAA of the 1500-byte datagram.
  for (int i = 10; i < MUDPListenerSocket::kReceiveBufferSize; ++i) {
    ASSERT_EQ(seen[1].buffer[i], 0) << "byte " << i << " of an earlier datagram shows through";
  }
}

TEST_F(UdpListenerTest, EmptyDatagramIsNotPassedOnAndTheThreadGoesOn) {
  CountingListener listener(0);
  ScriptedPeer peer(static_cast<uint16_t>(listener.GetPort()));
  ASSERT_TRUE(peer.ok());
  // A zero-length datagram is sent first; the 3-byte one after it proves that the thread kept
  // receiving.
  ASSERT_TRUE(peer.Send({}));
  ASSERT_TRUE(peer.Send({'x', 'y', 'z'}));
  ASSERT_TRUE(WaitUntil([&] { return listener.DatagramCount() == 1; }));
  EXPECT_EQ(listener.Datagrams()[0].length, 3);
  ASSERT_TRUE(peer.Send({'q'}));
  ASSERT_TRUE(WaitUntil([&] { return listener.DatagramCount() == 2; }));
  EXPECT_EQ(listener.Datagrams()[1].length, 1);
}

TEST_F(UdpListenerTest, IdleOperationRunsWhenNothingArrives) {
  CountingListener listener(0);
  // With no sender, OnIdle still runs; WaitUntil limits how long the test waits for it.
  EXPECT_TRUE(WaitUntil([&] { return listener.Idles() >= 1; }));
  EXPECT_EQ(listener.DatagramCount(), 0u);
}

TEST_F(UdpListenerTest, CloseEndsTheThreadOnce) {
  CountingListener listener(0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(kThreadStarted) == 1; }));
  const auto start = std::chrono::steady_clock::now();
  listener.Close();
  // A hang guard, not a timing requirement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(listener.IsOpen());
  // Close waits until the thread has logged its end.
  EXPECT_EQ(log_.Count(kThreadTerminated), 1);
  // A second Close is a no-op and writes no second terminated line.
  listener.Close();
  EXPECT_EQ(log_.Count(kThreadTerminated), 1);
}

TEST_F(UdpListenerTest, CloseRightAfterStartAndDestructionWithoutClose) {
  { CountingListener listener(0); }  // destroyed at once, thread maybe not yet running
  // The destructor's Close ends the thread even if it had barely started, and logs the end once.
  EXPECT_EQ(log_.Count(kThreadTerminated), 1);
  {
    CountingListener listener(0);
    // Close followed by the destructor yields one terminated line, not two: two listeners in total
    // give 2.
    listener.Close();
  }
  EXPECT_EQ(log_.Count(kThreadTerminated), 2);
}

TEST_F(UdpListenerTest, PortIsFreeAgainAfterClose) {
  int port = 0;
  {
    CountingListener first(0);
    port = first.GetPort();
    first.Close();
  }
  // Binding the same port again straight after Close succeeds, so Close released the socket.
  CountingListener again(port);
  EXPECT_TRUE(again.IsOpen());
  EXPECT_EQ(again.GetPort(), port);
}

}  // namespace
