// plant_load: one round of the plant benchmark (bench/plant.sh). From one
// process and one thread, first 2 x N bare ping-pong pairs against an echo
// server for a while (a station keeps two exchanges in flight: its own DATA
// and the server's), then N stations that each read one file and write
// another at once through the server. Every block read is checked as it
// arrives, every file written is compared with its content afterwards.
//
//   plant_load --prepare --share DIR --stations N --bytes B
//       writes the files the stations read (R<station>.BIN) into DIR
//   plant_load --server PORT --echo PORT --share DIR --stations N --bytes B
//              [--pingpong-ms MS]
//
// Stations are numbered 1..N and reach DIR as /ED. Prints what it measured
// and, last, "ROUND pingpong=R plant=P slowest_fastest=S" (round trips/s,
// records/s); exits 1 when a station failed or a file differs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node/plant_run.h"

namespace {

struct Options {
  bool prepare = false;
  long serverPort = 0;
  long echoPort = 0;
  std::string share;
  long stations = 0;
  long long bytes = 0;
  long pingpongMs = 2000;
};

// Processor time of this process so far, in microseconds: what the load
// generator itself costs per exchange, beside the server's and the echo's.
double CpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

uint32_t ReadSeed(int station) { return static_cast<uint32_t>(2 * station + 1); }
uint32_t WriteSeed(int station) { return static_cast<uint32_t>(2 * station + 2); }
// Formatted rather than concatenated: g++ 12 warns falsely (-Wrestrict) about
// a string literal plus a temporary string.
std::string FileName(char kind, int station) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%d.BIN", kind, station);
  return name;
}
std::string ReadName(int station) { return FileName('R', station); }
std::string WriteName(int station) { return FileName('W', station); }

int Usage() {
  std::fprintf(stderr,
               "usage: plant_load --prepare --share DIR --stations N --bytes B\n"
               "       plant_load --server PORT --echo PORT --share DIR --stations N --bytes B "
               "[--pingpong-ms MS]\n");
  return 2;
}

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long long value = 0;
    auto number = [&](long long low, long long high) {
      return i + 1 < argc && ParseNumber(argv[++i], low, high, &value);
    };
    if (arg == "--prepare") {
      options->prepare = true;
    } else if (arg == "--share" && i + 1 < argc) {
      options->share = argv[++i];
    } else if (arg == "--server" && number(1, 65535)) {
      options->serverPort = static_cast<long>(value);
    } else if (arg == "--echo" && number(1, 65535)) {
      options->echoPort = static_cast<long>(value);
    } else if (arg == "--stations" && number(1, 255)) {
      options->stations = static_cast<long>(value);
    } else if (arg == "--bytes" && number(0, 1LL << 36)) {
      options->bytes = value;
    } else if (arg == "--pingpong-ms" && number(100, 600000)) {
      options->pingpongMs = static_cast<long>(value);
    } else {
      return false;
    }
  }
  if (options->share.empty() || options->stations == 0) return false;
  return options->prepare || (options->serverPort != 0 && options->echoPort != 0);
}

int Prepare(const Options& options) {
  for (int s = 1; s <= options.stations; ++s) {
    std::string error;
    if (!node::WritePlantFile(options.share + "/" + ReadName(s), ReadSeed(s),
                              static_cast<uint64_t>(options.bytes), &error)) {
      std::fprintf(stderr, "plant_load: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}

int Round(const Options& options) {
  const int n = static_cast<int>(options.stations);
  const auto bytes = static_cast<uint64_t>(options.bytes);

  node::PingPongOptions ping;
  ping.echo = platform::Ipv4Address::Loopback(static_cast<uint16_t>(options.echoPort));
  ping.pairs = 2 * n;
  ping.durationMs = static_cast<int>(options.pingpongMs);
  const double cpuStart = CpuMicroseconds();
  const node::PingPongResult pong = node::RunPingPongPairs(ping);
  const double pongCpu = CpuMicroseconds() - cpuStart;
  if (!pong.error.empty() || pong.roundTrips == 0) {
    std::fprintf(stderr, "plant_load: ping-pong: %s\n",
                 pong.error.empty() ? "no answer" : pong.error.c_str());
    return 1;
  }
  const double pongRate = static_cast<double>(pong.roundTrips) * 1000.0 /
                          static_cast<double>(std::max<int64_t>(pong.wallMs, 1));

  node::PlantRunOptions plant;
  plant.server = platform::Ipv4Address::Loopback(static_cast<uint16_t>(options.serverPort));
  // Job numbers of their own for each run: a run that follows another
  // within seconds would otherwise send its very records again under the
  // same numbers, which the server takes for late copies of the last run.
  const int firstJob = 1 + 2 * static_cast<int>(::getpid() % 120);
  for (int s = 1; s <= n; ++s) {
    node::PlantStationOptions& station = plant.stations.emplace_back();
    station.station = s;
    station.readJob = firstJob;
    station.writeJob = firstJob + 1;
    station.read = {"/ED/" + ReadName(s), ReadSeed(s), bytes};
    station.write = {"/ED/" + WriteName(s), WriteSeed(s), bytes};
  }
  const double plantCpuStart = CpuMicroseconds();
  const node::PlantRunResult run = node::RunPlant(plant);
  const double plantCpu = CpuMicroseconds() - plantCpuStart;
  if (!run.error.empty()) {
    std::fprintf(stderr, "plant_load: %s\n", run.error.c_str());
    return 1;
  }
  bool ok = true;
  int64_t fastest = -1;
  int64_t slowest = 0;
  int fastestStation = 0;  // which: a station that is always the odd one out shows here
  int slowestStation = 0;
  uint64_t violations = 0;
  for (const node::PlantStationResult& station : run.stations) {
    violations += station.violations;
    if (!station.done) {
      std::fprintf(stderr, "plant_load: %s\n", station.failure.c_str());
      ok = false;
      continue;
    }
    if (fastest < 0 || station.elapsedMs < fastest) {
      fastest = station.elapsedMs;
      fastestStation = station.station;
    }
    if (station.elapsedMs > slowest) {
      slowest = station.elapsedMs;
      slowestStation = station.station;
    }
    std::string error;
    const std::string written = options.share + "/" + WriteName(station.station);
    if (!node::PlantFileMatches(written, WriteSeed(station.station), bytes, &error)) {
      std::fprintf(stderr, "plant_load: station %d: %s\n", station.station, error.c_str());
      ok = false;
    }
    std::remove(written.c_str());
  }
  const double plantRate = static_cast<double>(run.records) * 1000.0 /
                           static_cast<double>(std::max<int64_t>(run.wallMs, 1));
  const double spread =
      fastest > 0 ? static_cast<double>(slowest) / static_cast<double>(fastest) : 0.0;
  std::printf(
      "ping-pong: %d pairs, %llu round trips in %lld ms (%.0f/s, %llu repeated; this process "
      "%.2f us of processor time per round trip)\n",
      2 * n, static_cast<unsigned long long>(pong.roundTrips), static_cast<long long>(pong.wallMs),
      pongRate, static_cast<unsigned long long>(pong.repeats),
      pongCpu / static_cast<double>(pong.roundTrips));
  std::printf(
      "plant: %d stations, %llu records in %lld ms (%.0f/s, %.3f x the ping-pong) | fastest "
      "%.3f s (station %d) slowest %.3f s (station %d) (%.3f x) | %s, %llu violations | this "
      "process %.2f us of processor time per record\n",
      n, static_cast<unsigned long long>(run.records), static_cast<long long>(run.wallMs),
      plantRate, plantRate / pongRate, static_cast<double>(fastest) / 1000.0, fastestStation,
      static_cast<double>(slowest) / 1000.0, slowestStation, spread,
      ok ? "every file byte-identical" : "FAILED", static_cast<unsigned long long>(violations),
      plantCpu / static_cast<double>(std::max<uint64_t>(run.records, 1)));
  std::printf("ROUND pingpong=%.0f plant=%.0f slowest_fastest=%.4f\n", pongRate, plantRate, spread);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) return Usage();
  return options.prepare ? Prepare(options) : Round(options);
}
