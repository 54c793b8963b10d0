// What a service takes from its environment: JOURNAL_STREAM's value.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include <cstdint>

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
