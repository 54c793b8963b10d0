// Shutdown while sixteen stations read and write at once: both server
// threads end promptly, the port is free again, and no file is left claimed
// as complete that is not whole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/scripted_peer.h"
#include "common/temp_files.h"
#include "common/wait.h"
#include "integration/server_fixture.h"
#include "node/node_client.h"
#include "node/node_link.h"
#include "platform/udp_endpoint.h"
#include "server/record.h"

namespace {

using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;

using lodextest::TestServer;

constexpr int kStations = 16;
constexpr int kFirstStation = 21;
constexpr size_t kFileSize = 200 * 1024;  // about 830 blocks
constexpr int kMaxOperations = 200;       // per station, should the shutdown never come
constexpr int kReplyTimeoutMs = 5000;

// What one station did; written by its thread, read after the join.
struct StationLog {
  std::vector<std::string> completedPuts;  // names below the share, each the station's put data
  std::vector<std::string> completedGets;  // local files, each the station's hosted data
  std::string failedGet;                   // local target of the get that failed, if any
  std::string failedPut;                   // name below the share of the put that failed, if any
  node::Failure failure;                   // what ended the station's run
  bool failedBeforeShutdown = false;
};

TEST(ShutdownUnderLoad, ThreadsEndPromptlyAndNoFileIsClaimedCompleteUnlessWhole) {
  TestServer server;
  TempDir local("shutdown");
  ASSERT_FALSE(local.Path().empty());

  std::atomic<bool> shutdownStarted{false};
  std::atomic<int> completed{0};  // operations of all stations
  StationLog logs[kStations];
  std::string putData[kStations];
  std::string hostedData[kStations];
  std::vector<std::unique_ptr<node::NodeLink>> links;
  for (int s = 0; s < kStations; ++s) {
    const std::string dir = "s" + std::to_string(s);
    putData[s] = RandomBytes(kFileSize, 1000 + static_cast<uint32_t>(s));
    hostedData[s] =
        RandomBytes(kFileSize + static_cast<size_t>(s), 2000 + static_cast<uint32_t>(s));
    server.WriteFile(dir + "/hosted.bin", hostedData[s]);
    std::filesystem::create_directories(local.Path() + "/" + dir);
    WriteWhole(local.Path() + "/" + dir + "/source.bin", putData[s]);

    // Short time-outs: once the server is gone, each station gives up
    // within a few seconds.
    node::NodeLinkOptions options = server.LinkOptions(kFirstStation + s);
    options.retryIntervalMs = 100;
    options.retryLimit = 10;
    links.push_back(std::make_unique<node::NodeLink>(options));
    ASSERT_EQ(links.back()->Open(0), node::LinkStatus::kOk);
  }

  auto station = [&](int s) {
    node::NodeClientOptions clientOptions;
    clientOptions.firstJob = 1;
    clientOptions.replyTimeoutMs = kReplyTimeoutMs;
    node::NodeClient client(*links[static_cast<size_t>(s)], clientOptions);
    const std::string dir = "s" + std::to_string(s);
    const std::string nodeDir = std::string(TestServer::kShare) + "/" + dir;
    StationLog& log = logs[s];
    for (int i = 0; i < kMaxOperations; ++i) {
      bool ok;
      if ((i + s) % 2 == 0) {  // half of the stations begin with a read
        const std::string name = dir + "/put" + std::to_string(i) + ".bin";
        ok = client.Put(local.Path() + "/" + dir + "/source.bin",
                        std::string(TestServer::kShare) + "/" + name);
        if (ok) {
          log.completedPuts.push_back(name);
        } else {
          log.failedPut = name;
        }
      } else {
        const std::string target = local.Path() + "/" + dir + "/get" + std::to_string(i) + ".bin";
        ok = client.Get(nodeDir + "/hosted.bin", target);
        if (ok) {
          log.completedGets.push_back(target);
        } else {
          log.failedGet = target;
        }
      }
      if (!ok) {
        log.failure = client.LastFailure();
        log.failedBeforeShutdown = !shutdownStarted.load();
        break;
      }
      completed.fetch_add(1);
    }
    nodetest::ExpectNoViolations(*links[static_cast<size_t>(s)], client,
                                 "station " + std::to_string(s));
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) threads.emplace_back(station, s);

  // Shut down once every station has reached the server and the stations
  // have completed as many transfers as there are of them. Waiting for each
  // station to complete one would not do: the worker takes received records
  // from the peer that made first contact earliest, so under a saturating
  // load (a sanitizer build) the latest stations may make no progress at all.
  const bool underWay = testutil::WaitUntil(
      [&] {
        server.Log().Clear();  // the window's part: keep the log queue drained
        return server.Server().Socket().GetPeerCount() >= kStations &&
               completed.load() >= kStations;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(underWay) << "the stations did not get going in 60 s";

  shutdownStarted = true;
  const auto started = std::chrono::steady_clock::now();
  server.Server().Shutdown();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ shutdown ] Shutdown with %d stations transferring took %.1f ms\n", kStations,
              seconds * 1000);
  // Both threads end within a fraction of a second; the bound only guards
  // against a hang on a slow, loaded machine.
  EXPECT_LT(seconds, 10.0);
  EXPECT_FALSE(server.Server().Socket().IsOpen());
  {
    platform::UdpEndpoint again;
    ASSERT_TRUE(again.Create());
    EXPECT_TRUE(again.Bind(server.Port())) << "the server's port is still taken";
  }

  for (std::thread& t : threads) t.join();

  int puts = 0;
  int gets = 0;
  for (int s = 0; s < kStations; ++s) {
    SCOPED_TRACE("station " + std::to_string(kFirstStation + s));
    const StationLog& log = logs[s];
    EXPECT_FALSE(log.failedBeforeShutdown) << log.failure.message;
    // The server is gone: the station's last exchange ran out of time.
    EXPECT_EQ(log.failure.kind, node::FailureKind::kLink) << log.failure.message;
    for (const std::string& name : log.completedPuts) {
      EXPECT_TRUE(server.ReadFile(name) == putData[s]) << name << " was confirmed but is not whole";
    }
    for (const std::string& target : log.completedGets) {
      EXPECT_TRUE(ReadWhole(target) == hostedData[s]) << target << " was received but is not whole";
    }
    std::string cut = "a read cut short";
    if (!log.failedPut.empty()) {
      // The node got no 'G': whatever the server wrote so far is not claimed.
      std::error_code error;
      const auto held = std::filesystem::file_size(server.HostPath(log.failedPut), error);
      cut = "a write cut short, the server holds " +
            (error ? std::string("none") : std::to_string(held)) + " of " +
            std::to_string(kFileSize) + " bytes";
    }
    if (!log.failedGet.empty()) {
      EXPECT_FALSE(std::filesystem::exists(log.failedGet)) << "a failed read left its target";
    }
    std::printf("[ shutdown ] station %d: %zu writes and %zu reads completed, then %s\n",
                kFirstStation + s, log.completedPuts.size(), log.completedGets.size(), cut.c_str());
    puts += static_cast<int>(log.completedPuts.size());
    gets += static_cast<int>(log.completedGets.size());
  }
  // No temporary file of a failed read stays behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local.Path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }
  std::printf("[ shutdown ] before it: %d writes and %d reads completed\n", puts, gets);
}

// Sixteen stations send records as fast as they can, never waiting for the
// server, while the server is shut down: the worker looks at the stop request
// between records, so the shutdown ends while the flood goes on.
TEST(ShutdownUnderLoad, ShutdownEndsWhileSixteenStationsFlood) {
  TestServer server;
  constexpr int kServer = node::kDefaultServerStation;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::unique_ptr<pdvtest::ScriptedPeer>> peers;
  for (int s = 0; s < kStations; ++s) {
    peers.push_back(std::make_unique<pdvtest::ScriptedPeer>(server.Port()));
    ASSERT_TRUE(peers.back()->ok());
  }
  auto flood = [&](int s) {
    pdvtest::ScriptedPeer& peer = *peers[static_cast<size_t>(s)];
    const int station = kFirstStation + s;
    peer.Send(pdvtest::BuildFrame("SYNC", 1, kServer, station));
    std::vector<uint8_t> request(RECORD_SIZE, ' ');
    request[REC_CODE] = 'E';  // answered with an error record: work for the worker
    request[RECORD_SIZE - 1] = RECORD_END_MARK;
    uint32_t seq = 1;
    while (!stop.load()) {
      // DATA in sequence, then again from the start of the burst: the next
      // burst's numbers follow what the server last took.
      for (int i = 0; i < 32; ++i) {
        request[REC_JOB] = static_cast<uint8_t>(i);
        peer.Send(pdvtest::BuildFrame("DATA", nextSeq(seq), kServer, station, &request));
        seq = nextSeq(seq);
        sent.fetch_add(1);
      }
      // Answers are read and acknowledged so the server's replies keep flowing.
      while (peer.HasPending()) {
        auto frame = peer.Receive(std::chrono::milliseconds(0));
        if (!frame) break;
        if (frame->Letters() == "SYNC") {
          peer.Send(pdvtest::BuildFrame("SACK", frame->Seq(), kServer, station));
        } else if (frame->Letters() == "DATA" || frame->Letters() == "REPT") {
          peer.Send(pdvtest::BuildFrame("DACK", frame->Seq(), kServer, station));
        } else if (frame->Letters() == "NACK") {
          seq = frame->Seq() - 1;  // resend from the refused number on
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) threads.emplace_back(flood, s);
  const bool flooding = testutil::WaitUntil(
      [&] {
        server.Log().Clear();
        return server.Server().Socket().GetPeerCount() >= kStations &&
               server.Server().GetPacketCount() > 20000;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(flooding) << "the flood did not get going";

  const auto started = std::chrono::steady_clock::now();
  server.Server().Shutdown();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t sentAtStop = sent.load();
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf(
      "[ shutdown ] Shutdown under a flood from %d stations (%llu records sent) took "
      "%.1f ms\n",
      kStations, static_cast<unsigned long long>(sentAtStop), seconds * 1000);
  // Shutdown returned with the flood still on; the bound only guards against
  // a hang on a slow, loaded machine.
  EXPECT_LT(seconds, 20.0);
  EXPECT_FALSE(server.Server().Socket().IsOpen());
  platform::UdpEndpoint again;
  ASSERT_TRUE(again.Create());
  EXPECT_TRUE(again.Bind(server.Port())) << "the server's port is still taken";
}

}  // namespace
