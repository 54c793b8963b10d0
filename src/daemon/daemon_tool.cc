#include <getopt.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "platform/host_files.h"
#include "platform/service.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/pathmap.h"

namespace lodexd {

namespace {

constexpr char kProgram[] = "winlodexd";
constexpr char kUsage[] = "usage: winlodexd [--config FILE] [--port N] [--check-path NODEPATH]\n";

constexpr char kHelp[] =
    "\n"
    "Serves VESTRAL nodes over UDP with the PDV link protocol: they read and write\n"
    "host files, list and change directories through the path map of the settings\n"
    "file. Runs in the foreground; its log goes to stderr (to the journal when\n"
    "started by systemd). SIGHUP reads the settings file again, SIGTERM and\n"
    "SIGINT stop it.\n"
    "\n"
    "options:\n"
    "  --config FILE          settings file (default /etc/winlodex/winlodexd.ini);\n"
    "                         read, never written\n"
    "  --port N               UDP port to serve (default 4711; 0 picks a free one)\n"
    "  --check-path NODEPATH  print the path map row NODEPATH uses, the host path it\n"
    "                         becomes, whether that exists and this user may read\n"
    "                         and write it, and the row's access; then exit\n"
    "  --version              print the version and exit\n"
    "  -h, --help             show this text\n"
    "\n"
    "exit status: 0 stopped by SIGTERM or SIGINT (--check-path: mapped), 1 cannot\n"
    "serve (--check-path: not mapped), 2 wrong command line, 78 the settings file\n"
    "cannot be read or holds a bad value\n";

enum OptionCode : int {
  kConfigCode = 256,
  kPortCode,
  kCheckPathCode,
  kVersionCode,
};

constexpr option kLongOptions[] = {
    {"config", required_argument, nullptr, kConfigCode},
    {"port", required_argument, nullptr, kPortCode},
    {"check-path", required_argument, nullptr, kCheckPathCode},
    {"version", no_argument, nullptr, kVersionCode},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// '+': the first operand ends the options (there are none to take). ':': a
// missing value comes back as ':', and getopt prints nothing.
constexpr char kShortOptions[] = "+:h";

std::string LongName(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return "";
}

bool IsOptionCode(int code) { return !LongName(code).empty(); }

bool ParsePort(const std::string& text, long* port) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

int UsageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s: %s\n%sTry '%s --help'.\n", kProgram, message.c_str(), kUsage, kProgram);
  return kExitUsage;
}

// The engine's interface when only the path map is asked for: translation
// reads the map and nothing else.
class PathMapOnly final : public Lodex_MessageInterface {
 public:
  explicit PathMapOnly(std::shared_ptr<const PathMapEntry> map) : map_(std::move(map)) {}
  void SendRecord(const uint8_t*) override {}
  void ErrorMessage(const char*) override {}
  void TransactionMessage(const char*) override {}
  void FQuittung() override {}
  void UserMessage(const char*) override {}
  void SetOwnStation(int) override {}
  int GetOwnStation() override { return -1; }
  void Notify() override {}
  std::shared_ptr<const PathMapEntry> GetPathMap() override { return map_; }

 private:
  std::shared_ptr<const PathMapEntry> map_;
};

// The host path the server's own translation makes of nodePath: as the host
// layer takes it, and as the log shows it; false when it refuses the path.
bool TranslateNodePath(const std::vector<PathRow>& rows, const std::string& nodePath,
                       platform::HostPath* hostPath, std::string* shown) {
  PathMapOnly paths(BuildPathMap(rows));
  Engine engine(&paths);
  CurrentEngineScope current(engine);
  auto job = std::make_unique<Auftrag>();
  if (nodePath.size() >= sizeof job->node_path) return false;
  std::memcpy(job->node_path, nodePath.c_str(), nodePath.size() + 1);
  if (TranslatePath(job.get()) != 1) return false;
  *hostPath = HostPathOf(*job);
  *shown = platform::ToNativePath(ShownHostPath(*job));
  return true;
}

constexpr int kNoRow = 0;
constexpr int kNoNodePath = -1;

// The number (from 1) of the row the server uses for nodePath: the first row
// in use whose node prefix starts the normalised path, letter case ignored,
// as TranslatePath matches; kNoRow for none, kNoNodePath when the path does
// not normalise.
int MatchingRow(const ServerSettings& settings, const std::string& nodePath) {
  char normalised[NORMALISED_PATH_SIZE];
  if (nodePath.size() >= static_cast<size_t>(NODE_PATH_SIZE) || NormalisePath(nodePath.c_str(), normalised) != 0) {
    return kNoNodePath;
  }
  for (size_t i = 0; i < settings.paths.size(); ++i) {
    const PathRow& row = settings.paths[i];
    if (row.rtos.empty() || row.server.empty()) continue;
    if (strncasecmp(normalised, row.rtos.c_str(), row.rtos.size()) == 0) {
      return static_cast<int>(i) + 1;
    }
  }
  return kNoRow;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

bool ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions* options,
                        std::string* error) {
  // getopt_long wants writable words; it gets copies, argv stays as it was.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);

  optind = 0;  // glibc starts afresh: tests parse more than once in a process
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'h': options->help = true; break;
      case kVersionCode: options->version = true; break;
      case kConfigCode:
        if (optarg[0] == '\0') {
          *error = "invalid value for --config: ''";
          return false;
        }
        options->config = optarg;
        break;
      case kPortCode:
        if (!ParsePort(optarg, &options->port)) {
          *error = std::string("invalid value for --port: '") + optarg + "'";
          return false;
        }
        break;
      case kCheckPathCode:
        options->checkPath = true;
        options->nodePath = optarg;
        break;
      case ':': *error = "option " + LongName(optopt) + " needs a value"; return false;
      case '?':
        if (optopt != 0 && !IsOptionCode(optopt)) {
          *error = std::string("unknown option -") + static_cast<char>(optopt);
        } else {
          *error = std::string("unknown option ") + args[optind - 1];
        }
        return false;
      default: *error = "unknown option"; return false;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected operand '") + args[optind] + "'";
    return false;
  }
  return true;
}

int CheckPath(const ServerSettings& settings, const std::string& nodePath, std::FILE* out,
              std::FILE* err) {
  std::vector<PathRow> rows;
  std::string error;
  if (!PathMapRows(settings, &rows, &error)) {
    std::fprintf(err, "%s: %s\n", kProgram, error.c_str());
    return kExitConfig;
  }
  std::fprintf(out, "node path: %s\n", nodePath.c_str());
  const int row = MatchingRow(settings, nodePath);
  if (row == kNoNodePath) {
    std::fprintf(out, "not mapped: the path climbs above its first part, or it is too long\n");
    return kExitFailed;
  }
  if (row == kNoRow) {
    std::fprintf(out, "not mapped: no row of the path map covers it\n");
    return kExitFailed;
  }
  const PathRow& used = settings.paths[static_cast<size_t>(row - 1)];
  std::fprintf(out, "row:       %d (RTOSPath%d=%s ServerPath%d=%s)\n", row, row, used.rtos.c_str(),
               row, used.server.c_str());
  platform::HostPath hostPath;
  std::string shown;
  if (!TranslateNodePath(rows, nodePath, &hostPath, &shown)) {
    std::fprintf(out, "not mapped: the server refuses the path (too long, or it leaves %s)\n",
                 used.server.c_str());
    return kExitFailed;
  }
  const platform::HostAccess access = platform::CheckAccess(hostPath);
  std::fprintf(out, "host path: %s\n", shown.c_str());
  if (!access.foundAt.empty() && access.foundAt != shown) {
    std::fprintf(out, "found at:  %s\n", access.foundAt.c_str());
  }
  std::fprintf(out, "exists:    %s\n",
               access.exists ? (access.isDirectory ? "yes, a directory" : "yes") : "no");
  std::fprintf(out, "readable:  %s\n", YesNo(access.readable));
  std::fprintf(out, "writable:  %s%s\n", YesNo(access.writable),
               access.exists ? "" : " (whether it can be created)");
  std::fprintf(out, "checked as user %s\n", platform::EffectiveUserName().c_str());
  std::fprintf(out, "access:    %s\n", kRowAccess);
  return kExitOk;
}

int RunDaemon(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  DaemonOptions options;
  std::string error;
  if (!ParseDaemonOptions(argc, argv, &options, &error)) return UsageError(err, error);
  if (options.help) {
    std::fputs(kUsage, out);
    std::fputs(kHelp, out);
    return kExitOk;
  }
  if (options.version) {
    std::fprintf(out, "%s %s\n", kProgram, LODEX_VERSION);
    return kExitOk;
  }
  if (options.checkPath) {
    ServerSettings settings;
    if (!LoadServerSettings(options.config, &settings, &error)) {
      std::fprintf(err, "%s: %s\n", kProgram, error.c_str());
      return kExitConfig;
    }
    return CheckPath(settings, options.nodePath, out, err);
  }
  return Serve(options);
}

}  // namespace lodexd
