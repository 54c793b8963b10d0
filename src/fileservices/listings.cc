#include "fileservices/listings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fileservices/maintenance.h"
#include "fileservices/ramfile.h"
#include "platform/host_files.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/jobs.h"
#include "server/pathmap.h"

namespace {

constexpr const char* kMemoryOverflowText = "MEMORY OVERFLOW.";

// Host paths of entries and display names are at most this long.
constexpr size_t kEntryPathMax = 258;
// find_O_in and find_a_in work on a directory path of at most this length.
constexpr size_t kListedPathMax = 259;

constexpr size_t kHeaderMax = 495;
constexpr size_t kShortEntryWidth = 26;
constexpr int kShortEntriesPerLine = 3;

// Room rules: when a piece starts a new buffer.
constexpr size_t kShortEntryReserve = 29;  // entry and CR, with slack
constexpr size_t kShortEntryLimit = 497;
constexpr size_t kLongLineRoom = 494;
constexpr size_t kLongLineMinRoom = 76;
constexpr size_t kLongLineMargin = 3;
constexpr size_t kEndMarkLimit = 496;

constexpr char kCr = '\r';
constexpr char kEndMark = static_cast<char>(RAMFILE_END);

// Appends text to the last buffer of a job's ramfile, chaining new buffers
// when the caller asks for them.
class ListingText {
 public:
  // REQUIRES: the job has at least one ram buffer.
  explicit ListingText(Auftrag* job) : chain_(job->ramfile), last_(&chain_.Last()) {
    length_ = strnlen(reinterpret_cast<const char*>(last_->text), RAMBUFFER_TEXT_SIZE - 1);
  }

  size_t Length() const { return length_; }

  // False when no buffer can be had (get_fstr has logged its line).
  bool StartBuffer() {
    RamBuffer* next = get_fstr(chain_);
    if (next == nullptr) return false;
    last_ = next;
    length_ = 0;
    return true;
  }

  // REQUIRES: the room rules leave space; anything beyond the buffer's
  // terminator is dropped all the same.
  void Append(const char* text, size_t n) {
    n = std::min(n, RAMBUFFER_TEXT_SIZE - 1 - length_);
    std::memcpy(last_->text + length_, text, n);
    length_ += n;
    last_->text[length_] = 0;
  }
  void Append(const std::string& text) { Append(text.data(), text.size()); }
  void Append(char c) { Append(&c, 1); }

 private:
  RamChain& chain_;
  RamBuffer* last_;
  size_t length_;
};

// Creates the listing's ramfile; on failure the job is deleted.
bool CreateListingRamfile(Auftrag* job) {
  job->ramfile.Clear();
  if (job->ramfile.Append() != nullptr) return true;
  LogErrorf("create ramfile for directory:%s", kMemoryOverflowText);
  ReportError(ErrorCode::kMemoryOverflow);
  DeleteAuftrag(job);
  return false;
}

std::string Cut(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

// A directory being listed, held open, and its host path twice: as the node
// sees names (code page 1252), which the length rules count, and as the
// host names them (UTF-8), for the log.
struct Listed {
  platform::HostDirectory dir;
  std::string path;
  std::string shown;
};

// The directory path of the job's listing, both ways (PrepareListingPath).
Listed ListedOf(const Auftrag* job) {
  Listed listed;
  listed.path = PrepareListingPath(job->host_path);
  listed.shown = PrepareListingPath(ShownHostPath(*job).c_str());
  return listed;
}

// Status of an entry of a listed directory. A path that would have to be cut
// could name another entry, so it counts as a failed query.
bool QueryEntry(const Listed& directory, const platform::DirectoryEntry& entry) {
  return entry.found && directory.path.size() + 1 + entry.nodeName.size() <= kEntryPathMax;
}

// Starts a new buffer when the room rule says the next piece does not fit
// (needed). On failure logs who + "%s." of "MEMORY OVERFLOW." and reports 13.
bool MakeRoom(ListingText& out, bool needed, const char* who) {
  if (!needed || out.StartBuffer()) return true;
  LogErrorf("%s%s.", who, kMemoryOverflowText);
  ReportError(ErrorCode::kMemoryOverflow);
  return false;
}

// Every entry, "." and ".." included, as "%-16s%8ld  " cut to 26 characters;
// a CR after every third.
bool AppendShortListing(ListingText& out, const Listed& directory,
                        const std::vector<platform::DirectoryEntry>& entries) {
  int count = 0;
  for (const platform::DirectoryEntry& entry : entries) {
    if (!MakeRoom(out, out.Length() + kShortEntryReserve > kShortEntryLimit, "getdir: ")) {
      return false;
    }
    std::string display = Cut(entry.nodeName, kEntryPathMax);
    long size = -1;
    if (QueryEntry(directory, entry)) {
      if (entry.status.isDirectory) display += '/';
      size = entry.status.size;
    }
    char line[kEntryPathMax + 32];
    std::snprintf(line, sizeof line, "%-16s%8ld  ", display.c_str(), size);
    out.Append(line, std::min(std::strlen(line), kShortEntryWidth));
    if (++count % kShortEntriesPerLine == 0) out.Append(kCr);
  }
  return true;
}

// One line per entry except "." and "..", each cut to the room it has.
bool AppendLongListing(ListingText& out, const Listed& directory, const std::string& prefix,
                       const std::vector<platform::DirectoryEntry>& entries) {
  for (const platform::DirectoryEntry& entry : entries) {
    if (IsDotEntry(entry.nodeName)) continue;
    const bool full = out.Length() + kLongLineMinRoom > kLongLineRoom;
    if (!MakeRoom(out, full, "getdir: ")) return false;
    const size_t room = kLongLineRoom - out.Length();

    std::string display =
        Cut(prefix.empty() ? entry.nodeName : prefix + "/" + entry.nodeName, kEntryPathMax);
    char line[kEntryPathMax + 128];
    if (QueryEntry(directory, entry)) {
      const platform::FileStatus& status = entry.status;
      if (status.isDirectory) display += '/';
      const platform::LocalDateTime t = platform::FileTimeToLocalDateTime(status.lastWriteTime);
      std::snprintf(line, sizeof line, "%-28s %8ld  %02d:%02d  %02d-%02d-%04d        12345",
                    display.c_str(), static_cast<long>(status.size), t.hour, t.minute, t.day,
                    t.month, t.year);
    } else {
      std::snprintf(line, sizeof line, "%-28s %8ld  00:00  01-01-1984        12345",
                    display.c_str(), -1L);
    }
    out.Append(line, std::min(std::strlen(line), room - kLongLineMargin));
    out.Append(kCr);
  }
  return true;
}

// Device and inode of the directories of one descent, the top first.
using Descent = std::vector<std::pair<uint64_t, uint64_t>>;

bool OnDescent(const Descent& descent, uint64_t device, uint64_t inode) {
  return std::find(descent.begin(), descent.end(), std::make_pair(device, inode)) != descent.end();
}

bool CantOpen(const std::string& shown) {
  LogErrorf("dirinfo(): cant open %s", shown.c_str());
  ReportError(ErrorCode::kDirectoryNotFound);
  return false;
}

// The listing of directory, then the walk through each directory below it.
// A directory already on the descent (links that loop) is listed as a
// failed query and not entered again.
bool WalkDirectory(ListingText& out, const Listed& directory, const std::string& nodeName,
                   std::vector<platform::DirectoryEntry> entries, Descent* descent) {
  for (platform::DirectoryEntry& entry : entries) {
    if (entry.found && entry.status.isDirectory && !IsDotEntry(entry.nodeName) &&
        OnDescent(*descent, entry.status.device, entry.status.inode)) {
      entry.found = false;
    }
  }
  if (!AppendLongListing(out, directory, NodeSidePrefix(nodeName.c_str()), entries)) return false;
  for (const platform::DirectoryEntry& entry : entries) {
    if (IsDotEntry(entry.nodeName)) continue;
    if (!QueryEntry(directory, entry) || !entry.status.isDirectory) continue;
    Listed subdirectory;
    subdirectory.path = directory.path + "\\" + entry.nodeName;
    subdirectory.shown = directory.shown + "\\" + entry.hostName;
    if (directory.dir.OpenSubdirectory(entry, &subdirectory.dir) != 0) {
      return CantOpen(subdirectory.shown);
    }
    // What was opened is what gets listed: it may have been swapped since.
    uint64_t device = 0;
    uint64_t inode = 0;
    if (!subdirectory.dir.Identity(&device, &inode)) return CantOpen(subdirectory.shown);
    if (OnDescent(*descent, device, inode)) continue;
    std::vector<platform::DirectoryEntry> subentries;
    if (!subdirectory.dir.List(&subentries)) return CantOpen(subdirectory.shown);
    descent->emplace_back(device, inode);
    const bool walked = WalkDirectory(out, subdirectory, nodeName + "/" + entry.nodeName,
                                      std::move(subentries), descent);
    descent->pop_back();
    if (!walked) return false;
  }
  return true;
}

// The pre-order walk below the job's directory; node names of
// subdirectories grow by "/<entry>" from nodeName.
bool dirinfo(ListingText& out, const Auftrag* job, const std::string& nodeName) {
  try {
    Listed top = ListedOf(job);
    std::vector<platform::DirectoryEntry> entries;
    bool missing = false;
    Descent descent(1);
    if (top.path.size() > kListedPathMax || top.dir.Open(HostPathOf(*job), &missing) != 0 ||
        !top.dir.Identity(&descent[0].first, &descent[0].second) || !top.dir.List(&entries)) {
      return CantOpen(top.shown);
    }
    return WalkDirectory(out, top, nodeName, std::move(entries), &descent);
  } catch (const std::bad_alloc&) {
    LogError("dirinfo: out of memory");
    ReportError(ErrorCode::kDirectoryNotFound);
    return false;
  }
}

std::string NodePath(const Auftrag* job) {
  return std::string(job->node_path, strnlen(job->node_path, NODE_PATH_SIZE));
}

}  // namespace

std::string PrepareListingPath(const char* hostPath) {
  std::string path(hostPath, strnlen(hostPath, HOST_PATH_SIZE));
  if (path.size() > 3 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::string NodeSidePrefix(const char* nodeName) {
  const char* separator = std::strpbrk(nodeName, "/\\");
  return separator ? std::string(separator + 1) : std::string();
}

int DIR_O_in(Auftrag* job) {
  Listed listed = ListedOf(job);
  if (!CreateListingRamfile(job)) return -1;
  bool missing = false;
  const int error = listed.dir.Open(HostPathOf(*job), &missing);
  if (error != 0 && missing) {
    LogErrorf("dir: cant access %s.\n", listed.shown.c_str());
    ReportError(ErrorCode::kDirectoryNotFound);
    return -1;
  }
  std::vector<platform::DirectoryEntry> entries;
  if (error != 0 || !listed.dir.List(&entries)) {
    LogErrorf("dir: cant open %s.\n", listed.shown.c_str());
    ReportError(ErrorCode::kDirectoryNotFound);
    return -1;
  }
  const int figure = FreeSpaceFigure(HostPathOf(*job));
  if (figure < 0) {
    LogError("dir: cant open directory.\n");
    ReportError(ErrorCode::kDirectoryNotFound);
    return -1;
  }

  ListingText out(job);
  char header[kHeaderMax + 1];
  const std::string nodePath = NodePath(job);
  std::snprintf(header, sizeof header, "WIN-DIRECTORY DEVICE %s\r**FREE**    %10ld MB\r",
                nodePath.c_str(), static_cast<long>(figure));
  out.Append(header, std::strlen(header));
  if (!AppendShortListing(out, listed, entries)) return -1;

  if (!MakeRoom(out, out.Length() + 2 > kEndMarkLimit, "DIR_O_in:")) return -1;
  out.Append(kCr);
  out.Append(kEndMark);
  job->flags.Set(JobFlag::RAMFILE_SOURCE);
  return 0;
}

int find_O_in(Auftrag* job) {
  Listed listed = ListedOf(job);
  if (!CreateListingRamfile(job)) return -1;
  std::vector<platform::DirectoryEntry> entries;
  bool missing = false;
  if (listed.path.size() > kListedPathMax || listed.dir.Open(HostPathOf(*job), &missing) != 0 ||
      !listed.dir.List(&entries)) {
    std::fprintf(stderr, "opendir(): cant open %s.\n", listed.shown.c_str());
    ReportError(ErrorCode::kDirectoryNotFound);
    return -1;
  }
  ListingText out(job);
  if (!AppendLongListing(out, listed, NodeSidePrefix(NodePath(job).c_str()), entries)) return -1;

  if (!MakeRoom(out, out.Length() + 1 > kEndMarkLimit, "find_O_in:")) return -1;
  out.Append(kEndMark);
  job->flags.Set(JobFlag::RAMFILE_SOURCE);
  return 0;
}

int find_a_in(Auftrag* job) {
  const std::string shown = ListedOf(job).shown;
  if (!CreateListingRamfile(job)) return -1;
  ListingText out(job);
  if (!dirinfo(out, job, NodePath(job))) {
    LogErrorf("opendir(): cant open %s.\n", shown.c_str());
    return -1;
  }

  if (!MakeRoom(out, out.Length() + 1 > kEndMarkLimit, "find_a_in:")) return -1;
  out.Append(kEndMark);
  job->flags.Set(JobFlag::RAMFILE_SOURCE);
  return 0;
}
