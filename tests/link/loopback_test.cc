// End to end over loopback UDP: a real MPDVSocket with its receive thread and
// a scripted node. The calendar clock is frozen so that no repetition can
// come between the frames a test expects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/scripted_peer.h"
#include "common/wait.h"
#include "link/Sockets.h"
#include "log/Log.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::MakeRecord;
using pdvtest::ScriptedPeer;
using pdvtest::WireFrame;
using testutil::WaitUntil;

constexpr int kOwn = 48;
constexpr int kNode = 5;

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() : server_(&owner_, 0), node_(static_cast<uint16_t>(server_.GetPort())) {}
  ~LoopbackTest() override { server_.Close(); }

  // Waits for the next frame at node and checks its header.
  WireFrame Expect(ScriptedPeer& node, const char* letters, uint32_t seq) {
    std::optional<WireFrame> f = node.Receive();
    EXPECT_TRUE(f.has_value()) << "no " << letters << "(" << seq << ") within the deadline";
    if (!f) return WireFrame{};
    EXPECT_EQ(f->Letters(), letters);
    EXPECT_EQ(f->Seq(), seq);
    EXPECT_EQ(f->Dest(), kNode);
    EXPECT_EQ(f->Source(), kOwn);
    EXPECT_EQ(f->Length(),
              std::string(letters) == "DATA" || std::string(letters) == "REPT" ? 276 : 22);
    EXPECT_EQ(f->to, platform::Ipv4Address::Loopback(static_cast<uint16_t>(server_.GetPort())));
    return *f;
  }

  MPDVPeerState Peer() {
    MPDVPeerState s{};
    server_.GetPeerState(server_.FindPeer(kNode), &s);
    return s;
  }

  testutil::ScopedLogMask mask_{LOG_USER_MESSAGES};
  FakeClock clock_;
  LogCapture log_;
  pdvtest::CountingOwner owner_;
  MPDVSocket server_;
  ScriptedPeer node_;
};

TEST_F(LoopbackTest, NodeSendsARecordAndGetsAReply) {
  ASSERT_TRUE(server_.IsOpen());
  ASSERT_TRUE(node_.ok());

  // Node to server: SYNC/SACK, then DATA/DACK; the owner is woken.
  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 7, kOwn, kNode)));
  Expect(node_, "SACK", 7);
  EXPECT_EQ(server_.GetOwnStation(), kOwn);
  const std::vector<uint8_t> request = MakeRecord(kOwn, 3);
  const std::vector<uint8_t> requestFrame = BuildFrame("DATA", 8, kOwn, kNode, &request);
  ASSERT_TRUE(node_.Send(requestFrame));
  Expect(node_, "DACK", 8);
  EXPECT_TRUE(WaitUntil([&] { return owner_.wakeUps.load() >= 1; }));
  uint8_t taken[PDV_DATA_FRAME_LENGTH];
  MPDVPeer* from = server_.TakeMessage(taken);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->station, kNode);
  EXPECT_EQ(std::vector<uint8_t>(taken, taken + PDV_DATA_FRAME_LENGTH), requestFrame);
  EXPECT_EQ(Peer().address, node_.Address());

  // Server to node: the reply is synchronised first, then sent as DATA(2).
  const std::vector<uint8_t> reply = MakeRecord(kNode, 9);
  server_.QueueReply(reply.data());
  server_.ServiceTransmit();  // as the server thread does after taking a message
  Expect(node_, "SYNC", 1);
  ASSERT_TRUE(node_.Send(BuildFrame("SACK", 1, kOwn, kNode)));
  const WireFrame data = Expect(node_, "DATA", 2);
  ASSERT_EQ(data.Length(), 276);
  EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin() + 22, data.bytes.end()),
            std::vector<uint8_t>(reply.begin() + 2, reply.end()));
  ASSERT_TRUE(node_.Send(BuildFrame("DACK", 2, kOwn, kNode)));
  EXPECT_TRUE(WaitUntil([&] {
    const MPDVPeerState p = Peer();
    return p.state == SYNCHRONIZED && p.jobCount == 0;
  }));
  EXPECT_EQ(Peer().txAckedSeq, 2u);
  EXPECT_EQ(server_.GetPacketCount(), 4);
  EXPECT_FALSE(log_.Contains("[PDVSocket]"));
}

TEST_F(LoopbackTest, IdleServiceSendsAQueuedReplyWithoutHelp) {
  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 7, kOwn, kNode)));
  Expect(node_, "SACK", 7);
  server_.QueueReply(MakeRecord(kNode, 1).data());
  // Nobody runs the service: the receive thread's idle second does.
  Expect(node_, "SYNC", 1);
}

TEST_F(LoopbackTest, TwoSendersWithOneStationNumberShareOneRecordThatASyncMoves) {
  ScriptedPeer other(static_cast<uint16_t>(server_.GetPort()));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 7, kOwn, kNode)));
  Expect(node_, "SACK", 7);
  // A DATA from the other sender is answered at the address of the SYNC...
  ASSERT_TRUE(other.Send(BuildFrame("DATA", 8, kOwn, kNode)));
  Expect(node_, "DACK", 8);
  // ...until the other sender synchronises: from then on answers go there.
  ASSERT_TRUE(other.Send(BuildFrame("SYNC", 20, kOwn, kNode)));
  Expect(other, "SACK", 20);
  EXPECT_FALSE(node_.HasPending());
  EXPECT_EQ(server_.GetPeerCount(), 1);
}

TEST_F(LoopbackTest, RefusedDatagramsGetNoAnswer) {
  LogMask = LOG_USER_MESSAGES | LOG_PACKETS;
  ASSERT_TRUE(node_.Send({'h', 'i'}));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Contains("[PDVSocket] Non-RTOS-data received on socket, ignored"); }));
  EXPECT_EQ(log_.Count("--- MSG IN from 127.0.0.1 (length 2) ---"), 1);
  // Learn 48 with the next frame, then a frame for node 49 is refused.
  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 7, kOwn, kNode)));
  Expect(node_, "SACK", 7);
  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 8, kOwn + 1, kNode)));
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Contains("[PDVSocket] PDV-message for other node received, ignored"); }));
  EXPECT_FALSE(node_.HasPending());
  EXPECT_EQ(server_.GetPacketCount(), 3);
}

// Both directions at once: the node sends kRecords records stop-and-wait
// while a server thread takes each one and queues a reply, which the link
// synchronises and delivers, and a viewer reads the peer rows. Every record
// arrives once and in order.
TEST_F(LoopbackTest, FullDuplexExchange) {
  constexpr int kRecords = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<uint8_t> receivedSeeds;  // server thread only until joined
  std::thread serverThread([&] {
    uint8_t message[PDV_DATA_FRAME_LENGTH];
    while (!stop.load()) {
      while (server_.TakeMessage(message) != nullptr) {
        const uint8_t seed = message[22];
        receivedSeeds.push_back(seed);
        std::vector<uint8_t> reply = MakeRecord(kNode, seed);
        reply[2] = seed;
        server_.QueueReply(reply.data());
        served.fetch_add(1);
      }
      while (server_.ServiceTransmit()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, as the worker's wait
    }
  });
  // The window reads the peer rows and the counter meanwhile.
  std::thread viewerThread([&] {
    while (!stop.load()) {
      std::vector<MPDVPeerInfo> rows;
      server_.GetPeerInfo(rows);
      EXPECT_LE(rows.size(), 1u);
      EXPECT_GE(server_.GetPacketCount(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& server;
    std::thread& viewer;
    ~JoinOnExit() {
      stop = true;
      if (server.joinable()) server.join();
      if (viewer.joinable()) viewer.join();
    }
  } joinOnExit{stop, serverThread, viewerThread};

  ASSERT_TRUE(node_.Send(BuildFrame("SYNC", 10, kOwn, kNode)));
  Expect(node_, "SACK", 10);
  std::vector<uint8_t> replySeeds;
  uint32_t lastReplySeq = 0;
  uint32_t awaitedDack = 0;  // 0: none of ours in flight
  // Answers one frame of the server; false when nothing came in time.
  auto serve = [&]() -> bool {
    std::optional<WireFrame> f = node_.Receive();
    if (!f) return false;
    const std::string letters = f->Letters();
    if (letters == "DACK") {
      EXPECT_EQ(f->Seq(), awaitedDack);
      awaitedDack = 0;
    } else if (letters == "SYNC") {
      EXPECT_EQ(f->Seq(), 1u);
      EXPECT_TRUE(node_.Send(BuildFrame("SACK", f->Seq(), kOwn, kNode)));
    } else if (letters == "DATA") {
      EXPECT_EQ(f->Seq(), lastReplySeq == 0 ? 2u : lastReplySeq + 1);
      lastReplySeq = f->Seq();
      replySeeds.push_back(f->bytes[22]);
      EXPECT_TRUE(node_.Send(BuildFrame("DACK", f->Seq(), kOwn, kNode)));
    } else {
      ADD_FAILURE() << "unexpected " << letters << "(" << f->Seq() << ")";
    }
    return true;
  };
  for (int i = 0; i < kRecords; ++i) {
    std::vector<uint8_t> record = MakeRecord(kOwn, static_cast<uint8_t>(i));
    record[2] = static_cast<uint8_t>(i);
    awaitedDack = 11u + static_cast<uint32_t>(i);
    ASSERT_TRUE(node_.Send(BuildFrame("DATA", awaitedDack, kOwn, kNode, &record)));
    while (awaitedDack != 0) ASSERT_TRUE(serve()) << "stalled at record " << i;
  }
  while (replySeeds.size() < static_cast<size_t>(kRecords)) {
    ASSERT_TRUE(serve()) << "missing replies after " << replySeeds.size();
  }
  EXPECT_TRUE(WaitUntil([&] { return Peer().jobCount == 0 && Peer().state == SYNCHRONIZED; }));
  EXPECT_EQ(served.load(), kRecords);
  stop = true;
  std::vector<uint8_t> expected;
  for (int i = 0; i < kRecords; ++i) expected.push_back(static_cast<uint8_t>(i));
  serverThread.join();
  viewerThread.join();
  EXPECT_EQ(receivedSeeds, expected);
  EXPECT_EQ(replySeeds, expected);
  EXPECT_FALSE(log_.Contains("[PDVSocket]"));
}

}  // namespace
