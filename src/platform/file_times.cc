/*
 * Converts between file times (unsigned counts of 100 ns units on a scale whose zero lies before
 * the Unix epoch) and Unix seconds, and reads and sets a host file's times through an open
 * descriptor. SplitFileTime and JoinFileTime are the two halves that every other conversion goes
 * through. The timespec conversions scale the sub-second units to and from nanoseconds. The
 * local-time conversions split a file time, shift it by the zone offset that localtime_r or mktime
 * gives, and join it again. FileTimeHandle holds one descriptor, opened for writing by Open and
 * then used by GetLastWriteTime and SetTimes; Close and the destructor release it.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/resolution.h"
#include "platform/time_scale.h"

namespace platform {
namespace {

constexpr int64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr int64_t kNanosecondsPerFileTimeUnit = 100;
// 1970-01-01 00:00 UTC on the file time scale (days 1601..1969 in 100 ns units).
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

}  // namespace

// ---------------------------------------------------------------------------
// Time scale

UnixInstant SplitFileTime(FileTime time) {
  int64_t units;
  // At or after the epoch the difference is capped at INT64_MAX, so the signed cast cannot wrap
  // for times near UINT64_MAX. Before the epoch the difference is at most kUnixEpochAsFileTime,
  // which fits, so negating it is exact.
  if (time >= kUnixEpochAsFileTime) {
    units = static_cast<int64_t>(
        std::min<FileTime>(time - kUnixEpochAsFileTime, static_cast<FileTime>(INT64_MAX)));
  } else {
    units = -static_cast<int64_t>(kUnixEpochAsFileTime - time);
  }
  // Floor division: 1969-12-31 23:59:59.5 is second -1 plus half a second.
  int64_t seconds = units / kFileTimeUnitsPerSecond;
  int64_t subUnits = units % kFileTimeUnitsPerSecond;
  // C++ division truncates toward zero. For units -5'000'000, seconds is 0 and subUnits is
  // -5'000'000; this step corrects them to -1 and 5'000'000.
  if (subUnits < 0) {
    seconds -= 1;
    subUnits += kFileTimeUnitsPerSecond;
  }
  // subUnits is always in 0..9'999'999 here.
  return UnixInstant{static_cast<time_t>(seconds), subUnits};
}

// Clamps instead of wrapping: seconds before the scale's zero give 0, and seconds past the last
// whole second that fits give UINT64_MAX. The one second kept back in kLastSecond leaves room for
// any subUnits below 10'000'000.
FileTime JoinFileTime(int64_t seconds, int64_t subUnits) {
  constexpr int64_t kSecondsBeforeUnixEpoch =
      static_cast<int64_t>(kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond;
  constexpr int64_t kLastSecond =
      static_cast<int64_t>(UINT64_MAX / kFileTimeUnitsPerSecond) - kSecondsBeforeUnixEpoch - 1;
  if (seconds < -kSecondsBeforeUnixEpoch) return 0;
  if (seconds > kLastSecond) return UINT64_MAX;
  return static_cast<FileTime>(seconds + kSecondsBeforeUnixEpoch) *
             static_cast<FileTime>(kFileTimeUnitsPerSecond) +
         static_cast<FileTime>(subUnits);
}

FileTime FileTimeFromTimespec(const timespec& ts) {
  // Dividing by 100 drops the last two nanosecond digits: 123'456'789 ns becomes 1'234'567 units.
  return JoinFileTime(ts.tv_sec, ts.tv_nsec / kNanosecondsPerFileTimeUnit);
}

timespec TimespecFromFileTime(FileTime time) {
  UnixInstant instant = SplitFileTime(time);
  timespec ts{};
  ts.tv_sec = instant.seconds;
  // At most 9'999'999 * 100 = 999'999'900 ns, which stays a valid tv_nsec.
  ts.tv_nsec = static_cast<long>(instant.subUnits * kNanosecondsPerFileTimeUnit);
  return ts;
}

// ---------------------------------------------------------------------------
// Handles

FileTimeHandle::~FileTimeHandle() { Close(); }

int FileTimeHandle::Open(const HostPath& path) {
  // Closing first keeps a second Open from leaking the earlier descriptor. On any failure below,
  // fd_ stays -1.
  Close();
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  const OpenResult opened = OpenExisting(r, O_WRONLY);
  if (opened.fd < 0) return opened.error;
  fd_ = opened.fd;
  foundAt_ = opened.foundAt;
  return 0;
}

bool FileTimeHandle::GetLastWriteTime(FileTime* time) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  *time = FileTimeFromTimespec(st.st_mtim);
  return true;
}

bool FileTimeHandle::SetTimes(FileTime time) {
  const timespec ts = TimespecFromFileTime(time);
  // futimens takes access time first, then modification time; both get the same instant.
  const timespec accessAndWrite[2] = {ts, ts};
  return futimens(fd_, accessAndWrite) == 0;
}

void FileTimeHandle::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  foundAt_.clear();
}

// ---------------------------------------------------------------------------
// Local time

FileTime FileTimeToLocalFileTime(FileTime utc) {
  const UnixInstant instant = SplitFileTime(utc);
  tm local{};
  // tm_gmtoff is the offset east of UTC in force at that instant, so 12:00 UTC with +3600 becomes
  // 13:00 local. If localtime_r fails, the time is returned unchanged.
  if (localtime_r(&instant.seconds, &local) == nullptr) return utc;
  const int64_t seconds = static_cast<int64_t>(instant.seconds) + local.tm_gmtoff;
  return JoinFileTime(seconds, instant.subUnits);
}

FileTime LocalFileTimeToFileTime(FileTime local) {
  const UnixInstant instant = SplitFileTime(local);
  // The local wall-clock reading, taken apart as if it were UTC, then read
  // back by mktime in the local zone with the offset in force at that time.
  tm wallClock{};
  if (gmtime_r(&instant.seconds, &wallClock) == nullptr) return local;
  // -1 lets mktime decide whether summer time applied at that wall-clock reading.
  wallClock.tm_isdst = -1;
  // mktime may legitimately return -1 (one second before 1970 UTC); it
  // fills tm_wday only when it succeeds.
  wallClock.tm_wday = -1;
  const time_t utcSeconds = mktime(&wallClock);
  if (utcSeconds == static_cast<time_t>(-1) && wallClock.tm_wday == -1) return local;
  return JoinFileTime(utcSeconds, instant.subUnits);
}

LocalDateTime FileTimeToLocalDateTime(FileTime utc) {
  const UnixInstant instant = SplitFileTime(utc);
  LocalDateTime result{};
  tm local{};
  if (localtime_r(&instant.seconds, &local) == nullptr) return result;
  // tm_year counts from 1900 and tm_mon from 0. If localtime_r fails, every field stays zero.
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  return result;
}

}  // namespace platform
