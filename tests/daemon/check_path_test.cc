// --check-path: the row a node path uses, the host path it becomes, what this
// user may do there, and the exit codes for mapped, unmapped and bad maps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "daemon/daemon.h"
#include "daemon_run.h"

namespace lodexd {
namespace {

class CheckPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_.File("ed/docs"));
    std::filesystem::create_directories(dir_.File("h0"));
    ASSERT_TRUE(testfiles::WriteWhole(dir_.File("ed/docs/readme.txt"), "read me\n"));
  }

  // Writes the settings file from text and runs --check-path nodePath on it.
  testutil::ToolRun Check(const std::string& settingsText, const std::string& nodePath) {
    EXPECT_TRUE(testfiles::WriteWhole(config_, settingsText));
    return daemontest::RunWinlodexd({"--config", config_, "--check-path", nodePath});
  }

  // Two rows: /ED and, below it in the table, /H0; row 2 unused.
  std::string Map() const {
    return "RTOSPath1=/ED\nServerPath1=" + dir_.File("ed") + "\nRTOSPath3=/H0\nServerPath3=" +
           dir_.File("h0") + "\n";
  }

  testfiles::TempDir dir_{"check_path"};
  std::string config_ = dir_.File("winlodexd.ini");
};

TEST_F(CheckPathTest, MappedPathsShowRowHostPathAndAccess) {
  const struct {
    const char* nodePath;
    const char* row;
    std::string hostPath;
    const char* exists;
    const char* writable;
    std::string foundAt = "";  // shown when the names on disk differ
  } cases[] = {
      {"/ED/docs/readme.txt", "row:       1 (RTOSPath1=/ED ServerPath1=", "ed/docs/readme.txt",
       "exists:    yes\n", "writable:  yes\n"},
      // Letter case does not count, as for every request; the names on disk are shown.
      {"/ed/DOCS/./x/../README.TXT", "row:       1 ", "ed/DOCS/README.TXT", "exists:    yes\n",
       "writable:  yes\n", "ed/docs/readme.txt"},
      {"\\ED\\docs", "row:       1 ", "ed/docs", "exists:    yes, a directory\n",
       "writable:  yes\n"},
      {"/ED/docs/new.txt", "row:       1 ", "ed/docs/new.txt", "exists:    no\n",
       "writable:  yes (whether it can be created)\n"},
      {"/H0/a/b.txt", "row:       3 (RTOSPath3=/H0 ServerPath3=", "h0/a/b.txt", "exists:    no\n",
       "writable:  no (whether it can be created)\n"},
      // The nodes' host drops a last dot; nothing on disk is named for it.
      {"/ED/zz.", "row:       1 ", "ed/zz.", "exists:    no\n",
       "writable:  yes (whether it can be created)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodePath);
    const testutil::ToolRun run = Check(Map(), c.nodePath);
    EXPECT_EQ(run.exitCode, kExitOk) << c.nodePath << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.rfind(std::string("node path: ") + c.nodePath + "\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.row), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("host path: " + dir_.File(c.hostPath) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(c.exists), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.writable), std::string::npos) << run.out;
    if (c.foundAt.empty()) {
      EXPECT_EQ(run.out.find("found at:"), std::string::npos) << run.out;
    } else {
      const std::string expected = "found at:  " + dir_.File(c.foundAt) + "\n";
      EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("access:    rw\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("checked as user "), std::string::npos) << run.out;
  }
}

TEST_F(CheckPathTest, PathsNoRowTakesExitWithOne) {
  const struct {
    const char* nodePath;
    const char* why;
  } cases[] = {
      {"/XY/readme.txt", "not mapped: no row of the path map covers it\n"},
      {"/E", "not mapped: no row of the path map covers it\n"},
      {"/ED/../../etc/passwd", "not mapped: the path climbs above its first part"},
      {"..", "not mapped: the path climbs above its first part"},
      {"", "not mapped: the path is empty\n"},
      // The prefix ends inside a part: the rest would climb out of the row.
      {"/ED../x", "not mapped: the server refuses the path"},
  };
  for (const auto& c : cases) {
    const testutil::ToolRun run = Check(Map(), c.nodePath);
    EXPECT_EQ(run.exitCode, kExitFailed) << c.nodePath << "\n" << run.out;
    EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("host path:"), std::string::npos) << run.out;
  }
}

// What a person types is UTF-8 and is converted as a node's path would be;
// a prefix with a letter beyond ASCII matches the node's spelling in its
// code page, whatever the letter case.
TEST_F(CheckPathTest, TypedPathsAreUtf8AndPrefixesMatchInTheNodesCodePage) {
  std::filesystem::create_directories(dir_.File("pr\xC3\xBC" "f"));
  ASSERT_TRUE(testfiles::WriteWhole(dir_.File("ed/PR\xC3\x9C" "FUNG.TXT"), "x"));
  const std::string map = Map() + "RTOSPath4=/Pr\xC3\xBC" "f\nServerPath4=" +
                          dir_.File("pr\xC3\xBC" "f") + "\n";
  const struct {
    const char* nodePath;
    const char* row;
    std::string hostPath;
    const char* exists;
  } cases[] = {
      {"/ED/PR\xC3\x9C" "FUNG.TXT", "row:       1 ", "ed/PR\xC3\x9C" "FUNG.TXT", "exists:    yes\n"},
      {"/ed/pr\xC3\xBC" "fung.txt", "row:       1 ", "ed/pr\xC3\xBC" "fung.txt", "exists:    yes\n"},
      {"/PR\xC3\x9C" "F/neu.txt", "row:       4 ", "pr\xC3\xBC" "f/neu.txt", "exists:    no\n"},
  };
  for (const auto& c : cases) {
    const testutil::ToolRun run = Check(map, c.nodePath);
    EXPECT_EQ(run.exitCode, kExitOk) << c.nodePath << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.row), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("host path: " + dir_.File(c.hostPath) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(c.exists), std::string::npos) << run.out;
  }
}

// A path the server would refuse says so and why, instead of "exists: no";
// control characters are shown escaped, never raw.
TEST_F(CheckPathTest, NamesTheServerRefusesSaySoAndWhy) {
  const struct {
    const char* nodePath;
    const char* why;
  } cases[] = {
      {"/ED/a:b", "refused:   the part \"a:b\" holds :, which names may not hold"},
      {"/ED/docs/what?.txt", "refused:   the part \"what?.txt\" holds ?"},
      {"/ED/x\x01y", "refused:   the part \"x\\x01y\" holds \\x01"},
      {"/ED/.../a", "refused:   the part \"...\" is nothing but dots and spaces"},
      {"/ED/\xD0\x96.txt",
       "not mapped: '\xD0\x96' (U+0416) has no form in the nodes' code page 1252"},
      // U+009B opens a terminal's escape sequence as ESC [ does.
      {"/ED/\xC2\x9B" "2J", "not mapped: '\\u009B' (U+009B) has no form"},
  };
  for (const auto& c : cases) {
    const testutil::ToolRun run = Check(Map(), c.nodePath);
    EXPECT_EQ(run.exitCode, kExitFailed) << c.nodePath << "\n" << run.out;
    EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("exists:"), std::string::npos) << run.out;
    for (size_t i = 0; i < run.out.size(); ++i) {
      const auto ch = static_cast<unsigned char>(run.out[i]);
      EXPECT_TRUE(ch == '\n' || ch >= 0x20) << "raw control character";
      const bool c1 = ch == 0xC2 && i + 1 < run.out.size() &&
                      static_cast<unsigned char>(run.out[i + 1]) < 0xA0;
      EXPECT_FALSE(c1) << "raw control character of U+0080 to U+009F";
    }
  }
  // The nodes' byte 0x81 stands for U+0081: a mapped path with it shows it
  // escaped, too.
  const testutil::ToolRun mapped = Check(Map(), "/ED/x\xC2\x81y");
  EXPECT_EQ(mapped.exitCode, kExitOk) << mapped.out;
  EXPECT_NE(mapped.out.find("host path: " + dir_.File("ed/x\\u0081y") + "\n"), std::string::npos)
      << mapped.out;
  const testutil::ToolRun escaped = Check(Map(), "/XY/\x1b[2J");
  EXPECT_EQ(escaped.out.rfind("node path: /XY/\\x1B[2J\n", 0), 0u) << escaped.out;
}

TEST_F(CheckPathTest, AMapTheDaemonWouldRefuseIsAConfigurationError) {
  const struct {
    std::string settings;
    const char* message;
  } cases[] = {
      {"RTOSPath1=/ED\n", "path map row 1: RTOSPath1=/ED has no ServerPath1"},
      {"RTOSPath2=/ED\nServerPath2=relative\n", "is not an absolute path"},
      {"LogMask=x\n", "LogMask"},
      // Refused for a value no row holds: no path of it would be served.
      {"RTOSPath1=/ED\nServerPath1=/srv\nLearnSNfromNetwork=0\nOwnStation=0x10\n",
       "OwnStation=0x10 is no station number"},
  };
  for (const auto& c : cases) {
    const testutil::ToolRun run = Check(c.settings, "/ED/a");
    EXPECT_EQ(run.exitCode, kExitConfig) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  const testutil::ToolRun missing =
      daemontest::RunWinlodexd({"--config", dir_.File("none.ini"), "--check-path", "/ED"});
  EXPECT_EQ(missing.exitCode, kExitConfig);
  EXPECT_NE(missing.err.find("cannot read " + dir_.File("none.ini")), std::string::npos);
}

}  // namespace
}  // namespace lodexd
