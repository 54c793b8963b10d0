#include "node/node_tool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node/node_client.h"
#include "node/node_link.h"

namespace node {

namespace {

constexpr char kProgram[] = "lodex-node";
constexpr double kDefaultTimeoutSeconds = 10;
constexpr int kRetryIntervalMs = 300;

constexpr char kUsage[] =
    "usage: lodex-node [options] get NODEPATH LOCALFILE\n"
    "       lodex-node [options] put LOCALFILE NODEPATH\n";

constexpr char kHelp[] =
    "\n"
    "Acts as a VESTRAL node towards a WinLodex server: copies files through the\n"
    "server's path map, as a node would.\n"
    "\n"
    "commands:\n"
    "  get NODEPATH LOCALFILE   copy the host file that NODEPATH names into LOCALFILE\n"
    "                           (into LOCALFILE/NAME when LOCALFILE is a directory)\n"
    "                             lodex-node get /H0/CONFIG.TXT config.txt\n"
    "  put LOCALFILE NODEPATH   copy LOCALFILE into the host file that NODEPATH names\n"
    "                             lodex-node --station 5 put build.log /H0/LOGS/BUILD.LOG\n"
    "\n"
    "options:\n"
    "  --server HOST          server address (default 127.0.0.1)\n"
    "  --port N               server UDP port (default 4711)\n"
    "  --station N            own station number, 0..127 (default 1)\n"
    "  --server-station N     the server's station number, 0..127 (default 48)\n"
    "  --local-port N         own UDP port (default 47100 + station); the server keeps\n"
    "                         answering a station at the address it first heard it\n"
    "                         from, so use the same port on every run\n"
    "  --timeout SECONDS      give up when the server stays silent this long (default 10)\n"
    "  -v, --verbose          report what was transferred\n"
    "  -h, --help             show this text\n"
    "\n"
    "exit status: 0 done, 1 the transfer failed, 2 wrong command line\n";

struct ToolOptions {
  std::string server = "127.0.0.1";
  long port = kDefaultServerPort;
  long station = 1;
  long serverStation = kDefaultServerStation;
  long localPort = -1;  // -1: derived from the station
  double timeoutSeconds = kDefaultTimeoutSeconds;
  bool verbose = false;
  bool help = false;
  std::vector<std::string> words;  // command and its operands
};

bool ParseLong(const std::string& text, long low, long high, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(parsed) || parsed < 0.1 || parsed > 86400) return false;
  *value = parsed;
  return true;
}

// Parses argv into options; on a mistake writes the message to *error.
bool ParseArguments(int argc, const char* const* argv, ToolOptions* options, std::string* error) {
  bool onlyOperands = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (onlyOperands || arg.size() < 2 || arg[0] != '-') {
      options->words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyOperands = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      hasValue = true;
    }
    const bool known = name == "--server" || name == "--port" || name == "--station" ||
                       name == "--server-station" || name == "--local-port" ||
                       name == "--timeout";
    if (!known) {
      *error = "unknown option " + arg;
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    bool ok = true;
    if (name == "--server") {
      ok = !value.empty();
      options->server = value;
    } else if (name == "--port") {
      ok = ParseLong(value, 1, 65535, &options->port);
    } else if (name == "--station") {
      ok = ParseLong(value, 0, 127, &options->station);
    } else if (name == "--server-station") {
      ok = ParseLong(value, 0, 127, &options->serverStation);
    } else if (name == "--local-port") {
      ok = ParseLong(value, 0, 65535, &options->localPort);
    } else {
      ok = ParseSeconds(value, &options->timeoutSeconds);
    }
    if (!ok) {
      *error = "invalid value for " + name + ": '" + value + "'";
      return false;
    }
  }
  return true;
}

// The last component of a node path ('/' or '\\' separated).
std::string NodeBaseName(const std::string& nodePath) {
  const size_t slash = nodePath.find_last_of("/\\");
  return slash == std::string::npos ? nodePath : nodePath.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string FormatBytes(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024 * 1024));
  }
  return text;
}

// A one-line progress display on a terminal, shown only once a transfer has
// taken longer than a second and redrawn at most ten times a second.
class ProgressBar {
 public:
  ProgressBar(std::FILE* stream, std::string label)
      : stream_(stream),
        enabled_(::isatty(::fileno(stream)) != 0),
        label_(std::move(label)),
        start_(Clock::now()),
        lastDraw_(start_) {}

  void Update(uint64_t done, int64_t total) {
    done_ = done;
    total_ = total;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    Draw(now);
  }

  // Draws the final state (if the bar was shown) and ends its line.
  void Finish() {
    if (!drawn_) return;
    Draw(Clock::now());
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBarWidth = 30;

  void Draw(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string rate = FormatBytes(seconds > 0 ? static_cast<double>(done_) / seconds : 0);
    std::string line = "\r" + label_ + "  ";
    if (total_ > 0) {
      const double fraction =
          std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
      const int filled = static_cast<int>(fraction * kBarWidth);
      line += "[" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "] ";
      char percent[8];
      std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
      line += percent;
    }
    line += FormatBytes(static_cast<double>(done_)) + "  " + rate + "/s   ";
    std::fputs(line.c_str(), stream_);
    std::fflush(stream_);
    drawn_ = true;
    lastDraw_ = now;
  }

  std::FILE* stream_;
  bool enabled_;
  std::string label_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
  uint64_t done_ = 0;
  int64_t total_ = -1;
};

// SIGINT and SIGTERM end the transfer in an orderly way (the server drops
// the job, the temporary file goes); a second signal acts as usual. A signal
// the process was started to ignore stays ignored.
std::atomic<NodeLink*> interruptibleLink{nullptr};

extern "C" void InterruptTransfer(int) {
  if (NodeLink* link = interruptibleLink.load()) link->Interrupt();
}

class InterruptScope {
 public:
  explicit InterruptScope(NodeLink& link) {
    interruptibleLink.store(&link);
    struct sigaction action {};
    action.sa_handler = InterruptTransfer;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    Install(SIGINT, action, &previousInt_);
    Install(SIGTERM, action, &previousTerm_);
  }
  ~InterruptScope() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    interruptibleLink.store(nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  static void Install(int signal, const struct sigaction& action, struct sigaction* previous) {
    sigaction(signal, nullptr, previous);
    if (previous->sa_handler != SIG_IGN) sigaction(signal, &action, nullptr);
  }

  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

int UsageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s: %s\n%sTry '%s --help'.\n", kProgram, message.c_str(), kUsage, kProgram);
  return kExitUsage;
}

}  // namespace

int RunNodeTool(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  ToolOptions options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) return UsageError(err, error);
  if (options.help) {
    std::fprintf(out, "%s%s", kUsage, kHelp);
    return kExitOk;
  }
  if (options.words.empty()) return UsageError(err, "no command given");
  const std::string& command = options.words[0];
  if (command != "get" && command != "put") return UsageError(err, "unknown command " + command);
  if (options.words.size() != 3) {
    return UsageError(err, command == "get" ? "get needs NODEPATH and LOCALFILE"
                                            : "put needs LOCALFILE and NODEPATH");
  }

  NodeLinkOptions linkOptions;
  linkOptions.ownStation = static_cast<int>(options.station);
  linkOptions.serverStation = static_cast<int>(options.serverStation);
  if (!platform::ResolveIpv4(options.server, &linkOptions.server.ip)) {
    std::fprintf(err, "%s: cannot resolve server address '%s'\n", kProgram,
                 options.server.c_str());
    return kExitFailed;
  }
  linkOptions.server.port = static_cast<uint16_t>(options.port);
  const int timeoutMs = static_cast<int>(options.timeoutSeconds * 1000);
  linkOptions.retryIntervalMs = std::min(kRetryIntervalMs, timeoutMs);
  linkOptions.retryLimit = std::max(1, timeoutMs / linkOptions.retryIntervalMs);
  const uint16_t localPort = static_cast<uint16_t>(
      options.localPort >= 0 ? options.localPort : kLocalPortBase + options.station);

  NodeLink link(linkOptions);
  if (link.Open(localPort) != LinkStatus::kOk) {
    std::fprintf(err, "%s: %s (another lodex-node for station %ld running? see --local-port)\n",
                 kProgram, link.LastError().c_str(), options.station);
    return kExitFailed;
  }
  NodeClientOptions clientOptions;
  clientOptions.replyTimeoutMs = timeoutMs;
  NodeClient client(link, clientOptions);

  const bool get = command == "get";
  const std::string& nodePath = get ? options.words[1] : options.words[2];
  std::string localFile = get ? options.words[2] : options.words[1];
  if (get && IsDirectory(localFile)) {
    const std::string name = NodeBaseName(nodePath);
    if (name.empty()) return UsageError(err, "NODEPATH names no file: " + nodePath);
    localFile += (localFile.back() == '/' ? "" : "/") + name;
  }

  ProgressBar bar(err, command + " " + nodePath);
  uint64_t bytes = 0;
  client.SetProgress([&](uint64_t done, int64_t total) {
    bytes = done;
    bar.Update(done, total);
  });
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  {
    InterruptScope interruptible(link);
    ok = get ? client.Get(nodePath, localFile) : client.Put(localFile, nodePath);
  }
  bar.Finish();
  if (!ok) {
    const Failure& failure = client.LastFailure();
    std::fprintf(err, "%s: %s\n", kProgram, failure.message.c_str());
    switch (failure.kind) {
      case FailureKind::kUsage: return kExitUsage;
      case FailureKind::kInterrupted: return kExitInterrupted;
      default: return kExitFailed;
    }
  }
  if (options.verbose) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const LinkCounters& counters = link.Counters();
    std::fprintf(err,
                 "%s: copied %s to %s: %llu bytes in %.2f s (%llu frames sent, %llu repeated)\n",
                 kProgram, get ? nodePath.c_str() : localFile.c_str(),
                 get ? localFile.c_str() : nodePath.c_str(),
                 static_cast<unsigned long long>(bytes), seconds,
                 static_cast<unsigned long long>(counters.framesSent),
                 static_cast<unsigned long long>(counters.repeats));
  }
  return kExitOk;
}

}  // namespace node
