// winlodexd, the file-manager server as a service: no window, its settings
// read from a file it never writes, its log on stderr (the journal under
// systemd), reloaded by SIGHUP, stopped by SIGTERM or SIGINT.
//
// The command line lives in the library so that tests run it in-process;
// serving is left to the program (it blocks signals for the whole process).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/server_settings.h"

namespace lodexd {

// Exit codes of winlodexd.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // cannot serve; --check-path: not mapped or refused
inline constexpr int kExitUsage = 2;   // the command line is wrong
inline constexpr int kExitConfig = 78;  // the settings file cannot be read or holds a bad value (EX_CONFIG)

inline constexpr char kDefaultConfig[] = "/etc/winlodex/winlodexd.ini";
inline constexpr long kPortOfSettings = -1;  // --port not given: the settings' Port

struct DaemonOptions {
  std::string config = kDefaultConfig;  // the settings file
  long port = kPortOfSettings;          // --port; 0: a free port (tests)
  bool checkConfig = false;
  bool checkPath = false;
  std::string nodePath;  // with checkPath
  bool help = false;
  bool version = false;
};

// Parses argv (argv[0] the program name) into *options; false with *error on
// a mistake. Options take their value as "--name VALUE" or "--name=VALUE";
// no operands.
// REQUIRES: no other thread uses getopt meanwhile (its state is global).
bool ParseDaemonOptions(int argc, const char* const* argv, DaemonOptions* options,
                        std::string* error);

// Runs a winlodexd command line: --help, --version and --check-path write to
// out and return; a usage error goes to err with kExitUsage. Otherwise
// serves (Serve) until SIGTERM or SIGINT.
// REQUIRES: as ParseDaemonOptions; serving also as Serve.
int RunDaemon(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// --check-path: prints what the path map of settings makes of nodePath to
// out. kExitOk when a row maps it, kExitFailed when none does or the server
// would refuse the name, kExitConfig when the path map has a bad row (the
// message on err).
int CheckPath(const ServerSettings& settings, const std::string& nodePath, std::FILE* out,
              std::FILE* err);

// --check-config: reads the settings file at path as the service would and
// prints to out every finding ("error: ..." and "warning: ..."), the path
// map as applied and where it would listen (portOption: --port, or
// kPortOfSettings). Run outside the service's unit it checks against the
// unit's sandbox (private /tmp, ReadWritePaths=, ProtectHome=) as the
// service manager describes it, when the unit is installed. kExitOk when the
// service would take the file, kExitConfig when an error keeps it from it.
int CheckConfig(const std::string& path, long portOption, std::FILE* out);

// The unit that serves the settings file at path: winlodexd@NAME.service
// for /etc/winlodex/NAME.ini, winlodexd.service for any other.
std::string UnitOfSettingsFile(const std::string& path);

// Serves with options until SIGTERM or SIGINT: kExitOk then; kExitConfig when
// the settings file cannot be taken, kExitFailed when the port cannot be
// bound. The log goes to stderr.
// REQUIRES: called before any other thread of the process starts, and only
// once (it blocks SIGHUP, SIGINT and SIGTERM for good).
int Serve(const DaemonOptions& options);

}  // namespace lodexd
