// Files replaced whole or not at all: a node's new content, and the
// server's own files (its settings).
#pragma once

#include <cstdint>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/host_path.h"

namespace platform {

// A file written whole before it takes the place of the one it replaces:
// the new content goes to a file of its own in the target's directory,
// unnamed where the file system can make one, else under a temporary name
// that no node path reaches and no listing shows (platform/host_names.h),
// and takes the target's name in one rename only when Commit is called.
// Until then, and for ever when it never is, readers see the old file (or
// none); a crash leaves at most a temporary name, which the next write into
// that directory removes (platform/temporary_files.h).
//
// Everything that decides whether the rename can be made is settled at
// Open: where it could not (WhyInPlace), the file itself is opened and
// emptied instead, so a transfer is never refused after its last block for
// a reason known at its first. The new file gets the old one's owner,
// group, permission bits and extended attributes (ACLs among them) at
// Open, before any data.
//
// One owner; not shared between threads.
class FileReplacement {
 public:
  // Why the file itself is written instead.
  enum class InPlace {
    kNo,
    kNotRegular,             // a device, a FIFO, or the prefix itself
    kHardLinks,              // a rename would part it from its other names
    kFollowedLink,           // a link the kernel follows: a rename would replace the link
    kNoNewEntries,           // the directory takes no new entry, the file may be written
    kDirectoryKeepsEntries,  // append-only or immutable: no rename in it
    kStickyDirectory,        // another user's file in a sticky directory: no rename over it
    kMountPoint,             // something is mounted on it: no rename over it
    kNotCarried,             // a new file cannot keep what it carries (NotCarried)
    kFileSystem,             // the file system makes no file beside it
  };

  FileReplacement();
  ~FileReplacement();  // Abandon
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens path for writing its new content, refused as OpenHostFile with
  // kWriteTruncate refuses it. The descriptor is the caller's, as there.
  // Removes leftovers of dead processes in the target's directory first
  // (once in ten minutes per directory).
  OpenResult Open(const HostPath& path);
  InPlace WhyInPlace() const { return inPlace_; }
  // Names the target has on disk (for the log when kHardLinks).
  uint64_t LinkCount() const { return linkCount_; }
  // With kNotCarried: what a new file could not be given ("group 100").
  const std::string& NotCarried() const { return notCarried_; }
  // With kFileSystem: the first time this process met that in the
  // directory (the log says it once per directory).
  bool FirstInDirectory() const { return firstInDirectory_; }

  // Makes the data written to fd durable and gives them the target's name.
  // A new file whose name another entry took meanwhile, in any letter case,
  // replaces that entry: one name per file. 0 or errno; on failure the old
  // file is as it was. Written in place: 0 at once. REQUIRES: Open
  // succeeded, fd is the descriptor it returned, nothing of it still
  // buffered.
  int Commit(int fd);
  // After Commit named new content: where it lies on disk now (the entry
  // it replaced, as listed), for the operator; else empty.
  const std::string& NamedAt() const { return namedAt_; }
  // Removes the temporary name if one was made; the unnamed file goes with
  // its last descriptor. Nothing after Commit succeeded.
  void Abandon();

 private:
  struct Target;
  std::unique_ptr<Target> target_;
  InPlace inPlace_ = InPlace::kNo;
  uint64_t linkCount_ = 0;
  std::string notCarried_;
  bool firstInDirectory_ = false;
  std::string namedAt_;
};

// Writes a file of the server's own (not a node's: no path map) whole: the
// content goes to a new file beside it, on the disk before it takes the
// file's name in one rename, so the file holds the old content or the new,
// never a part. A symbolic link keeps leading where it led; an existing
// file keeps its permission bits. 0 or the errno of the failure, which
// leaves the old file as it was.
int WriteFileWhole(const std::string& nativePath, std::string_view content);

// Reads a file of the server's own (a settings file) whole, without ever
// blocking: a pipe without a writer, a device or a directory is refused
// (kNotAFile), and no more than maxBytes + 1 bytes are read, so a file
// larger than maxBytes (kTooLarge) cannot take the memory.
struct OwnFileRead {
  enum class Result { kOk, kMissing, kNotAFile, kTooLarge, kError };
  Result result = Result::kError;
  int error = 0;     // kError, kMissing: the errno
  std::string text;  // kOk: the content
};
OwnFileRead ReadOwnFile(const std::string& nativePath, size_t maxBytes);

// Opens a file of the server's own (its log) for writing through stdio,
// appended to or emptied, created with mode 0640. Never waits: only a
// regular file or a character device (/dev/null) is taken; a pipe, a socket
// or a directory is refused. Null on failure, with *why in words ("is a
// pipe, not a file", or the system's text).
// What keeps OpenOwnFileForLines from taking path ("is a pipe, not a
// file"), judged without opening it; "" when nothing does or it does not
// exist.
std::string NotAFileForLines(const std::string& nativePath);

// True when a and b name one file: the same device and inode when both
// exist, else the same path once "." and ".." are taken and links followed.
bool SameFile(const std::string& a, const std::string& b);

std::FILE* OpenOwnFileForLines(const std::string& nativePath, bool append, std::string* why);

}  // namespace platform
