// bench_server: the file-manager server without its window, for transfer
// benchmarks. Serves a path map given on the command line until SIGINT or
// SIGTERM.
//
//   bench_server [--port N] [--station N] [--verbose] NODEPREFIX=HOSTPREFIX...
//
// --port 0 (the default) binds a free port. Once the socket is bound, one line
// "port N" goes to stdout. --verbose copies the server's log to stderr.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "server/Ruvevivad.h"

namespace {

constexpr long kLogDrainIntervalNs = 200 * 1000 * 1000;

class StderrSink : public LogConsoleSink {
 public:
  void AppendLogLine(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

// Lines are dropped unless --verbose; either way they leave the queue.
class DiscardSink : public LogConsoleSink {
 public:
  void AppendLogLine(const std::string&) override {}
};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_server [--port N] [--station N] [--verbose] "
               "NODEPREFIX=HOSTPREFIX...\n");
  return 2;
}

bool ParseInt(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long station = -1;
  bool verbose = false;
  std::vector<PathRow> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!ParseInt(argv[++i], 0, 65535, &port)) return Usage();
    } else if (arg == "--station" && i + 1 < argc) {
      if (!ParseInt(argv[++i], 0, 255, &station)) return Usage();
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (const size_t equals = arg.find('='); equals != std::string::npos && equals > 0) {
      paths.push_back(PathRow{arg.substr(0, equals), arg.substr(equals + 1)});
    } else {
      return Usage();
    }
  }

  // The stop signals are taken by this thread alone: blocked before the
  // server's threads exist, so that they inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  StderrSink toStderr;
  DiscardSink discard;
  LogConsole.store(verbose ? static_cast<LogConsoleSink*>(&toStderr) : &discard);

  int exitCode = 0;
  {
    MRUVEvivad server(static_cast<int>(port));
    if (station >= 0) server.SetOwnStation(static_cast<int>(station));
    server.SetPaths(paths);
    if (server.GetPort() == 0) {
      LogFlushQueue();
      std::fprintf(stderr, "bench_server: cannot bind UDP port %ld\n", port);
      exitCode = 1;
    } else {
      std::printf("port %d\n", server.GetPort());
      std::fflush(stdout);
      const timespec drainInterval{0, kLogDrainIntervalNs};
      while (sigtimedwait(&stopSignals, nullptr, &drainInterval) < 0) LogFlushQueue();
    }
    server.Shutdown();
  }
  LogFlushQueue();
  LogConsole.store(nullptr);
  return exitCode;
}
