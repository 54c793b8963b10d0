#include "platform/resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/host_names.h"
#include "platform/temporary_files.h"
#include "platform/time_scale.h"

namespace platform {
namespace {

// 0 when fd may be used with the given access, else the errno that refuses
// it: directories are never opened, read-only files are never written.
int CheckOpenedEntry(int fd, bool forWriting, struct stat* st) {
  if (fstat(fd, st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (forWriting && IsReadOnlyRegularFile(*st)) return EACCES;
  return 0;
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

// r's last part may be a second name of a temporary file that the name
// rules cannot tell (a FAT volume answers its short names, "~LODEX~1.TMP").
bool MayBeASecondName(const Resolution& r) {
  return !r.PrefixItself() && std::string_view(r.Name()).find('~') != std::string_view::npos;
}

// The file fd, opened by r's last part, is the new content of another
// job's replacement, reached by such a second name: it is not there for a
// node.
bool IsSomeonesNewContent(const Resolution& r, int fd, const struct stat& st) {
  return S_ISREG(st.st_mode) && MayBeASecondName(r) && IsLiveNewContent(fd);
}

// The descriptor opened on r's last part, checked; else the refusal.
OpenResult Checked(Resolution& r, int fd, bool forWriting, bool truncate) {
  struct stat st;
  int error = CheckOpenedEntry(fd, forWriting, &st);
  if (error == 0 && IsSomeonesNewContent(r, fd, st)) error = ENOENT;
  // Devices are written as they are; only a regular file is emptied.
  if (error == 0 && truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) error = errno;
  if (error == 0) {
    OpenResult opened = Opened(fd);
    opened.foundAt = r.FoundAt();
    return opened;
  }
  close(fd);
  return Refusal(r, error);
}

}  // namespace

bool IsReadOnlyRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & kAnyWriteBit) == 0;
}

int OpenWithoutWaiting(int dirFd, const char* name, int flags, mode_t mode) {
  int fd = openat(dirFd, name, flags | O_NONBLOCK, mode);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string ParentDirectory(const std::string& nativePath) {
  std::string path = nativePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string PathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return std::string();
  return std::string(target, static_cast<size_t>(n));
}

OpenResult Refused(int error, bool directoryMissing) {
  OpenResult result;
  result.error = error;
  result.directoryMissing = directoryMissing && (error == ENOENT || error == ENOTDIR);
  return result;
}

OpenResult Opened(int fd) {
  OpenResult result;
  result.fd = fd;
  return result;
}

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

FileStatus StatusOf(const struct stat& st) {
  FileStatus status;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.size = static_cast<int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
  status.lastWriteTime = FileTimeFromTimespec(st.st_mtim);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  return status;
}

int Resolution::Start(const HostPath& path, bool* onTheWay) {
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

std::string Resolution::FoundAt() const {
  if (prefixItself_) return native_;
  if (at_.self) return PathOfDescriptor(at_.self->fd.Get());
  const std::string directory = PathOfDescriptor(at_.parent->fd.Get());
  if (directory.empty()) return directory;
  const std::string name = beneath::ListedName(at_.parent->fd.Get(), at_.name);
  return directory == "/" ? directory + name : directory + "/" + name;
}

void Resolution::Changed() const {
  if (!prefixItself_ && !at_.self) beneath::ForgetDirectory(at_.parent->fd.Get());
}

bool NamesSomeonesNewContent(const Resolution& r) {
  if (!MayBeASecondName(r) || r.Self()) return false;
  const int fd = openat(r.DirFd(), r.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool someones = fstat(fd, &st) == 0 && IsSomeonesNewContent(r, fd, st);
  close(fd);
  return someones;
}

OpenResult Refusal(const Resolution& r, int error) {
  return r.PrefixItself() ? PrefixRefusal(r.NativePrefix(), error) : Refused(error, false);
}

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
    return Checked(r, fd, forWriting, /*truncate=*/false);
  }
  return Refused(ELOOP, false);
}

OpenResult OpenForWriting(Resolution& r, bool append) {
  const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0);
  // Between the two opens another process may create or remove the file, or
  // the name turn out a link; a few rounds settle any such race.
  int error = ENOENT;
  for (int round = 0; round < kRounds; ++round) {
    if (r.Self()) return Refused(EISDIR, false);
    int fd = OpenWithoutWaiting(r.DirFd(), r.Name(), flags | r.NoFollowFlag());
    if (fd >= 0) return Checked(r, fd, /*forWriting=*/true, /*truncate=*/!append);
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
      OpenResult opened = Opened(fd);
      opened.foundAt = r.FoundAt();
      return opened;
    }
    error = errno;
    if (error != EEXIST) return Refusal(r, error);
  }
  return Refusal(r, error);
}

}  // namespace platform
