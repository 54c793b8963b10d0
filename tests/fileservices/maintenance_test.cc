// Directory and file maintenance: mkdir and rmdir, file deletion and its
// causes, the free-space figure and report, and file times read into a job
// and set from a request, in local time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "common/temp_files.h"
#include "common/time_zone.h"
#include "common/wait.h"
#include "fileservices/maintenance.h"
#include "fileservices/ramfile.h"
#include "platform/host_files.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/jobs.h"

namespace {

using platform::FileTime;

// POSIX time-zone rule: one hour east of UTC in winter, with summer time from the last Sunday of
// March to the last Sunday of October, ending at 03:00 local. The local dates the tests expect
// rest on these offsets.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// File times count 100-nanosecond units, so one millisecond is kUnitsPerMs units and one second is
// 10,000,000. This constant is the Unix epoch in that count, and UtcAt builds on it.
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
constexpr FileTime kUnitsPerMs = 10'000;

// The UTC instant of a calendar date and time as a host file time.
FileTime UtcAt(int year, unsigned month, unsigned day, int hour, int minute, int second, int ms) {
  using namespace std::chrono;
  // sys_days counts days since 1 January 1970. For 31 December 1983 that is 5112, one short of the
  // 5113 days that span 1970 to 1983 with its three leap years.
  const int64_t days = sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
  // For UtcAt(1983, 12, 31, 23, 0, 1, 500) this gives 5112 * 86,400 + 82,801 seconds.
  const int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second;
  // The seconds are scaled by 10,000,000. The 500 ms of the example then add a further 5,000,000
  // units.
  return static_cast<FileTime>(static_cast<int64_t>(kUnixEpochAsFileTime) + seconds * 10'000'000 +
                               ms * static_cast<int64_t>(kUnitsPerMs));
}

// Days from 31 December 1983 to the given date.
uint32_t NodeDay(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Counted from 31 December 1983, so that day is 0 and NodeDay(1984, 1, 1) is 1, the node date
  // the tests pair with 1 January 1984.
  return static_cast<uint32_t>(
      (sys_days{std::chrono::year{year} / month / day} - sys_days{1983y / 12 / 31}).count());
}

// Each test gets the Berlin time zone, a fake node link whose sent records and logged errors it
// inspects, and a fresh temporary directory whose files the jobs point at.
class MaintenanceTest : public ::testing::Test {
 protected:
  // Every test writes below dir_, so a directory that could not be made stops the test here.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // savedCwd_ is filled only by WorkInTempDir, so tests that never changed directory skip the
  // chdir back.
  void TearDown() override {
    if (!savedCwd_.empty()) {
      EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    }
  }

  // Relative host paths resolve inside the temporary directory until the
  // test ends.
  void WorkInTempDir() {
    // The working directory is saved before the chdir so that TearDown can return to it and later
    // tests see their usual relative paths.
    savedCwd_ = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  void MakeFile(const std::string& name) { ASSERT_TRUE(testfiles::WriteWhole(Path(name), "data")); }

  // A job as R_in leaves it; request carries string 1 and, after it, the
  // bytes stamp (the date and time of a C011).
  Auftrag* Job(const std::string& hostPath, const char* mode = "8011",
               const std::vector<uint8_t>& stamp = {}) {
    // The request names station 05, job 3, code 'R' and the given mode word. r[REC_CHAIN] is read
    // as the position the stamp follows, so its six bytes land at p + 1 through p + 6.
    FakeLodex::Record r = MakeRequest("05", 3, 'R', mode, "0010", {"/H0/F"});
    const int p = r[REC_CHAIN];
    for (size_t i = 0; i < stamp.size(); ++i) r[p + 1 + i] = stamp[i];
    // The handlers read the shared request buffer, not r, so the whole record is copied there
    // before TakeRequestFields fills the job from it. A test may still change Request()
    // afterwards, as the REC_CHAIN tests do.
    std::memcpy(Request(), r.data(), RECORD_SIZE);
    Auftrag* job = NewAuftrag();
    TakeRequestFields(job);
    // The host path is what the operation acts on. The node path stays "/H0", the name the
    // free-space report prints.
    SetJobHostPath(job, hostPath, dir_.Path());
    std::snprintf(job->node_path, sizeof job->node_path, "%s", "/H0");
    return job;
  }

  // Error codes of the 'L' records sent since the last call, as hex text.
  std::vector<std::string> TakeErrorRecords() {
    std::vector<std::string> codes;
    for (const auto& r : lodex_.sent) {
      // Only 'L' records count. Their four-character parameter holds the error code in hex, so
      // "0032" is code 50 and "0009" is code 9.
      if (r[REC_CODE] == 'L') codes.push_back(Field(r, REC_PARAM, 4));
    }
    // Clearing sent makes each call report only what was sent since the previous call. Records of
    // other codes are dropped unread.
    lodex_.sent.clear();
    return codes;
  }

  // Reads the last-write time as a UTC file time, the same scale UtcAt produces, so the two
  // compare directly.
  static FileTime LastWrite(const std::string& path) {
    platform::FileStatus status;
    EXPECT_TRUE(platform::StatPath(platform::HostPath{path}, &status));
    return status.lastWriteTime;
  }

  // Opens a time handle on the file and sets its times from a UTC file time.
  static void SetLastWrite(const std::string& path, FileTime utc) {
    platform::FileTimeHandle file;
    ASSERT_EQ(file.Open(platform::HostPath{path}), 0);
    ASSERT_TRUE(file.SetTimes(utc));
  }

  // Members are built in declaration order and destroyed in reverse, so the zone is in force
  // before lodex_ and dir_ exist and stays in force until both are gone.
  testutil::ScopedTimeZone zone_{kBerlin};  // first: local times are Berlin's throughout
  FakeLodex lodex_;
  testfiles::TempDir dir_{"maintenance"};

 private:
  // Empty until WorkInTempDir runs. TearDown uses it to decide whether to change back.
  std::string savedCwd_;
};

// Big-endian date (2 bytes) and time (4 bytes) as a request carries them.
std::vector<uint8_t> Stamp(uint16_t date, uint32_t time) {
  // Most significant byte first: Stamp(1, 1500) gives 00 01 00 00 05 DC, since 1500 is 0x05DC.
  return {static_cast<uint8_t>(date >> 8),  static_cast<uint8_t>(date),
          static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
          static_cast<uint8_t>(time >> 8),  static_cast<uint8_t>(time)};
}

// The cases share the directory and run in order. "existing directory" fails only because "new
// directory" made NEW. "empty directory" removes the INNER that "translated path" created, whose
// backslashes became host separators.
TEST_F(MaintenanceTest, MakeAndRemoveDirectories) {
  // A directory holding a file, so rmdir on it must fail and leave the file in place, as the last
  // check confirms.
  ASSERT_TRUE(std::filesystem::create_directory(Path("FULL")));
  MakeFile("FULL/f");
  const struct {
    const char* what;
    int (*operation)(Auftrag*);
    std::string host;
    int result;
    std::string logged;  // the operation's own line; the error text follows
    std::string record;
  } kCases[] = {
      {"new directory", dir_make, Path("NEW"), 0, "", ""},
      {"translated path", dir_make, dir_.Path() + "\\NEW\\INNER", 0, "", ""},
      {"existing directory", dir_make, Path("NEW"), -1,
       "dir_make(): cant mkdir(" + Path("NEW") + ").\n", "0030"},
      {"missing parent", dir_make, Path("NONE/X"), -1,
       "dir_make(): cant mkdir(" + Path("NONE/X") + ").\n", "0030"},
      {"non-empty directory", dir_remove, Path("FULL"), -1,
       "dir_remove(): cant rmdir(" + Path("FULL") + ").\n", "0031"},
      {"missing directory", dir_remove, Path("NONE"), -1,
       "dir_remove(): cant rmdir(" + Path("NONE") + ").\n", "0031"},
      {"empty directory", dir_remove, dir_.Path() + "\\NEW\\INNER", 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty log, so the two-line count covers only its own failure.
    lodex_.ClearLog();
    EXPECT_EQ(c.operation(Job(c.host)), c.result);
    const std::vector<std::string> records = TakeErrorRecords();
    if (c.result == 0) {
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(lodex_.errors.empty());
    } else {
      // A failure sends exactly one 'L' record: 0030 for mkdir, 0031 for rmdir.
      EXPECT_EQ(records, std::vector<std::string>{c.record});
      // Two log lines are expected: the operation's own line first, then the text of the error
      // code.
      ASSERT_EQ(lodex_.errors.size(), 2u);
      EXPECT_EQ(lodex_.errors[0], c.logged);
    }
  }
  // NEW survives because no case removes it. INNER is gone, and FULL still holds its file.
  EXPECT_TRUE(std::filesystem::is_directory(Path("NEW")));
  EXPECT_FALSE(std::filesystem::exists(Path("NEW/INNER")));
  EXPECT_TRUE(std::filesystem::exists(Path("FULL/f")));
}

TEST_F(MaintenanceTest, PathsShorterThanTwoCharactersNeverReachTheHost) {
  // The temporary directory becomes the working directory. If a short relative name did reach the
  // host, "R" would appear there or "Q" would vanish, and the final checks catch either.
  WorkInTempDir();
  ASSERT_TRUE(std::filesystem::create_directory(Path("Q")));
  const struct {
    int (*operation)(Auftrag*);
    const char* host;
    const char* logged;
  } kCases[] = {
      {dir_make, "R", "dir_make(): cant mkdir().\n"},
      {dir_make, "", "dir_make(): cant mkdir().\n"},
      {dir_remove, "Q", "dir_remove(): cant rmdir().\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged + std::string(c.host));
    lodex_.ClearLog();
    // All three fail with 002F, a code distinct from the 0030 and 0031 of host failures. The
    // logged line carries an empty path.
    EXPECT_EQ(c.operation(Job(c.host)), -1);
    EXPECT_EQ(TakeErrorRecords(), std::vector<std::string>{"002F"});
    ASSERT_FALSE(lodex_.errors.empty());
    EXPECT_EQ(lodex_.errors[0], c.logged);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("R")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Q")));
}

TEST_F(MaintenanceTest, DeletingAFileReportsTheCauseAndLogsNothingElse) {
  // The cases run in order on shared files. The first case deletes GONE, so the second finds it
  // missing.
  MakeFile("GONE");
  MakeFile("PLAIN");
  MakeFile("LOCKED");
  // With mode 0444 the delete is refused with 0009, and LOCKED survives.
  ASSERT_EQ(chmod(Path("LOCKED").c_str(), 0444), 0);
  ASSERT_TRUE(std::filesystem::create_directory(Path("DIR")));
  const struct {
    const char* what;
    std::string host;
    const char* record;  // empty: deleted
    const char* text;
  } kCases[] = {
      {"existing file", Path("GONE"), "", ""},
      {"missing file", Path("GONE"), "0032", "FILE NOT FOUND"},
      {"missing directory on the path", Path("NONE/f"), "0032", "FILE NOT FOUND"},
      {"a directory", Path("DIR"), "0032", "FILE NOT FOUND"},
      {"a file taken for a directory", Path("PLAIN/f"), "0031", "DIRECTORY NOT FOUND"},
      {"read-only file", Path("LOCKED"), "0009", "ACCESS NOT ALLOWED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    lodex_.ClearLog();
    Auftrag* job = Job(c.host, "8001");
    // An empty record marks the one case expected to succeed: it returns 0, sends no record and
    // leaves the DELETED mark off.
    if (c.record[0] == '\0') {
      EXPECT_EQ(DeleteHostFile(job), 0);
      EXPECT_TRUE(TakeErrorRecords().empty());
      EXPECT_FALSE(job->flags2.Has(JobMark::DELETED));
      continue;
    }
    EXPECT_EQ(DeleteHostFile(job), -1);
    EXPECT_EQ(TakeErrorRecords(), std::vector<std::string>{c.record});
    // A refused delete logs exactly one station-tagged line whose text matches the record: 0032
    // (50) is FILE NOT FOUND, 0031 (49) DIRECTORY NOT FOUND, and 0009 (9) ACCESS NOT ALLOWED.
    EXPECT_EQ(lodex_.errors,
              std::vector<std::string>{">> #LODEX:SN05/:" + std::string(c.text) + " (NETWORK)"});
    // Only a failed delete marks the job DELETED.
    EXPECT_TRUE(job->flags2.Has(JobMark::DELETED));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("GONE")));
  EXPECT_TRUE(std::filesystem::exists(Path("LOCKED")));
}

TEST(DeleteFailure, CodeFollowsTheCause) {
  const struct {
    int error;
    int code;
  } kCases[] = {{ENOENT, 50}, {EISDIR, 50},  {EACCES, 9}, {EPERM, 9}, {ENODEV, 3},
                {EBUSY, 53},  {ENOTDIR, 49}, {EIO, 4},    {EROFS, 4}};
  for (const auto& c : kCases) {
    // The host errno becomes a code for a delete request, and ErrorNumber gives its number. EISDIR
    // shares 50 with ENOENT, which is why deleting a directory reports FILE NOT FOUND. ENOTDIR
    // gives the 49 of "a file taken for a directory".
    EXPECT_EQ(ErrorNumber(HostErrorCode(HostRequest::kDelete, c.error)), c.code) << c.error;
  }
}

TEST(FreeSpace, FigureIsInWholeMegabytes) {
  const struct {
    uint64_t bytes;
    int figure;
  } kCases[] = {
      {0, 0},
      {1'048'575, 0},
      {1'048'576, 1},
      {1'572'864, 1},
      {uint64_t{INT_MAX} * 1'048'576 + 1'048'575, INT_MAX},
      {uint64_t{1} << 51, INT_MAX},
      {UINT64_MAX, INT_MAX},
  };
  // Bytes are divided by 1,048,576 and rounded down, so 1,048,575 gives 0 and 1,572,864 (one and a
  // half) gives 1. Any count of INT_MAX megabytes or more, up to UINT64_MAX, gives INT_MAX rather
  // than wrapping.
  for (const auto& c : kCases) EXPECT_EQ(FreeSpaceMegabytes(c.bytes), c.figure) << c.bytes;
}

// The figure of path equals that of the volume at base. Free space moves
// while other programs write, so the figure is taken between two readings
// of base that agree.
void ExpectSameVolume(const platform::HostPath& path, const std::string& base) {
  bool readBase = true;
  uint64_t before = 0;
  int figure = -1;
  // WaitUntil calls the lambda repeatedly until it returns true and reports whether that happened.
  // before and figure keep the values of the last call, and those are the values checked.
  const bool settled = testutil::WaitUntil([&] {
    uint64_t after = 0;
    readBase = platform::FreeBytes(platform::HostPath{base}, &before);
    figure = FreeSpaceFigure(path);
    // The second reading is taken only if the first succeeded.
    readBase = readBase && platform::FreeBytes(platform::HostPath{base}, &after);
    // A failed reading also ends the loop, so the next check reports it at once instead of after
    // the wait. Readings are compared in whole megabytes, so writes that leave the figure
    // unchanged do not force a retry.
    return !readBase || FreeSpaceMegabytes(before) == FreeSpaceMegabytes(after);
  });
  ASSERT_TRUE(readBase) << base;
  ASSERT_TRUE(settled) << "free space never settled";
  // The path's figure must equal the base's figure from the reading taken just before it.
  EXPECT_EQ(figure, FreeSpaceMegabytes(before)) << path.prefix << " " << path.rest;
}

TEST_F(MaintenanceTest, FreeSpaceIsMeasuredOnTheVolumeOfThePath) {
  ExpectSameVolume(platform::HostPath{dir_.Path()}, dir_.Path());
  // Its nearest existing ancestor, below the prefix and above it.
  ExpectSameVolume(platform::HostPath{dir_.Path(), "\\NOT\\YET"}, dir_.Path());
  // The same missing directories, now inside the prefix rather than after it, must also fall back
  // to dir_.
  ExpectSameVolume(platform::HostPath{dir_.Path() + "\\NOT\\YET"}, dir_.Path());

  // A volume of its own elsewhere below the root, when this host has one.
  struct stat shm;
  struct stat tmp;
  ASSERT_EQ(stat(dir_.Path().c_str(), &tmp), 0);
  // /dev/shm counts only when its st_dev differs from the temporary directory's. A missing path
  // below it must then be measured on that device, not on the temporary directory's.
  if (stat("/dev/shm", &shm) == 0 && shm.st_dev != tmp.st_dev) {
    ExpectSameVolume(platform::HostPath{"/dev/shm/lodex/none"}, "/dev/shm");
  }

  // An empty path, and a path with an empty prefix, give -1.
  EXPECT_EQ(FreeSpaceFigure(platform::HostPath{}), -1);
  EXPECT_EQ(FreeSpaceFigure(platform::HostPath{"", "\\x"}), -1);
}

TEST_F(MaintenanceTest, DriveLetterPathsAreMeasuredAtTheirRoot) {
  // The temporary directory becomes the working directory, so "C:" below is a relative directory
  // name created there.
  WorkInTempDir();
  // No "C:" here: the root cannot be asked.
  EXPECT_EQ(FreeSpaceFigure(platform::HostPath{"C:\\DATA\\X"}), -1);
  // With a "C:" directory in the working directory the root "C:\" answers,
  // though nothing below it exists.
  ASSERT_TRUE(std::filesystem::create_directory(Path("C:")));
  // Both the whole path in the prefix and the same path split after "C:\DATA" are measured at the
  // root "C:\".
  EXPECT_GE(FreeSpaceFigure(platform::HostPath{"C:\\DATA\\X"}), 0);
  EXPECT_GE(FreeSpaceFigure(platform::HostPath{"C:\\DATA", "\\X"}), 0);
  // No "D:" directory exists, so its root cannot be asked and the figure is -1.
  EXPECT_EQ(FreeSpaceFigure(platform::HostPath{"D:\\DATA\\X"}), -1);
}

TEST_F(MaintenanceTest, FreeSpaceReportTextOrAnErrorRecord) {
  const struct {
    const char* what;
    std::string host;
    bool known;
  } kCases[] = {{"known", dir_.Path() + "\\NOT\\YET", true}, {"unknown", "Q:\\X", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    lodex_.ClearLog();
    // "800D" asks for free space. In the known case the path does not exist, but its ancestor dir_
    // does.
    Auftrag* job = Job(c.host, "800D");
    const int figure = free_in(job);
    // The figure is non-negative exactly when the volume could be measured.
    EXPECT_EQ(figure >= 0, c.known) << figure;
    if (!c.known) {
      // Without an answer the node would wait for its own time-out.
      EXPECT_EQ(TakeErrorRecords().size(), 1u);
      // The job is deleted too, so nothing is left waiting to send.
      EXPECT_TRUE(IsDeleted(*job));
      continue;
    }
    // On success the report goes into the job's RAM file as one buffer, which is marked as the
    // source of the data to send.
    EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
    ASSERT_EQ(job->ramfile.BufferCount(), 1u);
    char number[16];
    // The figure is right-aligned in six characters, so 1234 appears as two spaces then 1234.
    // Lines end in carriage returns, and the text ends with byte 0xFF.
    std::snprintf(number, sizeof number, "%6d", figure);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(job->ramfile.First().text)),
              "FREE SPACE ON     /H0:\r" + std::string(number) + "    KB\r\xFF");
    EXPECT_TRUE(TakeErrorRecords().empty());
    EXPECT_TRUE(lodex_.errors.empty());
  }
}

TEST(NodeTimeStamps, ConversionConstants) {
  // NODE_EPOCH_FILETIME lies 4,416,768,000,000,000 units, or 5112 days, past the Unix epoch. That
  // puts node day 0 at 31 December 1983 as a local file time.
  EXPECT_EQ(NODE_EPOCH_FILETIME, 120'861'504'000'000'000ULL);
  EXPECT_EQ(NodeTimeStampToLocalFileTime(0, 0), NODE_EPOCH_FILETIME);
  // One day is 86,400 s times 10,000,000 units, or 864,000,000,000, and 1500 ms add 15,000,000.
  EXPECT_EQ(NodeTimeStampToLocalFileTime(1, 1500),
            NODE_EPOCH_FILETIME + 864'000'000'000ULL + 1500 * kUnitsPerMs);
  // The sub-millisecond part is dropped.
  const NodeTimeStamp stamp =
      LocalFileTimeToNodeTimeStamp(NODE_EPOCH_FILETIME + 864'000'000'000ULL + 15'009'999);
  EXPECT_EQ(stamp.date, 1u);
  EXPECT_EQ(stamp.time, 1500u);
  // The date is 16 bits wide, so 65535 is the last day and MS_PER_DAY - 1 the last millisecond;
  // both must survive the round trip.
  const NodeTimeStamp last =
      LocalFileTimeToNodeTimeStamp(NodeTimeStampToLocalFileTime(65535, MS_PER_DAY - 1));
  EXPECT_EQ(last.date, 65535u);
  EXPECT_EQ(last.time, MS_PER_DAY - 1);
}

TEST_F(MaintenanceTest, ReadFileTimeGivesLocalDateAndTime) {
  MakeFile("F");
  const struct {
    const char* what;
    FileTime utc;
    uint32_t date;
    uint32_t time;
  } kCases[] = {
      // Berlin is UTC+1 in winter, UTC+2 in summer.
      {"epoch", UtcAt(1983, 12, 30, 23, 0, 0, 0), 0, 0},
      {"1 January 1984 00:00:01.500", UtcAt(1983, 12, 31, 23, 0, 1, 500), 1, 1500},
      {"summer", UtcAt(2026, 7, 1, 10, 0, 0, 250), NodeDay(2026, 7, 1), 12 * 3'600'000 + 250},
      {"last millisecond of a day", UtcAt(2026, 12, 7, 22, 59, 59, 999), NodeDay(2026, 12, 7),
       MS_PER_DAY - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The stored time is UTC, and ReadFileTime gives Berlin local time. In winter, 23:00 UTC on 30
    // December is local midnight on 31 December, node day 0. In summer, 10:00 UTC is 12:00 local.
    SetLastWrite(Path("F"), c.utc);
    Auftrag* job = Job(Path("F"));
    // A fresh job holds zeros, so the values checked afterwards come from ReadFileTime.
    EXPECT_EQ(job->file_date, 0u);
    EXPECT_EQ(job->file_time, 0u);
    ASSERT_EQ(ReadFileTime(job), 0);
    EXPECT_EQ(job->file_date, c.date);
    EXPECT_EQ(job->file_time, c.time);
  }
  EXPECT_TRUE(TakeErrorRecords().empty());
}

TEST_F(MaintenanceTest, SetFileTimeTakesTheStampAfterTheFirstString) {
  MakeFile("F");
  const struct {
    const char* what;
    uint16_t date;
    uint32_t time;
    FileTime utc;
  } kCases[] = {
      {"date 0 time 0 is 31 December 1983 local midnight", 0, 0, UtcAt(1983, 12, 30, 23, 0, 0, 0)},
      {"1 January 1984 00:00:01.500", 1, 1500, UtcAt(1983, 12, 31, 23, 0, 1, 500)},
      {"summer", static_cast<uint16_t>(NodeDay(2026, 7, 1)), 12 * 3'600'000 + 250,
       UtcAt(2026, 7, 1, 10, 0, 0, 250)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // SetFileTime reads the stamp as local time and stores the matching UTC, so day 1 at 1500 ms
    // becomes 23:00:01.500 UTC on 31 December 1983.
    ASSERT_EQ(SetFileTime(Job(Path("F"), "C011", Stamp(c.date, c.time))), 0);
    EXPECT_EQ(LastWrite(Path("F")), c.utc);
    // A new job reads the time back, and it must match the stamp that was written.
    Auftrag* reader = Job(Path("F"));
    ASSERT_EQ(ReadFileTime(reader), 0);
    EXPECT_EQ(reader->file_date, c.date);
    EXPECT_EQ(reader->file_time, c.time);
  }
  EXPECT_TRUE(TakeErrorRecords().empty());
}

TEST_F(MaintenanceTest, SetFileTimeRefusesAStampBeyondTheRecord) {
  MakeFile("F");
  const FileTime before = LastWrite(Path("F"));
  for (int p : {250, 255}) {
    SCOPED_TRACE(p);
    Auftrag* job = Job(Path("F"), "C011");
    // Job has already copied the record, so the chain position is changed in the live request
    // buffer, where SetFileTime reads it.
    Request()[REC_CHAIN] = static_cast<uint8_t>(p);
    EXPECT_EQ(SetFileTime(job), -1);
    // A stamp that would run past the record is refused with 0006, and the file keeps its time.
    EXPECT_EQ(TakeErrorRecords(), std::vector<std::string>{"0006"});
  }
  EXPECT_EQ(LastWrite(Path("F")), before);

  // The last position whose stamp still ends inside the record.
  Auftrag* job = Job(Path("F"), "C011");
  // With 249 the stamp sits at 250 through 255 and is accepted. With 250 it would reach 256 and is
  // refused.
  Request()[REC_CHAIN] = 249;
  EXPECT_EQ(SetFileTime(job), 0);
}

TEST_F(MaintenanceTest, FileTimesOfReadOnlyOrMissingFilesCannotBeOpened) {
  MakeFile("RO");
  ASSERT_EQ(chmod(Path("RO").c_str(), 0444), 0);
  const FileTime before = LastWrite(Path("RO"));
  // The read-only file and a missing one are each tried for reading and for setting. Even reading
  // RO's time fails at open, with 0009 and a "cant open" line.
  for (const std::string& host : {Path("RO"), Path("MISSING")}) {
    for (bool set : {false, true}) {
      SCOPED_TRACE(host + (set ? " set" : " read"));
      lodex_.ClearLog();
      Auftrag* job = Job(host, set ? "C011" : "8011", Stamp(1, 0));
      EXPECT_EQ(set ? SetFileTime(job) : ReadFileTime(job), -1);
      EXPECT_EQ(TakeErrorRecords(), std::vector<std::string>{"0009"});
      ASSERT_FALSE(lodex_.errors.empty());
      EXPECT_EQ(lodex_.errors[0], "cant open " + host);
      // A failed attempt leaves file_date at zero.
      EXPECT_EQ(job->file_date, 0u);
    }
  }
  // Neither attempt changed RO's time, and nothing created MISSING.
  EXPECT_EQ(LastWrite(Path("RO")), before);
  EXPECT_FALSE(std::filesystem::exists(Path("MISSING")));
}

TEST_F(MaintenanceTest, ClosingRecordCarriesTheTimeReadOrZeros) {
  MakeFile("F");
  // This makes the file's local time node day 1 at 1500 ms.
  SetLastWrite(Path("F"), UtcAt(1983, 12, 31, 23, 0, 1, 500));
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "time read" : "never read");
    Auftrag* job = Job(Path("F"));
    if (read) {
      ASSERT_EQ(ReadFileTime(job), 0);
    }
    // Code 'U' with SEND_PENDING and DELETE_AFTER_SEND makes Pump send the job's closing record.
    job->code = 'U';
    job->flags.Set(JobFlag::SEND_PENDING, JobFlag::DELETE_AFTER_SEND);
    // sent is cleared so that the single record checked is the one Pump produced.
    lodex_.sent.clear();
    Pump();
    ASSERT_EQ(lodex_.sent.size(), 1u);
    const auto& r = lodex_.sent[0];
    EXPECT_EQ(r[REC_CODE], 'U');
    // The chain position is 21, just past the six stamp bytes at 15 through 20.
    EXPECT_EQ(r[REC_CHAIN], 21);
    const std::vector<uint8_t> stamp(r.begin() + 15, r.begin() + 21);
    // The stamp holds the time ReadFileTime stored, or zeros for a job that never read it.
    EXPECT_EQ(stamp, read ? Stamp(1, 1500) : Stamp(0, 0));
  }
}

}  // namespace
