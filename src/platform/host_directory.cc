/*
 * Opens directories below a host prefix, lists them and makes or removes them. Open turns the
 * prefix into a beneath::Root and walks the node's parts to a DirRef, and keeps both in State.
 * OpenSubdirectory gives the child the same root, so every later step starts from a held
 * descriptor instead of walking the path again. ListNames reads the names, drops temporary files,
 * sorts by ListingOrderKey and puts "." and ".." first. List then calls Query on each other entry,
 * which stats it with links followed by the walk's rules. MakeDirectory and RemoveDirectory
 * resolve through Resolution and act relative to the directory found.
 */
#include "platform/host_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

#include "platform/beneath.h"
#include "platform/code_page.h"
#include "platform/host_names.h"
#include "platform/resolution.h"
#include "platform/temporary_files.h"

namespace platform {
namespace {

// Opens where *at leads as a directory (O_PATH), links followed by the
// walk's rules. 0 or errno.
int OpenDirectoryAt(beneath::Walk& walk, bool kernelFollows, beneath::Location at,
                    beneath::DirRef* dir) {
  // Each round either ends or follows one link, so a chain longer than kRounds ends in ELOOP.
  for (int round = 0; round < kRounds; ++round) {
    if (at.self) {
      *dir = at.self;
      return 0;
    }
    // Unless the kernel may follow links, O_NOFOLLOW makes a link show up here, so walk.Follow can
    // keep its target within the prefix's rules.
    beneath::Fd fd(openat(at.parent->fd.Get(), at.name.c_str(),
                          O_PATH | O_CLOEXEC | (kernelFollows ? 0 : O_NOFOLLOW)));
    struct stat st;
    if (!fd.Ok() || fstat(fd.Get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (const int error = walk.Follow(&at); error != 0) return error;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    *dir = std::make_shared<const beneath::DirNode>(std::move(fd), at.parent);
    return 0;
  }
  return ELOOP;
}

// Status of where *at leads, links followed by the walk's rules.
bool StatAt(beneath::Walk& walk, bool kernelFollows, beneath::Location at, FileStatus* status) {
  for (int round = 0; round < kRounds; ++round) {
    struct stat st;
    if (at.self) {
      if (fstat(at.self->fd.Get(), &st) != 0) return false;
      *status = StatusOf(st);
      return true;
    }
    if (fstatat(at.parent->fd.Get(), at.name.c_str(), &st,
                kernelFollows ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      *status = StatusOf(st);
      return true;
    }
    if (const int error = walk.Follow(&at); error != 0) {
      errno = error;
      return false;
    }
  }
  errno = ELOOP;
  return false;
}

}  // namespace

struct HostDirectory::State {
  std::shared_ptr<const beneath::Root> root;  // the prefix, shared with the directories below
  beneath::DirRef dir;
};

HostDirectory::HostDirectory() = default;
HostDirectory::~HostDirectory() = default;
HostDirectory::HostDirectory(HostDirectory&&) noexcept = default;
HostDirectory& HostDirectory::operator=(HostDirectory&&) noexcept = default;

int HostDirectory::Open(const HostPath& path, bool* missing) {
  *missing = false;
  // Resetting first leaves the object without a directory after any failed Open.
  state_.reset();
  const std::string native = ToNativePath(path.prefix);
  if (native.empty()) {
    *missing = true;
    return ENOENT;
  }
  std::deque<beneath::Part> parts;
  if (const int error = NodeParts(path.rest, &parts); error != 0) return error;
  auto root = std::make_shared<beneath::Root>();
  if (const int error = root->Open(native, path.followLinksOutside); error != 0) {
    *missing = error == ENOENT || (error == ENOTDIR && !parts.empty());
    return error;
  }
  beneath::DirRef dir = root->Dir();
  if (!parts.empty()) {
    beneath::Walk walk(*root);
    beneath::Location at;
    bool onTheWay = false;
    int error = walk.Locate(root->Dir(), std::move(parts), &at, &onTheWay);
    // Locate ends at a held directory (self) or at a parent and name; OpenDirectoryAt takes the
    // last step.
    if (error == 0) error = OpenDirectoryAt(walk, root->FollowsLinksOutside(), at, &dir);
    if (error != 0) {
      *missing = error == ENOENT || (error == ENOTDIR && onTheWay);
      return error;
    }
  }
  state_ = std::make_unique<State>(State{std::move(root), std::move(dir)});
  return 0;
}

bool HostDirectory::List(std::vector<DirectoryEntry>* entries) const {
  if (!ListNames(entries)) return false;
  // Starts at 2: ListNames already filled the status of "." and "..".
  for (size_t i = 2; i < entries->size(); ++i) Query(&(*entries)[i]);
  return true;
}

void HostDirectory::Query(DirectoryEntry* entry) const {
  beneath::Walk walk(*state_->root);
  // Stats by the on-disk name relative to the held directory; no walk from the prefix.
  entry->found = StatAt(walk, state_->root->FollowsLinksOutside(),
                        beneath::Location{state_->dir, entry->hostName, nullptr}, &entry->status);
}

bool HostDirectory::ListNames(std::vector<DirectoryEntry>* entries) const {
  entries->clear();
  std::vector<std::string> names;
  const bool read = beneath::ReadNames(state_->dir->fd.Get(), [&](std::string_view name) {
    if (!IsReplacementName(name)) names.emplace_back(name);
    return true;
  });
  if (!read) return false;

  // Sorted by keys made once per name.
  std::vector<std::pair<std::u16string, size_t>> order;
  order.reserve(names.size());
  // Each key is made once, n keys in all, instead of two per comparison.
  for (size_t i = 0; i < names.size(); ++i) order.emplace_back(ListingOrderKey(names[i]), i);
  // One comparison of the keys decides, unless they are equal: names of a
  // large directory share long beginnings, which a second pass would walk again.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (const int order = a.first.compare(b.first); order != 0) return order < 0;
    // Equal keys, such as "a" and "A", fall back to byte order, so "A" comes first and the order
    // is the same in every listing.
    return names[a.second] < names[b.second];
  });

  entries->reserve(names.size() + 2);
  const beneath::DirRef& self = state_->dir;
  // The prefix's own directory has no parent node, so its ".." is the directory itself.
  const beneath::DirRef& up = self->parent ? self->parent : self;
  for (const auto& [name, node] :
       {std::pair<const char*, const beneath::DirNode*>{".", self.get()}, {"..", up.get()}}) {
    DirectoryEntry& entry = entries->emplace_back();
    entry.hostName = entry.nodeName = name;
    struct stat st;
    entry.found = fstat(node->fd.Get(), &st) == 0;
    if (entry.found) entry.status = StatusOf(st);
  }
  for (const auto& [key, index] : order) {
    DirectoryEntry& entry = entries->emplace_back();
    // order holds indices, not views, so moving the names out is fine once sorting is done.
    entry.hostName = std::move(names[index]);
    entry.nodeName = CodePageFromHost(entry.hostName);
  }
  return true;
}

int HostDirectory::OpenSubdirectory(const DirectoryEntry& entry, HostDirectory* child) const {
  beneath::Walk walk(*state_->root);
  beneath::DirRef dir;
  const int error = OpenDirectoryAt(walk, state_->root->FollowsLinksOutside(),
                                    beneath::Location{state_->dir, entry.hostName, nullptr}, &dir);
  if (error != 0) return error;
  // The child shares the root by copying the shared_ptr; the parent's state is left as it was.
  child->state_ = std::make_unique<State>(State{state_->root, std::move(dir)});
  return 0;
}

bool HostDirectory::Identity(uint64_t* device, uint64_t* inode) const {
  struct stat st;
  if (fstat(state_->dir->fd.Get(), &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string HostDirectory::FoundAt() const { return PathOfDescriptor(state_->dir->fd.Get()); }

int MakeDirectory(const HostPath& path, std::string* foundAt) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  if (mkdirat(r.DirFd(), r.Name(), kNewDirectoryMode) != 0) return errno;
  r.Changed();
  if (foundAt) *foundAt = r.FoundAt();
  return 0;
}

int RemoveDirectory(const HostPath& path, std::string* foundAt) {
  Resolution r;
  bool onTheWay = false;
  if (const int error = r.Start(path, &onTheWay); error != 0) return error;
  if (foundAt) *foundAt = r.FoundAt();
  // Only a named entry is swept; the prefix itself, or a directory the walk already holds, is not.
  // O_NOFOLLOW keeps the sweep from going through a link.
  if (!r.PrefixItself() && !r.Self()) {
    // Leftovers would keep it from being empty.
    const beneath::Fd dir(
        openat(r.DirFd(), r.Name(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Ok()) SweepLeftovers(dir.Get());
  }
  // AT_REMOVEDIR removes only an empty directory; otherwise its errno, such as ENOTEMPTY, is
  // returned.
  if (unlinkat(r.DirFd(), r.Name(), AT_REMOVEDIR) != 0) return errno;
  r.Changed();
  return 0;
}

}  // namespace platform
