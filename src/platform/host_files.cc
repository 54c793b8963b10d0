#include "platform/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/beneath.h"
#include "platform/code_page.h"
#include "platform/host_names.h"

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

// Rounds of an operation whose name may turn out a link, or be swapped by
// another process, between two calls; the walk's own link limit ends a
// longer chain with ELOOP first.
constexpr int kRounds = beneath::kMaxLinks + 4;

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

// openat() that cannot hang on a FIFO without a peer (which would stall the
// caller for good); the descriptor is blocking again once opened.
int OpenWithoutWaiting(int dirFd, const char* name, int flags, mode_t mode = 0) {
  int fd = openat(dirFd, name, flags | O_NONBLOCK, mode);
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

OpenResult Refused(int error, bool directoryMissing) {
  OpenResult result;
  result.error = error;
  result.directoryMissing = directoryMissing && (error == ENOENT || error == ENOTDIR);
  return result;
}

// A refusal at the prefix itself: whether a directory is missing is told by
// its parent.
OpenResult PrefixRefusal(const std::string& nativePath, int error) {
  struct stat st;
  const bool parentMissing =
      error == ENOENT &&
      !(stat(ParentDirectory(nativePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  return Refused(error, error == ENOTDIR || parentMissing);
}

OpenResult Opened(int fd) {
  OpenResult result;
  result.fd = fd;
  return result;
}

FileStatus StatusOf(const struct stat& st) {
  FileStatus status;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.size = static_cast<int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
  status.lastWriteTime = FileTimeFromTimespec(st.st_mtim);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  return status;
}

// The node's parts of rest, each by the name rules. 0 or EINVAL.
int NodeParts(const std::string& rest, std::deque<beneath::Part>* parts) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) {
      std::string name;
      const int error = NodeNamePart(std::string_view(rest).substr(start, end - start), &name);
      if (error != 0) return error;
      parts->push_back(beneath::Part{std::move(name), true});
    }
    start = end + 1;
  }
  return 0;
}

// A HostPath walked to its last part, which the operation then opens, makes
// or removes by name relative to the directory that holds it. The prefix
// itself is reached by its path, links followed: the operator typed it.
class Resolution {
 public:
  Resolution() = default;
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  // 0 or errno; *onTheWay tells that a directory before the last part is
  // what failed (the prefix included).
  int Start(const HostPath& path, bool* onTheWay) {
    *onTheWay = false;
    native_ = ToNativePath(path.prefix);
    if (native_.empty()) return ENOENT;  // no prefix, nothing below it
    std::deque<beneath::Part> parts;
    const int error = NodeParts(path.rest, &parts);
    if (error != 0) return error;
    if (parts.empty()) {
      prefixItself_ = true;
      return 0;
    }
    if (const int rootError = root_.Open(native_, path.followLinksOutside); rootError != 0) {
      *onTheWay = true;
      return rootError;
    }
    walk_ = std::make_unique<beneath::Walk>(root_);
    return walk_->Locate(root_.Dir(), std::move(parts), &at_, onTheWay);
  }

  bool PrefixItself() const { return prefixItself_; }
  const std::string& NativePrefix() const { return native_; }
  // The directory the path ends at, when a link led to one.
  const beneath::DirRef& Self() const { return at_.self; }
  int DirFd() const { return prefixItself_ ? AT_FDCWD : at_.parent->fd.Get(); }
  const char* Name() const { return prefixItself_ ? native_.c_str() : at_.name.c_str(); }
  // Links at the last part are ours to follow (else the kernel's).
  bool FollowsLinksItself() const { return !prefixItself_ && !root_.FollowsLinksOutside(); }
  int NoFollowFlag() const { return FollowsLinksItself() ? O_NOFOLLOW : 0; }
  int StatFlag() const { return FollowsLinksItself() ? AT_SYMLINK_NOFOLLOW : 0; }
  // The directory that holds the last part. REQUIRES: !PrefixItself(), !Self().
  const beneath::DirRef& Parent() const { return at_.parent; }
  // The last part is a link: on to where it leads.
  int Follow() { return walk_->Follow(&at_); }
  // The deepest directory the walk reached; null when it never started.
  beneath::DirRef Deepest() const { return walk_ ? walk_->Deepest() : nullptr; }
  // The directory changed here: its case index is out of date.
  void Changed() const {
    if (!prefixItself_) beneath::ForgetDirectory(at_.parent->fd.Get());
  }

 private:
  std::string native_;
  bool prefixItself_ = false;
  beneath::Root root_;
  std::unique_ptr<beneath::Walk> walk_;
  beneath::Location at_;
};

OpenResult Refusal(const Resolution& r, int error) {
  return r.PrefixItself() ? PrefixRefusal(r.NativePrefix(), error) : Refused(error, false);
}

// Opens an existing file with flags (O_RDONLY or O_WRONLY, plus O_APPEND).
OpenResult OpenExisting(Resolution& r, int flags) {
  const bool forWriting = (flags & O_ACCMODE) != O_RDONLY;
  for (int round = 0; round < kRounds; ++round) {
    if (r.Self()) return Refused(EISDIR, false);
    const int fd = OpenWithoutWaiting(r.DirFd(), r.Name(), flags | O_CLOEXEC | r.NoFollowFlag());
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP && r.FollowsLinksItself()) {
        const int followError = r.Follow();
        if (followError != 0) return Refused(followError, false);
        continue;
      }
      return Refusal(r, error);
    }
    struct stat st;
    const int error = CheckOpenedEntry(fd, forWriting, &st);
    if (error == 0) return Opened(fd);
    close(fd);
    return Refusal(r, error);
  }
  return Refused(ELOOP, false);
}

// Opens an existing file for writing or creates it. The existing file is
// checked before it is truncated, so a read-only file stays intact.
OpenResult OpenForWriting(Resolution& r, bool append) {
  const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0);
  // Between the two opens another process may create or remove the file, or
  // the name turn out a link; a few rounds settle any such race.
  int error = ENOENT;
  for (int round = 0; round < kRounds; ++round) {
    if (r.Self()) return Refused(EISDIR, false);
    int fd = OpenWithoutWaiting(r.DirFd(), r.Name(), flags | r.NoFollowFlag());
    if (fd >= 0) {
      struct stat st;
      error = CheckOpenedEntry(fd, /*forWriting=*/true, &st);
      // Devices are written as they are; only a regular file is emptied.
      if (error == 0 && !append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) error = errno;
      if (error == 0) return Opened(fd);
      close(fd);
      return Refusal(r, error);
    }
    error = errno;
    if (error == ELOOP && r.FollowsLinksItself()) {
      const int followError = r.Follow();
      if (followError != 0) return Refused(followError, false);
      continue;
    }
    if (error != ENOENT) return Refusal(r, error);
    fd = OpenWithoutWaiting(r.DirFd(), r.Name(), flags | O_CREAT | O_EXCL | r.NoFollowFlag(),
                            kNewFileMode);
    if (fd >= 0) {
      r.Changed();
      return Opened(fd);
    }
    error = errno;
    if (error != EEXIST) return Refusal(r, error);
  }
  return Refusal(r, error);
}

// The volume of nativePath, or of its nearest existing ancestor.
bool NativeFreeBytes(std::string native, uint64_t* bytes) {
  for (;;) {
    struct statvfs vfs;
    if (statvfs(native.c_str(), &vfs) == 0) {
      *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
      return true;
    }
    struct stat st;
    if (stat(native.c_str(), &st) == 0) return false;
    std::string parent = ParentDirectory(native);
    if (parent == native) return false;
    native = std::move(parent);
  }
}

bool FdFreeBytes(int fd, uint64_t* bytes) {
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

// Opens where *at leads as a directory (O_PATH), links followed by the
// walk's rules. 0 or errno.
int OpenDirectoryAt(beneath::Walk& walk, bool kernelFollows, beneath::Location at,
                    beneath::DirRef* dir) {
  for (int round = 0; round < kRounds; ++round) {
    if (at.self) {
      *dir = at.self;
      return 0;
    }
    beneath::Fd fd(openat(at.parent->fd.Get(), at.name.c_str(),
                          O_PATH | O_CLOEXEC | (kernelFollows ? 0 : O_NOFOLLOW)));
    struct stat st;
    if (!fd.Ok() || fstat(fd.Get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (const int error = walk.Follow(&at); error != 0) return error;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    *dir = std::make_shared<const beneath::DirNode>(std::move(fd), at.parent);
    return 0;
  }
  return ELOOP;
}

// Status of where *at leads, links followed by the walk's rules.
bool StatAt(beneath::Walk& walk, bool kernelFollows, beneath::Location at, FileStatus* status) {
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (at.self) {
      if (fstat(at.self->fd.Get(), &st) != 0) return false;
      *status = StatusOf(st);
      return true;
    }
    if (fstatat(at.parent->fd.Get(), at.name.c_str(), &st,
                kernelFollows ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      *status = StatusOf(st);
      return true;
    }
    if (const int error = walk.Follow(&at); error != 0) {
      errno = error;
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

}  // namespace

std::string ToNativePath(const std::string& hostPath) {
  std::string native = hostPath;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

OpenResult OpenHostFile(const HostPath& path, OpenAccess access) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return Refused(error, onTheWay);
  switch (access) {
    case OpenAccess::kWriteTruncate: return OpenForWriting(r, /*append=*/false);
    case OpenAccess::kAppend: return OpenForWriting(r, /*append=*/true);
    case OpenAccess::kReadExisting:
      break;
  }
  return OpenExisting(r, O_RDONLY);
}

// ---------------------------------------------------------------------------
// Replacement

struct FileReplacement::Target {
  beneath::DirRef directory;  // holds the target
  std::string name;           // the target's name on disk
  bool existed = false;
  struct stat old {};    // the replaced file's status, when it existed
  bool unnamed = false;  // an O_TMPFILE: no name until Commit
  std::string tempName;  // otherwise its temporary name
  bool committed = false;
};

namespace {

std::atomic<uint64_t> replacementCounter{0};

std::string NextReplacementName() {
  char name[64];
  std::snprintf(name, sizeof name, "%.*s%ld:%llu", static_cast<int>(kReplacementNamePrefix.size()),
                kReplacementNamePrefix.data(), static_cast<long>(getpid()),
                static_cast<unsigned long long>(++replacementCounter));
  return name;
}

// Gives the unnamed file fd the name in dirFd: through /proc, or, where
// that is not mounted, by the descriptor itself (which needs privilege).
int LinkUnnamed(int fd, int dirFd, const std::string& name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT) return error;
  if (linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// The host cannot make an unnamed file in that directory.
bool UnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The new entry of a directory on the disk too; a failure only costs
// durability after a power loss, never the rename itself.
void SyncDirectory(int dirFd) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

FileReplacement::FileReplacement() = default;
FileReplacement::~FileReplacement() { Abandon(); }

OpenResult FileReplacement::Open(const HostPath& path) {
  Abandon();
  target_.reset();
  inPlace_ = InPlace::kNo;
  linkCount_ = 0;
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return Refused(error, onTheWay);
  const auto inPlace = [&](InPlace why) {
    inPlace_ = why;
    return OpenForWriting(r, /*append=*/false);
  };
  if (r.PrefixItself()) return inPlace(InPlace::kNotRegular);

  auto target = std::make_unique<Target>();
  const OpenResult existing = OpenExisting(r, O_WRONLY);
  if (existing.fd >= 0) {
    struct stat st;
    const bool ok = fstat(existing.fd, &st) == 0;
    const int statError = errno;
    close(existing.fd);
    if (!ok) return Refused(statError, false);
    linkCount_ = st.st_nlink;
    if (!S_ISREG(st.st_mode)) return inPlace(InPlace::kNotRegular);
    if (st.st_nlink > 1) return inPlace(InPlace::kHardLinks);
    target->existed = true;
    target->old = st;
  } else if (existing.error != ENOENT) {
    return existing;
  }
  if (r.Self()) return Refused(EISDIR, false);
  // A link the kernel follows (or, for a new file, a link that leads
  // nowhere): a rename would replace the link itself.
  if (!r.FollowsLinksItself()) {
    struct stat st;
    if (fstatat(r.DirFd(), r.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return inPlace(InPlace::kFollowedLink);
    }
  }
  target->directory = r.Parent();
  target->name = r.Name();
  const int dirFd = target->directory->fd.Get();
  const mode_t mode = target->existed ? (target->old.st_mode & 0777) : kNewFileMode;

  int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  int error = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    target->unnamed = true;
  } else if (UnnamedUnsupported(error)) {
    for (int round = 0; round < kRounds && fd < 0; ++round) {
      target->tempName = NextReplacementName();
      fd = openat(dirFd, target->tempName.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      error = fd >= 0 ? 0 : errno;
      if (error != EEXIST) break;
    }
    if (fd < 0) target->tempName.clear();
  }
  if (fd < 0) {
    // A file that may be written in a directory that takes no new entry is
    // still written, as it always was.
    if (target->existed && (error == EACCES || error == EPERM)) {
      return inPlace(InPlace::kNoNewEntries);
    }
    return Refused(error, false);
  }
  target_ = std::move(target);
  return Opened(fd);
}

int FileReplacement::Commit(int fd) {
  if (!target_ || target_->committed) return 0;
  Target& t = *target_;
  const int dirFd = t.directory->fd.Get();
  if (fsync(fd) != 0) return errno;
  if (t.existed) {
    // Owner and group only where this process may give them (a change of
    // owner clears the set-id bits, so the mode comes after).
    if (fchown(fd, t.old.st_uid, t.old.st_gid) != 0) {
      fchown(fd, static_cast<uid_t>(-1), t.old.st_gid);
    }
    if (fchmod(fd, t.old.st_mode & 07777) != 0) return errno;
  }
  if (t.unnamed) {
    if (!t.existed) {
      // A new file appears complete under its name, or not at all.
      // One made meanwhile by another is replaced below, as an old one is.
      const int error = LinkUnnamed(fd, dirFd, t.name);
      if (error == 0) {
        t.committed = true;
      } else if (error != EEXIST) {
        return error;
      }
    }
    if (!t.committed) {
      int error = EEXIST;
      for (int round = 0; round < kRounds && error == EEXIST; ++round) {
        t.tempName = NextReplacementName();
        error = LinkUnnamed(fd, dirFd, t.tempName);
      }
      if (error != 0) {
        t.tempName.clear();
        return error;
      }
    }
  }
  if (!t.committed) {
    if (renameat(dirFd, t.tempName.c_str(), dirFd, t.name.c_str()) != 0) return errno;
    t.tempName.clear();
    t.committed = true;
  }
  SyncDirectory(dirFd);
  beneath::ForgetDirectory(dirFd);
  return 0;
}

void FileReplacement::Abandon() {
  if (!target_) return;
  if (!target_->tempName.empty()) {
    unlinkat(target_->directory->fd.Get(), target_->tempName.c_str(), 0);
    target_->tempName.clear();
  }
  target_.reset();
}

int WriteFileWhole(const std::string& nativePath, std::string_view content) {
  // Through a link to the file it names, so that the link stays a link.
  std::string path = nativePath;
  char resolved[PATH_MAX];
  struct stat old;
  const bool existed = stat(nativePath.c_str(), &old) == 0;
  if (existed && realpath(nativePath.c_str(), resolved) != nullptr) path = resolved;
  int fd = -1;
  std::string temp;
  for (int round = 0; round < kRounds && fd < 0; ++round) {
    temp = path + NextReplacementName().substr(kReplacementNamePrefix.size() - 1);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = 0;
  for (size_t at = 0; error == 0 && at < content.size();) {
    const ssize_t n = write(fd, content.data() + at, content.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n < 0 ? errno : EIO;
    }
  }
  if (error == 0 && existed && fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return error;
  }
  const int dirFd = open(ParentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 0;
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

bool StatPath(const HostPath& path, FileStatus* status) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) {
    errno = error;
    return false;
  }
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (r.Self()) {
      if (fstat(r.Self()->fd.Get(), &st) != 0) return false;
      *status = StatusOf(st);
      return true;
    }
    if (fstatat(r.DirFd(), r.Name(), &st, r.StatFlag()) != 0) return false;
    if (!S_ISLNK(st.st_mode) || !r.FollowsLinksItself()) {
      *status = StatusOf(st);
      return true;
    }
    if (const int error = r.Follow(); error != 0) {
      errno = error;
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

HostAccess CheckAccess(const HostPath& path) {
  HostAccess access;
  Resolution r;
  bool onTheWay = false;
  if (r.Start(path, &onTheWay) != 0) return access;
  const auto may = [](int dirFd, const char* name, int mode) {
    return faccessat(dirFd, name, mode, AT_EACCESS) == 0;
  };
  // The path the kernel knows for a directory held open.
  const auto pathOf = [](int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  };
  const auto entryAt = [&] {
    if (r.PrefixItself()) return r.NativePrefix();
    const std::string directory = pathOf(r.DirFd());
    return directory.empty() ? directory : directory + "/" + r.Name();
  };
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (r.Self()) {
      if (fstat(r.Self()->fd.Get(), &st) != 0) return access;
      access.exists = true;
      access.isDirectory = true;
      access.foundAt = pathOf(r.Self()->fd.Get());
      access.readable = may(r.Self()->fd.Get(), ".", R_OK | X_OK);
      access.writable = may(r.Self()->fd.Get(), ".", W_OK | X_OK);
      return access;
    }
    if (fstatat(r.DirFd(), r.Name(), &st, r.StatFlag()) != 0) {
      // Missing: can it be made there?
      const int parent = r.DirFd();
      if (errno != ENOENT) return access;
      access.foundAt = entryAt();
      access.writable = parent != AT_FDCWD && may(parent, ".", W_OK | X_OK);
      return access;
    }
    if (S_ISLNK(st.st_mode) && r.FollowsLinksItself()) {
      if (r.Follow() != 0) return access;
      continue;
    }
    access.exists = true;
    access.isDirectory = S_ISDIR(st.st_mode);
    access.foundAt = entryAt();
    const int readMode = access.isDirectory ? R_OK | X_OK : R_OK;
    const int writeMode = access.isDirectory ? W_OK | X_OK : W_OK;
    access.readable = may(r.DirFd(), r.Name(), readMode);
    access.writable = may(r.DirFd(), r.Name(), writeMode) && !IsReadOnlyRegularFile(st);
    return access;
  }
  return access;
}

int MakeDirectory(const HostPath& path) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  if (mkdirat(r.DirFd(), r.Name(), kNewDirectoryMode) != 0) return errno;
  r.Changed();
  return 0;
}

int RemoveDirectory(const HostPath& path) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  if (unlinkat(r.DirFd(), r.Name(), AT_REMOVEDIR) != 0) return errno;
  r.Changed();
  return 0;
}

int RemoveFile(const HostPath& path) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  // The entry itself, not what a link points to, is what gets removed.
  struct stat st;
  if (fstatat(r.DirFd(), r.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (IsReadOnlyRegularFile(st)) return EACCES;
  }
  if (unlinkat(r.DirFd(), r.Name(), 0) != 0) return errno;
  r.Changed();
  return 0;
}

bool FreeBytes(const HostPath& path, uint64_t* bytes) {
  Resolution r;
  bool onTheWay = false;
  const int error = r.Start(path, &onTheWay);
  if (error == 0 && r.PrefixItself()) return NativeFreeBytes(r.NativePrefix(), bytes);
  if (error != 0) {
    if (error == EINVAL || error == EACCES || error == ELOOP) {
      errno = error;
      return false;
    }
    // A prefix still to be made lies on its parent's volume.
    if (r.NativePrefix().empty()) return false;
    if (!onTheWay) return false;
    if (r.Deepest() == nullptr) return NativeFreeBytes(r.NativePrefix(), bytes);
    return FdFreeBytes(r.Deepest()->fd.Get(), bytes);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (r.Self()) return FdFreeBytes(r.Self()->fd.Get(), bytes);
    beneath::Fd fd(openat(r.DirFd(), r.Name(), O_PATH | O_CLOEXEC | r.NoFollowFlag()));
    if (!fd.Ok()) {
      // Not there yet: the volume of the directory that would hold it.
      return errno == ENOENT && FdFreeBytes(r.DirFd(), bytes);
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return FdFreeBytes(fd.Get(), bytes);
    if (const int followError = r.Follow(); followError != 0) {
      errno = followError;
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

uint64_t CaseLookupScans() { return beneath::CaseIndexScans(); }

FileTimeHandle::~FileTimeHandle() { Close(); }

int FileTimeHandle::Open(const HostPath& path) {
  Close();
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  const OpenResult opened = OpenExisting(r, O_WRONLY);
  if (opened.fd < 0) return opened.error;
  fd_ = opened.fd;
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
// Directories

struct HostDirectory::State {
  std::shared_ptr<const beneath::Root> root;  // the prefix, shared with the directories below
  beneath::DirRef dir;
};

HostDirectory::HostDirectory() = default;
HostDirectory::~HostDirectory() = default;
HostDirectory::HostDirectory(HostDirectory&&) noexcept = default;
HostDirectory& HostDirectory::operator=(HostDirectory&&) noexcept = default;

int HostDirectory::Open(const HostPath& path, bool* missing) {
  *missing = false;
  state_.reset();
  const std::string native = ToNativePath(path.prefix);
  if (native.empty()) {
    *missing = true;
    return ENOENT;
  }
  std::deque<beneath::Part> parts;
  if (const int error = NodeParts(path.rest, &parts); error != 0) return error;
  auto root = std::make_shared<beneath::Root>();
  if (const int error = root->Open(native, path.followLinksOutside); error != 0) {
    *missing = error == ENOENT || (error == ENOTDIR && !parts.empty());
    return error;
  }
  beneath::DirRef dir = root->Dir();
  if (!parts.empty()) {
    beneath::Walk walk(*root);
    beneath::Location at;
    bool onTheWay = false;
    int error = walk.Locate(root->Dir(), std::move(parts), &at, &onTheWay);
    if (error == 0) error = OpenDirectoryAt(walk, root->FollowsLinksOutside(), at, &dir);
    if (error != 0) {
      *missing = error == ENOENT || (error == ENOTDIR && onTheWay);
      return error;
    }
  }
  state_ = std::make_unique<State>(State{std::move(root), std::move(dir)});
  return 0;
}

bool HostDirectory::List(std::vector<DirectoryEntry>* entries) const {
  if (!ListNames(entries)) return false;
  for (size_t i = 2; i < entries->size(); ++i) Query(&(*entries)[i]);
  return true;
}

void HostDirectory::Query(DirectoryEntry* entry) const {
  beneath::Walk walk(*state_->root);
  entry->found = StatAt(walk, state_->root->FollowsLinksOutside(),
                        beneath::Location{state_->dir, entry->hostName, nullptr}, &entry->status);
}

bool HostDirectory::ListNames(std::vector<DirectoryEntry>* entries) const {
  entries->clear();
  const int fd = openat(state_->dir->fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && !IsReplacementName(name)) names.emplace_back(name);
  }
  closedir(dir);
  if (error != 0) {
    errno = error;
    return false;
  }

  // Sorted by keys made once per name.
  std::vector<std::pair<std::u16string, size_t>> order;
  order.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) order.emplace_back(ListingOrderKey(names[i]), i);
  // One comparison of the keys decides, unless they are equal: names of a
  // large directory share long beginnings, which a second pass would walk again.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (const int order = a.first.compare(b.first); order != 0) return order < 0;
    return names[a.second] < names[b.second];
  });

  entries->reserve(names.size() + 2);
  const beneath::DirRef& self = state_->dir;
  const beneath::DirRef& up = self->parent ? self->parent : self;
  for (const auto& [name, node] :
       {std::pair<const char*, const beneath::DirNode*>{".", self.get()}, {"..", up.get()}}) {
    DirectoryEntry& entry = entries->emplace_back();
    entry.hostName = entry.nodeName = name;
    struct stat st;
    entry.found = fstat(node->fd.Get(), &st) == 0;
    if (entry.found) entry.status = StatusOf(st);
  }
  for (const auto& [key, index] : order) {
    DirectoryEntry& entry = entries->emplace_back();
    entry.hostName = std::move(names[index]);
    entry.nodeName = CodePageFromHost(entry.hostName);
  }
  return true;
}

int HostDirectory::OpenSubdirectory(const DirectoryEntry& entry, HostDirectory* child) const {
  beneath::Walk walk(*state_->root);
  beneath::DirRef dir;
  const int error = OpenDirectoryAt(walk, state_->root->FollowsLinksOutside(),
                                    beneath::Location{state_->dir, entry.hostName, nullptr}, &dir);
  if (error != 0) return error;
  child->state_ = std::make_unique<State>(State{state_->root, std::move(dir)});
  return 0;
}

bool HostDirectory::Identity(uint64_t* device, uint64_t* inode) const {
  struct stat st;
  if (fstat(state_->dir->fd.Get(), &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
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
