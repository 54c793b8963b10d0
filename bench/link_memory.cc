// link_memory: what the server holds for nodes that take nothing and ask for
// everything, measured as the growth of its resident memory, and the worst
// case of a whole plant computed from it.
//
//   link_memory [STATIONS]
//
// 1. STATIONS stations (default 32) each open a read of a large file with
//    the largest window a record can ask for, never acknowledge a block, and
//    send DATA as fast as they can: both of their queues at their bounds.
// 2. Two stations open 127 write jobs each and send every job 15 blocks
//    (a window not yet written out): the cost of an open job.
// Prints "RESULT name|figure|-|-" lines for bench/run.sh, and the worst case
// of 255 stations with 256 open jobs each, plus the process's ram-buffer
// budget.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/pdv_peer.h"
#include "link/station.h"
#include "log/Log.h"
#include "node/node_client.h"
#include "node/node_link.h"
#include "platform/udp_endpoint.h"
#include "server/Ruvevivad.h"
#include "server/ram_buffers.h"
#include "server/record.h"

namespace {

constexpr int kServerStation = 48;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Discard : public LogConsoleSink {
 public:
  void AppendLogLine(const std::string&) override {}
};

// Drains the log queue while the measurement runs.
class LogDrain {
 public:
  LogDrain() : previous_(LogConsole.exchange(&sink_)), thread_([this] { Run(); }) {}
  ~LogDrain() {
    stop_ = true;
    thread_.join();
    LogFlushQueue();
    LogConsole.store(previous_);
  }

 private:
  void Run() {
    while (!stop_) {
      LogFlushQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Discard sink_;
  LogConsoleSink* previous_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A frame as a node builds it.
std::vector<uint8_t> Frame(const char* letters, uint32_t seq, int source,
                           const uint8_t* record = nullptr) {
  std::vector<uint8_t> f(record ? PDV_DATA_FRAME_LENGTH : PDV_CONTROL_FRAME_LENGTH, 0);
  const int type = std::string(letters) == "SYNC"   ? PDV_SYNC
                   : std::string(letters) == "DATA" ? PDV_DATA
                                                    : PDV_DACK;
  EncodePdvHeader(f.data(), type, seq, kServerStation, source);
  if (record) std::memcpy(f.data() + PDV_RECORD_OFFSET + 2, record + 2, PDV_RECORD_LENGTH - 2);
  return f;
}

std::vector<uint8_t> Request(int station, int job, char code, const char* param,
                             const std::string& path) {
  std::vector<uint8_t> r(RECORD_SIZE, ' ');
  EncodeStationChars(station, r.data());
  r[REC_JOB] = static_cast<uint8_t>(job);
  r[REC_CODE] = static_cast<uint8_t>(code);
  if (param) std::memcpy(r.data() + REC_PARAM, param, std::strlen(param));
  std::memcpy(r.data() + REC_PRIORITY, "0010", 4);
  r[REC_CHAIN] = static_cast<uint8_t>(REC_CHAIN + 1 + path.size() + 1);
  std::memcpy(r.data() + REC_CHAIN + 1, path.data(), path.size());
  r[REC_CHAIN + 1 + path.size()] = 0;
  r[REC_CHAIN + 1 + path.size() + 1] = 0;
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

// Waits until the server holds what the stations pushed at it.
template <typename Done>
bool Await(Done done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int stations = argc > 1 ? std::atoi(argv[1]) : 32;
  if (stations < 1 || stations > 200) {
    std::fprintf(stderr, "usage: link_memory [STATIONS 1..200]\n");
    return 2;
  }
  const std::string share = std::filesystem::temp_directory_path() / ("link_memory." + std::to_string(getpid()));
  std::filesystem::create_directories(share);
  {
    std::ofstream big(share + "/big", std::ios::binary);
    const std::string block(248, 'x');
    for (int i = 0; i < 40000; ++i) big << block;
  }
  LogDrain drain;
  MRUVEvivad server(0);
  server.SetPaths({{"/ED", share}});
  const platform::Ipv4Address address = platform::Ipv4Address::Loopback(static_cast<uint16_t>(server.GetPort()));
  MPDVSocket& socket = server.Socket();

  // 1. Queues at their bounds: first the replies (a window nobody takes),
  // then the requests that wait behind them.
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<platform::UdpEndpoint>> nodes;
  const auto send = [&](platform::UdpEndpoint& node, const std::vector<uint8_t>& f) {
    node.SendTo(f.data(), static_cast<int>(f.size()), address);
  };
  for (int s = 0; s < stations; ++s) {
    const int station = 100 + s;
    auto node = std::make_unique<platform::UdpEndpoint>();
    if (!node->Create() || !node->Bind(0)) return 1;
    send(*node, Frame("SYNC", 1, station));
    const auto open = Request(station, 1, 'S', "8008", "/ED/big");
    const auto window = Request(station, 1, 'D', "7FFF", "/ED/big");
    send(*node, Frame("DATA", 2, station, open.data()));
    send(*node, Frame("DATA", 3, station, window.data()));
    nodes.push_back(std::move(node));
  }
  const auto queued = [&](bool messagesToo) {
    for (int s = 0; s < stations; ++s) {
      MPDVPeerState state{};
      if (!socket.GetPeerState(socket.FindPeer(100 + s), &state)) return false;
      if (state.jobCount < MAX_QUEUED_REPLIES) return false;
      if (messagesToo && state.messageCount < MAX_WAITING_MESSAGES) return false;
    }
    return true;
  };
  bool full = Await([&] { return queued(false); });
  for (int s = 0; s < stations; ++s) {
    const int station = 100 + s;
    const auto filler = Request(station, 2, 'H', "0001", "");
    for (uint32_t seq = 4; seq < 4 + 2 * MAX_WAITING_MESSAGES; ++seq) {
      send(*nodes[static_cast<size_t>(s)], Frame("DATA", seq, station, filler.data()));
    }
  }
  // Let the fillers settle: those that found the reply queue full were
  // dropped, as a flooding node's are.
  size_t records = 0;
  for (size_t last = SIZE_MAX; records != last;) {
    last = records;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    records = 0;
    for (int s = 0; s < stations; ++s) {
      MPDVPeerState state{};
      if (socket.GetPeerState(socket.FindPeer(100 + s), &state)) {
        records += state.jobCount + state.messageCount;
      }
    }
  }
  const long queues = ResidentKiB();
  if (!full) std::fprintf(stderr, "the reply queues did not fill up\n");
  // A station at its bounds holds both queues full (received records wait
  // while the replies they caused fill the other): the cost per record
  // measured here, times both bounds, and the peer itself.
  const double perRecordKiB = static_cast<double>(queues - before) / static_cast<double>(records);
  const double perStationKiB =
      perRecordKiB * (MAX_QUEUED_REPLIES + MAX_WAITING_MESSAGES) + sizeof(MPDVPeer) / 1024.0;

  // 2. Open jobs.
  const int descriptorsBefore = OpenDescriptors();
  const long jobsBefore = ResidentKiB();
  int jobs = 0;
  for (int station : {20, 21}) {
    node::NodeLinkOptions options;
    options.ownStation = station;
    options.serverStation = kServerStation;
    options.server = address;
    node::NodeLink link(options);
    if (link.Open(0) != node::LinkStatus::kOk) return 1;
    node::NodeClientOptions clientOptions;
    clientOptions.firstJob = 1;
    node::NodeClient client(link, clientOptions);
    for (int j = 1; j <= 127; ++j) {
      const int job = client.StartJob();
      uint8_t record[RECORD_SIZE];
      const std::string path = "/ED/w" + std::to_string(station) + "_" + std::to_string(j);
      if (!client.SendRequest('A', "8015", {path}) || !client.AwaitRecord(job, "J", record)) {
        std::fprintf(stderr, "write job %d: %s\n", j, client.LastFailure().message.c_str());
        return 1;
      }
      std::string data(15 * 248, 'y');
      struct Source : node::BlockSource {
        explicit Source(std::string d) : d_(std::move(d)) {}
        long Read(uint8_t* out, size_t capacity, std::string*) override {
          const size_t n = std::min(capacity, d_.size() - at_);
          std::memcpy(out, d_.data() + at_, n);
          at_ += n;
          return static_cast<long>(n);
        }
        std::string d_;
        size_t at_ = 0;
      } source(data);
      uint32_t blocks = 0;
      if (!client.SendBlocks(job, 16, source, &blocks)) return 1;
      ++jobs;
    }
  }
  Await([&] {
    for (const StationHealth& row : server.GetStationHealth()) {
      if (row.station == 21 && row.openJobs == 127) return true;
    }
    return false;
  });
  const long jobsAfter = ResidentKiB();
  const int descriptorsAfter = OpenDescriptors();
  const double perJobKiB = static_cast<double>(jobsAfter - jobsBefore) / jobs;
  const double descriptorsPerJob = static_cast<double>(descriptorsAfter - descriptorsBefore) / jobs;

  // A node network has 255 stations: the server takes one number itself.
  const double worstMiB =
      ((kStationCount - 1) * (perStationKiB + 256 * perJobKiB)) / 1024.0 +
      static_cast<double>(kRamChainsProcessBudget >> 20);
  std::printf("stations with full reply queues: %d, %zu records queued, resident memory %ld -> "
              "%ld KiB\n",
              stations, records, before, queues);
  std::printf("open write jobs: %d, resident memory %ld -> %ld KiB, descriptors %d -> %d\n", jobs,
              jobsBefore, jobsAfter, descriptorsBefore, descriptorsAfter);
  std::printf("RESULT per queued record, bytes|%.0f|-|-\n", perRecordKiB * 1024);
  std::printf("RESULT per station, both queues full, KiB|%.1f|-|-\n", perStationKiB);
  std::printf("RESULT per open job, KiB|%.2f|-|-\n", perJobKiB);
  std::printf("RESULT descriptors per open job|%.2f|-|-\n", descriptorsPerJob);
  std::printf("RESULT worst case, 255 stations x 256 jobs, MiB|%.0f|-|-\n", worstMiB);
  nodes.clear();
  server.Shutdown();
  std::filesystem::remove_all(share);
  return 0;
}
