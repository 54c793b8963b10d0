#include "platform/file_replacement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "platform/beneath.h"
#include "platform/code_page.h"
#include "platform/file_attributes.h"
#include "platform/replacement_seams.h"
#include "platform/resolution.h"
#include "platform/service.h"
#include "platform/temporary_files.h"

namespace platform {

struct FileReplacement::Target {
  beneath::DirRef directory;  // holds the target
  std::string name;           // the target's name on disk
  std::string spelt;          // the name the walk looked up
  bool existed = false;
  NewContent content;  // its descriptor is the caller's
  bool committed = false;
};

namespace {

// Mode of the file that will take an existing one's place, until it has
// that one's: its owner alone may touch it meanwhile.
constexpr mode_t kReplacingFileMode = 0600;
// Directories remembered for their file system's refusal.
constexpr size_t kRefusingDirectories = 256;

// The new entry of a directory on the disk too; a failure only costs
// durability after a power loss, never the rename itself.
void SyncDirectory(int dirFd) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// This process may remove and rename over any user's entries in a sticky
// directory (CAP_FOWNER).
bool ActsForEveryOwner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// The directory keeps every entry it has (append-only or immutable): no
// rename may take an entry's place, nor a temporary name go again.
bool KeepsItsEntries(int dirFd) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool keeps =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return keeps;
}

// Why a rename in dirFd over the existing file oldFd (status old) would be
// refused, or kNo.
FileReplacement::InPlace RenameRefusal(int dirFd, int oldFd, const struct stat& old) {
  using InPlace = FileReplacement::InPlace;
  struct stat dir;
  if (fstat(dirFd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && old.st_uid != geteuid() &&
      dir.st_uid != geteuid() && !ActsForEveryOwner()) {
    return InPlace::kStickyDirectory;
  }
  struct statx mount {};
  if (statx(oldFd, "", AT_EMPTY_PATH, 0, &mount) == 0 &&
      (mount.stx_attributes_mask & mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return InPlace::kMountPoint;
  }
  return InPlace::kNo;
}

// The failure to make a file beside the target is a refusal of the whole
// write (full, read-only, out of descriptors), not one of its way.
bool RefusesAnyWrite(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO: return true;
    default: return false;
  }
}

// Directories whose file system refused a file beside the target, so that
// the log says so once for each.
class RefusingDirectories {
 public:
  // True the first time for the directory.
  bool First(int dirFd) {
    struct stat st;
    if (fstat(dirFd, &st) != 0) return true;
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [device, inode] : seen_) {
      if (device == st.st_dev && inode == st.st_ino) return false;
    }
    seen_.emplace_front(st.st_dev, st.st_ino);
    if (seen_.size() > kRefusingDirectories) seen_.pop_back();
    return true;
  }

 private:
  std::mutex lock_;
  std::list<std::pair<dev_t, ino_t>> seen_;  // guarded by lock_
};

RefusingDirectories& Refusing() {
  static auto* directories = new RefusingDirectories;  // never destroyed: any thread
  return *directories;
}

}  // namespace

FileReplacement::FileReplacement() = default;
FileReplacement::~FileReplacement() { Abandon(); }

OpenResult FileReplacement::Open(const HostPath& path) {
  Abandon();
  inPlace_ = InPlace::kNo;
  linkCount_ = 0;
  notCarried_.clear();
  firstInDirectory_ = false;
  namedAt_.clear();
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return Refused(error, onTheWay);
  const auto inPlace = [&](InPlace why) {
    inPlace_ = why;
    return OpenForWriting(r, /*append=*/false);
  };
  if (r.PrefixItself()) return inPlace(InPlace::kNotRegular);

  auto target = std::make_unique<Target>();
  struct stat old {};
  beneath::Fd oldFile;  // read for what it carries
  OpenResult existing = OpenExisting(r, O_WRONLY);
  if (existing.fd >= 0) {
    oldFile = beneath::Fd(existing.fd);
    if (fstat(oldFile.Get(), &old) != 0) return Refused(errno, false);
    linkCount_ = old.st_nlink;
    if (!S_ISREG(old.st_mode)) return inPlace(InPlace::kNotRegular);
    if (old.st_nlink > 1) return inPlace(InPlace::kHardLinks);
    target->existed = true;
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
  const int dirFd = target->directory->fd.Get();
  // Renamed over with the spelling it has: a name that matched without
  // regard to case (FAT) would otherwise change the file's case.
  target->spelt = r.Name();
  target->name = target->existed ? beneath::ListedName(dirFd, r.Name()) : r.Name();
  if (KeepsItsEntries(dirFd)) return inPlace(InPlace::kDirectoryKeepsEntries);
  SweepLeftoversOnFirstWrite(dirFd);
  if (target->existed) {
    if (const InPlace why = RenameRefusal(dirFd, oldFile.Get(), old); why != InPlace::kNo) {
      return inPlace(why);
    }
  }

  const mode_t mode = target->existed ? kReplacingFileMode : kNewFileMode;
  if (const int error = MakeNewContent(dirFd, mode, &target->content); error != 0) {
    if (RefusesAnyWrite(error)) return Refused(error, false);
    // The directory's permissions refuse the new entry, which its file
    // may still be written; or the file system refuses what any other
    // takes, and no file there is replaced whole.
    const bool directoryRefuses =
        (error == EACCES || error == EPERM) && faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0;
    if (directoryRefuses) return inPlace(InPlace::kNoNewEntries);
    firstInDirectory_ = Refusing().First(dirFd);
    return inPlace(InPlace::kFileSystem);
  }
  if (target->existed) {
    notCarried_ = CarryAttributes(oldFile.Get(), old, target->content.fd);
    if (!notCarried_.empty()) {
      DropTemporaryName(dirFd, &target->content);
      close(target->content.fd);
      return inPlace(InPlace::kNotCarried);
    }
    ReachStep(ReplacementStep::kAttributesCarried);
  }
  OpenResult opened = Opened(target->content.fd);
  opened.foundAt = r.FoundAt();
  target_ = std::move(target);
  return opened;
}

int FileReplacement::Commit(int fd) {
  if (!target_ || target_->committed) return 0;
  Target& t = *target_;
  const int dirFd = t.directory->fd.Get();
  if (fsync(fd) != 0) return errno;
  ReachStep(ReplacementStep::kSynced);
  std::string name = t.name;
  bool replace = t.existed;
  if (!t.existed) {
    // One name per file: an entry that took the name meanwhile, in any
    // letter case, is the one replaced. (A name a node cannot give has no
    // other case to look for.)
    const std::string nodeName = CodePageFromHost(t.name);
    bool exists = false;
    if (nodeName.find('?') == std::string::npos) {
      const std::string found = beneath::FindNodeName(dirFd, nodeName, &exists);
      if (exists) {
        name = beneath::ListedName(dirFd, found);
        replace = true;
      }
    }
  }
  t.content.fd = fd;
  int error = NameNewContent(dirFd, &t.content, name, replace);
  // Taken between the look and the link, by another program.
  if (error == EEXIST && !replace) error = NameNewContent(dirFd, &t.content, name, true);
  if (error != 0) return error;
  t.committed = true;
  SyncDirectory(dirFd);
  ReachStep(ReplacementStep::kDirectorySynced);
  beneath::ForgetDirectory(dirFd);
  beneath::RefreshSpellings(dirFd, name, t.spelt);
  namedAt_ = PathOfEntry(dirFd, name);
  return 0;
}

void FileReplacement::Abandon() {
  if (!target_) return;
  if (!target_->committed) DropTemporaryName(target_->directory->fd.Get(), &target_->content);
  target_.reset();
}

int WriteFileWhole(const std::string& nativePath, std::string_view content) {
  // Through a link to the file it names, so that the link stays a link.
  std::string path = nativePath;
  char resolved[PATH_MAX];
  struct stat old;
  const bool existed = stat(nativePath.c_str(), &old) == 0;
  if (existed && realpath(nativePath.c_str(), resolved) != nullptr) path = resolved;
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const beneath::Fd dir(open(ParentDirectory(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Ok()) return errno;
  NewContent file;
  if (const int error =
          MakeNewContent(dir.Get(), existed ? kReplacingFileMode : kNewFileMode, &file);
      error != 0) {
    return error;
  }
  int error = 0;
  for (size_t at = 0; error == 0 && at < content.size();) {
    const ssize_t n = write(file.fd, content.data() + at, content.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n < 0 ? errno : EIO;
    }
  }
  // Only where it differs: FAT has one mode for every file, and no chmod.
  struct stat made;
  if (error == 0 && existed && fstat(file.fd, &made) == 0 &&
      (made.st_mode & 07777) != (old.st_mode & 07777) &&
      fchmod(file.fd, old.st_mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0 && fsync(file.fd) != 0) error = errno;
  // A new file is linked straight to its name; one made meanwhile is replaced.
  if (error == 0) error = NameNewContent(dir.Get(), &file, name, /*replace=*/existed);
  if (error == EEXIST && !existed) error = NameNewContent(dir.Get(), &file, name, true);
  if (error != 0) DropTemporaryName(dir.Get(), &file);
  // Synced before: a close cannot lose anything any more.
  close(file.fd);
  if (error != 0) return error;
  SyncDirectory(dir.Get());
  return 0;
}

OwnFileRead ReadOwnFile(const std::string& nativePath, size_t maxBytes) {
  OwnFileRead read;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    read.error = errno;
    read.result = errno == ENOENT ? OwnFileRead::Result::kMissing : OwnFileRead::Result::kError;
    return read;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    read.error = S_ISDIR(st.st_mode) ? EISDIR : 0;
    read.result = OwnFileRead::Result::kNotAFile;
    ::close(fd);
    return read;
  }
  std::string text(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.error = errno;
      ::close(fd);
      return read;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > maxBytes) {
    read.result = OwnFileRead::Result::kTooLarge;
    return read;
  }
  text.resize(got);
  read.text = std::move(text);
  read.result = OwnFileRead::Result::kOk;
  return read;
}

namespace {

const char* NotAFileReason(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return "";
  if (S_ISFIFO(mode)) return "is a pipe, not a file";
  if (S_ISDIR(mode)) return "is a directory, not a file";
  return "is no regular file";
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return PathThroughLinks(a) == PathThroughLinks(b);
}

std::string NotAFileForLines(const std::string& nativePath) {
  struct stat st {};
  if (::stat(nativePath.c_str(), &st) != 0) return "";
  return NotAFileReason(st.st_mode);
}

std::FILE* OpenOwnFileForLines(const std::string& nativePath, bool append, std::string* why) {
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
  const int fd = ::open(nativePath.c_str(), flags, 0640);
  if (fd < 0) {
    const int error = errno;
    // A pipe without a reader answers ENXIO: say what it is instead.
    const std::string notAFile = NotAFileForLines(nativePath);
    *why = notAFile.empty() ? std::strerror(error) : notAFile;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || *NotAFileReason(st.st_mode) != '\0') {
    *why = NotAFileReason(st.st_mode);
    ::close(fd);
    return nullptr;
  }
  // Emptied only once it is known to be a file: O_TRUNC at open would
  // empty whatever the name led to before its kind was checked.
  if (!append && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, append ? "a" : "w");
  if (file == nullptr) {
    *why = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

}  // namespace platform
