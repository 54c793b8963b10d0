/*
 * Carries out the single-file services on HostPaths. Each entry point starts a Resolution for the
 * path, then works relative to the directory descriptor and name it yields. StatPath and
 * CheckAccess loop up to kRounds times, following one link per round through r.Follow when the
 * path asks for it. When the rounds run out, StatPath fails with ELOOP and CheckAccess returns its
 * empty result. AttachStream turns an opened descriptor into a stdio stream whose mode fits the
 * descriptor's access.
 */
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/beneath.h"
#include "platform/resolution.h"

namespace platform {

std::string ToNativePath(const std::string& hostPath) {
  std::string native = hostPath;
  // "a\\b" becomes "a/b"; no other character changes.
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
    case OpenAccess::kReadExisting: break;
  }
  return OpenExisting(r, O_RDONLY);
}

FILE* AttachStream(int fd, const char* mode) {
  if (mode == nullptr || mode[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  const char* streamMode = mode;
  // fdopen refuses an update mode on a one-way descriptor, so the mode is narrowed. A read-only
  // descriptor gets "rb". A write-only one gets "ab" when the caller asked to append or O_APPEND
  // is set, else "wb". A read-write descriptor keeps the given mode.
  if (std::strchr(mode, '+') != nullptr) {
    switch (flags & O_ACCMODE) {
      case O_RDONLY: streamMode = "rb"; break;
      case O_WRONLY: streamMode = (mode[0] == 'a' || (flags & O_APPEND) != 0) ? "ab" : "wb"; break;
      default: break;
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
    // When the path does not follow links itself, a link's own status is reported; StatFlag
    // decides whether fstatat follows.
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
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (r.Self()) {
      if (fstat(r.Self()->fd.Get(), &st) != 0) return access;
      access.exists = true;
      access.isDirectory = true;
      access.foundAt = PathOfDescriptor(r.Self()->fd.Get());
      // For a directory, listing needs R and X, and creating inside it needs W and X, checked on
      // "." relative to the held descriptor.
      access.readable = may(r.Self()->fd.Get(), ".", R_OK | X_OK);
      access.writable = may(r.Self()->fd.Get(), ".", W_OK | X_OK);
      return access;
    }
    if (fstatat(r.DirFd(), r.Name(), &st, r.StatFlag()) != 0) {
      // Missing: can it be made there?
      const int parent = r.DirFd();
      // Only ENOENT counts as missing; any other failure leaves every field false and foundAt
      // empty.
      if (errno != ENOENT) return access;
      access.foundAt = r.FoundAt();
      // AT_FDCWD means no directory is held, so creation is not granted.
      access.writable = parent != AT_FDCWD && may(parent, ".", W_OK | X_OK);
      return access;
    }
    if (S_ISLNK(st.st_mode) && r.FollowsLinksItself()) {
      if (r.Follow() != 0) return access;
      continue;
    }
    access.exists = true;
    access.isDirectory = S_ISDIR(st.st_mode);
    access.foundAt = r.FoundAt();
    const int readMode = access.isDirectory ? R_OK | X_OK : R_OK;
    const int writeMode = access.isDirectory ? W_OK | X_OK : W_OK;
    access.readable = may(r.DirFd(), r.Name(), readMode);
    // A regular file with no write bit counts as not writable even where faccessat would allow it,
    // as for root.
    access.writable = may(r.DirFd(), r.Name(), writeMode) && !IsReadOnlyRegularFile(st);
    return access;
  }
  return access;
}

int RemoveFile(const HostPath& path, std::string* foundAt) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  if (foundAt) *foundAt = r.FoundAt();
  // The entry itself, not what a link points to, is what gets removed.
  struct stat st;
  // A link's own type counts, so a link to a directory or a read-only file is still removed. If
  // fstatat fails, unlinkat below reports the error.
  if (fstatat(r.DirFd(), r.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (IsReadOnlyRegularFile(st)) return EACCES;
  }
  if (NamesSomeonesNewContent(r)) return ENOENT;
  if (unlinkat(r.DirFd(), r.Name(), 0) != 0) return errno;
  r.Changed();
  return 0;
}

uint64_t CaseLookupScans() { return beneath::CaseIndexScans(); }

}  // namespace platform
