// A bounded soak: 32 stations at once read, write, list and delete files and
// send messages against one server for a minute (LODEX_SOAK_SECONDS sets
// another length). Each station works in its own directory of the share, so
// it knows exactly what every answer must be. Afterwards the server still
// answers and its memory has not grown beyond a bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "log/Log.h"
#include "node/node_client.h"
#include "node/node_link.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LODEX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LODEX_SOAK_SANITIZED 1
#endif
#endif

namespace {

using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;

using lodextest::TestServer;

// Stations 0 to 31: the server numbers the transfers it leads (listings)
// for these stations only.
constexpr int kStations = 32;
constexpr int kNamesPerStation = 8;
constexpr int kErrorFileNotFound = 50;

#ifdef LODEX_SOAK_SANITIZED
constexpr bool kSanitized = true;
constexpr int kDefaultSeconds = 15;  // the sanitizer builds run the soak too: keep CI short
#else
constexpr bool kSanitized = false;
constexpr int kDefaultSeconds = 60;
#endif

// Growth of the resident set allowed between the end of the warm-up and the
// end of the run. In steady state the server holds at most a job or two per
// station (about 1.6 KiB each, with a ramfile of at most 16 blocks), at most
// 16 queued records per peer and the log lines of 100 ms; the rest is freed
// as it goes, and a run stays within about 2 MiB of its warm-up figure. A
// minute is about 100,000 operations on a developer machine: a job kept per
// operation would add well over 100 MiB, a single 276-byte record kept per
// operation some 25 MiB. Sanitizer builds keep freed memory in quarantine and
// shadow state, so there the figures are only printed; leaks are the leak
// checker's.
constexpr long kRssGrowthBoundKiB = 16 * 1024;

int SoakSeconds() {
  const char* text = std::getenv("LODEX_SOAK_SECONDS");
  if (text && *text) {
    const int seconds = std::atoi(text);
    if (seconds > 0) return seconds;
  }
  return kDefaultSeconds;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

enum Operation { kPut, kGet, kList, kRemove, kMessage, kOperationCount };
const char* const kOperationNames[kOperationCount] = {"write", "read", "list", "delete", "message"};

// Counters the stations add to and the test thread reads.
struct Figures {
  std::atomic<uint64_t> done[kOperationCount] = {};
  std::atomic<uint64_t> refusalsExpected{0};  // reads and deletes of missing files
  std::atomic<uint64_t> messagesConfirmed{0};
  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> byStation[kStations] = {};
  std::atomic<int64_t> longestMs{0};  // the slowest single operation

  std::mutex lock;
  std::vector<std::string> errorTexts;  // the first few, guarded by lock

  void Error(int station, const std::string& what) {
    errors.fetch_add(1);
    std::lock_guard<std::mutex> guard(lock);
    if (errorTexts.size() < 20)
      errorTexts.push_back("station " + std::to_string(station) + ": " + what);
  }
};

// The log's console while it lives (the test thread drains into it every
// 100 ms, as the window would): keeps counts only, so the log costs no memory
// however long the run.
class CountingLogSink : public LogConsoleSink {
 public:
  static constexpr char kMessagePrefix[] = "soak message ";

  CountingLogSink() : previous_(LogConsole.exchange(this)) {}
  ~CountingLogSink() {
    LogFlushQueue();
    LogConsole.store(previous_);
  }
  CountingLogSink(const CountingLogSink&) = delete;
  CountingLogSink& operator=(const CountingLogSink&) = delete;

  void AppendLogLine(const std::string& line) override {
    ++lines;
    if (line.rfind(kMessagePrefix, 0) == 0) ++messages;
    if (line.rfind("[Lodex] Error/Warning:", 0) == 0) ++warnings;
    if (line.rfind("[PDVSocket]", 0) == 0) ++linkLines;
  }

  uint64_t lines = 0;
  uint64_t messages = 0;  // the text of each 'M', shown to the operator
  uint64_t warnings = 0;
  uint64_t linkLines = 0;  // the link layer's complaints

 private:
  LogConsoleSink* previous_;
};

// Sizes around the block and window boundaries, and some larger ones.
size_t PickSize(std::mt19937& random) {
  static const size_t kEdges[] = {0, 1, 247, 248, 249, 496, 3968, 3969};
  switch (random() % 4) {
    case 0:
      return kEdges[random() % (sizeof kEdges / sizeof kEdges[0])];
    case 1:
      return random() % 40000;
    default:
      return random() % 4000;
  }
}

// The names and sizes of a long listing ('T' 860E) of the directory whose
// node-side prefix is prefix. False when a line does not have that form.
bool ParseLongListing(const std::string& text, const std::string& prefix,
                      std::map<std::string, long>* entries, std::string* why) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line, '\r');) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string display;
    long size = -2;
    fields >> display >> size;
    if (display.rfind(prefix + "/", 0) != 0 || size < 0) {
      *why = "unexpected listing line \"" + line + "\"";
      return false;
    }
    (*entries)[display.substr(prefix.size() + 1)] = size;
  }
  return true;
}

// One station's run: random operations in its own directory until stop,
// each answer checked against what the station knows it holds.
void RunStation(TestServer* server, node::NodeLink* link, int station, const std::string& localDir,
                const std::atomic<bool>* stop, Figures* figures) {
  node::NodeClientOptions clientOptions;
  clientOptions.firstJob = 1;
  // The worker serves the peer of earliest first contact first, so under a
  // saturating load (a sanitizer build on a busy machine) a late station can
  // wait long for its turn; a wait this long would be a fault of its own.
  clientOptions.replyTimeoutMs = 60000;
  node::NodeClient client(*link, clientOptions);
  std::mt19937 random(static_cast<uint32_t>(7919 * (station + 1)));

  char dirName[8];
  std::snprintf(dirName, sizeof dirName, "s%02d", station);
  const std::string nodeDir = std::string(TestServer::kShare) + "/" + dirName;
  const std::string listingPrefix = nodeDir.substr(1);  // the listing drops the first '/'
  auto fail = [&](const std::string& what) {
    figures->Error(station, what + ": " + client.LastFailure().message);
  };
  if (!client.MakeDirectory(nodeDir)) {
    fail("mkdir " + nodeDir);
    return;
  }

  std::map<std::string, std::string> held;  // name -> contents the server must hold
  const std::string source = localDir + "/source";
  const std::string target = localDir + "/target";
  uint64_t messageNumber = 0;
  while (!stop->load()) {
    const std::string name = "f" + std::to_string(random() % kNamesPerStation);
    const std::string nodePath = nodeDir + "/" + name;
    const std::string hostName = std::string(dirName) + "/" + name;
    const auto it = held.find(name);
    const unsigned pick = random() % 100;
    const auto began = std::chrono::steady_clock::now();
    const Operation op = pick < 30   ? kPut
                         : pick < 60 ? kGet
                         : pick < 75 ? kList
                         : pick < 90 ? kRemove
                                     : kMessage;
    switch (op) {
      case kPut: {
        const std::string data = RandomBytes(random, PickSize(random));
        WriteWhole(source, data);
        if (!client.Put(source, nodePath)) {
          fail("put " + nodePath);
          break;
        }
        held[name] = data;
        if (server->ReadFile(hostName) != data)
          figures->Error(station, "host file differs: " + hostName);
        figures->bytesWritten.fetch_add(data.size());
        break;
      }
      case kGet: {
        std::filesystem::remove(target);
        if (it == held.end()) {
          if (client.Get(nodePath, target) ||
              client.LastFailure().errorCode != kErrorFileNotFound) {
            fail("get of the missing " + nodePath + " gave no error 50");
          } else if (std::filesystem::exists(target)) {
            figures->Error(station, "a refused read left " + target);
          } else {
            figures->refusalsExpected.fetch_add(1);
          }
          break;
        }
        if (!client.Get(nodePath, target)) {
          fail("get " + nodePath);
          break;
        }
        if (ReadWhole(target) != it->second)
          figures->Error(station, "received other bytes: " + nodePath);
        figures->bytesRead.fetch_add(it->second.size());
        break;
      }
      case kList: {
        std::string text;
        if (!client.List(node::ListingKind::kLong, nodeDir, &text)) {
          fail("list " + nodeDir);
          break;
        }
        std::map<std::string, long> listed;
        std::string why;
        if (!ParseLongListing(text, listingPrefix, &listed, &why)) {
          figures->Error(station, why);
          break;
        }
        std::map<std::string, long> expected;
        for (const auto& [n, data] : held) expected[n] = static_cast<long>(data.size());
        if (listed != expected) figures->Error(station, "listing differs:\n" + text);
        break;
      }
      case kRemove: {
        if (it == held.end()) {
          if (client.RemoveFile(nodePath) || client.LastFailure().errorCode != kErrorFileNotFound) {
            fail("rm of the missing " + nodePath + " gave no error 50");
          } else {
            figures->refusalsExpected.fetch_add(1);
          }
          break;
        }
        if (!client.RemoveFile(nodePath)) {
          fail("rm " + nodePath);
          break;
        }
        held.erase(it);
        if (std::filesystem::exists(server->HostPath(hostName))) {
          figures->Error(station, "rm left " + hostName);
        }
        break;
      }
      case kMessage: {
        const std::string text = std::string(CountingLogSink::kMessagePrefix) + dirName + " #" +
                                 std::to_string(++messageNumber);
        if (!client.SendMessage(text)) {
          fail("msg");
          break;
        }
        figures->messagesConfirmed.fetch_add(1);
        break;
      }
      case kOperationCount:
        break;
    }
    figures->done[op].fetch_add(1);
    figures->byStation[station].fetch_add(1);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
    int64_t longest = figures->longestMs.load();
    while (ms > longest && !figures->longestMs.compare_exchange_weak(longest, ms)) {
    }
  }
  nodetest::ExpectNoViolations(*link, client, "station " + std::to_string(station));
}

TEST(Soak, StationsWorkAtOnceAndEveryAnswerIsRight) {
  const int seconds = SoakSeconds();
  // Lines shown as user messages (the 'M' texts), and no transaction lines:
  // the counting sink below sees what the operator would.
  lodextest::TestServerOptions serverOptions;
  serverOptions.logMask = LOG_USER_MESSAGES;
  TestServer server(serverOptions);
  TempDir local("soak");
  ASSERT_FALSE(local.Path().empty());
  CountingLogSink sink;

  std::vector<std::unique_ptr<node::NodeLink>> links;
  for (int station = 0; station < kStations; ++station) {
    node::NodeLinkOptions options = server.LinkOptions(station);
    options.retryLimit = 100;  // ten seconds for a DACK
    links.push_back(std::make_unique<node::NodeLink>(options));
    ASSERT_EQ(links.back()->Open(0), node::LinkStatus::kOk) << links.back()->LastError();
    std::filesystem::create_directories(local.Path() + "/" + std::to_string(station));
  }

  Figures figures;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int station = 0; station < kStations; ++station) {
    threads.emplace_back(RunStation, &server, links[static_cast<size_t>(station)].get(), station,
                         local.Path() + "/" + std::to_string(station), &stop, &figures);
  }

  // Warm-up: a quarter of the run, at most ten seconds; then the reference.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point warmedUp =
      start + std::chrono::milliseconds(std::min(10000, seconds * 1000 / 4));
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  long rssWarm = -1;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogFlushQueue();
    if (rssWarm < 0 && Clock::now() >= warmedUp) rssWarm = ResidentKiB();
  }
  const long rssEnd = ResidentKiB();  // under full load, like the warm-up figure
  stop = true;
  for (std::thread& t : threads) t.join();
  LogFlushQueue();

  // The server still answers: a station it has never seen reads a file.
  server.WriteFile("after.bin", "still here");
  auto late = server.Connect(kStations + 8);
  ASSERT_NE(late, nullptr);
  const std::string after = local.Path() + "/after.bin";
  EXPECT_TRUE(late->client.Get(std::string(TestServer::kShare) + "/after.bin", after))
      << late->client.LastFailure().message;
  EXPECT_EQ(ReadWhole(after), "still here");
  LogFlushQueue();

  uint64_t total = 0;
  std::printf("[ soak     ] %d stations for %d s%s\n", kStations, seconds,
              kSanitized ? " (sanitizer build)" : "");
  for (int op = 0; op < kOperationCount; ++op) {
    total += figures.done[op].load();
    std::printf("[ soak     ]   %-8s %8llu\n", kOperationNames[op],
                static_cast<unsigned long long>(figures.done[op].load()));
  }
  std::printf(
      "[ soak     ] %llu operations, %llu errors; %llu refusals as expected (error 50); "
      "%.1f MiB written, %.1f MiB read\n",
      static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(figures.errors.load()),
      static_cast<unsigned long long>(figures.refusalsExpected.load()),
      figures.bytesWritten.load() / 1048576.0, figures.bytesRead.load() / 1048576.0);
  uint64_t fewest = UINT64_MAX;
  uint64_t most = 0;
  for (const auto& count : figures.byStation) {
    fewest = std::min<uint64_t>(fewest, count.load());
    most = std::max<uint64_t>(most, count.load());
  }
  std::printf("[ soak     ] operations per station: %llu to %llu; the longest took %lld ms\n",
              static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
              static_cast<long long>(figures.longestMs.load()));
  std::printf("[ soak     ] log: %llu lines, %llu warnings, %llu link-layer lines\n",
              static_cast<unsigned long long>(sink.lines),
              static_cast<unsigned long long>(sink.warnings),
              static_cast<unsigned long long>(sink.linkLines));
  std::printf(
      "[ soak     ] resident memory: %ld KiB after warm-up, %ld KiB at the end (%+ld KiB)\n",
      rssWarm, rssEnd, rssEnd - rssWarm);
  for (const std::string& text : figures.errorTexts) std::printf("[ soak     ] %s\n", text.c_str());

  EXPECT_EQ(figures.errors.load(), 0u);
  for (int op = 0; op < kOperationCount; ++op) {
    EXPECT_GT(figures.done[op].load(), 0u) << kOperationNames[op] << " never ran";
  }
  // Every confirmed message was shown to the operator, once.
  EXPECT_EQ(sink.messages, figures.messagesConfirmed.load());
  ASSERT_GT(rssWarm, 0);
  ASSERT_GT(rssEnd, 0);
  if (!kSanitized) {
    EXPECT_LT(rssEnd - rssWarm, kRssGrowthBoundKiB);
  }
}

}  // namespace
