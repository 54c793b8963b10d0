#include "platform/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "platform/clock.h"
#include "platform/host_names.h"
#include "platform/replacement_seams.h"
#include "platform/resolution.h"

namespace platform {
namespace {

// The byte whose lock marks new content live: far beyond any data, so no
// other program's lock meets it by chance.
constexpr off_t kLiveMarkOffset = off_t{1} << 40;

// Directories remembered as swept, and how long a sweep counts.
constexpr size_t kSweptDirectories = 256;
constexpr uint64_t kSweepAgainAfterMs = 10 * 60 * 1000;

std::atomic<uint64_t> nameCounter{0};

struct flock LiveMark(short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = kLiveMarkOffset;
  mark.l_len = 1;
  return mark;
}

// Marks fd live: 0, EAGAIN when another holds the mark (a sweeper about to
// remove the file), or the errno of a file system without such locks.
int MarkLive(int fd) {
  struct flock mark = LiveMark(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &mark) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// fd still is what name in dirFd names.
bool StillNamed(int dirFd, const std::string& name, int fd) {
  struct stat byName;
  struct stat byFd;
  return fstatat(dirFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byFd) == 0 &&
         SameFile(byName, byFd);
}

// An unnamed file in dirFd, or -1 with errno. The file gets a name only
// through /proc (linkat of a descriptor itself needs a privilege): where
// that is missing, a named file serves instead.
int MakeUnnamed(int dirFd, mode_t mode) {
  if (UnnamedFilesRefused()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (access(proc, F_OK) != 0) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

// The host cannot make an unnamed file in that directory.
bool UnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A file under a fresh temporary name, marked live before a sweeper could
// take it for a leftover: -1 with errno, else its descriptor.
int MakeNamed(int dirFd, mode_t mode, std::string* name) {
  int error = EEXIST;
  for (int round = 0; round < kRounds; ++round) {
    *name = ReplacementName(static_cast<long>(getpid()), ++nameCounter);
    const int fd =
        openat(dirFd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    // A sweeper that found the name before the mark was set removes it.
    const int markError = MarkLive(fd);
    if (markError != EAGAIN && StillNamed(dirFd, *name, fd)) return fd;
    close(fd);
    error = EEXIST;
  }
  name->clear();
  errno = error;
  return -1;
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

// Renames from to name, only where name is free unless replace. A file
// system that cannot be asked to keep a name (EINVAL) is asked whether it
// is free first.
int RenameContent(int dirFd, const std::string& from, const std::string& name, bool replace) {
  if (replace) return renameat(dirFd, from.c_str(), dirFd, name.c_str()) == 0 ? 0 : errno;
  if (renameat2(dirFd, from.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(dirFd, from.c_str(), dirFd, name.c_str()) == 0 ? 0 : errno;
}

// The leftover `name` in dirFd is removed when no live writer holds it.
void RemoveIfLeftover(int dirFd, const std::string& name) {
  long pid = 0;
  if (OlderReplacementNamePid(name, &pid)) {
    // Older versions marked nothing: their process id tells.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(dirFd, name.c_str(), 0);
    }
    return;
  }
  const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Holding the mark, this is the only one that may remove the name: a
  // writer that made it meanwhile finds the mark taken, or its name gone.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && MarkLive(fd) == 0 &&
      StillNamed(dirFd, name, fd)) {
    unlinkat(dirFd, name.c_str(), 0);
  }
  close(fd);
}

// Which directories this process swept last, and when.
class SweepRecord {
 public:
  // True (and recorded) when the directory is due for a sweep.
  bool Due(const struct stat& dir) {
    const uint64_t now = MonotonicMilliseconds();
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = swept_.begin(); it != swept_.end(); ++it) {
      if (it->device != dir.st_dev || it->inode != dir.st_ino) continue;
      if (now - it->atMs < kSweepAgainAfterMs) return false;
      swept_.erase(it);
      break;
    }
    swept_.push_front(Swept{dir.st_dev, dir.st_ino, now});
    if (swept_.size() > kSweptDirectories) swept_.pop_back();
    return true;
  }

 private:
  struct Swept {
    dev_t device;
    ino_t inode;
    uint64_t atMs;
  };
  std::mutex lock_;
  std::list<Swept> swept_;  // most recent first; guarded by lock_
};

SweepRecord& Swept() {
  static auto* record = new SweepRecord;  // never destroyed: any thread may use it
  return *record;
}

}  // namespace

int MakeNewContent(int dirFd, mode_t mode, NewContent* content) {
  *content = NewContent{};
  if (const int refusal = NewContentRefusal(); refusal != 0) return refusal;
  int fd = MakeUnnamed(dirFd, mode);
  if (fd >= 0) {
    // Marked before it has any name: it is never taken for a leftover.
    MarkLive(fd);
    content->unnamed = true;
  } else if (UnnamedUnsupported(errno)) {
    fd = MakeNamed(dirFd, mode, &content->tempName);
  }
  if (fd < 0) return errno;
  content->fd = fd;
  ReachStep(ReplacementStep::kNewContentMade);
  return 0;
}

int NameNewContent(int dirFd, NewContent* content, const std::string& name, bool replace) {
  if (content->unnamed && content->tempName.empty()) {
    if (!replace) {
      // A new file appears complete under its name, or not at all.
      const int error = LinkUnnamed(content->fd, dirFd, name);
      if (error != 0) return error;
      content->unnamed = false;
      ReachStep(ReplacementStep::kNamed);
      return 0;
    }
    // No link takes an entry's place: the content needs a name of its own
    // for the rename over it.
    int error = EEXIST;
    for (int round = 0; round < kRounds && error == EEXIST; ++round) {
      content->tempName = ReplacementName(static_cast<long>(getpid()), ++nameCounter);
      error = LinkUnnamed(content->fd, dirFd, content->tempName);
    }
    if (error != 0) {
      content->tempName.clear();
      return error;
    }
    ReachStep(ReplacementStep::kLinkedAsTemporary);
  }
  const int error = RenameContent(dirFd, content->tempName, name, replace);
  if (error != 0) return error;
  content->tempName.clear();
  content->unnamed = false;
  ReachStep(ReplacementStep::kNamed);
  return 0;
}

void DropTemporaryName(int dirFd, NewContent* content) {
  if (content->tempName.empty()) return;
  unlinkat(dirFd, content->tempName.c_str(), 0);
  content->tempName.clear();
}

bool IsLiveNewContent(int fd) {
  struct flock mark = LiveMark(F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &mark) == 0 && mark.l_type != F_UNLCK;
}

void SweepLeftovers(int dirFd) {
  std::vector<std::string> leftovers;
  beneath::ReadNames(dirFd, [&](std::string_view name) {
    if (IsReplacementName(name)) leftovers.emplace_back(name);
    return true;
  });
  for (const std::string& name : leftovers) RemoveIfLeftover(dirFd, name);
}

void SweepLeftoversOnFirstWrite(int dirFd) {
  struct stat st;
  if (fstat(dirFd, &st) == 0 && Swept().Due(st)) SweepLeftovers(dirFd);
}

}  // namespace platform
