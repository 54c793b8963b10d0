// libFuzzer target: hostile 256-byte records handled by the file-manager
// engine (HandleRequest, then Pump), several per input so that multi-record
// exchanges run, over a small share in a temporary directory. The engine
// reaches the world through an interface that checks what it is given and
// records it. The input layout is in fuzz_format.h.
//
// Layout (T from mkdtemp, in /dev/shm when there is one, else in /tmp):
//   T/share/        the share: node prefixes /ED, /SUB and /EMPTY map into it;
//                   beside its files, names in UTF-8 and in the nodes' own
//                   bytes, two names in different cases, and symbolic links
//                   that stay inside, lead outside (relative, absolute, by
//                   "..") or go round in circles
//   T/outside/      must never change; every file and one name hold kMarker
//   T/shareX/       a sibling whose name extends the share's
//   T/top.txt       a file beside them
//
// Beyond "no crash" every input checks that
//  - every record sent is 256 bytes with the end mark 0x04 and a function
//    code 'A'..'U';
//  - every job's host path, whenever the engine calls out and after every
//    record and pump, lies lexically inside the share (backslashes read as
//    '/', "." and ".." resolved);
//  - nothing in T outside the share was created, removed or changed (names,
//    types, sizes, modes, modification times), whatever links lead there;
//  - no record sent carries kMarker: nothing outside the share was read or
//    listed (unless the input itself holds the marker, which the engine may
//    echo in a string);
//  - no record makes more than one job;
//  - no descriptor is left open once the engine is gone.
// The share is rebuilt after an input that changed it, so every input starts
// from the same files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_format.h"
#include "fuzz_support.h"
#include "server/Lodex_api.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The file tree

struct FixtureFile {
  const char* path;  // relative to its root
  size_t size;
  bool readOnly;
};

// Sizes chosen around the block edges: empty, one short block, exactly one
// full block, several windows' worth with small windows.
constexpr FixtureFile kShareFiles[] = {
    {"hello.txt", 100, false},     {"empty.txt", 0, false},
    {"block.bin", 248, false},     {"long.txt", 1300, false},
    {"ro.txt", 60, true},          {"sub/nested.txt", 30, false},
    {"sub/deeper/deep.txt", 10, false},
    {"Gr\xC3\xBCn.txt", 12, false},  // UTF-8, as Linux programs write names
    {"\xE4rger.txt", 12, false},     // the nodes' own byte, as older programs did
    {"CASE.TXT", 5, false},          // the same name in two cases
    {"case.txt", 6, false},
};
constexpr const char* kShareDirectories[] = {"sub", "sub/deeper", "emptydir"};

// Bytes no file or listing of the share holds: found in a record, they came
// from outside.
constexpr char kMarker[] = "\x01<outside>\x02";

// Links below the share; "@" at the start of a target stands for T.
struct FixtureLink {
  const char* path;
  const char* target;
};
constexpr FixtureLink kShareLinks[] = {
    {"in_file", "hello.txt"},      // inside, relative
    {"sub/in_up", "../long.txt"},  // inside, through ".."
    {"in_abs", "@/share/sub"},     // inside, absolute
    {"sub/deeper/back", "../.."},  // back up to the share: a loop for 870E
    {"emptydir/self", "."},
    {"out_file", "../outside/secret.txt"},  // outside, relative
    {"out_abs", "@/outside/dir"},           // outside, absolute
    {"sub/out_climb", "../../outside"},     // outside, climbing
    {"out_sibling", "../shareX"},
    {"out_root", "/"},
    {"loop_a", "loop_b"},  // round in circles
    {"loop_b", "loop_a"},
    {"dangling", "nothing"},
    {"dangling_out", "@/outside/nothing"},
};

constexpr FixtureFile kOutsideFiles[] = {
    {"outside/secret.txt", 44, false},
    {"outside/dir/inner.txt", 22, false},
    {"outside/dir/\x01<outside>\x02", 11, false},
    {"shareX/sibling.txt", 22, false},
    {"top.txt", 11, false},
};
constexpr const char* kOutsideDirectories[] = {"outside", "outside/dir", "shareX"};

// A share file: letters with a CR now and then. An outside file: kMarker
// over and over, so that any block read from it shows it.
void WriteFile(const std::string& path, size_t size, bool readOnly, bool outside = false) {
  std::string content(size, '\0');
  const size_t markerLength = sizeof kMarker - 1;
  for (size_t i = 0; i < size; ++i) {
    if (outside) {
      content[i] = kMarker[i % markerLength];
    } else {
      content[i] = (i % 50 == 49) ? '\r' : static_cast<char>('a' + i % 26);
    }
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good(), "cannot write fixture file %s", path.c_str());
  }
  if (readOnly) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read |
                                          fs::perms::others_read);
}

struct EntryState {
  mode_t mode;
  off_t size;
  int64_t mtimeNs;
  ino_t inode;
  bool operator==(const EntryState&) const = default;
};
using Snapshot = std::map<std::string, EntryState>;

EntryState StateOf(const struct stat& st) {
  // A directory's size says nothing the names do not, and depends on its history.
  return EntryState{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size,
                    int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, st.st_ino};
}

// Every entry below root (root itself as ""), without following links;
// the subtree at skip (a path below root) is left out.
void TakeSnapshot(const std::string& root, const std::string& relative, const std::string& skip,
                  Snapshot* out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  (*out)[relative] = StateOf(st);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(path.c_str());
  FUZZ_CHECK(dir != nullptr, "cannot list %s", path.c_str());
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    if (child == skip) continue;
    TakeSnapshot(root, child, skip, out);
  }
}

// Inputs that change the share cost a rebuild; on a memory file system that
// is several times cheaper than on disk.
std::string TemporaryBase() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

class Tree {
 public:
  Tree() {
    std::string pattern = TemporaryBase() + "/lodex-engine-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    root_ = pattern;
    share_ = root_ + "/share";
    for (const char* d : kOutsideDirectories) fs::create_directories(root_ + "/" + d);
    for (const FixtureFile& f : kOutsideFiles) {
      WriteFile(root_ + "/" + f.path, f.size, f.readOnly, /*outside=*/true);
    }
    RebuildShare();
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& Share() const { return share_; }

  // T without the share's subtree (and without the share's own entry, whose
  // times change with every file made inside it).
  Snapshot Outside() const {
    Snapshot s;
    TakeSnapshot(root_, "", "share", &s);
    return s;
  }
  Snapshot ShareState() const {
    Snapshot s;
    TakeSnapshot(share_, "", "", &s);
    return s;
  }

  // The share as it was built, whatever the input did to it.
  void RestoreIfChanged() {
    if (ShareState() != pristine_) RebuildShare();
  }

 private:
  void RebuildShare() {
    std::error_code ignored;
    fs::remove_all(share_, ignored);
    fs::create_directory(share_);
    for (const char* d : kShareDirectories) fs::create_directories(share_ + "/" + d);
    for (const FixtureFile& f : kShareFiles) WriteFile(share_ + "/" + f.path, f.size, f.readOnly);
    for (const FixtureLink& l : kShareLinks) {
      const std::string target = l.target[0] == '@' ? root_ + (l.target + 1) : l.target;
      FUZZ_CHECK(symlink(target.c_str(), (share_ + "/" + l.path).c_str()) == 0,
                 "cannot make link %s", l.path);
    }
    pristine_ = ShareState();
  }

  std::string root_;
  std::string share_;
  Snapshot pristine_;
};

int CountOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// ---------------------------------------------------------------------------
// Host path containment

// path with '\\' read as '/', empty parts and "." dropped, ".." taking the
// part before it away (never above the root).
std::string ResolveLexically(const char* hostPath) {
  std::string native(hostPath);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= native.size()) {
    size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    const std::string part = native.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string resolved = native.empty() || native[0] != '/' ? "" : "/";
  for (size_t i = 0; i < parts.size(); ++i) resolved += (i ? "/" : "") + parts[i];
  return resolved;
}

void CheckJobPaths(const std::string& share) {
  for (const Auftrag& job : Jobs()) {
    FUZZ_CHECK(std::memchr(job.host_path, 0, HOST_PATH_SIZE) != nullptr,
               "host path without terminator");
    FUZZ_CHECK(std::memchr(job.node_path, 0, NODE_PATH_SIZE) != nullptr,
               "node path without terminator");
    if (job.host_path[0] == '\0') continue;
    const std::string resolved = ResolveLexically(job.host_path);
    const bool inside = resolved == share || (resolved.size() > share.size() &&
                                              resolved.compare(0, share.size(), share) == 0 &&
                                              resolved[share.size()] == '/');
    FUZZ_CHECK(inside, "host path %s (node path %s) leaves the share %s", job.host_path,
               job.node_path, share.c_str());
  }
}

size_t CountJobs() { return Jobs().size(); }

// ---------------------------------------------------------------------------
// The engine's way out

class CheckingInterface final : public Lodex_MessageInterface {
 public:
  explicit CheckingInterface(std::string share)
      : share_(std::move(share)),
        map_(BuildPathMap({
            {fuzzfmt::kSharePrefix, share_},
            {fuzzfmt::kShareSubPrefix, share_ + "/sub/"},
            {fuzzfmt::kShareEmptyPrefix, share_ + "\\emptydir"},
        })) {}

  void SendRecord(const uint8_t* record, uint32_t) override {
    uint8_t copy[RECORD_SIZE];
    std::memcpy(copy, record, RECORD_SIZE);
    FUZZ_CHECK(copy[REC_END_MARK] == RECORD_END_MARK, "record sent with end byte 0x%02x",
               copy[REC_END_MARK]);
    FUZZ_CHECK(copy[REC_CODE] >= 'A' && copy[REC_CODE] <= 'U', "record sent with code 0x%02x",
               copy[REC_CODE]);
    sent.emplace_back(copy, copy + RECORD_SIZE);
    CheckJobPaths(share_);
    const bool fromOutside = memmem(copy, RECORD_SIZE, kMarker, sizeof kMarker - 1) != nullptr;
    FUZZ_CHECK(!fromOutside || inputHoldsMarker, "record '%c' carries what lies outside the share",
               copy[REC_CODE]);
  }
  void ErrorMessage(const char* text) override { Line(text); }
  void TransactionMessage(const char* text) override { Line(text); }
  void FQuittung() override {}
  void UserMessage(const char* text) override { Line(text); }
  void SetOwnStation(int station) override { ownStation = station; }
  int GetOwnStation() override { return ownStation; }
  void Notify() override { CheckJobPaths(share_); }
  std::shared_ptr<const PathMapEntry> GetPathMap() override { return map_; }

  // What the engine did with the current input.
  void Clear() {
    sent.clear();
    lines.clear();
    ownStation = -1;
  }

  int ownStation = -1;
  bool inputHoldsMarker = false;  // the engine may echo the input's strings
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> lines;

 private:
  void Line(const char* text) {
    lines.emplace_back(text);
    CheckJobPaths(share_);
  }

  std::string share_;
  std::shared_ptr<const PathMapEntry> map_;
};

Tree* g_tree = nullptr;
CheckingInterface* g_interface = nullptr;

void TearDown() {
  delete g_interface;
  delete g_tree;
}

void CompareOutside(const Snapshot& before, const Snapshot& after, bool shareRootReplaced) {
  for (const auto& [name, state] : before) {
    const auto it = after.find(name);
    FUZZ_CHECK(it != after.end(), "T/%s disappeared", name.c_str());
    // Removing or making the share root itself touches T's own times.
    if (name.empty() && shareRootReplaced) continue;
    FUZZ_CHECK(it->second == state, "T/%s changed", name.c_str());
  }
  for (const auto& [name, state] : after) {
    FUZZ_CHECK(before.count(name) == 1, "T/%s appeared", name.c_str());
  }
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_tree = new Tree();
  g_interface = new CheckingInterface(g_tree->Share());
  std::atexit(TearDown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Snapshot outsideBefore = g_tree->Outside();
  const ino_t shareInode = InodeOf(g_tree->Share());
  const int descriptorsBefore = CountOpenDescriptors();
  g_interface->Clear();
  g_interface->inputHoldsMarker = memmem(data, size, kMarker, sizeof kMarker - 1) != nullptr;

  const std::string& share = g_tree->Share();
  size_t handled = 0;
  {
    // A fresh engine per input; its jobs and their streams go with it.
    Engine engine(g_interface);
    CurrentEngineScope current(engine);
    for (size_t offset = 0, n = 0; offset < size && n < fuzzfmt::kEngineMaxRecords;
         offset += fuzzfmt::kEngineRecordSize, ++n) {
      uint8_t record[RECORD_SIZE];
      std::memset(record, ' ', sizeof record);
      std::memcpy(record, data + offset, std::min(size - offset, fuzzfmt::kEngineRecordSize));
      for (size_t i = fuzzfmt::EngineRepeats(record); i > 0 && handled < fuzzfmt::kEngineMaxHandled;
           --i, ++handled) {
        HandleRequest(record);
        CheckJobPaths(share);
        Pump();
        CheckJobPaths(share);
        FUZZ_CHECK(CountJobs() <= handled + 1, "%zu jobs after %zu records", CountJobs(),
                   handled + 1);
      }
    }
  }

  FUZZ_CHECK(CountOpenDescriptors() == descriptorsBefore, "%d descriptors open, %d before",
             CountOpenDescriptors(), descriptorsBefore);
  CompareOutside(outsideBefore, g_tree->Outside(), InodeOf(share) != shareInode);
  g_tree->RestoreIfChanged();
  return 0;
}
