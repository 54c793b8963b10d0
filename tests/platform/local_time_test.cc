#include <chrono>

#include <gtest/gtest.h>

#include "common/time_zone.h"
#include "platform/host_files.h"

namespace platform {
namespace {

constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
constexpr int64_t kUnitsPerMillisecond = 10'000;
constexpr int64_t kUnitsPerSecond = 10'000'000;
constexpr FileTime kUnitsPerDay = 864'000'000'000ULL;
// 1983-12-31 00:00 on the file time scale; read as a local file time it is
// local midnight of the day the node dates count from.
constexpr FileTime kNodeEpochAsFileTime = 120'861'504'000'000'000ULL;

// Central European rule as a POSIX TZ string, so no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kUtc = "UTC0";

// The file time that reads as the given calendar date and time on a clock
// at offset 0 (a UTC instant, or a local wall-clock reading).
FileTime At(int year, unsigned month, unsigned day, int hour, int minute, int second,
            int millisecond = 0, int extraUnits = 0) {
  using namespace std::chrono;
  const int64_t days =
      sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
  const int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
  const int64_t units = seconds * kUnitsPerSecond + millisecond * kUnitsPerMillisecond + extraUnits;
  return static_cast<FileTime>(static_cast<int64_t>(kUnixEpochAsFileTime) + units);
}

// Local times are Berlin's unless a case says otherwise.
class LocalTimeTest : public ::testing::Test {
 protected:
  testutil::ScopedTimeZone zone_{kBerlin};
};

TEST_F(LocalTimeTest, ConvertsWithTheOffsetInForceAtTheInstant) {
  const struct {
    const char* what;
    const char* zone;
    FileTime utc;
    FileTime local;
    bool localReadingIsUnique;  // false in the hour that occurs twice in autumn
  } kCases[] = {
      {"winter", kBerlin, At(2026, 1, 15, 12, 0, 0), At(2026, 1, 15, 13, 0, 0), true},
      {"summer", kBerlin, At(2026, 7, 15, 12, 0, 0), At(2026, 7, 15, 14, 0, 0), true},
      {"sub-second part kept", kBerlin, At(2026, 7, 15, 12, 0, 0, 123, 4567),
       At(2026, 7, 15, 14, 0, 0, 123, 4567), true},
      {"last winter second before spring", kBerlin, At(2026, 3, 29, 0, 59, 59, 999, 9999),
       At(2026, 3, 29, 1, 59, 59, 999, 9999), true},
      {"first summer second", kBerlin, At(2026, 3, 29, 1, 0, 0), At(2026, 3, 29, 3, 0, 0), true},
      {"last summer second", kBerlin, At(2026, 10, 25, 0, 59, 59), At(2026, 10, 25, 2, 59, 59),
       false},
      {"first winter second after autumn", kBerlin, At(2026, 10, 25, 1, 0, 0),
       At(2026, 10, 25, 2, 0, 0), false},
      {"after the repeated hour", kBerlin, At(2026, 10, 25, 2, 0, 0), At(2026, 10, 25, 3, 0, 0),
       true},
      {"year turns locally", kBerlin, At(1983, 12, 31, 23, 30, 0), At(1984, 1, 1, 0, 30, 0),
       true},
      {"before 1970", kBerlin, At(1969, 12, 31, 23, 59, 59, 500), At(1970, 1, 1, 0, 59, 59, 500),
       true},
      {"one second before 1970 UTC", kBerlin, At(1970, 1, 1, 0, 0, 0) - kUnitsPerSecond,
       At(1970, 1, 1, 0, 59, 59), true},
      {"west of Greenwich, summer", kNewYork, At(2026, 7, 15, 12, 0, 0),
       At(2026, 7, 15, 8, 0, 0), true},
      {"west of Greenwich, winter", kNewYork, At(2026, 1, 15, 3, 0, 0, 250),
       At(2026, 1, 14, 22, 0, 0, 250), true},
      {"UTC", kUtc, At(2026, 7, 15, 12, 0, 0, 1), At(2026, 7, 15, 12, 0, 0, 1), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedTimeZone caseZone(c.zone);
    EXPECT_EQ(FileTimeToLocalFileTime(c.utc), c.local);
    if (c.localReadingIsUnique) {
      EXPECT_EQ(LocalFileTimeToFileTime(c.local), c.utc);
    } else {
      // Either of the two instants that show this reading will do.
      const FileTime back = LocalFileTimeToFileTime(c.local);
      EXPECT_TRUE(back == c.utc || back == c.utc + 3'600 * kUnitsPerSecond ||
                  back == c.utc - 3'600 * kUnitsPerSecond)
          << back;
      EXPECT_EQ(FileTimeToLocalFileTime(back), c.local);
    }
  }
}

TEST_F(LocalTimeTest, NodeTimeStampsCountFromLocalMidnightOfTheEpoch) {
  // 1984-01-01 00:00:01.500 in Berlin is 1983-12-31 23:00:01.500 UTC.
  const FileTime utc = At(1983, 12, 31, 23, 0, 1, 500);
  const FileTime local = FileTimeToLocalFileTime(utc);
  ASSERT_GE(local, kNodeEpochAsFileTime);
  EXPECT_EQ(local - kNodeEpochAsFileTime, kUnitsPerDay + 1'500 * kUnitsPerMillisecond);
  EXPECT_EQ(LocalFileTimeToFileTime(kNodeEpochAsFileTime + kUnitsPerDay +
                                    1'500 * kUnitsPerMillisecond),
            utc);

  // Node date 0, time 0: local midnight starting 31 December 1983.
  EXPECT_EQ(LocalFileTimeToFileTime(kNodeEpochAsFileTime), At(1983, 12, 30, 23, 0, 0));

  // The last node day (65535) in summer: 2163-06-05, still exact.
  const FileTime lastDay = kNodeEpochAsFileTime + 65'535 * kUnitsPerDay;
  EXPECT_EQ(lastDay, At(2163, 6, 5, 0, 0, 0));
  EXPECT_EQ(LocalFileTimeToFileTime(lastDay), At(2163, 6, 4, 22, 0, 0));
  EXPECT_EQ(FileTimeToLocalFileTime(At(2163, 6, 4, 22, 0, 0)), lastDay);
}

TEST_F(LocalTimeTest, LocalDateTimeOfUtcFileTimes) {
  const struct {
    const char* what;
    FileTime utc;
    LocalDateTime expected;
  } kCases[] = {
      {"listing example", At(2026, 12, 7, 13, 5, 0), {2026, 12, 7, 14, 5, 0}},
      {"summer", At(2026, 7, 15, 12, 0, 30, 999), {2026, 7, 15, 14, 0, 30}},
      {"day turns locally", At(2026, 6, 30, 22, 59, 59), {2026, 7, 1, 0, 59, 59}},
      {"year turns locally", At(1983, 12, 31, 23, 0, 1, 500), {1984, 1, 1, 0, 0, 1}},
      {"before 1970, half a second", At(1969, 12, 31, 23, 59, 59, 500), {1970, 1, 1, 0, 59, 59}},
      {"long before 1970", At(1901, 2, 3, 4, 5, 6, 700), {1901, 2, 3, 5, 5, 6}},
      {"leap day", At(2024, 2, 29, 12, 0, 0), {2024, 2, 29, 13, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const LocalDateTime got = FileTimeToLocalDateTime(c.utc);
    EXPECT_EQ(got.year, c.expected.year);
    EXPECT_EQ(got.month, c.expected.month);
    EXPECT_EQ(got.day, c.expected.day);
    EXPECT_EQ(got.hour, c.expected.hour);
    EXPECT_EQ(got.minute, c.expected.minute);
    EXPECT_EQ(got.second, c.expected.second);
  }
}

}  // namespace
}  // namespace platform
