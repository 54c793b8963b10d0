// A randomized schedule of faults against a real server. Stations of the
// strict node emulator copy files to and from it through lossy relays, while
// a seeded schedule drops, duplicates and reorders datagrams, delivers copies
// of them again late (SYNCs most of all), makes nodes resynchronise, reboots
// them mid-transfer (numbering their jobs from the start again, from the same
// or another port), steps the calendar clock and asks for read windows of
// any size. After every run:
//  - every transfer a node completed is byte-identical on the other side;
//  - every other one was reported failed to its node and left no half-written
//    file (the old state, or, when only the last answer was lost, the whole
//    new file);
//  - no node received a record twice, out of place or from its previous life
//    (the emulator counts what a real node would not accept), no record was
//    taken more often than nodes sent it, and no request the server took went
//    unanswered unless the node's link started afresh or was reset;
//  - every station's queues stayed within their bounds, and the jobs and
//    descriptors left open within what the job numbers allow.
// Each run prints its seed; LODEX_CHAOS_SEED=N replays run N's schedule.
// LODEX_CHAOS_SECONDS=S runs one seed after another for S seconds
// (scripts/chaos.sh); by default CI runs a few fixed seeds.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/strict_node.h"
#include "common/temp_files.h"
#include "common/udp_relay.h"
#include "integration/server_fixture.h"
#include "link/pdv_peer.h"
#include "node/node_client.h"
#include "node/node_link.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LODEX_CHAOS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LODEX_CHAOS_SANITIZED 1
#endif
#endif

namespace {

using lodextest::StringSource;
using lodextest::TestServer;
using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;
using testutil::UdpRelay;

constexpr uint32_t kCiSeeds[] = {1, 2, 3};
#ifdef LODEX_CHAOS_SANITIZED
constexpr int kOperationsPerStation = 10;
#else
constexpr int kOperationsPerStation = 24;
#endif
constexpr int kBlock = 248;
#ifdef LODEX_CHAOS_SANITIZED
constexpr int kReplyTimeoutMs = 20000;  // a sanitized server can be slow to answer
#else
constexpr int kReplyTimeoutMs = 5000;
#endif
// Replies a station may have queued: the bound, and the answers to the one
// request being served beyond it.
constexpr size_t kQueuedRepliesBound = MAX_QUEUED_REPLIES + 4;
const uint16_t kWindows[] = {1, 3, 16, 17, 100, 0x7FFF, 0x8000, 0xFFF0};

// What one run found, added up over the runs.
struct Tally {
  uint64_t runs = 0;
  uint64_t transfers = 0;  // completed ones
  uint64_t failed = 0;     // reported failed to their node
  uint64_t reboots = 0;
  uint64_t resyncs = 0;
  uint64_t violations = 0;
};

// The schedule of one run, drawn from its seed.
struct Schedule {
  explicit Schedule(uint32_t seed) : seed(seed), random(seed) {
    const int count = 2 + static_cast<int>(random() % 4);
    std::set<int> taken;
    while (static_cast<int>(taken.size()) < count) {
      // Stations above 127 too: they are stations like any other.
      taken.insert(static_cast<int>(random() % 256));
    }
    stations.assign(taken.begin(), taken.end());
    drop = Uniform(0, 0.08);
    duplicate = Uniform(0, 0.08);
    reorder = Uniform(0, 0.08);
    late = Uniform(0, 0.05);
    lateSync = Uniform(0, 0.3);
  }
  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  }

  uint32_t seed;
  std::mt19937 random;
  std::vector<int> stations;
  double drop, duplicate, reorder, late, lateSync;
};

enum class Op { kPut, kGet, kMessage, kCrashMidPut, kCrashMidGet, kResync, kRebootElsewhere, kClockStep };

Op DrawOp(std::mt19937& random) {
  const unsigned draw = random() % 100;
  if (draw < 34) return Op::kPut;
  if (draw < 62) return Op::kGet;
  if (draw < 68) return Op::kMessage;
  if (draw < 76) return Op::kCrashMidPut;
  if (draw < 84) return Op::kCrashMidGet;
  if (draw < 91) return Op::kResync;
  if (draw < 96) return Op::kRebootElsewhere;
  return Op::kClockStep;
}

size_t DrawSize(std::mt19937& random) {
  static const size_t kEdges[] = {0, 1, 247, 248, 249, 16 * 248, 16 * 248 + 1, 40 * 248};
  if (random() % 3 == 0) return kEdges[random() % std::size(kEdges)];
  return random() % 20000;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// One station: a node that lives, works, crashes and boots again.
class ChaosStation {
 public:
  ChaosStation(TestServer& server, const Schedule& schedule, int station, uint32_t seed,
               FakeClock& clock, const std::string& localDir)
      : server_(server),
        station_(station),
        random_(seed),
        clock_(clock),
        local_(localDir),
        bootSeq_(1 + random_() % 100000) {
    UdpRelay::Options lossy;
    lossy.seed = seed;
    for (int d : {UdpRelay::kToServer, UdpRelay::kToClient}) {
      lossy.dropRate[d] = schedule.drop;
      lossy.duplicateRate[d] = schedule.duplicate;
      lossy.reorderRate[d] = schedule.reorder;
      lossy.lateRate[d] = schedule.late;
    }
    lossy.lateSyncRate = schedule.lateSync;
    // Late copies come well within the server's retry interval (2 s, its
    // clock running ten times as fast in whole-second steps, so that 150 ms
    // could already read as two): a DATA the network delivers later than
    // that after a SYNC as late is what the link cannot tell from a rebooted
    // node's first request (README, "What the link guarantees").
    lossy.lateMs = 50;
    relay_ = std::make_unique<UdpRelay>(platform::Ipv4Address::Loopback(server.Port()), lossy);
    ok_ = relay_->Start();
    // Files only this station reads: never changed, so any read of them is
    // checked against what they hold.
    for (int i = 0; i < 3; ++i) {
      const std::string name = Name("hosted" + std::to_string(i));
      const std::string data = RandomBytes(DrawSize(random_), seed * 7 + static_cast<uint32_t>(i));
      server_.WriteFile(name, data);
      hosted_.push_back({name, data});
    }
  }

  bool ok() const { return ok_; }

  void Run() {
    Boot(0);
    for (int i = 0; i < kOperationsPerStation; ++i) {
      const Op op = DrawOp(random_);
      switch (op) {
        case Op::kPut: Put(); break;
        case Op::kGet: Get(); break;
        case Op::kMessage: Message(); break;
        case Op::kCrashMidPut: CrashMidPut(); break;
        case Op::kCrashMidGet: CrashMidGet(); break;
        case Op::kResync:
          ++resyncs_;
          life_->link.Synchronise();
          break;
        case Op::kRebootElsewhere: Crash(true); break;
        case Op::kClockStep: {
          const int64_t days = static_cast<int64_t>(random_() % 21) - 10;
          clock_.StepCalendar(days * 86400 + static_cast<int64_t>(random_() % 7) - 3);
          break;
        }
      }
    }
    EndLife();
    relay_->Stop();
  }

  // Checks what the host holds now against what the node was told.
  void CheckHost() {
    for (const auto& [name, data] : completedPuts_) {
      EXPECT_TRUE(server_.ReadFile(name) == data) << name << ": a completed write holds other bytes";
    }
    for (const auto& [name, data] : failedPuts_) {
      const std::string path = server_.HostPath(name);
      if (!std::filesystem::exists(path)) continue;
      // Only the node's last answer went missing: the whole file, or nothing.
      EXPECT_TRUE(ReadWhole(path) == data) << name << ": a failed write left a changed file";
    }
    for (const std::string& name : crashedPuts_) {
      EXPECT_FALSE(std::filesystem::exists(server_.HostPath(name)))
          << name << ": a write its node never ended appeared";
    }
  }

  int Station() const { return station_; }
  uint64_t Completed() const { return completed_; }
  uint64_t Failed() const { return failed_; }
  uint64_t Reboots() const { return reboots_; }
  uint64_t Resyncs() const { return resyncs_; }
  uint64_t Violations() const { return violations_; }
  uint64_t LateSyncs() const { return relay_->LateSyncs(); }
  uint64_t LateOthers() const { return relay_->LateOthers(); }
  // Records this station's nodes sent (or may have sent), over every life.
  uint64_t RecordsSent() const { return recordsSent_; }
  const std::vector<std::string>& ViolationTexts() const { return violationTexts_; }

 private:
  struct Life {
    explicit Life(const node::NodeLinkOptions& options, const node::NodeClientOptions& client)
        : link(options), client(link, client) {}
    node::NodeLink link;
    node::NodeClient client;
  };

  std::string Name(const std::string& what) const {
    return "s" + std::to_string(station_) + "_" + what;
  }

  // A node that has just booted: its link numbered from its own start, its
  // jobs from 1, from the port it had or (elsewhere) another one.
  void Boot(uint16_t port) {
    node::NodeLinkOptions options = server_.LinkOptions(station_);
    options.server = relay_->Address();
    options.retryIntervalMs = 100;
    options.retryLimit = 30;
    options.initialSequence = bootSeq_;
    node::NodeClientOptions client;
    client.firstJob = 1;
    client.replyTimeoutMs = kReplyTimeoutMs;
    life_ = std::make_unique<Life>(options, client);
    const node::LinkStatus opened = life_->link.Open(port);
    EXPECT_EQ(opened, node::LinkStatus::kOk) << life_->link.LastError();
    port_ = life_->link.LocalPort();
  }

  void EndLife() {
    const node::LinkCounters& counters = life_->link.Counters();
    recordsSent_ += counters.recordsSent + counters.recordsMaybeSent;
    violations_ += counters.violations + life_->client.ViolationCount();
    for (const auto* list : {&life_->link.Violations(), &life_->client.Violations()}) {
      for (const std::string& text : *list) {
        if (violationTexts_.size() < 10) violationTexts_.push_back(text);
      }
    }
    life_.reset();
  }

  // The node goes down with whatever it had under way, and boots again.
  void Crash(bool elsewhere) {
    ++reboots_;
    EndLife();
    relay_->DropHeld();  // what was on its way to the node is lost with it
    Boot(elsewhere ? 0 : port_);
  }

  // What of the server's view of this station can explain a request that was
  // taken and never answered: the node's link started afresh or was reset,
  // or a record like one of its previous run came again while a copy of that
  // one could still be on its way (README, "What the link guarantees"): a
  // node here boots at once, numbering as before.
  uint64_t Disturbances() const {
    for (const StationHealth& row : server_.Server().GetStationHealth()) {
      if (row.station == station_) return row.freshStarts + row.resets + row.leftovers;
    }
    return 0;
  }

  // A failure the node was told of; a protocol failure or count mismatch is
  // something no real node would accept from a server, and so is silence
  // after a request the server took, with nothing to explain it.
  void NoteFailure(uint64_t disturbancesBefore) {
    ++failed_;
    if (std::getenv("LODEX_CHAOS_VERBOSE")) {
      std::printf("[ chaos    ] station %d: %s\n    frames: %s\n", station_,
                  life_->client.LastFailure().message.c_str(), life_->link.RecentFrames().c_str());
    }
    const node::Failure& failure = life_->client.LastFailure();
    const bool unanswered = failure.kind == node::FailureKind::kLink &&
                            failure.message.find("no record within") != std::string::npos &&
                            Disturbances() == disturbancesBefore;
    if (failure.kind == node::FailureKind::kProtocol ||
        failure.kind == node::FailureKind::kBlockCount || unanswered) {
      ++violations_;
      if (violationTexts_.size() < 10) {
        violationTexts_.push_back(unanswered ? "a request was taken and never answered: " +
                                                   failure.message
                                             : failure.message);
      }
    }
  }

  void Put() {
    const std::string name = Name("put" + std::to_string(++serial_));
    const std::string data = RandomBytes(DrawSize(random_), static_cast<uint32_t>(random_()));
    const std::string source = local_ + "/" + name;
    ASSERT_TRUE(WriteWhole(source, data));
    const uint64_t before = Disturbances();
    if (life_->client.Put(source, std::string(TestServer::kShare) + "/" + name)) {
      ++completed_;
      completedPuts_[name] = data;
    } else {
      NoteFailure(before);
      failedPuts_[name] = data;
    }
  }

  void Get() {
    const auto& [name, data] = hosted_[random_() % hosted_.size()];
    life_->client.SetReadWindow(kWindows[random_() % std::size(kWindows)]);
    const std::string target = local_ + "/got_" + name + std::to_string(++serial_);
    const uint64_t before = Disturbances();
    if (life_->client.Get(std::string(TestServer::kShare) + "/" + name, target)) {
      ++completed_;
      EXPECT_TRUE(ReadWhole(target) == data) << name << ": a completed read got other bytes";
    } else {
      NoteFailure(before);
      EXPECT_FALSE(std::filesystem::exists(target)) << "a failed read left a file";
    }
  }

  void Message() {
    const uint64_t before = Disturbances();
    if (life_->client.SendMessage("chaos " + std::to_string(station_))) {
      ++completed_;
    } else {
      NoteFailure(before);
    }
  }

  // A write that gets a window or two of data through, then its node crashes.
  void CrashMidPut() {
    node::NodeClient& client = life_->client;
    const std::string name = Name("crashed" + std::to_string(++serial_));
    crashedPuts_.insert(name);
    const int job = client.StartJob();
    uint8_t record[RECORD_SIZE];
    if (client.SendRequest('A', "8015", {std::string(TestServer::kShare) + "/" + name}) &&
        client.AwaitRecord(job, "J", record)) {
      StringSource part(RandomBytes((1 + random_() % 40) * kBlock, static_cast<uint32_t>(random_())));
      uint32_t blocks = 0;
      client.SendBlocks(job, RECEIVE_WINDOW, part, &blocks);
    }
    Crash(random_() % 2 == 0);
  }

  // A read that takes some blocks, then its node crashes.
  void CrashMidGet() {
    node::NodeClient& client = life_->client;
    const auto& hosted = hosted_[random_() % hosted_.size()];
    const std::string path = std::string(TestServer::kShare) + "/" + hosted.first;
    const int job = client.StartJob();
    uint8_t record[RECORD_SIZE];
    if (client.SendRequest('S', "8008", {path}) && client.AwaitRecord(job, "K", record)) {
      char window[8];
      std::snprintf(window, sizeof window, "%04X", kWindows[random_() % std::size(kWindows)]);
      if (client.SendRequest('D', window, {path})) {
        const int take = static_cast<int>(random_() % 20);
        for (int i = 0; i < take && client.AwaitRecord(job, "BO", record); ++i) {
          if (record[REC_CODE] == 'O') break;
        }
      }
    }
    Crash(random_() % 2 == 0);
  }

  TestServer& server_;
  const int station_;
  std::mt19937 random_;
  FakeClock& clock_;
  const std::string local_;
  const uint32_t bootSeq_;  // a node numbers its link from the same start at every boot
  std::unique_ptr<UdpRelay> relay_;
  bool ok_ = false;
  std::unique_ptr<Life> life_;
  uint16_t port_ = 0;
  int serial_ = 0;
  std::vector<std::pair<std::string, std::string>> hosted_;
  std::map<std::string, std::string> completedPuts_;
  std::map<std::string, std::string> failedPuts_;
  std::set<std::string> crashedPuts_;
  uint64_t completed_ = 0, failed_ = 0, reboots_ = 0, resyncs_ = 0, violations_ = 0;
  uint64_t recordsSent_ = 0;
  std::vector<std::string> violationTexts_;
};

// The queues of every station, sampled while the run goes on: the largest
// seen. Its own thread.
class QueueWatch {
 public:
  explicit QueueWatch(MPDVSocket& socket) : socket_(socket), thread_([this] { Run(); }) {}
  ~QueueWatch() {
    stop_.store(true);
    thread_.join();
  }
  size_t MostReplies() const { return mostReplies_.load(); }
  size_t MostMessages() const { return mostMessages_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      for (int i = 0; i < socket_.GetPeerCount(); ++i) {
        MPDVPeerState state{};
        if (!socket_.GetPeerState(i, &state)) continue;
        mostReplies_.store(std::max(mostReplies_.load(), state.jobCount));
        mostMessages_.store(std::max(mostMessages_.load(), state.messageCount));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // sampling, not synchronising
    }
  }
  MPDVSocket& socket_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> mostReplies_{0};
  std::atomic<size_t> mostMessages_{0};
  std::thread thread_;
};

void RunSeed(uint32_t seed, Tally* tally) {
  SCOPED_TRACE("chaos seed " + std::to_string(seed) + " (replay: LODEX_CHAOS_SEED=" +
               std::to_string(seed) + ")");
  Schedule schedule(seed);
  FakeClock clock;
  // Both clocks run ten times as fast, so the server's repetitions come
  // quickly; the schedule steps the calendar on top.
  ClockTicker ticker(clock, std::chrono::milliseconds(100));
  const int descriptorsBefore = OpenDescriptors();
  TestServer server;
  TempDir local("chaos");
  std::vector<std::unique_ptr<ChaosStation>> stations;
  for (size_t i = 0; i < schedule.stations.size(); ++i) {
    stations.push_back(std::make_unique<ChaosStation>(server, schedule, schedule.stations[i],
                                                      seed * 1000 + static_cast<uint32_t>(i),
                                                      clock, local.Path()));
    ASSERT_TRUE(stations.back()->ok());
  }
  {
    QueueWatch watch(server.Server().Socket());
    std::vector<std::thread> threads;
    for (auto& station : stations) threads.emplace_back([&station] { station->Run(); });
    for (std::thread& t : threads) t.join();
    EXPECT_LE(watch.MostReplies(), kQueuedRepliesBound);
    EXPECT_LE(watch.MostMessages(), MAX_WAITING_MESSAGES);
  }

  Tally run;
  uint64_t lateSyncs = 0;
  uint64_t lateOthers = 0;
  for (auto& station : stations) {
    SCOPED_TRACE("station " + std::to_string(station->Station()));
    station->CheckHost();
    EXPECT_EQ(station->Violations(), 0u) << nodetest::Joined(station->ViolationTexts());
    if (station->Violations() != 0 && std::getenv("LODEX_CHAOS_VERBOSE")) {
      const std::string tag = "Station " + std::to_string(station->Station()) + " ";
      for (const std::string& line : server.Log().Lines()) {
        if (line.find(tag) != std::string::npos) std::printf("  %s\n", line.c_str());
      }
    }
    run.transfers += station->Completed();
    run.failed += station->Failed();
    run.reboots += station->Reboots();
    run.resyncs += station->Resyncs();
    run.violations += station->Violations();
    lateSyncs += station->LateSyncs();
    lateOthers += station->LateOthers();
  }
  // Jobs a node forgot on a live link stay until it opens their numbers
  // again: at most one per job number, and a descriptor each at most. No
  // station's records were taken more often than its nodes sent them.
  int openJobs = 0;
  for (const StationHealth& row : server.Server().GetStationHealth()) {
    EXPECT_LE(row.openJobs, 256) << "station " << row.station;
    openJobs += row.openJobs;
    for (const auto& station : stations) {
      if (station->Station() != row.station) continue;
      EXPECT_LE(row.recordsIn, station->RecordsSent())
          << "station " << row.station << ": a record was taken twice";
    }
  }
  EXPECT_LE(OpenDescriptors() - descriptorsBefore, openJobs + 8);
  std::printf(
      "[ chaos    ] seed %u: stations %zu, drop %.3f dup %.3f reorder %.3f late %.3f late SYNC "
      "%.3f; transfers %llu ok, %llu failed; reboots %llu, resyncs %llu, late copies %llu + "
      "%llu SYNCs; violations %llu\n",
      seed, schedule.stations.size(), schedule.drop, schedule.duplicate, schedule.reorder,
      schedule.late, schedule.lateSync, static_cast<unsigned long long>(run.transfers),
      static_cast<unsigned long long>(run.failed), static_cast<unsigned long long>(run.reboots),
      static_cast<unsigned long long>(run.resyncs), static_cast<unsigned long long>(lateOthers),
      static_cast<unsigned long long>(lateSyncs), static_cast<unsigned long long>(run.violations));
  std::fflush(stdout);
  ++tally->runs;
  tally->transfers += run.transfers;
  tally->failed += run.failed;
  tally->reboots += run.reboots;
  tally->resyncs += run.resyncs;
  tally->violations += run.violations;
  if (::testing::Test::HasFailure()) {
    std::printf("[ chaos    ] seed %u broke a promise; replay with LODEX_CHAOS_SEED=%u\n", seed,
                seed);
  }
}

TEST(Chaos, RandomFaultSchedulesKeepTheLinksPromise) {
  Tally tally;
  const char* seedText = std::getenv("LODEX_CHAOS_SEED");
  const char* secondsText = std::getenv("LODEX_CHAOS_SECONDS");
  if (seedText && *seedText) {
    RunSeed(static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)), &tally);
  } else if (secondsText && *secondsText) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(secondsText));
    std::random_device source;
    while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
      RunSeed(source(), &tally);
    }
  } else {
    for (const uint32_t seed : kCiSeeds) RunSeed(seed, &tally);
  }
  std::printf("[ chaos    ] runs=%llu transfers=%llu failed=%llu reboots=%llu resyncs=%llu "
              "violations=%llu\n",
              static_cast<unsigned long long>(tally.runs),
              static_cast<unsigned long long>(tally.transfers),
              static_cast<unsigned long long>(tally.failed),
              static_cast<unsigned long long>(tally.reboots),
              static_cast<unsigned long long>(tally.resyncs),
              static_cast<unsigned long long>(tally.violations));
}

}  // namespace
