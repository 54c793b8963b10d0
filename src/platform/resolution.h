// Inside the host layer: a HostPath walked to its last part (beneath.h), and
// the opening of that part that every door shares. host_files.h is the door
// for everyone else.
//
// Walks are per call; any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/beneath.h"
#include "platform/host_path.h"

namespace platform {

// Rounds of an operation whose name may turn out a link, or be swapped by
// another process, between two calls; the walk's own link limit ends a
// longer chain with ELOOP first.
inline constexpr int kRounds = beneath::kMaxLinks + 4;

inline constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
inline constexpr mode_t kNewFileMode = 0666;       // narrowed by the umask
inline constexpr mode_t kNewDirectoryMode = 0777;  // narrowed by the umask

// A regular file without any write bit: read-only for everyone, root too.
bool IsReadOnlyRegularFile(const struct stat& st);

// openat() that cannot hang on a FIFO without a peer (which would stall the
// caller for good); the descriptor is blocking again once opened.
int OpenWithoutWaiting(int dirFd, const char* name, int flags, mode_t mode = 0);

// The directory that holds nativePath ("." for a bare name).
std::string ParentDirectory(const std::string& nativePath);

// The path the kernel knows for a descriptor (links resolved); empty when
// it cannot tell.
std::string PathOfDescriptor(int fd);

OpenResult Refused(int error, bool directoryMissing);
OpenResult Opened(int fd);

FileStatus StatusOf(const struct stat& st);

// The node's parts of rest, each by the name rules. 0 or EINVAL.
int NodeParts(const std::string& rest, std::deque<beneath::Part>* parts);

// A HostPath walked to its last part, which the operation then opens, makes
// or removes by name relative to the directory that holds it. The prefix
// itself is reached by its path, links followed: the operator typed it.
class Resolution {
 public:
  Resolution() = default;
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  // 0 or errno; *onTheWay tells that a directory before the last part is
  // what failed (the prefix included).
  int Start(const HostPath& path, bool* onTheWay);

  bool PrefixItself() const { return prefixItself_; }
  const std::string& NativePrefix() const { return native_; }
  // The directory the path ends at, when a link led to one.
  const beneath::DirRef& Self() const { return at_.self; }
  int DirFd() const { return prefixItself_ ? AT_FDCWD : at_.parent->fd.Get(); }
  const char* Name() const { return prefixItself_ ? native_.c_str() : at_.name.c_str(); }
  // Links at the last part are ours to follow (else the kernel's).
  bool FollowsLinksItself() const { return !prefixItself_ && !root_.FollowsLinksOutside(); }
  int NoFollowFlag() const { return FollowsLinksItself() ? O_NOFOLLOW : 0; }
  int StatFlag() const { return FollowsLinksItself() ? AT_SYMLINK_NOFOLLOW : 0; }
  // The directory that holds the last part. REQUIRES: !PrefixItself(), !Self().
  const beneath::DirRef& Parent() const { return at_.parent; }
  // The last part is a link: on to where it leads.
  int Follow() { return walk_->Follow(&at_); }
  // The deepest directory the walk reached; null when it never started.
  beneath::DirRef Deepest() const { return walk_ ? walk_->Deepest() : nullptr; }
  // Where the last part lies on disk (see OpenResult::foundAt).
  std::string FoundAt() const;
  // The directory changed here: its case index is out of date.
  void Changed() const;

 private:
  std::string native_;
  bool prefixItself_ = false;
  beneath::Root root_;
  std::unique_ptr<beneath::Walk> walk_;
  beneath::Location at_;
};

// r's last part is a second name of the new content that another job
// writes (a FAT short name): no node may reach it, by any request.
bool NamesSomeonesNewContent(const Resolution& r);

// A refusal of r's last part.
OpenResult Refusal(const Resolution& r, int error);

// Opens an existing file with flags (O_RDONLY or O_WRONLY, plus O_APPEND);
// directories and, for writing, read-only files are refused.
OpenResult OpenExisting(Resolution& r, int flags);

// Opens an existing file for writing or creates it. The existing file is
// checked before it is truncated (unless append), so a read-only file stays
// intact.
OpenResult OpenForWriting(Resolution& r, bool append);

}  // namespace platform
