// Directories below a path map row's host prefix: listing them in the
// nodes' order, walking down into them, making and removing them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_path.h"

namespace platform {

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
  // nodes' host lists them (platform/host_names.h); the server's temporary
  // files are left out. False with errno. REQUIRES: Open succeeded.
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

  // Where the directory lies on disk, links followed; empty where the host
  // cannot tell. REQUIRES: Open succeeded.
  std::string FoundAt() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Each returns 0 on success or the errno of the refusal, and sets *foundAt
// (in the forms that take it) to where the entry lies on disk
// (OpenResult::foundAt). A directory is made with the node's name; an entry
// whose name matches without regard to case makes it EEXIST. A directory
// that holds nothing but leftovers of the server's temporary files
// (platform/file_replacement.h) whose writers are gone is removed with them.
int MakeDirectory(const HostPath& path, std::string* foundAt);
int RemoveDirectory(const HostPath& path, std::string* foundAt);
inline int MakeDirectory(const HostPath& path) { return MakeDirectory(path, nullptr); }
inline int RemoveDirectory(const HostPath& path) { return RemoveDirectory(path, nullptr); }

}  // namespace platform
