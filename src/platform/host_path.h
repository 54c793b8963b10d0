// What every door of the host layer to host files shares: a host path as
// the path map makes it, what opening one returns, and a file's status as
// the nodes see it. The doors themselves are host_files.h (opening, status,
// access, removing a file), file_replacement.h, host_directory.h,
// file_times.h and free_space.h.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A host path as the path map makes it.
struct HostPath {
  // The row's host prefix as typed (UTF-8), each '\\' read as '/'.
  std::string prefix = {};
  // The node's parts below it, code page 1252, separated by '\\' or '/';
  // empty names the prefix itself.
  std::string rest = {};
  // Symbolic links are followed wherever they lead (the operator's choice).
  bool followLinksOutside = false;
};

// hostPath with every backslash turned into '/'.
std::string ToNativePath(const std::string& hostPath);

struct OpenResult {
  int fd = -1;    // open descriptor on success, else -1
  int error = 0;  // errno of the refusal
  // The refusal is ENOENT because a directory on the path is missing, not
  // the entry itself (ENOTDIR likewise names a path that is no directory).
  bool directoryMissing = false;
  // On success: where the file lies on disk (its directory as the kernel
  // knows it, links followed, and its name there, in the case found), for
  // the operator; empty where the host cannot tell.
  std::string foundAt = {};
};

// Host file times: 100 ns units since 1 January 1601, UTC.
using FileTime = uint64_t;

struct FileStatus {
  bool isDirectory = false;
  // Bytes as the nodes see sizes: 32 bits; a larger file shows INT32_MAX.
  int32_t size = 0;
  FileTime lastWriteTime = 0;
  uint64_t device = 0;  // with inode: which file or directory it is
  uint64_t inode = 0;
};

}  // namespace platform
