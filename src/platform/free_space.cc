/*
 * Finds the free bytes on a host path's volume. FreeBytes resolves the path with Resolution, then
 * measures with statvfs on a native path, or with fstatvfs on a descriptor of the entry, of its
 * directory, or of the deepest directory reached. Links at the final entry are followed one per
 * round, up to kRounds.
 */
#include "platform/free_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/beneath.h"
#include "platform/resolution.h"

namespace platform {
namespace {

// The volume of nativePath, or of its nearest existing ancestor.
bool NativeFreeBytes(std::string native, uint64_t* bytes) {
  // Walks upward, so a missing "/a/b/c" is measured at "/a/b", then at "/a". It gives up when stat
  // succeeds where statvfs failed (the path exists, so that failure stands) or when the path has
  // no other parent.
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

}  // namespace

bool FreeBytes(const HostPath& path, uint64_t* bytes) {
  Resolution r;
  bool onTheWay = false;
  const int error = r.Start(path, &onTheWay);
  if (error == 0 && r.PrefixItself()) return NativeFreeBytes(r.NativePrefix(), bytes);
  if (error != 0) {
    // A bad name, a link leading out of the prefix or a loop is reported as is, not measured
    // elsewhere.
    if (error == EINVAL || error == EACCES || error == ELOOP) {
      errno = error;
      return false;
    }
    // A prefix still to be made lies on its parent's volume.
    if (r.NativePrefix().empty()) return false;
    // Other errors are measured only when Start reports onTheWay. The deepest directory reached
    // stands for the missing part, or the native prefix when no directory was held.
    if (!onTheWay) return false;
    if (r.Deepest() == nullptr) return NativeFreeBytes(r.NativePrefix(), bytes);
    return FdFreeBytes(r.Deepest()->fd.Get(), bytes);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (r.Self()) return FdFreeBytes(r.Self()->fd.Get(), bytes);
    // NoFollowFlag keeps the kernel from following a link, so fstat sees it and r.Follow follows
    // it under the prefix's rules.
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
  // The rounds ran out while links kept leading on.
  errno = ELOOP;
  return false;
}

}  // namespace platform
