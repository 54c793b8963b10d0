// --check-config: the settings file read as the service would take it, every
// finding printed, the map as applied, and the exit status a reload relies
// on (0 usable, 78 refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "daemon/daemon.h"
#include "daemon_run.h"

namespace lodexd {
namespace {

// Each test gets a fresh temporary directory holding the settings file and an "ed" directory that
// the path-map rows point their ServerPath at.
class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File() only prepends the directory's path, so without a directory the next line would create
    // "/ed" at the root.
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_.File("ed"));
  }

  // The run's output without its "checked for:" line, which names the
  // unit and depends on whether this host has it installed.
  testutil::ToolRun Check(const std::string& text, std::vector<std::string> more = {}) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(testfiles::WriteWhole(config_, text));
    std::vector<std::string> args = {"--check-config", "--config", config_};
    args.insert(args.end(), more.begin(), more.end());
    testutil::ToolRun run = daemontest::RunWinlodexd(args);
    // Example: "checked for:" at offset 40 and its line feed at 70 erase 31 characters, the feed
    // included; with no line feed, npos + 1 wraps to 0 and the erase runs to the end of the text.
    const size_t at = run.out.find("checked for: winlodexd.service");
    EXPECT_NE(at, std::string::npos) << run.out;
    if (at != std::string::npos) run.out.erase(at, run.out.find('\n', at) + 1 - at);
    return run;
  }

  testfiles::TempDir dir_{"check_config"};
  // Initialised from dir_, so dir_ must stay declared above it.
  std::string config_ = dir_.File("winlodexd.ini");
};

TEST_F(CheckConfigTest, AUsableFilePrintsItsWarningsAndTheMapAsApplied) {
  const testutil::ToolRun run =
      Check("RTOSPath1 = /ED\nServerPath1 = " + dir_.File("ed") +
            "\nAccessPath1=ro\nAllowFrm=10.1.2.3\nListenAddress=127.0.0.1\nPort=4712\n");
  EXPECT_EQ(run.exitCode, kExitOk) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "settings file: " + config_ +
                         "\n"
                         "warning: line 4: unknown key AllowFrm (did you mean AllowFrom?); ignored\n"
                         "path map as applied: 1 row(s)\n"
                         "  row 1: /ED -> " +
                         dir_.File("ed") +
                         " (ro)\n"
                         "listen: 127.0.0.1, UDP port 4712\n"
                         "metrics: off\n"
                         "0 error(s), 1 warning(s): the service takes this file\n");
}

TEST_F(CheckConfigTest, TheCommandLinesPortIsTheOneShown) {
  // The file's Port=4712 loses to the command line, and with no ListenAddress the listen line says
  // every address.
  const testutil::ToolRun run =
      Check("RTOSPath1=/ED\nServerPath1=" + dir_.File("ed") + "\nPort=4712\n", {"--port", "5000"});
  EXPECT_EQ(run.exitCode, kExitOk) << run.out;
  EXPECT_NE(run.out.find("listen: every address, UDP port 5000 (--port)\n"), std::string::npos)
      << run.out;
  // Any port under 1024 draws a warning but is still accepted.
  const testutil::ToolRun privileged =
      Check("RTOSPath1=/ED\nServerPath1=" + dir_.File("ed") + "\n", {"--port", "80"});
  EXPECT_NE(privileged.out.find("warning: --port 80 is below 1024"), std::string::npos)
      << privileged.out;
}

// Only a file directly inside /etc/winlodex with a stem other than winlodexd gets an instance
// unit; subdirectories, an empty stem, other directories and relative paths all get the plain
// unit.
TEST(UnitOfSettingsFileTest, EachFileOfEtcWinlodexHasItsInstance) {
  const struct {
    const char* path;
    const char* unit;
  } cases[] = {
      {"/etc/winlodex/winlodexd.ini", "winlodexd.service"},
      {"/etc/winlodex/line2.ini", "winlodexd@line2.service"},
      {"/etc/winlodex/sub/line2.ini", "winlodexd.service"},
      {"/etc/winlodex/.ini", "winlodexd.service"},
      {"/home/op/new.ini", "winlodexd.service"},
      {"line2.ini", "winlodexd.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitOfSettingsFile(c.path), c.unit) << c.path;
}

// The cases cover a missing file, bad values, a UTF-16LE file with byte-order mark (read as text,
// so it fails like plain "Port=0") and raw NUL bytes.
TEST_F(CheckConfigTest, AFileTheServiceWouldRefuseExitsWith78AndSaysWhy) {
  const struct {
    std::string text;  // empty: no file
    const char* error;
  } cases[] = {
      {"", "error: cannot read "},
      {"RTOSPath1=/ED\n", "error: path map row 1: RTOSPath1=/ED has no ServerPath1\n"},
      {"LogMask=many\n", "error: 'many' is not a valid integer value for LogMask\n"},
      {"AccessPath1=rx\nRTOSPath1=/A\nServerPath1=/srv/a\n",
       "error: path map row 1: AccessPath1=rx is neither rw nor ro\n"},
      {"FollowLinksOutside=-1\n", "error: FollowLinksOutside=-1 is neither 0 nor 1\n"},
      {"Port=0\n", "error: Port=0 is no UDP port (1 to 65535)\n"},
      {std::string("\xFF\xFE") + std::string("P\0o\0r\0t\0=\0" "0\0", 12),
       "error: Port=0 is no UDP port (1 to 65535)\n"},
      {std::string("R\0T\0", 4), "holds NUL bytes: no text"},
  };
  for (const auto& c : cases) {
    // Removed each time so the missing-file case finds nothing left over from the case before.
    std::filesystem::remove(config_);
    const testutil::ToolRun run =
        c.text.empty() ? daemontest::RunWinlodexd({"--check-config", "--config", config_})
                       : Check(c.text);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run.exitCode, kExitConfig) << run.out;
    EXPECT_NE(run.out.find(c.error), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the service refuses this file\n"), std::string::npos) << run.out;
    // A refused file must never reach the "as applied" map.
    EXPECT_EQ(run.out.find("path map as applied"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace lodexd
