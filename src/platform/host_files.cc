#include "platform/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr int64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr int64_t kNanosecondsPerFileTimeUnit = 100;
// 1970-01-01 00:00 UTC on the file time scale (days 1601..1969 in 100 ns units).
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kNewFileMode = 0666;      // narrowed by the umask
constexpr mode_t kNewDirectoryMode = 0777;  // narrowed by the umask

// ---------------------------------------------------------------------------
// Time scale

// A file time split at whole Unix seconds; subUnits is in [0, 10^7).
struct UnixInstant {
  time_t seconds;
  int64_t subUnits;
};

UnixInstant SplitFileTime(FileTime time) {
  int64_t units;
  if (time >= kUnixEpochAsFileTime) {
    units = static_cast<int64_t>(
        std::min<FileTime>(time - kUnixEpochAsFileTime, static_cast<FileTime>(INT64_MAX)));
  } else {
    units = -static_cast<int64_t>(kUnixEpochAsFileTime - time);
  }
  // Floor division: 1969-12-31 23:59:59.5 is second -1 plus half a second.
  int64_t seconds = units / kFileTimeUnitsPerSecond;
  int64_t subUnits = units % kFileTimeUnitsPerSecond;
  if (subUnits < 0) {
    seconds -= 1;
    subUnits += kFileTimeUnitsPerSecond;
  }
  return UnixInstant{static_cast<time_t>(seconds), subUnits};
}

// Unix seconds plus sub-second units as a file time; instants before 1601
// are clamped to 0, instants beyond the scale to its end.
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
  return JoinFileTime(ts.tv_sec, ts.tv_nsec / kNanosecondsPerFileTimeUnit);
}

timespec TimespecFromFileTime(FileTime time) {
  UnixInstant instant = SplitFileTime(time);
  timespec ts{};
  ts.tv_sec = instant.seconds;
  ts.tv_nsec = static_cast<long>(instant.subUnits * kNanosecondsPerFileTimeUnit);
  return ts;
}

// ---------------------------------------------------------------------------
// File system helpers

bool IsReadOnlyRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & kAnyWriteBit) == 0;
}

// 0 when fd may be used with the given access, else the errno that refuses
// it: directories are never opened, read-only files are never written.
int CheckOpenedEntry(int fd, bool forWriting, struct stat* st) {
  if (fstat(fd, st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (forWriting && IsReadOnlyRegularFile(*st)) return EACCES;
  return 0;
}

// open() that cannot hang on a FIFO without a peer (which would stall the
// caller for good); the descriptor is blocking again once opened.
int OpenWithoutWaiting(const std::string& nativePath, int flags, mode_t mode = 0) {
  int fd = open(nativePath.c_str(), flags | O_NONBLOCK, mode);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The directory that holds nativePath ("." for a bare name).
std::string ParentDirectory(const std::string& nativePath) {
  std::string path = nativePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OpenResult Refusal(const std::string& nativePath, int error) {
  OpenResult result;
  result.error = error;
  if (error == ENOTDIR) {
    result.directoryMissing = true;
  } else if (error == ENOENT) {
    struct stat st;
    result.directoryMissing =
        !(stat(ParentDirectory(nativePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  return result;
}

OpenResult Opened(int fd) {
  OpenResult result;
  result.fd = fd;
  return result;
}

// Opens an existing file for writing or creates it. The existing file is
// checked before it is truncated, so a read-only file stays intact.
OpenResult OpenForWriting(const std::string& nativePath, bool append) {
  const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0);
  // Between the two opens another process may create or remove the file;
  // a few rounds settle any such race.
  constexpr int kAttempts = 4;
  int error = ENOENT;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = OpenWithoutWaiting(nativePath, flags);
    if (fd >= 0) {
      struct stat st;
      error = CheckOpenedEntry(fd, /*forWriting=*/true, &st);
      // Devices are written as they are; only a regular file is emptied.
      if (error == 0 && !append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) error = errno;
      if (error == 0) return Opened(fd);
      close(fd);
      return Refusal(nativePath, error);
    }
    if (errno != ENOENT) return Refusal(nativePath, errno);
    fd = OpenWithoutWaiting(nativePath, flags | O_CREAT | O_EXCL, kNewFileMode);
    if (fd >= 0) return Opened(fd);
    error = errno;
    if (error != EEXIST) return Refusal(nativePath, error);
  }
  return Refusal(nativePath, error);
}

}  // namespace

std::string ToNativePath(const std::string& hostPath) {
  std::string native = hostPath;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

OpenResult OpenHostFile(const std::string& hostPath, OpenAccess access) {
  const std::string native = ToNativePath(hostPath);
  switch (access) {
    case OpenAccess::kWriteTruncate:
      return OpenForWriting(native, /*append=*/false);
    case OpenAccess::kAppend:
      return OpenForWriting(native, /*append=*/true);
    case OpenAccess::kReadExisting:
      break;
  }
  int fd = OpenWithoutWaiting(native, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refusal(native, errno);
  struct stat st;
  int error = CheckOpenedEntry(fd, /*forWriting=*/false, &st);
  if (error != 0) {
    close(fd);
    return Refusal(native, error);
  }
  return Opened(fd);
}

FILE* AttachStream(int fd, const char* mode) {
  if (mode == nullptr || mode[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  const char* streamMode = mode;
  if (std::strchr(mode, '+') != nullptr) {
    switch (flags & O_ACCMODE) {
      case O_RDONLY:
        streamMode = "rb";
        break;
      case O_WRONLY:
        streamMode = (mode[0] == 'a' || (flags & O_APPEND) != 0) ? "ab" : "wb";
        break;
      default:
        break;
    }
  }
  return fdopen(fd, streamMode);
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

bool ReadDirectory(const std::string& hostPath, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(ToNativePath(hostPath).c_str());
  if (dir == nullptr) return false;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    names->emplace_back(entry->d_name);
  }
  closedir(dir);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

bool PathExists(const std::string& hostPath) {
  struct stat st;
  return stat(ToNativePath(hostPath).c_str(), &st) == 0;
}

bool StatPath(const std::string& hostPath, FileStatus* status) {
  struct stat st;
  if (stat(ToNativePath(hostPath).c_str(), &st) != 0) return false;
  status->isDirectory = S_ISDIR(st.st_mode);
  status->size = static_cast<int32_t>(st.st_size);
  status->lastWriteTime = FileTimeFromTimespec(st.st_mtim);
  return true;
}

int MakeDirectory(const std::string& hostPath) {
  return mkdir(ToNativePath(hostPath).c_str(), kNewDirectoryMode) == 0 ? 0 : errno;
}

int RemoveDirectory(const std::string& hostPath) {
  return rmdir(ToNativePath(hostPath).c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& hostPath) {
  const std::string native = ToNativePath(hostPath);
  // The entry itself, not what a link points to, is what gets removed.
  struct stat st;
  if (lstat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (IsReadOnlyRegularFile(st)) return EACCES;
  }
  return unlink(native.c_str()) == 0 ? 0 : errno;
}

bool FreeBytes(const std::string& hostPath, uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(ToNativePath(hostPath).c_str(), &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

FileTimeHandle::~FileTimeHandle() { Close(); }

int FileTimeHandle::Open(const std::string& hostPath) {
  Close();
  int fd = OpenWithoutWaiting(ToNativePath(hostPath), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = CheckOpenedEntry(fd, /*forWriting=*/true, &st);
  if (error != 0) {
    close(fd);
    return error;
  }
  fd_ = fd;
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
  const timespec accessAndWrite[2] = {ts, ts};
  return futimens(fd_, accessAndWrite) == 0;
}

void FileTimeHandle::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------
// Local time

FileTime FileTimeToLocalFileTime(FileTime utc) {
  const UnixInstant instant = SplitFileTime(utc);
  tm local{};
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
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  return result;
}

}  // namespace platform
