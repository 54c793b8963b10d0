#include "platform/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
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

// Some process holds the live mark of the file st describes, as the
// kernel's list of locks tells anyone, whether it may open the file or not.
bool MarkedLive(const struct stat& st) {
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu %lld ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(kLiveMarkOffset));
  std::ifstream locks("/proc/locks");
  if (!locks) return true;  // cannot tell: taken for live
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(file) != std::string::npos) return true;
  }
  return false;
}

// The leftover `name` in dirFd, which this process may not open (another
// user's, as the directory lets it remove): removed when no process marks
// it live. It is first taken aside under a name of this process's own, so
// that a writer that marked it meanwhile finds its name gone (and makes
// another), or, having found it in place, has it put back.
void RemoveUnopenedLeftover(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  const bool leftover = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !MarkedLive(st);
  if (leftover) {
    const std::string aside = ReplacementName(static_cast<long>(getpid()), ++nameCounter);
    if (renameat2(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (!StillNamed(dirFd, aside, fd) || MarkedLive(st)) {
        renameat2(dirFd, aside.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
      } else {
        unlinkat(dirFd, aside.c_str(), 0);
      }
    }
  }
  close(fd);
}

// The leftover `name` in dirFd is removed when no live writer holds it.
// Opened to read, which a leftover of another user often allows where
// writing does not: the sweeper's read lock on the mark keeps writers off
// as a write lock would.
void RemoveIfLeftover(int dirFd, const std::string& name) {
  long pid = 0;
  if (OlderReplacementNamePid(name, &pid)) {
    // Older versions marked nothing: their process id tells.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(dirFd, name.c_str(), 0);
    }
    return;
  }
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) RemoveUnopenedLeftover(dirFd, name);
    return;
  }
  struct stat st;
  struct flock mark = LiveMark(F_RDLCK);
  // Holding the mark, no writer may take it: a writer that made the name
  // meanwhile finds the mark taken, or its name gone.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_OFD_SETLK, &mark) == 0 &&
      StillNamed(dirFd, name, fd)) {
    unlinkat(dirFd, name.c_str(), 0);
  }
  close(fd);
}

// Which directories this process swept last, and when.
class SweepRecord {
 public:
  // True (and recorded) when the directory is due for a sweep.
  // A directory is its device, inode and birth time (0 where the file
  // system keeps none): a directory made anew under a freed inode number
  // is another one, due at once.
  bool Due(const struct statx& dir) {
    const dev_t device = makedev(dir.stx_dev_major, dir.stx_dev_minor);
    const uint64_t born =
        (dir.stx_mask & STATX_BTIME) != 0
            ? static_cast<uint64_t>(dir.stx_btime.tv_sec) * 1000000000u + dir.stx_btime.tv_nsec
            : 0;
    const uint64_t now = MonotonicMilliseconds();
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = swept_.begin(); it != swept_.end(); ++it) {
      if (it->device != device || it->inode != dir.stx_ino || it->born != born) continue;
      if (now - it->atMs < kSweepAgainAfterMs) return false;
      swept_.erase(it);
      break;
    }
    swept_.push_front(Swept{device, dir.stx_ino, born, now});
    if (swept_.size() > kSweptDirectories) swept_.pop_back();
    return true;
  }

 private:
  struct Swept {
    dev_t device;
    uint64_t inode;
    uint64_t born;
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
  struct statx st {};
  if (statx(dirFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) == 0 && Swept().Due(st)) {
    SweepLeftovers(dirFd);
  }
}

}  // namespace platform
