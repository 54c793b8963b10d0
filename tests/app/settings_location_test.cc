// Where the window keeps its settings: beside a copy in a build tree, in the
// user's configuration directory for an installed copy.
#include "app/settings_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/Settings.h"
#include "common/temp_files.h"

namespace {

class SettingsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // An executable at root/relative (its directories made), returned as a path.
  std::string Executable(const std::string& relative) const {
    const std::filesystem::path path = root_.File(relative);
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(testfiles::WriteWhole(path.string(), "#!/bin/sh\n"));
    return path.string();
  }
  // Writes PREFIX/share/applications/winlodex.desktop; only "usr" gets one below, which makes
  // usr/bin the installed copy.
  void DesktopEntry(const std::string& prefix) const {
    const std::filesystem::path path = root_.File(prefix + "/share/applications/winlodex.desktop");
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(testfiles::WriteWhole(path.string(), "[Desktop Entry]\n"));
  }

  testfiles::TempDir root_{"settings_location"};
};

TEST_F(SettingsLocationTest, BuildTreeKeepsTheFileBesideInstalledCopyInTheConfigDirectory) {
  const std::string built = Executable("build/bin/winlodex");
  const std::string installed = Executable("usr/bin/winlodex");
  const std::string looseCopy = Executable("tools/bin/winlodex");  // a bin without a desktop entry
  DesktopEntry("usr");
  // The environment holds the configuration directory first and the home second: a relative or
  // unset configuration directory falls back to HOME/.config, and with neither set the file stays
  // beside the executable.
  const struct {
    const char* name;
    std::string executable;
    SettingsEnvironment environment;
    std::string expected;
  } cases[] = {
      {"build tree", built, {"/home/op/.cfg", "/home/op"}, root_.File("build/bin/winlodex.ini")},
      {"copy of its own", looseCopy, {"/home/op/.cfg", "/home/op"},
       root_.File("tools/bin/winlodex.ini")},
      {"installed", installed, {"/home/op/.cfg", "/home/op"}, "/home/op/.cfg/winlodex/winlodex.ini"},
      {"installed, XDG_CONFIG_HOME unset", installed, {nullptr, "/home/op"},
       "/home/op/.config/winlodex/winlodex.ini"},
      {"installed, XDG_CONFIG_HOME relative", installed, {"cfg", "/home/op"},
       "/home/op/.config/winlodex/winlodex.ini"},
      {"installed, no home at all", installed, {nullptr, nullptr},
       root_.File("usr/bin/winlodex.ini")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowSettingsPath(c.executable, c.environment), c.expected) << c.name;
  }
}

TEST_F(SettingsLocationTest, ACopyInADirectoryTheUserMayNotWriteCountsAsInstalled) {
  // Root passes permission checks, so the read-only directory would still be writable to it.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every directory";
  const std::string executable = Executable("readonly/winlodex");
  // With owner write removed the copy cannot keep a file beside itself, so the path goes to
  // HOME/.config.
  std::filesystem::permissions(root_.File("readonly"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(WindowSettingsPath(executable, {nullptr, "/home/op"}),
            "/home/op/.config/winlodex/winlodex.ini");
}

TEST(DefaultSettingsLocationTest, TheTestProgramIsInABuildTree) {
  char exe[4096] = {};
  // readlink writes no terminating NUL; the zeroed buffer and the size minus one leave one in
  // place.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(DefaultWindowSettingsPath(), SettingsPathForExecutable(exe));
}

}  // namespace
