#include "fileservices/listings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
  // REQUIRES: chain has at least one ram buffer.
  explicit ListingText(RamChain& chain) : chain_(chain), last_(&chain_.Last()) {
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

// One short entry, "%-16s%8ld  " cut to 26 characters; a CR after every
// third (count counts the entries so far, "." and ".." included).
bool AppendShortEntry(ListingText& out, const Listed& directory,
                      const platform::DirectoryEntry& entry, int* count) {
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
  if (++*count % kShortEntriesPerLine == 0) out.Append(kCr);
  return true;
}

// One long line, cut to the room it has, and its CR.
bool AppendLongEntry(ListingText& out, const Listed& directory, const std::string& prefix,
                     const platform::DirectoryEntry& entry) {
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

// Entries a piece of a streaming listing takes at most: about a block's
// worth of long lines, so that a piece never holds the link up for long.
constexpr size_t kEntriesPerPiece = 8;

// A listing that streams: its directory open and its names read and sorted
// (the order needs nothing else), each entry's status asked for and its
// line written only as the text is read. The text comes out byte for byte
// as if it had been built whole first, for a directory that does not
// change meanwhile; one that does shows as it was when each entry and each
// directory was looked at: an entry gone by then is listed as one whose
// status could not be had, a directory gone by then (or no longer one) is
// not entered.
class ListingStream final : public RamTextSource {
 public:
  enum class Kind { kShort, kLong, kWalk };

  // The walk starts with top's lines; its own directory is on the descent.
  ListingStream(Kind kind, Listed top, std::string nodeName,
                std::vector<platform::DirectoryEntry> entries, Descent descent)
      : kind_(kind), topShown_(top.shown), descent_(std::move(descent)) {
    frames_.push_back(Frame{std::move(top), std::move(nodeName), std::move(entries)});
  }

  bool Done() const override { return done_; }

  bool Produce(RamChain& chain) override {
    if (done_) return true;
    try {
      ListingText out(chain);
      const bool produced = kind_ == Kind::kWalk ? WalkPiece(out) : FlatPiece(out);
      if (!produced && kind_ == Kind::kWalk) {
        LogErrorf("opendir(): cant open %s.\n", topShown_.c_str());
      }
      return produced;
    } catch (const std::bad_alloc&) {
      LogError(kind_ == Kind::kWalk ? "dirinfo: out of memory" : "listing: out of memory");
      ReportError(kind_ == Kind::kWalk ? ErrorCode::kDirectoryNotFound
                                       : ErrorCode::kMemoryOverflow);
      return false;
    }
  }

 private:
  // One directory being listed: its entries, the next to write a line for
  // and, in a walk, the next to look at for a directory to enter.
  struct Frame {
    Listed listed;
    std::string nodeName;
    std::vector<platform::DirectoryEntry> entries;
    size_t nextLine = 0;
    size_t nextEntered = 0;
  };

  // The status of an entry, asked for the first time it is needed. "." and
  // ".." come with theirs.
  static void Look(const Frame& frame, platform::DirectoryEntry& entry) {
    if (!IsDotEntry(entry.nodeName)) frame.listed.dir.Query(&entry);
  }

  // Short and long listings: up to a piece of entries, then the end.
  bool FlatPiece(ListingText& out) {
    Frame& frame = frames_.front();
    const std::string prefix =
        kind_ == Kind::kLong ? NodeSidePrefix(frame.nodeName.c_str()) : std::string();
    for (size_t n = 0; n < kEntriesPerPiece && frame.nextLine < frame.entries.size(); ++n) {
      platform::DirectoryEntry& entry = frame.entries[frame.nextLine++];
      if (kind_ == Kind::kLong && IsDotEntry(entry.nodeName)) continue;
      Look(frame, entry);
      const bool written = kind_ == Kind::kShort
                               ? AppendShortEntry(out, frame.listed, entry, &shortCount_)
                               : AppendLongEntry(out, frame.listed, prefix, entry);
      if (!written) return false;
    }
    if (frame.nextLine < frame.entries.size()) return true;
    if (kind_ == Kind::kShort) {
      if (!MakeRoom(out, out.Length() + 2 > kEndMarkLimit, "DIR_O_in:")) return false;
      out.Append(kCr);
    } else if (!MakeRoom(out, out.Length() + 1 > kEndMarkLimit, "find_O_in:")) {
      return false;
    }
    out.Append(kEndMark);
    done_ = true;
    return true;
  }

  // The walk in pre-order: each directory's lines, then each directory
  // below it in turn. A directory already on the descent (links that loop)
  // is listed as a failed query and not entered again.
  bool WalkPiece(ListingText& out) {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.nextLine < frame.entries.size()) return WalkLines(out, frame);
      const Entered entered = EnterNext();
      if (entered == Entered::kFailed) return false;
      if (entered == Entered::kAll) {
        frames_.pop_back();
        descent_.pop_back();
      }
    }
    if (!MakeRoom(out, out.Length() + 1 > kEndMarkLimit, "find_a_in:")) return false;
    out.Append(kEndMark);
    done_ = true;
    return true;
  }

  bool WalkLines(ListingText& out, Frame& frame) {
    const std::string prefix = NodeSidePrefix(frame.nodeName.c_str());
    for (size_t n = 0; n < kEntriesPerPiece && frame.nextLine < frame.entries.size(); ++n) {
      platform::DirectoryEntry& entry = frame.entries[frame.nextLine++];
      if (IsDotEntry(entry.nodeName)) continue;
      Look(frame, entry);
      if (entry.found && entry.status.isDirectory &&
          OnDescent(descent_, entry.status.device, entry.status.inode)) {
        entry.found = false;
      }
      if (!AppendLongEntry(out, frame.listed, prefix, entry)) return false;
    }
    return true;
  }

  enum class Entered { kOne, kAll, kFailed };

  // Enters the next directory among the last frame's entries (a new last
  // frame), or finds it has entered them all.
  Entered EnterNext() {
    Frame& frame = frames_.back();
    while (frame.nextEntered < frame.entries.size()) {
      const platform::DirectoryEntry& entry = frame.entries[frame.nextEntered++];
      if (IsDotEntry(entry.nodeName)) continue;
      if (!QueryEntry(frame.listed, entry) || !entry.status.isDirectory) continue;
      Listed subdirectory;
      subdirectory.path = frame.listed.path + "\\" + entry.nodeName;
      subdirectory.shown = frame.listed.shown + "\\" + entry.hostName;
      if (const int error = frame.listed.dir.OpenSubdirectory(entry, &subdirectory.dir)) {
        if (error == ENOENT || error == ENOTDIR) continue;  // gone since its line
        CantOpen(subdirectory.shown);
        return Entered::kFailed;
      }
      // What was opened is what gets listed: it may have been swapped since.
      uint64_t device = 0;
      uint64_t inode = 0;
      if (!subdirectory.dir.Identity(&device, &inode)) {
        CantOpen(subdirectory.shown);
        return Entered::kFailed;
      }
      if (OnDescent(descent_, device, inode)) continue;
      std::vector<platform::DirectoryEntry> subentries;
      if (!subdirectory.dir.ListNames(&subentries)) {
        CantOpen(subdirectory.shown);
        return Entered::kFailed;
      }
      descent_.emplace_back(device, inode);
      std::string nodeName = frame.nodeName + "/" + entry.nodeName;
      // The vector may move frame: nothing of it is used after this.
      frames_.push_back(Frame{std::move(subdirectory), std::move(nodeName), std::move(subentries)});
      return Entered::kOne;
    }
    return Entered::kAll;
  }

  const Kind kind_;
  const std::string topShown_;
  Descent descent_;
  std::vector<Frame> frames_;  // the walk's directories, the top first
  int shortCount_ = 0;         // short entries written so far
  bool done_ = false;
};

std::string NodePath(const Auftrag* job) {
  return std::string(job->node_path, strnlen(job->node_path, NODE_PATH_SIZE));
}

// Starts the job's listing: what it has so far becomes the job's text, the
// rest streams.
void StartStream(Auftrag* job, ListingStream::Kind kind, Listed top, std::string nodeName,
                 std::vector<platform::DirectoryEntry> entries, Descent descent = {}) {
  job->ramfile.SetSource(std::make_unique<ListingStream>(kind, std::move(top),
                                                         std::move(nodeName), std::move(entries),
                                                         std::move(descent)));
  job->flags.Set(JobFlag::RAMFILE_SOURCE);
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
  if (error != 0 || !listed.dir.ListNames(&entries)) {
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

  ListingText out(job->ramfile);
  char header[kHeaderMax + 1];
  const std::string nodePath = NodePath(job);
  std::snprintf(header, sizeof header, "WIN-DIRECTORY DEVICE %s\r**FREE**    %10ld MB\r",
                nodePath.c_str(), static_cast<long>(figure));
  out.Append(header, std::strlen(header));
  StartStream(job, ListingStream::Kind::kShort, std::move(listed), nodePath, std::move(entries));
  return 0;
}

int find_O_in(Auftrag* job) {
  Listed listed = ListedOf(job);
  if (!CreateListingRamfile(job)) return -1;
  std::vector<platform::DirectoryEntry> entries;
  bool missing = false;
  if (listed.path.size() > kListedPathMax || listed.dir.Open(HostPathOf(*job), &missing) != 0 ||
      !listed.dir.ListNames(&entries)) {
    std::fprintf(stderr, "opendir(): cant open %s.\n", listed.shown.c_str());
    ReportError(ErrorCode::kDirectoryNotFound);
    return -1;
  }
  StartStream(job, ListingStream::Kind::kLong, std::move(listed), NodePath(job),
              std::move(entries));
  return 0;
}

int find_a_in(Auftrag* job) {
  const std::string shown = ListedOf(job).shown;
  if (!CreateListingRamfile(job)) return -1;
  try {
    Listed top = ListedOf(job);
    std::vector<platform::DirectoryEntry> entries;
    bool missing = false;
    Descent descent(1);
    if (top.path.size() > kListedPathMax || top.dir.Open(HostPathOf(*job), &missing) != 0 ||
        !top.dir.Identity(&descent[0].first, &descent[0].second) || !top.dir.ListNames(&entries)) {
      CantOpen(top.shown);
      LogErrorf("opendir(): cant open %s.\n", shown.c_str());
      return -1;
    }
    StartStream(job, ListingStream::Kind::kWalk, std::move(top), NodePath(job),
                std::move(entries), std::move(descent));
  } catch (const std::bad_alloc&) {
    LogError("dirinfo: out of memory");
    ReportError(ErrorCode::kDirectoryNotFound);
    LogErrorf("opendir(): cant open %s.\n", shown.c_str());
    return -1;
  }
  return 0;
}

bool StreamListing(Auftrag* job, size_t ahead, size_t pieces) {
  return job->ramfile.FillAhead(ahead, pieces);
}
