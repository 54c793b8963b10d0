// Inside the host layer: finding a node's path below a path map row's host
// prefix without ever leaving it. host_files.h is the door for everyone
// else.
//
// The walk holds a descriptor of every directory it passes, from the prefix
// down, and opens each next part relative to the one before without
// following links. A symbolic link is read from the descriptor that was
// opened on it and its target walked the same way: relative targets from the
// link's directory, ".." back through the held parents (never above the
// prefix), absolute targets only when they lie below the prefix's real path.
// So what is checked is what is used: a name swapped for a link meanwhile
// is found a link at the next open and followed, or refused, by these rules.
//
// The parts a node gives are matched to the names on disk as the nodes'
// host would (code page 1252 to UTF-8, letter case, the node's own bytes
// left by older programs); link targets are host names, taken as they are.
//
// Walks are per call; the case index they share is locked. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::beneath {

// Links expanded in one walk before it gives up with ELOOP.
inline constexpr int kMaxLinks = 40;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A directory held open (O_PATH) and the directory above it on the walk.
struct DirNode {
  DirNode(Fd f, std::shared_ptr<const DirNode> up) : fd(std::move(f)), parent(std::move(up)) {}
  Fd fd;
  std::shared_ptr<const DirNode> parent;  // null at the root
};
using DirRef = std::shared_ptr<const DirNode>;

// The directory no walk leaves: a path map row's host prefix, trusted and
// opened as the operator typed it.
class Root {
 public:
  // 0 or the errno of opening nativePrefix as a directory.
  int Open(const std::string& nativePrefix, bool followLinksOutside);

  const DirRef& Dir() const { return dir_; }
  // Links may lead anywhere (the operator's choice): the kernel follows them.
  bool FollowsLinksOutside() const { return followOutside_; }
  // For an absolute link target split into parts: the leading parts that
  // name the root (its real path, or the prefix as typed), or null when the
  // target does not lie below it. REQUIRES: Open succeeded.
  const std::vector<std::string>* AnchorOf(const std::vector<std::string>& parts) const;

 private:
  DirRef dir_;
  bool followOutside_ = false;
  std::string typed_;
  mutable bool anchorsKnown_ = false;
  mutable std::vector<std::vector<std::string>> anchors_;
};

// Where a path ends: the directory that holds its last entry and that
// entry's name on disk (or the name to create when it is missing), or, for
// a link that leads to a directory the walk holds ("..", ".", the root
// itself), that directory.
struct Location {
  DirRef parent;
  std::string name;
  DirRef self;  // set instead of parent and name
};

// A part still to walk: from the node (code page 1252, case rules apply) or
// from a link target (a host name, taken as it is; "." and ".." count).
struct Part {
  std::string name;
  bool fromNode;
};

class Walk {
 public:
  explicit Walk(const Root& root) : root_(root) {}

  // Walks from start through parts: every part but the last must be a
  // directory, links on the way expanded by the rules above; the last part
  // is found in its directory (not followed). 0 or errno: EACCES for a link
  // that leads outside the root, ELOOP after kMaxLinks links; *onTheWay
  // tells that the error came from a part before the last.
  int Locate(DirRef start, std::deque<Part> parts, Location* at, bool* onTheWay);

  // *at names a symbolic link: moves *at to where the link leads (its last
  // part again not followed). 0 or errno as for Locate. When the entry is
  // no longer a link, *at stays and the caller tries it again.
  int Follow(Location* at);

  // The deepest directory the last Locate reached.
  const DirRef& Deepest() const { return deepest_; }

 private:
  // Pushes the parts of target in front of *parts; *from becomes the
  // directory they start at. EACCES for an absolute target outside the root.
  int Expand(const std::string& target, DirRef* from, std::deque<Part>* parts) const;

  const Root& root_;
  int linksLeft_ = kMaxLinks;
  DirRef deepest_;
};

// The name on disk of nodeName (code page 1252) in the directory dirFd: its
// UTF-8 form when that exists; else the node's own bytes when they exist
// (and are not UTF-8); else the first entry in listing order whose name
// matches without regard to letter case; else the UTF-8 form, for a new
// entry. *exists tells which.
std::string FindNodeName(int dirFd, const std::string& nodeName, bool* exists);

// Calls each with the name of every entry of the directory dirFd (an O_PATH
// descriptor will do) but "." and "..", until it returns false. False with
// errno when the directory cannot be read.
bool ReadNames(int dirFd, const std::function<bool(std::string_view name)>& each);

// The spelling with which dirFd lists its existing entry `name`: name
// itself, except on a file system that matches names without regard to case
// (FAT, SMB), where name also finds an entry spelt otherwise.
std::string ListedName(int dirFd, const std::string& name);

// The parts of a '/' separated path, without empty parts and ".".
std::vector<std::string> SplitPath(std::string_view path);

// Reads a symbolic link: from its own descriptor (name empty) or by name in
// dirFd. False with errno (EINVAL: not a link).
bool ReadLink(int dirFd, const std::string& name, std::string* target);

// The case index remembers, per directory (device, inode and change time),
// the first entry of every name folded to upper case; a directory changed
// since is read again. A directory changed within the last two seconds (by
// the calendar clock of platform/clock.h) is not remembered: file systems
// keep change times in steps that coarse.
void ForgetDirectory(int dirFd);  // after a change made here
uint64_t CaseIndexScans();        // directories read for it so far

}  // namespace platform::beneath
