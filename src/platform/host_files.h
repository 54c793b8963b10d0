// Host file system access for the file services: opening files as buffered
// streams, directories and their listings, file status, free space and file
// times.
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
// Any thread may call these functions; the only state they share (the case
// index of beneath.h) is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

enum class OpenAccess {
  kReadExisting,   // read only; the file must exist
  kWriteTruncate,  // write only; created, or emptied when it exists
  kAppend,         // write only, appending; created when missing
};

struct OpenResult {
  int fd = -1;    // open descriptor on success, else -1
  int error = 0;  // errno of the refusal
  // The refusal is ENOENT because a directory on the path is missing, not
  // the entry itself (ENOTDIR likewise names a path that is no directory).
  bool directoryMissing = false;
};

// Opens a host file, shared for reading and writing with every other opener.
// A directory is refused (EISDIR). The open never waits: a FIFO that no
// process reads is refused for writing (ENXIO). The descriptor is closed on
// exec. A file is made with the node's name (in UTF-8); an existing file
// whose name matches without regard to case is opened instead, never
// doubled.
OpenResult OpenHostFile(const HostPath& path, OpenAccess access);

// A file written whole before it takes the place of the one it replaces:
// the new content goes to an unnamed file in the target's directory (or,
// where the file system cannot make one, to a file whose name no node path
// reaches and no listing shows), which takes the target's name in one
// rename only when Commit is called. Until then, and for ever when it never
// is, readers see the old file (or none), and a crash leaves nothing behind.
// One owner; not shared between threads.
class FileReplacement {
 public:
  // Why the file itself is written instead.
  enum class InPlace {
    kNo,
    kNotRegular,    // a device, a FIFO, or the prefix itself
    kHardLinks,     // a rename would part it from its other names
    kFollowedLink,  // a link the kernel follows: a rename would replace the link
    kNoNewEntries,  // the directory takes no new entry, the file may be written
  };

  FileReplacement();
  ~FileReplacement();  // Abandon
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens path for writing its new content, refused as OpenHostFile with
  // kWriteTruncate refuses it. The descriptor is the caller's, as there.
  // Where a rename would change what the file is (WhyInPlace says why), the
  // file itself is opened and emptied as OpenHostFile does.
  OpenResult Open(const HostPath& path);
  InPlace WhyInPlace() const { return inPlace_; }
  // Names the target has on disk (for the log when kHardLinks).
  uint64_t LinkCount() const { return linkCount_; }

  // Makes the data written to fd durable and gives it the target's name,
  // keeping the old file's permission bits and, where this process may set
  // them, its owner and group. 0 or errno; on failure the old file is as it
  // was. Written in place: 0 at once. REQUIRES: Open succeeded, fd is the
  // descriptor it returned, nothing of it still buffered.
  int Commit(int fd);
  // Removes the temporary name if one was made; the unnamed file goes with
  // its last descriptor. Nothing after Commit succeeded.
  void Abandon();

 private:
  struct Target;
  std::unique_ptr<Target> target_;
  InPlace inPlace_ = InPlace::kNo;
  uint64_t linkCount_ = 0;
};

// Writes a file of the server's own (not a node's: no path map) whole: the
// content goes to a new file beside it, on the disk before it takes the
// file's name in one rename, so the file holds the old content or the new,
// never a part. A symbolic link keeps leading where it led; an existing
// file keeps its permission bits. 0 or the errno of the failure, which
// leaves the old file as it was.
int WriteFileWhole(const std::string& nativePath, std::string_view content);

// Attaches a buffered stream to fd. mode is the engine's mode string ("r+b",
// "w+b", "ab"); where the descriptor does not allow the update mode, the
// stream is attached in the one-way mode the descriptor allows. Returns null
// with errno set on failure; fd is then still open (close it with CloseFd).
FILE* AttachStream(int fd, const char* mode);
void CloseFd(int fd);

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

// Each returns 0 on success or the errno of the refusal. A directory is made
// with the node's name; an entry whose name matches without regard to case
// makes it EEXIST. Removing a symbolic link removes the link.
int MakeDirectory(const HostPath& path);
int RemoveDirectory(const HostPath& path);
int RemoveFile(const HostPath& path);

// Bytes available to this process on the volume that holds path, or, while
// path does not exist, its nearest existing ancestor.
bool FreeBytes(const HostPath& path, uint64_t* bytes);

// Directories read so far to find names without regard to case (tests and
// benchmarks watch the case index with it).
uint64_t CaseLookupScans();

// An existing file opened for writing, to read or set its times.
class FileTimeHandle {
 public:
  FileTimeHandle() = default;
  ~FileTimeHandle();
  FileTimeHandle(const FileTimeHandle&) = delete;
  FileTimeHandle& operator=(const FileTimeHandle&) = delete;

  // 0 on success, else the errno of the refusal (a directory: EISDIR).
  // A handle already open is closed first.
  int Open(const HostPath& path);
  // REQUIRES: Open succeeded. False with errno set.
  bool GetLastWriteTime(FileTime* time);
  // Sets last access and last write (this host keeps no settable creation
  // time). REQUIRES: Open succeeded. False with errno set.
  bool SetTimes(FileTime time);
  void Close();

 private:
  int fd_ = -1;
};

// One entry of a listed directory.
struct DirectoryEntry {
  std::string hostName;  // as on disk; hand it back to OpenSubdirectory
  std::string nodeName;  // code page 1252, '?' for what it cannot show
  // The status could be had: false for an entry that is gone, a link that
  // leads nowhere or outside the prefix, or a loop of links.
  bool found = false;
  FileStatus status;  // links followed
};

// A directory below a prefix, held open so that its listing and the
// directories below it are reached without walking the path again.
class HostDirectory {
 public:
  HostDirectory();
  ~HostDirectory();
  HostDirectory(HostDirectory&&) noexcept;
  HostDirectory& operator=(HostDirectory&&) noexcept;

  // 0 or the errno of the refusal; *missing tells that the path, or a
  // directory on it, does not exist.
  int Open(const HostPath& path, bool* missing);

  // Every entry: "." and ".." first (at the prefix itself ".." is the prefix
  // again: nothing above it is looked at), then the others in the order the
  // nodes' host lists them (platform/host_names.h). False with errno.
  // REQUIRES: Open succeeded.
  bool List(std::vector<DirectoryEntry>* entries) const;
  // The same entries without asking for the status of any but "." and "..":
  // the order needs only the names, so a listing can go out while the rest
  // is asked for with Query, entry by entry.
  bool ListNames(std::vector<DirectoryEntry>* entries) const;
  // Asks for the status of an entry of this directory (found and status),
  // as List does. REQUIRES: Open succeeded.
  void Query(DirectoryEntry* entry) const;

  // Opens the entry (one of List's) as a directory: 0 or errno.
  // REQUIRES: Open succeeded.
  int OpenSubdirectory(const DirectoryEntry& entry, HostDirectory* child) const;

  // Device and inode of the directory. REQUIRES: Open succeeded.
  bool Identity(uint64_t* device, uint64_t* inode) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Conversions between UTC and local file times use the offset from UTC in
// force at that instant (summer and winter time alike); the sub-second part
// is kept. The local zone is the process's TZ setting; any thread may call
// these as long as no thread changes TZ meanwhile. A local time that falls
// into the hour skipped in spring, or twice in autumn, is read with one of
// the two offsets around it.
FileTime FileTimeToLocalFileTime(FileTime utc);
FileTime LocalFileTimeToFileTime(FileTime local);

struct LocalDateTime {
  int year;   // four digits
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// The local calendar date and time of a UTC file time.
LocalDateTime FileTimeToLocalDateTime(FileTime utc);

}  // namespace platform
