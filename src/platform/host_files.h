// Host file system access for the file services, the one door to it:
// opening files as buffered streams, file status and access, removing a
// file; and, through the headers it brings in, files replaced whole
// (file_replacement.h), directories and their listings (host_directory.h),
// file times (file_times.h) and free space (free_space.h).
//
// Every path comes as a HostPath: the path map row's host prefix, which the
// operator typed and which is trusted, and below it the node's parts, which
// are hostile. The node's parts are found as the nodes' host would find them
// (platform/beneath.h): code page 1252 names in UTF-8 on disk, letter case
// not counting when the exact name is missing, trailing dots and spaces
// dropped, names with characters that host forbids refused (EINVAL). Nothing
// outside the prefix is ever opened, made or removed: a symbolic link that
// leads outside it is refused (EACCES) unless the row allows following it,
// and each step opens its part relative to the directory before it, so no
// name swapped meanwhile can lead out.
//
// A regular file whose permission bits carry no write bit at all is treated
// as read-only for everyone, root included (as a read-only file is on the
// host the nodes were built for): opening it for writing, opening it to read
// or set its times, and removing it are refused with EACCES.
//
// Any thread may call these functions; the state they share (the case index
// of beneath.h, the directories swept for leftovers) is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_replacement.h"
#include "platform/file_times.h"
#include "platform/free_space.h"
#include "platform/host_directory.h"
#include "platform/host_path.h"

namespace platform {

enum class OpenAccess {
  kReadExisting,   // read only; the file must exist
  kWriteTruncate,  // write only; created, or emptied when it exists
  kAppend,         // write only, appending; created when missing
};

// Opens a host file, shared for reading and writing with every other opener.
// A directory is refused (EISDIR). The open never waits: a FIFO that no
// process reads is refused for writing (ENXIO). The descriptor is closed on
// exec. A file is made with the node's name (in UTF-8); an existing file
// whose name matches without regard to case is opened instead, never
// doubled.
OpenResult OpenHostFile(const HostPath& path, OpenAccess access);

// Attaches a buffered stream to fd. mode is the engine's mode string ("r+b",
// "w+b", "ab"); where the descriptor does not allow the update mode, the
// stream is attached in the one-way mode the descriptor allows. Returns null
// with errno set on failure; fd is then still open (close it with CloseFd).
FILE* AttachStream(int fd, const char* mode);
void CloseFd(int fd);

// Status of the entry, links followed (within the prefix). False with errno.
bool StatPath(const HostPath& path, FileStatus* status);

// What this process may do with the entry a host path names, found as every
// other call finds it (links, case).
struct HostAccess {
  bool exists = false;
  bool isDirectory = false;
  bool readable = false;
  // For a missing entry: whether its directory lets this process create it.
  // A file without any write bit counts as not writable, as for every open.
  bool writable = false;
  // Where the path was found on disk: the names as they are there (letter
  // case, links followed), or where a missing entry would be made. Empty
  // when the path leads nowhere (outside the prefix, a missing directory).
  std::string foundAt;
};
HostAccess CheckAccess(const HostPath& path);

// Removes a file: 0 or the errno of the refusal; *foundAt (in the form that
// takes it) is set to where the entry lies on disk. Removing a symbolic
// link removes the link.
int RemoveFile(const HostPath& path, std::string* foundAt);
inline int RemoveFile(const HostPath& path) { return RemoveFile(path, nullptr); }

// Directories read so far to find names without regard to case (tests and
// benchmarks watch the case index with it).
uint64_t CaseLookupScans();

}  // namespace platform
