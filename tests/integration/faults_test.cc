// Faults of real nodes and networks against a real server: nodes that reboot
// mid-transfer and number their jobs from the start again (from the same or
// another address), a node that refuses the server's DATA, and a station
// that floods the server beside a normal transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/scripted_peer.h"
#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "node/node_client.h"
#include "node/node_link.h"
#include "server/record.h"

namespace {

using lodextest::StringSource;
using lodextest::TestServer;
using pdvtest::BuildFrame;
using pdvtest::ScriptedPeer;
using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;

constexpr int kStation = 5;
constexpr char kReadMode[] = "8008";
constexpr char kWriteMode[] = "8015";
constexpr int kWindowBlocks = 16;

// A node process: its link and client, numbering its jobs from 1 like a node
// that has just booted.
struct BootedNode {
  BootedNode(TestServer& server, uint16_t localPort)
      : link(server.LinkOptions(kStation)), client(link, Options()) {
    EXPECT_EQ(link.Open(localPort), node::LinkStatus::kOk) << link.LastError();
  }
  ~BootedNode() { nodetest::ExpectNoViolations(link, client); }
  static node::NodeClientOptions Options() {
    node::NodeClientOptions options;
    options.firstJob = 1;
    return options;
  }
  node::NodeLink link;
  node::NodeClient client;
};

// A node starts a transfer under job 1, reboots (a new link from the same or
// another port) and, again under job 1, reads or writes another file: it gets
// that file, whole, and nothing of the old job mixes in.
TEST(NodeFaults, ARebootMidTransferNeverMixesOldAndNewJobs) {
  struct Case {
    const char* name;
    char interrupted;  // 'A': a write was under way, 'S': a read
    bool newPort;
  };
  const Case cases[] = {
      {"reboot mid-write", 'A', false},
      {"reboot mid-read", 'S', false},
      {"reboot mid-write, back from another port", 'A', true},
      {"reboot mid-read, back from another port", 'S', true},
  };
  TestServer server;
  TempDir local("faults");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    const std::string oldData = RandomBytes(3 * kWindowBlocks * 248, 7 + round);
    const std::string newData = RandomBytes(5000, 70 + round);
    server.WriteFile("old" + tag, oldData);
    server.WriteFile("new" + tag, newData);
    {
      BootedNode before(server, server.StationPort(kStation));
      const int job = before.client.StartJob();
      ASSERT_EQ(job, 1);
      uint8_t record[RECORD_SIZE];
      if (c.interrupted == 'A') {
        ASSERT_TRUE(before.client.SendRequest('A', kWriteMode, {"/ED/old" + tag}));
        ASSERT_TRUE(before.client.AwaitRecord(job, "J", record));
        StringSource window(std::string(kWindowBlocks * 248, 'x'));
        uint32_t blocks = 0;
        ASSERT_TRUE(before.client.SendBlocks(job, kWindowBlocks, window, &blocks));
      } else {
        ASSERT_TRUE(before.client.SendRequest('S', kReadMode, {"/ED/old" + tag}));
        ASSERT_TRUE(before.client.AwaitRecord(job, "K", record));
      }
    }  // the node goes down here, its job unfinished
    const uint16_t port = c.newPort ? 0 : server.StationPort(kStation);
    BootedNode after(server, port);
    const std::string target = local.Path() + "/got" + tag;
    if (c.interrupted == 'A') {
      const std::string source = local.Path() + "/put" + tag;
      ASSERT_TRUE(WriteWhole(source, newData));
      ASSERT_TRUE(after.client.Put(source, "/ED/put" + tag)) << after.client.LastFailure().message;
      EXPECT_TRUE(server.ReadFile("put" + tag) == newData);
    } else {
      ASSERT_TRUE(after.client.Get("/ED/new" + tag, target)) << after.client.LastFailure().message;
      EXPECT_TRUE(ReadWhole(target) == newData) << "answered from the old job's file";
    }
    EXPECT_TRUE(server.WaitForLog("ended unfinished"));
    if (c.newPort) {
      EXPECT_TRUE(server.WaitForLog("[PDVSocket] Station 5 moved from"));
    }
    server.Log().Clear();
  }
}

// A node whose receive side lost the server's numbering refuses every DATA
// with NACK: after one SYNC exchange it gets the record.
TEST(NodeFaults, ANodeThatRefusesOnceGetsItsRecordAfterOneSyncExchange) {
  FakeClock clock;
  ClockTicker ticker(clock, std::chrono::milliseconds(50));
  TestServer server;
  ScriptedPeer peer(server.Port());
  ASSERT_TRUE(peer.ok());
  constexpr int kServer = node::kDefaultServerStation;
  ASSERT_TRUE(peer.Send(BuildFrame("SYNC", 1, kServer, 9)));
  ASSERT_EQ(peer.Receive()->Letters(), "SACK");
  std::vector<uint8_t> request(RECORD_SIZE, ' ');
  request[REC_JOB] = 3;
  request[REC_CODE] = 'E';  // refused: answered with an error record
  request[RECORD_SIZE - 1] = RECORD_END_MARK;
  ASSERT_TRUE(peer.Send(BuildFrame("DATA", 2, kServer, 9, &request)));

  std::vector<std::string> frames;
  int nacks = 0;
  std::vector<uint8_t> delivered;
  while (delivered.empty()) {
    auto frame = peer.Receive();
    ASSERT_TRUE(frame) << "the server went silent";
    ASSERT_LT(frames.size(), 20u) << "flooded";
    frames.push_back(frame->Letters() + "(" + std::to_string(frame->Seq()) + ")");
    if (frame->Letters() == "SYNC") {
      peer.Send(BuildFrame("SACK", frame->Seq(), kServer, 9));
    } else if (frame->Letters() == "DATA" || frame->Letters() == "REPT") {
      if (nacks == 0) {
        ++nacks;
        peer.Send(BuildFrame("NACK", frame->Seq(), kServer, 9));
      } else {
        peer.Send(BuildFrame("DACK", frame->Seq(), kServer, 9));
        delivered.assign(frame->bytes.begin() + 20, frame->bytes.end());
      }
    }
  }
  const std::vector<std::string> expected = {"DACK(2)", "SYNC(1)", "DATA(2)", "SYNC(2)", "DATA(3)"};
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(delivered[REC_CODE], 'L');
  std::printf("[ faults   ] one NACK: %zu frames from the server\n", frames.size());
}

// One station sends records without waiting for the server's answers while
// another copies a file: the copy goes through whole, and what the server
// holds for the flooding station stays within its bound.
TEST(NodeFaults, AFloodFromOneStationIsBoundedAndDoesNotStopAnother) {
  TestServer server;
  TempDir local("flood");
  ScriptedPeer flooder(server.Port());
  ASSERT_TRUE(flooder.ok());
  constexpr int kServer = node::kDefaultServerStation;
  constexpr int kFlooder = 40;
  ASSERT_TRUE(flooder.Send(BuildFrame("SYNC", 1, kServer, kFlooder)));
  ASSERT_TRUE(flooder.Receive());
  std::atomic<bool> stop{false};
  std::atomic<size_t> mostWaiting{0};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    std::vector<uint8_t> request(RECORD_SIZE, ' ');
    request[REC_CODE] = 'E';
    request[RECORD_SIZE - 1] = RECORD_END_MARK;
    uint32_t seq = 2;
    while (!stop.load()) {
      // Numbers run on as fast as they can be sent; a dropped one is simply
      // followed by later ones, which are refused, as a careless node would.
      for (int i = 0; i < 64; ++i) {
        request[REC_JOB] = static_cast<uint8_t>(seq);
        flooder.Send(BuildFrame("DATA", seq, kServer, kFlooder, &request));
        ++seq;
        sent.fetch_add(1);
      }
      while (flooder.HasPending()) flooder.Receive(std::chrono::milliseconds(0));
      MPDVSocket& socket = server.Server().Socket();
      MPDVPeerState state{};
      if (socket.GetPeerState(socket.FindPeer(kFlooder), &state)) {
        size_t seen = mostWaiting.load();
        const size_t held = std::max(state.messageCount, state.jobCount);
        while (held > seen && !mostWaiting.compare_exchange_weak(seen, held)) {
        }
      }
    }
  });
  const std::string data = RandomBytes(100000, 3);
  const std::string source = local.Path() + "/src";
  ASSERT_TRUE(WriteWhole(source, data));
  auto node = server.Connect(kStation);
  ASSERT_TRUE(node);
  const bool copied = node->client.Put(source, "/ED/copy");
  stop = true;
  flood.join();
  ASSERT_TRUE(copied) << node->client.LastFailure().message;
  EXPECT_TRUE(server.ReadFile("copy") == data);
  EXPECT_LE(mostWaiting.load(), MAX_WAITING_MESSAGES + kWindowBlocks);
  std::printf("[ faults   ] flood of %llu records: at most %zu held for the flooder\n",
              static_cast<unsigned long long>(sent.load()), mostWaiting.load());
}

}  // namespace
