// What a service takes from its environment: JOURNAL_STREAM's value, the
// open-file limit, its unit's sandbox.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/temp_files.h"

namespace platform {
namespace {

TEST(ParseJournalStreamTest, DeviceColonInodeInDecimal) {
  const struct {
    const char* value;
    bool ok;
    uint64_t device;
    uint64_t inode;
  } cases[] = {
      {"8:12345", true, 8, 12345},
      {"0:0", true, 0, 0},
      {"18446744073709551615:1", true, 18446744073709551615u, 1},
      {nullptr, false, 0, 0},
      {"", false, 0, 0},
      {"8", false, 0, 0},
      {"8:", false, 0, 0},
      {":5", false, 0, 0},
      {"8:5:1", false, 0, 0},
      {"8: 5", false, 0, 0},
      {"-8:5", false, 0, 0},
      {"0x8:5", false, 0, 0},
      {"18446744073709551616:1", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t device = 7;
    uint64_t inode = 7;
    EXPECT_EQ(ParseJournalStream(c.value, &device, &inode), c.ok) << (c.value ? c.value : "null");
    if (c.ok) {
      EXPECT_EQ(device, c.device);
      EXPECT_EQ(inode, c.inode);
    }
  }
}

// The soft limit of open files goes up to the hard one, so that the open
// jobs of many nodes are not refused at a desktop's 1024.
TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t raised = RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace platform

// What `systemctl show` tells of a unit's sandbox, as the shipped unit and
// its drop-ins make it.
TEST(ServiceSandboxTest, ParsedFromTheServiceManagersWords) {
  const struct {
    const char* what;
    const char* shown;
    bool loaded;
    platform::ServiceSandbox expected;
  } cases[] = {
      {"the shipped unit with a drop-in",
       "LoadState=loaded\nPrivateTmp=yes\nProtectHome=yes\nProtectSystem=strict\n"
       "ReadWritePaths=/srv/winlodex -/data/vestral\nLogsDirectory=winlodex\nUser=winlodex\n",
       true,
       {true, true, true, {"/srv/winlodex", "/data/vestral", "/var/log/winlodex"}, "winlodex"}},
      {"a unit loosened by its operator",
       "LoadState=loaded\nPrivateTmp=no\nProtectHome=read-only\nProtectSystem=full\n"
       "ReadWritePaths=\nLogsDirectory=\nUser=\n",
       true,
       {false, true, false, {}, ""}},
      {"a unit not installed", "LoadState=not-found\nPrivateTmp=no\n", false, {}},
      {"no answer at all", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ServiceSandbox sandbox;
    ASSERT_EQ(platform::ParseUnitSandbox(c.shown, &sandbox), c.loaded);
    if (!c.loaded) continue;
    EXPECT_EQ(sandbox.privateTmp, c.expected.privateTmp);
    EXPECT_EQ(sandbox.protectHome, c.expected.protectHome);
    EXPECT_EQ(sandbox.strict, c.expected.strict);
    EXPECT_EQ(sandbox.writablePaths, c.expected.writablePaths);
    EXPECT_EQ(sandbox.user, c.expected.user);
  }
}

// Writable below a ReadWritePaths= entry however the path is spelt or led
// there by a link; not in a sibling that merely shares the prefix.
TEST(ServiceSandboxTest, WritableOnlyBelowItsPaths) {
  testfiles::TempDir dir("sandbox");
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(dir.File("srv/ed"));
  std::filesystem::create_directories(dir.File("srvx"));
  std::filesystem::create_directory_symlink(dir.File("srv/ed"), dir.File("link"));
  platform::ServiceSandbox sandbox;
  sandbox.strict = true;
  sandbox.protectHome = true;
  sandbox.writablePaths = {dir.File("srv") + "/"};
  const struct {
    std::string path;
    bool writable;
  } cases[] = {
      {dir.File("srv"), true},         {dir.File("srv/ed/new"), true},
      {dir.File("srv/../srv/ed"), true}, {dir.File("link/a"), true},
      {dir.File("srvx"), false},       {dir.File("srv/../srvx"), false},
      {"/home/op/srv", false},         {"/root", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SandboxLetsWrite(sandbox, c.path), c.writable) << c.path;
  }
  EXPECT_TRUE(platform::SandboxHides(sandbox, "/home/op"));
  EXPECT_TRUE(platform::SandboxHides(sandbox, "/run/user/1000"));
  EXPECT_FALSE(platform::SandboxHides(sandbox, "/homework"));
}
