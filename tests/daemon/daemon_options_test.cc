// winlodexd's command line: options, values, mistakes, --help and --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon_run.h"

namespace lodexd {
namespace {

using daemontest::RunWinlodexd;

// Parses each argument list in this process and compares every field of the result with a
// DaemonOptions that differs from the defaults only where the case says.
TEST(DaemonOptionsTest, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    DaemonOptions expected;
  };
  // Builds an expected value from a default DaemonOptions plus one change. For example, {"--port",
  // "0"} expects the default config path with port 0.
  auto with = [](auto change) {
    DaemonOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {{}, DaemonOptions()},
      {{"--config", "/tmp/x.ini"}, with([](DaemonOptions& o) { o.config = "/tmp/x.ini"; })},
      {{"--config=/tmp/y.ini"}, with([](DaemonOptions& o) { o.config = "/tmp/y.ini"; })},
      {{"--port", "0"}, with([](DaemonOptions& o) { o.port = 0; })},
      {{"--port=65535"}, with([](DaemonOptions& o) { o.port = 65535; })},
      {{"--check-path", "/ED/a.txt", "--port", "5000"}, with([](DaemonOptions& o) {
         o.checkPath = true;
         o.nodePath = "/ED/a.txt";
         o.port = 5000;
       })},
      {{"--check-config", "--config", "/tmp/z.ini"}, with([](DaemonOptions& o) {
         o.checkConfig = true;
         o.config = "/tmp/z.ini";
       })},
      {{"--version"}, with([](DaemonOptions& o) { o.version = true; })},
      {{"-h"}, with([](DaemonOptions& o) { o.help = true; })},
      {{"--help"}, with([](DaemonOptions& o) { o.help = true; })},
      {{"--port", "1", "--port", "2"}, with([](DaemonOptions& o) { o.port = 2; })},
  };
  for (const Case& c : cases) {
    // The parser gets the program name at index 0, as a real argv has. The c_str pointers stay
    // valid because c.args lives in cases for the whole loop.
    std::vector<const char*> argv = {"winlodexd"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    DaemonOptions options;
    std::string error;
    ASSERT_TRUE(ParseDaemonOptions(static_cast<int>(argv.size()), argv.data(), &options, &error))
        << error;
    EXPECT_EQ(options.config, c.expected.config);
    EXPECT_EQ(options.port, c.expected.port);
    EXPECT_EQ(options.checkPath, c.expected.checkPath);
    EXPECT_EQ(options.checkConfig, c.expected.checkConfig);
    EXPECT_EQ(options.nodePath, c.expected.nodePath);
    EXPECT_EQ(options.help, c.expected.help);
    EXPECT_EQ(options.version, c.expected.version);
  }
  // The defaults are checked on their own because the empty-argument case compares against
  // DaemonOptions() itself, which would pass whatever the defaults were.
  EXPECT_EQ(DaemonOptions().config, "/etc/winlodex/winlodexd.ini");
  EXPECT_EQ(DaemonOptions().port, kPortOfSettings);  // the settings' Port
}

// Runs the real program for each bad command line. Each one must end with kExitUsage, write
// nothing to stdout and write exactly one message, the usage line and the hint to stderr.
TEST(DaemonOptionsTest, WrongCommandLinesExitWithUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--port", "65536"}, "invalid value for --port: '65536'"},
      {{"--port", "-1"}, "invalid value for --port: '-1'"},
      {{"--port", "47x"}, "invalid value for --port: '47x'"},
      {{"--port="}, "invalid value for --port: ''"},
      {{"--config="}, "invalid value for --config: ''"},
      {{"--port"}, "option --port needs a value"},
      {{"--check-path"}, "option --check-path needs a value"},
      {{"--fast"}, "unknown option --fast"},
      {{"--version=2"}, "unknown option --version=2"},
      {{"-x"}, "unknown option -x"},
      {{"--\x1b[1m"}, "unknown option --\\x1B[1m"},  // shown, not obeyed by the terminal
      {{"serve"}, "unexpected operand 'serve'"},
      {{"--port", "1", "extra"}, "unexpected operand 'extra'"},
      {{"--check-config", "--check-path", "/ED"},
       "--check-config and --check-path exclude each other"},
  };
  for (const auto& c : cases) {
    const testutil::ToolRun run = RunWinlodexd(c.args);
    EXPECT_EQ(run.exitCode, kExitUsage) << c.message;
    // The comparison is exact, so any change to the usage text or the prefix of the message breaks
    // every case.
    EXPECT_EQ(run.err, std::string("winlodexd: ") + c.message +
                           "\nusage: winlodexd [--config FILE] [--port N] [--check-config | "
                           "--check-path NODEPATH]\nTry 'winlodexd --help'.\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(DaemonOptionsTest, HelpAndVersionGoToStdout) {
  const testutil::ToolRun help = RunWinlodexd({"--help"});
  EXPECT_EQ(help.exitCode, kExitOk);
  EXPECT_EQ(help.err, "");
  // Only these parts must appear, so the help text around them may change freely.
  for (const char* part : {"usage: winlodexd", "--config FILE", "--port N", "--check-config",
                           "--check-path NODEPATH", "--version", "SIGHUP", "exit status"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const testutil::ToolRun version = RunWinlodexd({"--version"});
  EXPECT_EQ(version.exitCode, kExitOk);
  // The version line must be exactly the program name and LODEX_VERSION, with nothing after them
  // but the newline.
  EXPECT_EQ(version.out, std::string("winlodexd ") + LODEX_VERSION + "\n");
}

}  // namespace
}  // namespace lodexd
