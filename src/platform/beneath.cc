#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/host_names.h"

namespace platform::beneath {
namespace {

// ---------------------------------------------------------------------------
// The case index

// Directories remembered, and names in all of them together.
constexpr size_t kIndexedDirectories = 16;
constexpr size_t kIndexedNames = size_t{1} << 20;
// Seconds a directory's change time must lie back before its index is kept.
constexpr int32_t kSettleSeconds = 2;

struct DirectoryKey {
  dev_t device;
  ino_t inode;
  int64_t changeSeconds;
  long changeNanoseconds;
  int64_t modifySeconds;
  long modifyNanoseconds;

  bool SameDirectory(const DirectoryKey& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const DirectoryKey&) const = default;
};

DirectoryKey KeyOf(const struct stat& st) {
  return DirectoryKey{st.st_dev,          st.st_ino,         st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Folded node name -> the name on disk of the first entry in listing order.
struct CaseIndex {
  DirectoryKey key;
  std::unordered_map<std::string, std::string> first;
};

// Reads the directory dirFd (an O_PATH descriptor will do) into *index.
bool Scan(int dirFd, CaseIndex* index) {
  return ReadNames(dirFd, [&](std::string_view name) {
    std::string folded = FoldCodePageCase(CodePageFromHost(name));
    // A node cannot name what has no code page 1252 form: '?' is no name
    // character for it.
    if (folded.find('?') != std::string::npos) return true;
    auto [it, added] = index->first.try_emplace(std::move(folded), name);
    if (!added && ListingOrderLess(name, it->second)) it->second = std::string(name);
    return true;
  });
}

class CaseIndexCache {
 public:
  // The name of the first entry of dirFd whose folded name is folded.
  bool Find(int dirFd, const std::string& folded, std::string* name) {
    struct stat before;
    if (fstat(dirFd, &before) != 0) return false;
    const DirectoryKey key = KeyOf(before);
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
        if (!it->key.SameDirectory(key)) continue;
        if (!(it->key == key)) {
          names_ -= it->first.size();
          indexes_.erase(it);
          break;
        }
        indexes_.splice(indexes_.begin(), indexes_, it);
        return Lookup(*it, folded, name);
      }
    }
    // Read without the lock: a large directory must not hold up the others.
    CaseIndex index{key, {}};
    scans_.fetch_add(1, std::memory_order_relaxed);
    if (!Scan(dirFd, &index)) return false;
    const bool found = Lookup(index, folded, name);
    struct stat after;
    const int32_t age =
        static_cast<int32_t>(CalendarSeconds() - static_cast<uint32_t>(key.changeSeconds));
    if (fstat(dirFd, &after) == 0 && KeyOf(after) == key && age > kSettleSeconds &&
        index.first.size() <= kIndexedNames) {
      Keep(std::move(index));
    }
    return found;
  }

  void Forget(int dirFd) {
    struct stat st;
    if (fstat(dirFd, &st) != 0) return;
    const DirectoryKey key = KeyOf(st);
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
      if (it->key.SameDirectory(key)) {
        names_ -= it->first.size();
        indexes_.erase(it);
        return;
      }
    }
  }

  uint64_t Scans() const { return scans_.load(std::memory_order_relaxed); }

 private:
  static bool Lookup(const CaseIndex& index, const std::string& folded, std::string* name) {
    const auto it = index.first.find(folded);
    if (it == index.first.end()) return false;
    *name = it->second;
    return true;
  }

  void Keep(CaseIndex index) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
      if (it->key.SameDirectory(index.key)) {
        names_ -= it->first.size();
        indexes_.erase(it);
        break;
      }
    }
    names_ += index.first.size();
    indexes_.push_front(std::move(index));
    while (indexes_.size() > kIndexedDirectories || names_ > kIndexedNames) {
      names_ -= indexes_.back().first.size();
      indexes_.pop_back();
    }
  }

  std::mutex lock_;
  std::list<CaseIndex> indexes_;  // most recently used first; guarded by lock_
  size_t names_ = 0;              // in indexes_; guarded by lock_
  std::atomic<uint64_t> scans_{0};
};

CaseIndexCache& Cache() {
  static auto* cache = new CaseIndexCache;  // never destroyed: any thread may use it
  return *cache;
}

bool Exists(int dirFd, const std::string& name) {
  struct stat st;
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// ASCII letters of text in lower case.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The directory dirFd lists an entry spelt exactly name (or cannot be read).
bool Lists(int dirFd, const std::string& name) {
  bool listed = false;
  const bool read = ReadNames(dirFd, [&](std::string_view entry) {
    listed = entry == name;
    return !listed;
  });
  return listed || !read;
}

bool IsDotName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

// ---------------------------------------------------------------------------

bool ReadNames(int dirFd, const std::function<bool(std::string_view name)>& each) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!each(name)) break;
  }
  closedir(dir);
  errno = error;
  return error == 0;
}

// The parts of a '/' separated path, without empty parts and ".".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int Root::Open(const std::string& nativePrefix, bool followLinksOutside) {
  followOutside_ = followLinksOutside;
  typed_ = nativePrefix;
  Fd fd(open(nativePrefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Ok()) return errno;
  dir_ = std::make_shared<const DirNode>(std::move(fd), nullptr);
  return 0;
}

const std::vector<std::string>* Root::AnchorOf(const std::vector<std::string>& parts) const {
  if (!anchorsKnown_) {
    anchorsKnown_ = true;
    const std::string self = "/proc/self/fd/" + std::to_string(dir_->fd.Get());
    std::vector<char> buffer(4096);
    const ssize_t n = readlink(self.c_str(), buffer.data(), buffer.size());
    if (n > 0 && static_cast<size_t>(n) < buffer.size() && buffer[0] == '/') {
      anchors_.push_back(SplitPath(std::string(buffer.data(), static_cast<size_t>(n))));
    }
    // The prefix as typed names the same directory, unless it climbs.
    std::vector<std::string> typed = SplitPath(typed_);
    const bool climbs = std::find(typed.begin(), typed.end(), "..") != typed.end();
    if (!typed_.empty() && typed_.front() == '/' && !climbs) anchors_.push_back(std::move(typed));
  }
  for (const std::vector<std::string>& anchor : anchors_) {
    if (anchor.size() <= parts.size() && std::equal(anchor.begin(), anchor.end(), parts.begin())) {
      return &anchor;
    }
  }
  return nullptr;
}

bool ReadLink(int dirFd, const std::string& name, std::string* target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    if (buffer.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buffer.resize(buffer.size() * 4);
  }
}

std::string FindNodeName(int dirFd, const std::string& nodeName, bool* exists) {
  *exists = true;
  std::string utf8 = Utf8FromCodePage(nodeName);
  if (Exists(dirFd, utf8)) return utf8;
  if (!IsValidUtf8(nodeName) && Exists(dirFd, nodeName)) return nodeName;
  const std::string folded = FoldCodePageCase(nodeName);
  std::string matched;
  // An index older than the directory's last change is read again, but one
  // built in the same clock step can miss a name made meanwhile: a match
  // that is gone sends us to the directory itself once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Cache().Find(dirFd, folded, &matched)) break;
    if (Exists(dirFd, matched)) return matched;
    Cache().Forget(dirFd);
  }
  *exists = false;
  return utf8;
}

std::string ListedName(int dirFd, const std::string& name) {
  const std::string nodeName = CodePageFromHost(name);
  const std::string upper = FoldCodePageCase(nodeName);
  const std::string other = upper != nodeName ? upper : AsciiLower(nodeName);
  if (other == nodeName) return name;  // no letters: one spelling only
  // A directory that matches names by case has no entry of the other
  // spelling (or one that is another file).
  if (!Exists(dirFd, Utf8FromCodePage(other))) return name;
  std::string first;
  if (!Cache().Find(dirFd, upper, &first) || first == name || !Exists(dirFd, first)) return name;
  return Lists(dirFd, name) ? name : first;
}

void ForgetDirectory(int dirFd) { Cache().Forget(dirFd); }

uint64_t CaseIndexScans() { return Cache().Scans(); }

// ---------------------------------------------------------------------------
// The walk

int Walk::Expand(const std::string& target, DirRef* from, std::deque<Part>* parts) const {
  if (target.empty()) return ENOENT;
  std::vector<std::string> split = SplitPath(target);
  size_t skip = 0;
  if (target.front() == '/') {
    const std::vector<std::string>* anchor = root_.AnchorOf(split);
    if (anchor == nullptr) return EACCES;
    skip = anchor->size();
    *from = root_.Dir();
  }
  std::vector<Part> expanded;
  for (size_t i = skip; i < split.size(); ++i) expanded.push_back(Part{std::move(split[i]), false});
  parts->insert(parts->begin(), expanded.begin(), expanded.end());
  return 0;
}

int Walk::Locate(DirRef cur, std::deque<Part> parts, Location* at, bool* onTheWay) {
  *onTheWay = false;
  deepest_ = cur;
  for (;;) {
    // Host parts that stay in place, and a ".." that steps back.
    while (!parts.empty() && !parts.front().fromNode && IsDotName(parts.front().name)) {
      if (parts.front().name == "..") {
        if (!cur->parent) return EACCES;  // it would leave the root
        cur = cur->parent;
        deepest_ = cur;
      }
      parts.pop_front();
    }
    if (parts.empty()) {
      *at = Location{nullptr, std::string(), cur};
      return 0;
    }
    const Part part = std::move(parts.front());
    parts.pop_front();
    bool exists = true;
    std::string name = part.fromNode ? FindNodeName(cur->fd.Get(), part.name, &exists) : part.name;
    if (parts.empty()) {
      *at = Location{cur, std::move(name), nullptr};
      return 0;
    }
    const int nofollow = root_.FollowsLinksOutside() ? 0 : O_NOFOLLOW;
    Fd fd(openat(cur->fd.Get(), name.c_str(), O_PATH | O_CLOEXEC | nofollow));
    struct stat st;
    if (!fd.Ok() || fstat(fd.Get(), &st) != 0) {
      *onTheWay = true;
      return errno;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (--linksLeft_ < 0) return ELOOP;
      if (!ReadLink(fd.Get(), std::string(), &target)) return errno;
      const int error = Expand(target, &cur, &parts);
      if (error != 0) return error;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      *onTheWay = true;
      return ENOTDIR;
    }
    cur = std::make_shared<const DirNode>(std::move(fd), cur);
    deepest_ = cur;
  }
}

int Walk::Follow(Location* at) {
  if (at->self) return 0;
  if (--linksLeft_ < 0) return ELOOP;
  std::string target;
  if (!ReadLink(at->parent->fd.Get(), at->name, &target)) {
    // Swapped for something else meanwhile: the caller tries that.
    return errno == EINVAL ? 0 : errno;
  }
  DirRef from = at->parent;
  std::deque<Part> parts;
  const int error = Expand(target, &from, &parts);
  if (error != 0) return error;
  bool onTheWay = false;
  return Locate(from, std::move(parts), at, &onTheWay);
}

}  // namespace platform::beneath
