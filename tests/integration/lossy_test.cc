// Reads and writes between the node library and a real server through a
// relay that drops, duplicates and reorders datagrams. Both sides repeat what
// was lost; every transfer arrives byte for byte (a failure still has to say
// why, and never ends as if complete with other bytes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/temp_files.h"
#include "common/udp_relay.h"
#include "integration/server_fixture.h"
#include "node/node_client.h"
#include "node/node_link.h"

namespace {

using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;

using lodextest::TestServer;
using testutil::UdpRelay;

bool HasTemporaryBeside(const std::string& dir, const std::string& target) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(target + ".part", 0) == 0) return true;
  }
  return false;
}

constexpr size_t kSizes[] = {0, 1, 248, 4000, 65536};
constexpr int kSizeCount = sizeof kSizes / sizeof kSizes[0];

struct SeedOutcome {
  int succeeded[kSizeCount] = {};  // transfers (a write and a read per size)
  int failed = 0;
};

// One station behind its own relay: writes and reads a file of every size.
void RunStation(TestServer* server, uint32_t seed, int station, const std::string& local,
                SeedOutcome* outcome) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  UdpRelay::Options lossy;
  lossy.seed = seed;
  for (UdpRelay::Direction d : {UdpRelay::kToServer, UdpRelay::kToClient}) {
    lossy.dropRate[d] = 0.02;
    lossy.duplicateRate[d] = 0.05;
    lossy.reorderRate[d] = 0.05;
  }
  UdpRelay relay(platform::Ipv4Address::Loopback(server->Port()), lossy);
  ASSERT_TRUE(relay.Start());

  node::NodeLinkOptions linkOptions = server->LinkOptions(station);
  linkOptions.server = relay.Address();
  linkOptions.retryLimit = 20;
  node::NodeLink link(linkOptions);
  ASSERT_EQ(link.Open(0), node::LinkStatus::kOk);
  node::NodeClientOptions clientOptions;
  clientOptions.firstJob = 1;
  clientOptions.replyTimeoutMs = 10000;
  node::NodeClient client(link, clientOptions);
  constexpr char kSentinel[] = "left from before";

  for (int i = 0; i < kSizeCount; ++i) {
    const size_t size = kSizes[i];
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string tag = std::to_string(seed) + "_" + std::to_string(size);

    // Write: the host file holds the bytes once the node has the 'G'.
    const std::string sent = RandomBytes(size, seed * 31 + static_cast<uint32_t>(size));
    const std::string source = local + "/put_" + tag;
    WriteWhole(source, sent);
    const std::string putName = "put_" + tag;
    if (client.Put(source, std::string(TestServer::kShare) + "/" + putName)) {
      EXPECT_EQ(server->ReadFile(putName), sent) << "the server holds other bytes";
      ++outcome->succeeded[i];
    } else {
      ++outcome->failed;
      EXPECT_NE(client.LastFailure().kind, node::FailureKind::kNone);
      EXPECT_FALSE(client.LastFailure().message.empty());
      // The server writes every 16 blocks: a part may be there, but the node
      // was never told it is complete.
      std::error_code error;
      const auto held = std::filesystem::file_size(server->HostPath(putName), error);
      std::printf("[ lossy    ] put %s failed: %s (server holds %lld bytes)\n", tag.c_str(),
                  client.LastFailure().message.c_str(),
                  error ? -1LL : static_cast<long long>(held));
    }

    // Read: the local file is replaced only by the whole, checked data.
    const std::string hosted = RandomBytes(size, seed * 17 + static_cast<uint32_t>(size) + 1);
    const std::string getName = "get_" + tag;
    server->WriteFile(getName, hosted);
    const std::string target = local + "/" + getName;
    WriteWhole(target, kSentinel);
    if (client.Get(std::string(TestServer::kShare) + "/" + getName, target)) {
      EXPECT_EQ(ReadWhole(target), hosted) << "the node received other bytes";
      ++outcome->succeeded[i];
    } else {
      ++outcome->failed;
      EXPECT_NE(client.LastFailure().kind, node::FailureKind::kNone);
      EXPECT_FALSE(client.LastFailure().message.empty());
      EXPECT_EQ(ReadWhole(target), kSentinel) << "a failed read replaced the file";
      std::printf("[ lossy    ] get %s failed: %s\n", tag.c_str(),
                  client.LastFailure().message.c_str());
    }
    EXPECT_FALSE(HasTemporaryBeside(local, getName));
  }

  nodetest::ExpectNoViolations(link, client);
  const node::LinkCounters& counters = link.Counters();
  std::printf(
      "[ lossy    ] seed %u: dropped %llu/%llu, duplicated %llu/%llu, reordered %llu/%llu "
      "(to server/to node); node repeats %llu, duplicates dropped %llu, resyncs %llu, "
      "NACKs %llu\n",
      seed, static_cast<unsigned long long>(relay.Dropped(UdpRelay::kToServer)),
      static_cast<unsigned long long>(relay.Dropped(UdpRelay::kToClient)),
      static_cast<unsigned long long>(relay.Duplicated(UdpRelay::kToServer)),
      static_cast<unsigned long long>(relay.Duplicated(UdpRelay::kToClient)),
      static_cast<unsigned long long>(relay.Reordered(UdpRelay::kToServer)),
      static_cast<unsigned long long>(relay.Reordered(UdpRelay::kToClient)),
      static_cast<unsigned long long>(counters.repeats),
      static_cast<unsigned long long>(counters.duplicatesDropped),
      static_cast<unsigned long long>(counters.resyncs),
      static_cast<unsigned long long>(counters.nacksSent));
  for (UdpRelay::Direction d : {UdpRelay::kToServer, UdpRelay::kToClient}) {
    EXPECT_GT(relay.Dropped(d), 0u) << "direction " << d << " lost nothing";
    EXPECT_GT(relay.Duplicated(d), 0u) << "direction " << d << " duplicated nothing";
    EXPECT_GT(relay.Reordered(d), 0u) << "direction " << d << " reordered nothing";
  }
}

TEST(LossyNetwork, EveryTransferArrivesWhole) {
  FakeClock clock;  // before the server, which reads it from its threads
  ClockTicker ticker(clock, std::chrono::milliseconds(100));
  TestServer server;
  TempDir dir("lossy");  // the nodes' own files
  ASSERT_FALSE(dir.Path().empty());

  // One station per seed, all at once: each behind its own relay, whose
  // address makes it a peer of its own.
  const uint32_t seeds[] = {1, 20240611, 4711, 90210};
  constexpr int kSeedCount = sizeof seeds / sizeof seeds[0];
  SeedOutcome outcomes[kSeedCount];
  std::vector<std::thread> stations;
  for (int s = 0; s < kSeedCount; ++s) {
    const std::string local = dir.Path() + "/local" + std::to_string(s);
    std::filesystem::create_directories(local);
    stations.emplace_back(RunStation, &server, seeds[s], 11 + s, local, &outcomes[s]);
  }
  for (std::thread& t : stations) t.join();

  int failed = 0;
  for (const SeedOutcome& o : outcomes) failed += o.failed;
  std::printf("[ lossy    ] %d transfers, %d failed\n", kSeedCount * kSizeCount * 2, failed);
  // Both sides repeat what was lost and the link delivers once and in
  // order: every transfer of every seed must get through whole.
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < kSizeCount; ++i) {
    int succeeded = 0;
    for (const SeedOutcome& o : outcomes) succeeded += o.succeeded[i];
    EXPECT_EQ(succeeded, kSeedCount * 2) << "transfers of " << kSizes[i] << " bytes failed";
  }
}

}  // namespace
