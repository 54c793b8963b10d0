/*
 * Turns the command line into DaemonOptions and chooses one path: the help or version text, a
 * settings check (--check-config), a lookup of one node path (--check-path), or Serve.
 * ParseDaemonOptions runs getopt_long over copies of argv, rejects operands, and refuses the two
 * check options together. RunDaemon then acts on the first request in a fixed order: help,
 * version, the config check, the path check, serving. Both checks read the settings file the way
 * the service reads it, print to out, and return the exit codes the help text lists.
 */
#include <getopt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "platform/host_files.h"
#include "platform/service.h"
#include "server/path_check.h"
#include "server/pathmap.h"

namespace lodexd {

namespace {

constexpr char kProgram[] = "winlodexd";
// Ends with a newline, so UsageError can print it directly after the message and before the "Try"
// line.
constexpr char kUsage[] =
    "usage: winlodexd [--config FILE] [--port N] [--check-config | --check-path NODEPATH]\n";

// Printed only for --help, after kUsage; its leading empty line separates it from the usage line.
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
    "  --port N               UDP port to serve (default: the settings' Port, 4711;\n"
    "                         0 picks a free one)\n"
    "  --check-config         read the settings file as the service would, print\n"
    "                         every error and warning, the path map as applied and\n"
    "                         where it would listen; then exit (0 usable, 78 not)\n"
    "  --check-path NODEPATH  print the path map row NODEPATH (UTF-8) uses, the host\n"
    "                         path it becomes, whether that exists and this user may\n"
    "                         read and write it, and the row's access, or why the\n"
    "                         server would refuse it; then exit\n"
    "  --version              print the version and exit\n"
    "  -h, --help             show this text\n"
    "\n"
    "exit status: 0 stopped by SIGTERM or SIGINT (--check-path: mapped;\n"
    "--check-config: usable), 1 cannot serve (--check-path: not mapped or refused),\n"
    "2 wrong command line, 78 the settings file cannot be read or holds a bad value\n";

// The codes start at 256 so that none can equal a single-byte value getopt_long returns ('h', ':',
// '?'); LongName maps each code back to its option name.
enum OptionCode : int {
  kConfigCode = 256,
  kPortCode,
  kCheckPathCode,
  kCheckConfigCode,
  kVersionCode,
};

// --help returns 'h', so -h and --help reach the same case. The all-null entry is the terminator
// that getopt_long needs.
constexpr option kLongOptions[] = {
    {"config", required_argument, nullptr, kConfigCode},
    {"port", required_argument, nullptr, kPortCode},
    {"check-path", required_argument, nullptr, kCheckPathCode},
    {"check-config", no_argument, nullptr, kCheckConfigCode},
    {"version", no_argument, nullptr, kVersionCode},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// '+': the first operand ends the options (there are none to take). ':': a
// missing value comes back as ':', and getopt prints nothing.
constexpr char kShortOptions[] = "+:h";

// Scans every entry, including the terminator, which is skipped because its name is null. Returns
// "" for a code no entry carries, such as 'x'; 'h' yields "--help".
std::string LongName(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return "";
}

// True only for 'h' and the five codes from 256 upward. The '?' case uses it to tell an unknown
// short letter from a known long option that was misused.
bool IsOptionCode(int code) { return !LongName(code).empty(); }

// Accepts 1 to 5 ASCII digits, with no sign or spaces, so value never exceeds 99999 and cannot
// overflow. "04711" gives 4711, "65536" fails the range test, and "0" is accepted, which the help
// text says picks a free port. On failure *port is left as it was.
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

// The message goes through ShownText, so control characters in a user's word are shown escaped
// rather than written raw.
int UsageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s: %s\n%sTry '%s --help'.\n", kProgram, ShownText(message).c_str(), kUsage,
               kProgram);
  return kExitUsage;
}

}  // namespace

// Options that are absent leave their fields untouched, so the caller's defaults (the config path,
// kPortOfSettings) stay in place. The function stops at the first error and sets *error; options
// may already be partly filled.
bool ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions* options,
                        std::string* error) {
  // getopt_long wants writable words; it gets copies, argv stays as it was.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  // These pointers stay valid because words is not resized afterwards.
  for (std::string& word : words) args.push_back(word.data());
  // Mirrors the null that follows argv[argc].
  args.push_back(nullptr);

  optind = 0;  // glibc starts afresh: tests parse more than once in a process
  // Together with the leading ':' in kShortOptions, this silences getopt's own messages, so only
  // UsageError writes to err.
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr);
    // getopt_long returns -1 at the end of argv, at "--", or at the first operand (because of
    // '+').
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
      case kCheckConfigCode: options->checkConfig = true; break;
      // optopt holds the option's val. A missing value can only occur for the long options that
      // take one, so LongName gives, for example, "--port".
      case ':': *error = "option " + LongName(optopt) + " needs a value"; return false;
      // An unknown short letter sets optopt to that letter, giving "-x". An unknown long option
      // sets optopt to 0, and a value given to a long option that takes none (--help=1) sets it to
      // that option's code; in both cases the word itself, args[optind - 1], is printed.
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
  // Because parsing stops at the first operand, "winlodexd foo --port 1" reports 'foo'. A word
  // after "--" is reported the same way.
  if (optind < argc) {
    *error = std::string("unexpected operand '") + args[optind] + "'";
    return false;
  }
  // This is the only combination refused; --help alongside another option is allowed, and
  // RunDaemon's order decides which one runs.
  if (options->checkConfig && options->checkPath) {
    *error = "--check-config and --check-path exclude each other";
    return false;
  }
  return true;
}

// Builds the rows from settings again and returns kExitConfig if that fails. Otherwise it prints
// the description and returns kExitFailed for every outcome except kMapped.
int CheckPath(const ServerSettings& settings, const std::string& nodePath, std::FILE* out,
              std::FILE* err) {
  std::vector<PathRow> rows;
  std::string error;
  if (!PathMapRows(settings, &rows, &error)) {
    std::fprintf(err, "%s: %s\n", kProgram, error.c_str());
    return kExitConfig;
  }
  const NodePathCheck check = CheckNodePath(rows, nodePath);
  for (const std::string& line : DescribeNodePathCheck(nodePath, check)) {
    std::fprintf(out, "%s\n", line.c_str());
  }
  if (check.outcome != NodePathCheck::Outcome::kMapped) return kExitFailed;
  return kExitOk;
}

std::string UnitOfSettingsFile(const std::string& path) {
  const std::string dir = "/etc/winlodex/";
  // rfind(dir, 0) == 0 is a prefix test. The size test requires at least one character between the
  // directory and ".ini".
  if (path.rfind(dir, 0) != 0 || path.size() <= dir.size() + 4 ||
      path.compare(path.size() - 4, 4, ".ini") != 0) {
    return "winlodexd.service";
  }
  const std::string name = path.substr(dir.size(), path.size() - dir.size() - 4);
  if (name == "winlodexd" || name.find('/') != std::string::npos) return "winlodexd.service";
  return "winlodexd@" + name + ".service";
}

// Prints the findings, then (only when there are no errors) the path map, the listen address and
// the metrics address, then a summary line. Returns kExitConfig when any finding is an error.
int CheckConfig(const std::string& path, long portOption, std::FILE* out) {
  // Inside the unit (its ExecReload) this process sees what the service
  // sees; from a shell the unit's sandbox must be asked for.
  platform::ServiceSandbox sandbox;
  const std::string unit = UnitOfSettingsFile(path);
  // A private /tmp is taken as the sign of running inside the unit; outside it, the unit's sandbox
  // is queried instead.
  const bool outside = !platform::TmpIsPrivate();
  // The query is only tried outside the unit. If the unit is not installed here, the file is
  // checked as the host appears to the current user.
  const bool known = outside && platform::QueryServiceSandbox(unit, &sandbox);
  SettingsCheck check =
      CheckSettingsFile(path, SettingsReader::kService, known ? &sandbox : nullptr);
  // The warning is added only for ports 1 to 1023; 0 (a free port) gets none. As a warning, it
  // does not change the exit status.
  if (portOption > 0 && portOption < 1024) {
    check.findings.push_back(SettingsFinding{
        SettingsFinding::Level::kWarning,
        "--port " + std::to_string(portOption) +
            " is below 1024: the service, which has no privilege, cannot listen there"});
  }
  std::fprintf(out, "settings file: %s\n", ShownText(path).c_str());
  if (outside) {
    const std::string user = platform::EffectiveUserName();
    std::fprintf(out, "checked for: %s\n",
                 known ? (unit + ", as its unit lets it see and write the host; permissions as "
                                 "user " + user +
                          (sandbox.user.empty() || sandbox.user == user
                               ? std::string()
                               : " (the service runs as " + sandbox.user + ")"))
                             .c_str()
                       : (unit + " is not installed here; the host as user " + user + " sees it")
                             .c_str());
  }
  int errors = 0;
  int warnings = 0;
  for (const SettingsFinding& finding : check.findings) {
    const bool error = finding.level == SettingsFinding::Level::kError;
    // Every level other than kError counts as a warning.
    ++(error ? errors : warnings);
    std::fprintf(out, "%s: %s\n", error ? "error" : "warning", ShownText(finding.text).c_str());
  }
  if (errors == 0) {
    std::fprintf(out, "path map as applied: %zu row(s)\n", check.rows.size());
    for (const std::string& line : DescribePathMap(check.rows)) {
      std::fprintf(out, "  %s\n", ShownText(line).c_str());
    }
    const ServerSettings& settings = check.settings;
    // The port comes from the settings unless --port overrode it, and the override is marked
    // "(--port)".
    const long port = portOption == kPortOfSettings ? settings.port : portOption;
    std::fprintf(out, "listen: %s, UDP port %ld%s\n",
                 check.listenIp == 0 ? "every address" : settings.listenAddress.c_str(), port,
                 portOption == kPortOfSettings ? "" : " (--port)");
    std::fprintf(out, "metrics: %s\n",
                 settings.metricsListen.empty() ? "off" : settings.metricsListen.c_str());
  }
  std::fprintf(out, "%d error(s), %d warning(s): %s\n", errors, warnings,
               errors == 0 ? "the service takes this file" : "the service refuses this file");
  return errors == 0 ? kExitOk : kExitConfig;
}

// Usage errors go to err with kExitUsage. Help and version write to out and return kExitOk without
// reading the settings file.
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
  if (options.checkConfig) return CheckConfig(options.config, options.port, out);
  if (options.checkPath) {
    // A file the service refuses answers no path: it would not be served.
    const SettingsCheck check = CheckSettingsFile(options.config, SettingsReader::kService);
    // Only the errors are printed, to err; the warnings are left out because no path is looked up.
    if (check.HasError()) {
      for (const SettingsFinding& finding : check.findings) {
        if (finding.level != SettingsFinding::Level::kError) continue;
        std::fprintf(err, "%s: %s\n", kProgram, ShownText(finding.text).c_str());
      }
      std::fprintf(err, "%s: the service refuses the settings file %s\n", kProgram,
                   ShownText(options.config).c_str());
      return kExitConfig;
    }
    return CheckPath(check.settings, options.nodePath, out, err);
  }
  // Reached only when no help, version or check was asked for; options.port may override the
  // settings' Port.
  return Serve(options);
}

}  // namespace lodexd
