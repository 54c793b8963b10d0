// Cost of finding a node's name in a directory of 100,000 entries: by its
// exact name, and by another letter case, before the directory's case index
// exists (every lookup reads the directory) and once it has been seen.
//
// The case index keeps a directory only once its last change lies two
// seconds back by the calendar clock; the benchmark sets that clock instead
// of waiting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/host_files.h"

namespace {

constexpr int kEntries = 100000;

uint32_t g_now = 0;
uint32_t Now() { return g_now; }

// The directory, made once: file_000000.txt .. file_099999.txt, empty.
class BigDirectory {
 public:
  BigDirectory() {
    std::string pattern = "/tmp/lodex_lookup_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    for (int i = 0; i < kEntries; ++i) {
      const int fd = open((path_ + "/" + Name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) std::abort();
      close(fd);
    }
  }
  ~BigDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  static std::string Name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "file_%06d.txt", i);
    return name;
  }
  // The same name in upper case, as a node may give it.
  static std::string Upper(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "FILE_%06d.TXT", i);
    return name;
  }

  platform::HostPath At(const std::string& name) const { return platform::HostPath{path_, name}; }

  // Makes the calendar clock say the directory changed long ago (the index
  // is kept) or just now (it is read again for every lookup).
  void SetAge(uint32_t seconds) const {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) std::abort();
    g_now = static_cast<uint32_t>(st.st_ctim.tv_sec) + seconds;
    platform::SetCalendarClockHook(Now);
  }

 private:
  std::string path_;
};

// Made at first use, removed when the program ends.
const BigDirectory& Directory() {
  static const BigDirectory directory;
  return directory;
}

void Open(const platform::HostPath& path, benchmark::State& state) {
  const platform::OpenResult opened =
      platform::OpenHostFile(path, platform::OpenAccess::kReadExisting);
  if (opened.fd < 0) state.SkipWithError("open failed");
  platform::CloseFd(opened.fd);
}

void BM_OpenExactName(benchmark::State& state) {
  const BigDirectory& dir = Directory();
  dir.SetAge(100);
  int i = 0;
  for (auto _ : state) {
    Open(dir.At(BigDirectory::Name(i)), state);
    i = (i + 7919) % kEntries;
  }
  state.counters["scans"] = static_cast<double>(platform::CaseLookupScans());
}
BENCHMARK(BM_OpenExactName);

void BM_OpenOtherCase_Cold(benchmark::State& state) {
  const BigDirectory& dir = Directory();
  dir.SetAge(0);  // never kept: each lookup reads all 100,000 names
  const uint64_t scans = platform::CaseLookupScans();
  int i = 0;
  for (auto _ : state) {
    Open(dir.At(BigDirectory::Upper(i)), state);
    i = (i + 7919) % kEntries;
  }
  state.counters["scans_per_open"] = static_cast<double>(platform::CaseLookupScans() - scans) /
                                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenOtherCase_Cold)->Unit(benchmark::kMillisecond);

void BM_OpenOtherCase_Seen(benchmark::State& state) {
  const BigDirectory& dir = Directory();
  dir.SetAge(100);
  Open(dir.At(BigDirectory::Upper(0)), state);  // the one read that builds the index
  const uint64_t scans = platform::CaseLookupScans();
  int i = 0;
  for (auto _ : state) {
    Open(dir.At(BigDirectory::Upper(i)), state);
    i = (i + 7919) % kEntries;
  }
  state.counters["scans"] = static_cast<double>(platform::CaseLookupScans() - scans);
}
BENCHMARK(BM_OpenOtherCase_Seen);

void BM_MissingName_Seen(benchmark::State& state) {
  const BigDirectory& dir = Directory();
  dir.SetAge(100);
  const uint64_t scans = platform::CaseLookupScans();
  for (auto _ : state) {
    const platform::OpenResult opened =
        platform::OpenHostFile(dir.At("NO_SUCH_FILE.TXT"), platform::OpenAccess::kReadExisting);
    benchmark::DoNotOptimize(opened.error);
  }
  state.counters["scans"] = static_cast<double>(platform::CaseLookupScans() - scans);
}
BENCHMARK(BM_MissingName_Seen);

}  // namespace

BENCHMARK_MAIN();
