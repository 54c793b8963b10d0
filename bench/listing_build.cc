// listing_build: builds the long listing of a host directory in memory,
// whole (the server streams it while its blocks go out), and reports how
// long that took. The reference for bench/listing.sh: `ls -l` of the same directory.
//
//   listing_build DIRECTORY [ROUNDS]
//
// Prints one line per round, "entries N bytes B seconds S": the entries and
// bytes of the listing and the seconds its building took.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fileservices/listings.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/quiet_lodex.h"

namespace {

// Shows why a listing could not be built.
class ErrorsToStderr final : public QuietLodex {
 public:
  void ErrorMessage(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: listing_build DIRECTORY [ROUNDS]\n");
    return 2;
  }
  const std::string directory = argv[1];
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 1;
  if (directory.size() + 1 > HOST_PATH_SIZE || rounds < 1) return 2;

  ErrorsToStderr lodex;
  Engine engine(&lodex);
  CurrentEngineScope current(engine);
  for (int round = 0; round < rounds; ++round) {
    Auftrag* job = NewAuftrag();
    if (job == nullptr) return 1;
    job->station[0] = '0';
    job->station[1] = '9';
    std::snprintf(job->host_path, sizeof job->host_path, "%s", directory.c_str());
    job->host_prefix_length = static_cast<int>(directory.size());
    std::snprintf(job->node_path, sizeof job->node_path, "/ED");

    // Built whole: its names read and sorted, then every entry looked at
    // and written (what the transfer does while the blocks go out).
    const double start = Now();
    const bool built = find_O_in(job) == 0 && StreamListing(job, SIZE_MAX);
    const double seconds = Now() - start;
    if (!built) return 1;

    size_t bytes = 0;
    size_t entries = 0;
    for (int c = job->ramfile.ReadTextByte(); c != RAMFILE_END; c = job->ramfile.ReadTextByte()) {
      ++bytes;
      if (c == '\r') ++entries;
    }
    std::printf("entries %zu bytes %zu seconds %.6f\n", entries, bytes, seconds);
    DeleteAuftrag(job);
    PurgeAuftraege();
  }
  return 0;
}
