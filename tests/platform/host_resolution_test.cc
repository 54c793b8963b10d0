// Finding a node's path below a host prefix: names in code page 1252 on a
// UTF-8 disk, letter case, the names the nodes' host refuses, listing order,
// and symbolic links that lead inside, outside or round in circles.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_files.h"
#include "platform/clock.h"
#include "platform/host_files.h"

namespace platform {
namespace {

using testfiles::ReadWhole;
using testfiles::WriteWhole;

// The content of both outside files. ExpectOutsideUntouched compares against it to catch any write
// made through the share.
constexpr char kSecret[] = "outside secret";

// T/share is the prefix; T/outside must never be read or changed through it:
//   outside/secret.txt, outside/dir/inner.txt
class HostResolutionTest : public ::testing::Test {
 protected:
  // share and outside sit side by side under top, so relative links such as "../outside/..." made
  // in share reach outside.
  void SetUp() override {
    ASSERT_TRUE(top_.ok());
    ASSERT_EQ(mkdir(Share("").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Outside("").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Outside("dir").c_str(), 0755), 0);
    ASSERT_TRUE(WriteWhole(Outside("secret.txt"), kSecret));
    ASSERT_TRUE(WriteWhole(Outside("dir/inner.txt"), kSecret));
  }

  // Share("") is the share directory itself.
  std::string Share(const std::string& relative) const { return top_.File("share/" + relative); }
  std::string Outside(const std::string& relative) const {
    return top_.File("outside/" + relative);
  }
  // followLinksOutside defaults to false, so links leading out of the share are refused unless a
  // test asks otherwise.
  HostPath At(const std::string& rest, bool followLinksOutside = false) const {
    return HostPath{top_.File("share"), rest, followLinksOutside};
  }

  // A failed write fails the test, but ASSERT only returns from this helper.
  void Write(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(WriteWhole(Share(relative), content)) << relative;
  }
  void Dir(const std::string& relative) { ASSERT_EQ(mkdir(Share(relative).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), Share(relative).c_str()), 0) << relative;
  }

  // The file path names, read through OpenHostFile; *error its refusal.
  static std::string Read(const HostPath& path, int* error) {
    // The read goes through OpenHostFile, so the resolution rules under test apply. The content
    // itself is read with plain read calls.
    const OpenResult opened = OpenHostFile(path, OpenAccess::kReadExisting);
    *error = opened.error;
    // On refusal the content is empty; callers tell the two cases apart by *error.
    if (opened.fd < 0) return "";
    std::string content;
    char buffer[256];
    // Reads until read returns 0 or -1; a read error just ends the loop with what was read so far.
    for (ssize_t n; (n = read(opened.fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    CloseFd(opened.fd);
    return content;
  }

  // Returns the open's errno, EIO for a short write, or 0. Empty content writes nothing, so only
  // the open is exercised.
  static int Write(const HostPath& path, OpenAccess access, const std::string& content) {
    const OpenResult opened = OpenHostFile(path, access);
    if (opened.fd < 0) return opened.error;
    const bool written =
        write(opened.fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    CloseFd(opened.fd);
    return written ? 0 : EIO;
  }

  // The names in a directory of the share, sorted by byte.
  std::vector<std::string> Names(const std::string& relative) const {
    // Byte-sorted names read with std::filesystem, independent of the code under test. "." and
    // ".." are not included.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Share(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // As in the other listing helper: an Open failure is its errno, a List failure is errno, and
  // entries stay empty on failure.
  static std::vector<DirectoryEntry> List(const HostPath& path, int* error) {
    HostDirectory dir;
    bool missing = false;
    std::vector<DirectoryEntry> entries;
    *error = dir.Open(path, &missing);
    if (*error == 0 && !dir.List(&entries)) *error = errno;
    return entries;
  }

  // The outside is as SetUp made it.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadWhole(Outside("secret.txt")), kSecret);
    EXPECT_EQ(ReadWhole(Outside("dir/inner.txt")), kSecret);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Outside(""))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "secret.txt"}));
    // Only the first entry of outside/dir is compared.
    EXPECT_EQ(std::filesystem::directory_iterator(Outside("dir"))->path().filename(), "inner.txt");
  }

  testfiles::TempDir top_{"resolution"};
};

TEST_F(HostResolutionTest, NodeNamesFindTheirFiles) {
  Write("README.TXT", "upper");
  Write("readme.txt", "lower");
  Write("M\xC3\xBCll.txt", "umlaut in UTF-8");
  Write("\xE4rger.txt", "umlaut in the node's own byte");  // left by an older program
  Write("\xC3\xA9t\xC3\xA9.TXT", "accents");
  Dir("sub");
  Write("sub/Inner.Txt", "inner");
  Write("only.txt", "only");
  // A row with null content expects the open to be refused with that row's errno.
  const struct {
    const char* rest;
    const char* content;  // null: refused with error
    int error;
  } kCases[] = {
      {"readme.txt", "lower", 0},  // the exact name first
      {"README.TXT", "upper", 0},
      {"ReadMe.txt", "upper", 0},  // no exact name: the first in listing order
      {"M\xDCLL.TXT", "umlaut in UTF-8", 0},
      {"m\xFCll.txt", "umlaut in UTF-8", 0},
      {"\xE4rger.txt", "umlaut in the node's own byte", 0},
      {"\xC4RGER.TXT", "umlaut in the node's own byte", 0},
      {"\xC9T\xC9.txt", "accents", 0},
      {"\xE9t\xE9.txt", "accents", 0},
      {"SUB\\INNER.TXT", "inner", 0},
      {"sub/inner.txt", "inner", 0},
      {"\\\\sub\\\\\\inner.txt", "inner", 0},
      {"only.txt.", "only", 0},  // trailing dots and spaces are no part of a name
      {"only.txt . .", "only", 0},
      {"SUB. \\inner.txt", "inner", 0},
      {"missing.txt", nullptr, ENOENT},
      {"nodir\\only.txt", nullptr, ENOENT},
      {"only.txt\\x", nullptr, ENOTDIR},
      {"sub", nullptr, EISDIR},
      {"", nullptr, EISDIR},  // the prefix itself
      {"only?.txt", nullptr, EINVAL},
      {"only.txt:stream", nullptr, EINVAL},
      {"a<b", nullptr, EINVAL},
      {"sub\\a|b", nullptr, EINVAL},
      {"tab\there", nullptr, EINVAL},
      {"...", nullptr, EINVAL},
      {"sub\\ . ", nullptr, EINVAL},
  };
  // Each row resolves its rest below the share and reads the file it finds.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rest);
    int error = -1;
    const std::string content = Read(At(c.rest), &error);
    // Rows with content expect error 0. The empty rest is the prefix itself, a directory, hence
    // EISDIR.
    EXPECT_EQ(error, c.content ? 0 : c.error) << std::strerror(error);
    if (c.content) {
      EXPECT_EQ(content, c.content);
    }
  }
}

TEST_F(HostResolutionTest, WritingNeverMakesATwin) {
  Write("config.dat", "old");
  Dir("Data");
  const struct {
    const char* rest;
    OpenAccess access;
    const char* written;
    const char* file;     // where it landed, below the share
    const char* content;  // its content afterwards
  } kCases[] = {
      {"CONFIG.DAT", OpenAccess::kWriteTruncate, "new", "config.dat", "new"},
      {"Config.Dat", OpenAccess::kAppend, "+more", "config.dat", "new+more"},
      {"config.dat. ", OpenAccess::kAppend, "!", "config.dat", "new+more!"},
      {"DATA\\NeuDatei.TXT", OpenAccess::kWriteTruncate, "fresh", "Data/NeuDatei.TXT", "fresh"},
      {"data\\NEUDATEI.txt", OpenAccess::kAppend, "er", "Data/NeuDatei.TXT", "fresher"},
      {"T\xDCR.TXT", OpenAccess::kAppend, "u", "T\xC3\x9CR.TXT", "u"},
      {"t\xFCr.txt", OpenAccess::kWriteTruncate, "v", "T\xC3\x9CR.TXT", "v"},
  };
  // The rows run in order on the same files. Each append adds to what the row before left.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rest);
    // A write under another letter case lands on the existing file. A new name inside a
    // case-variant directory keeps the node's case.
    EXPECT_EQ(Write(At(c.rest), c.access, c.written), 0);
    EXPECT_EQ(ReadWhole(Share(c.file)), c.content);
  }
  // Byte order: 'D' (0x44) < 'T' (0x54) < 'c' (0x63). No second config.dat and no Latin-1 name
  // were made beside the UTF-8 one.
  EXPECT_EQ(Names(""), (std::vector<std::string>{"Data", "T\xC3\x9CR.TXT", "config.dat"}));
  EXPECT_EQ(Names("Data"), (std::vector<std::string>{"NeuDatei.TXT"}));
}

TEST_F(HostResolutionTest, DirectoriesAndDeletesFindTheirEntriesWithoutRegardToCase) {
  Dir("sub");
  Write("sub/Old.Log", "x");
  Write("Gone.txt", "x");
  const struct {
    const char* what;
    int (*operation)(const HostPath&);
    const char* rest;
    int error;
  } kSteps[] = {
      {"make a case variant", MakeDirectory, "SUB", EEXIST},
      {"make over a file's case variant", MakeDirectory, "GONE.TXT", EEXIST},
      {"make keeps the node's case", MakeDirectory, "Neu\xC4", 0},
      {"make below a case variant", MakeDirectory, "sub\\INNER", 0},
      {"remove a case variant", RemoveDirectory, "SUB\\inner", 0},
      {"delete a case variant", RemoveFile, "SUB\\OLD.LOG", 0},
      {"delete again", RemoveFile, "sub\\old.log", ENOENT},
      {"delete with trailing dots", RemoveFile, "gone.TXT..", 0},
      {"remove with the node's byte", RemoveDirectory, "neu\xE4", 0},
      {"remove a refused name", RemoveDirectory, "sub*", EINVAL},
      {"make a refused name", MakeDirectory, "a:b", EINVAL},
      {"delete a refused name", RemoveFile, "a\"b", EINVAL},
  };
  // The steps depend on each other, so their order matters: a directory is made before it is
  // removed, and a file deleted once gives ENOENT the second time.
  for (const auto& step : kSteps) {
    EXPECT_EQ(step.operation(At(step.rest)), step.error) << step.what;
  }
  // After every step only an empty sub is left.
  EXPECT_EQ(Names(""), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(Names("sub").empty());
}

TEST_F(HostResolutionTest, StatusAndTimesFindTheirFilesToo) {
  Write("Times.Dat", "12345");
  FileStatus status;
  ASSERT_TRUE(StatPath(At("TIMES.DAT"), &status));
  EXPECT_EQ(status.size, 5);
  FileTimeHandle handle;
  EXPECT_EQ(handle.Open(At("times.dat")), 0);
  // A refused character gives EINVAL before any case-insensitive search finds times.dat.
  EXPECT_EQ(handle.Open(At("times?.dat")), EINVAL);
  uint64_t bytes = 0;
  EXPECT_TRUE(FreeBytes(At("TIMES.DAT"), &bytes));
}

// Each row makes a sparse file of its size and checks the size StatPath reports.
TEST_F(HostResolutionTest, SizesBeyondThirtyTwoBitsShowTheLargestOne) {
  const struct {
    const char* name;
    off_t size;
    int32_t shown;
  } kCases[] = {
      {"small", 10, 10},
      {"largest", INT32_MAX, INT32_MAX},
      {"two_gib", off_t{1} << 31, INT32_MAX},
      {"three_gib", off_t{3} << 30, INT32_MAX},  // once shown as -1073741824
      {"huge", off_t{1} << 35, INT32_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = open(Share(c.name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves a hole, so no data blocks are written.
    const bool sized = ftruncate(fd, c.size) == 0;  // sparse: no space taken
    close(fd);
    // GTEST_SKIP here also skips the rows after it.
    if (!sized) GTEST_SKIP() << "the file system holds no file of " << c.size << " bytes";
    FileStatus status;
    ASSERT_TRUE(StatPath(At(c.name), &status));
    // Sizes at or above 2^31 are shown as INT32_MAX; INT32_MAX itself passes through as it is.
    EXPECT_EQ(status.size, c.shown);
  }
}

TEST_F(HostResolutionTest, ListingsComeInTheNodesHostsOrder) {
  for (const char* name :
       {"b.txt", "A.TXT", "_x", "\xC3\xBCmlaut", "\xCE\xB1", "Zed", "a.txt", "10", "9"}) {
    Write(name, "");
  }
  Dir("Sub");
  int error = -1;
  // The empty rest lists the prefix itself.
  const std::vector<DirectoryEntry> entries = List(At(""), &error);
  ASSERT_EQ(error, 0);
  std::vector<std::string> hostNames;
  std::vector<std::string> nodeNames;
  for (const DirectoryEntry& entry : entries) {
    hostNames.push_back(entry.hostName);
    nodeNames.push_back(entry.nodeName);
    EXPECT_TRUE(entry.found) << entry.hostName;
  }
  // Code units compare after upper-casing. "10" comes before "9" since '1' < '9'. "A.TXT" and
  // "a.txt" match once upper-cased, so their bytes decide. "Sub" follows "b.txt" because 'S' >
  // 'B', and "_x" (0x5F) follows "Zed". u with umlaut upper-cases to U+00DC, which comes before
  // alpha's U+0391.
  EXPECT_EQ(hostNames, (std::vector<std::string>{".", "..", "10", "9", "A.TXT", "a.txt", "b.txt",
                                                 "Sub", "Zed", "_x", "\xC3\xBCmlaut", "\xCE\xB1"}));
  // In code page 1252; alpha has no form there.
  EXPECT_EQ(nodeNames[10], "\xFCmlaut");
  // "?" stands for a host name that has no node form.
  EXPECT_EQ(nodeNames[11], "?");
  // Entry 7 is "Sub" in the order above.
  EXPECT_TRUE(entries[7].status.isDirectory);
  // At the prefix itself ".." is the prefix again: nothing above it is asked.
  EXPECT_EQ(entries[1].status.inode, entries[0].status.inode);

  const std::vector<DirectoryEntry> sub = List(At("SUB"), &error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(sub.size(), 2u);
  // The ".." of Sub is the same inode as the share's own "." entry.
  EXPECT_EQ(sub[1].status.inode, entries[0].status.inode);  // ".." of Sub is the share
}

// Links inside the share are followed, by relative and absolute targets,
// through other links and "..".
TEST_F(HostResolutionTest, LinksInsideThePrefixAreFollowed) {
  Dir("data");
  Dir("data/deep");
  Write("data/deep/file.txt", "inside");
  Link("data/deep/file.txt", "relative");
  Link(Share("data/deep/file.txt"), "absolute");
  Link(top_.File("share/./data//deep/file.txt"), "absolute_untidy");
  Link("relative", "chain");
  Link("deep", "data/down");
  Link("../data/deep", "data/across");
  Link("..", "data/deep/up");
  Link(".", "data/deep/here");
  Link(Share(""), "data/root");
  // Each path reaches data/deep/file.txt another way: relative and absolute targets, an untidy
  // absolute target, a chain of two links, links using ".." or ".", and a link back to the share
  // root.
  const char* kPaths[] = {
      "relative",
      "ABSOLUTE",
      "absolute_untidy",
      "chain",
      "data\\down\\file.txt",
      "DATA\\ACROSS\\FILE.TXT",
      "data\\deep\\up\\deep\\file.txt",
      "data\\deep\\here\\file.txt",
      "data\\root\\data\\deep\\file.txt",
  };
  for (const char* rest : kPaths) {
    int error = -1;
    EXPECT_EQ(Read(At(rest), &error), "inside") << rest;
    EXPECT_EQ(error, 0) << rest << ": " << std::strerror(error);
  }
  // Appending through the two-link chain changes the final target.
  EXPECT_EQ(Write(At("chain"), OpenAccess::kAppend, "!"), 0);
  EXPECT_EQ(ReadWhole(Share("data/deep/file.txt")), "inside!");

  int error = -1;
  // data\across leads to data/deep, so its listing is deep's.
  const std::vector<DirectoryEntry> entries = List(At("data\\across"), &error);
  ASSERT_EQ(error, 0);
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) {
    names.push_back(entry.hostName);
    EXPECT_TRUE(entry.found) << entry.hostName;
  }
  // Sorted as in the listing-order test: file.txt, here, up.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file.txt", "here", "up"}));
  // The link to "." lists as the directory itself.
  EXPECT_EQ(entries[3].status.inode, entries[0].status.inode);
}

// Every request that would pass through a link leading outside is refused;
// the link itself can still be deleted. Nothing outside is read or changed.
TEST_F(HostResolutionTest, LinksLeadingOutsideAreRefused) {
  Dir("data");
  Link(Outside("secret.txt"), "abs_file");
  Link("../outside/secret.txt", "rel_file");
  Link(Outside("dir"), "abs_dir");
  Link("../../outside/dir", "data/rel_dir");
  Link("../data/../../outside", "data/climb");
  Link(Outside("nothing"), "dangling_outside");
  Link("/", "slash");
  // Each row turns one kind of request into an errno, so every kind is checked against the same
  // expectation.
  const struct {
    const char* what;
    int (*request)(const HostPath& path);
    const char* rest;
  } kCases[] = {
      {"read", [](const HostPath& p) { return OpenHostFile(p, OpenAccess::kReadExisting).error; },
       "abs_file"},
      {"read", [](const HostPath& p) { return OpenHostFile(p, OpenAccess::kReadExisting).error; },
       "rel_file"},
      {"read below",
       [](const HostPath& p) { return OpenHostFile(p, OpenAccess::kReadExisting).error; },
       "data\\rel_dir\\inner.txt"},
      {"read below",
       [](const HostPath& p) { return OpenHostFile(p, OpenAccess::kReadExisting).error; },
       "data\\climb\\secret.txt"},
      {"read below",
       [](const HostPath& p) { return OpenHostFile(p, OpenAccess::kReadExisting).error; },
       "slash\\etc\\passwd"},
      {"write", [](const HostPath& p) { return Write(p, OpenAccess::kWriteTruncate, "x"); },
       "abs_file"},
      {"write", [](const HostPath& p) { return Write(p, OpenAccess::kWriteTruncate, "x"); },
       "dangling_outside"},
      {"write below", [](const HostPath& p) { return Write(p, OpenAccess::kWriteTruncate, "x"); },
       "abs_dir\\new.txt"},
      {"append", [](const HostPath& p) { return Write(p, OpenAccess::kAppend, "x"); }, "REL_FILE"},
      {"file times",
       [](const HostPath& p) {
         FileTimeHandle handle;
         return handle.Open(p);
       },
       "abs_file"},
      {"status",
       [](const HostPath& p) {
         FileStatus status;
         // StatPath reports its failure through errno.
         return StatPath(p, &status) ? 0 : errno;
       },
       "abs_file"},
      {"listing into",
       [](const HostPath& p) {
         int error = 0;
         List(p, &error);
         return error;
       },
       "abs_dir"},
      {"listing into",
       [](const HostPath& p) {
         int error = 0;
         List(p, &error);
         return error;
       },
       "data\\climb"},
      {"mkdir below", MakeDirectory, "abs_dir\\made"},
      {"rmdir below", RemoveDirectory, "data\\climb\\dir"},
      {"delete below", RemoveFile, "abs_dir\\inner.txt"},
      {"free space",
       [](const HostPath& p) {
         uint64_t bytes = 0;
         return FreeBytes(p, &bytes) ? 0 : errno;
       },
       "abs_dir\\x"},
  };
  for (const auto& c : kCases) {
    // Every request gives EACCES, even for dangling_outside, whose target does not exist, and for
    // writes that would create a file.
    EXPECT_EQ(c.request(At(c.rest)), EACCES) << c.what << " " << c.rest;
  }
  ExpectOutsideUntouched();

  // A listing shows each of them as an entry whose status could not be had.
  int error = -1;
  // Entries for links leading out have found false, but the listing itself still succeeds.
  for (const DirectoryEntry& entry : List(At(""), &error)) {
    const bool leadsOut =
        entry.hostName != "." && entry.hostName != ".." && entry.hostName != "data";
    EXPECT_EQ(entry.found, !leadsOut) << entry.hostName;
  }
  EXPECT_EQ(error, 0);

  // Removing a link removes the link, not what it leads to.
  for (const char* rest : {"abs_file", "REL_FILE", "abs_dir", "data\\climb"}) {
    // RemoveFile removes the link itself, even a link to a directory, and leaves its target alone.
    EXPECT_EQ(RemoveFile(At(rest)), 0) << rest;
  }
  // data\rel_dir is a link, not a directory. RemoveDirectory gives ENOTDIR rather than following
  // it out.
  EXPECT_EQ(RemoveDirectory(At("data\\rel_dir")), ENOTDIR);
  ExpectOutsideUntouched();
  // The links that were not removed are still there.
  EXPECT_EQ(Names(""), (std::vector<std::string>{"dangling_outside", "data", "slash"}));
}

TEST_F(HostResolutionTest, FollowingLinksOutsideIsTheOperatorsChoice) {
  Link(Outside("secret.txt"), "abs_file");
  Link("../outside/dir", "rel_dir");
  int error = -1;
  // With followLinksOutside set, the link to the outside file reads its content.
  EXPECT_EQ(Read(At("abs_file", true), &error), kSecret);
  EXPECT_EQ(Read(At("REL_DIR\\inner.txt", true), &error), kSecret);
  const std::vector<DirectoryEntry> entries = List(At("rel_dir", true), &error);
  ASSERT_EQ(error, 0);
  // ".", ".." and inner.txt.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].hostName, "inner.txt");
  // Writing through the followed link creates the file outside.
  EXPECT_EQ(Write(At("rel_dir\\new.txt", true), OpenAccess::kWriteTruncate, "n"), 0);
  EXPECT_EQ(ReadWhole(Outside("dir/new.txt")), "n");
}

TEST_F(HostResolutionTest, LoopsOfLinksEnd) {
  Link("two", "one");
  Link("one", "two");
  Link("self", "self");
  Dir("d");
  // d/loop leads back to itself through ".." and d. Resolution reports ELOOP instead of following
  // it forever.
  Link("../d/../d/loop", "d/loop");
  // A name below a looping link also gives ELOOP, for reads and writes alike.
  for (const char* rest : {"one", "TWO", "self", "d\\loop", "one\\below"}) {
    int error = -1;
    Read(At(rest), &error);
    EXPECT_EQ(error, ELOOP) << rest;
    EXPECT_EQ(Write(At(rest), OpenAccess::kWriteTruncate, "x"), ELOOP) << rest;
  }
  int error = -1;
  for (const DirectoryEntry& entry : List(At(""), &error)) {
    // Looping links are listed but not found. d is an ordinary directory and is skipped.
    if (entry.hostName != "." && entry.hostName != ".." && entry.hostName != "d") {
      EXPECT_FALSE(entry.found) << entry.hostName;
    }
  }
  // The looping links still exist after the refused requests.
  EXPECT_EQ(Names(""), (std::vector<std::string>{"d", "one", "self", "two"}));
}

// Another process swaps a directory and a link to the outside, or a file and
// a link to an outside file, as fast as it can while the share is used: no
// request ever reaches outside, whichever moment the swap falls on.
TEST_F(HostResolutionTest, ALinkSwappedInBetweenNeverLeadsOutside) {
  Dir("dir");
  Write("dir/inner.txt", "inside");
  Link(Outside("dir"), "dirlink");
  Write("file", "inside");
  Link(Outside("secret.txt"), "filelink");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // At each moment, every name is either the real entry or a link to outside. RENAME_EXCHANGE
  // swaps the two names atomically, so there is no instant when both are missing.
  std::thread swapper([&] {
    const std::string names[][2] = {{Share("dir"), Share("dirlink")},
                                    {Share("file"), Share("filelink")}};
    while (!stop.load()) {
      for (const auto& pair : names) {
        // A failed swap is ignored. Only successful ones are counted, so the test can confirm the
        // race took place.
        if (renameat2(AT_FDCWD, pair[0].c_str(), AT_FDCWD, pair[1].c_str(), RENAME_EXCHANGE) == 0) {
          swaps.fetch_add(1);
        }
      }
    }
  });
  constexpr int kRounds = 3000;
  int reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* rest : {"dir\\inner.txt", "file"}) {
      int error = -1;
      const std::string content = Read(At(rest), &error);
      if (error == 0) {
        ++reads;
        // A successful read must show the inside content, never the outside secret.
        ASSERT_EQ(content.substr(0, 6), "inside") << rest;
      } else {
        // The only refusal allowed is EACCES, for the moment the name is a link out.
        ASSERT_EQ(error, EACCES) << rest;
      }
      // The empty append opens for writing without changing content. It may succeed or be refused,
      // but nothing else.
      const int written = Write(At(rest), OpenAccess::kAppend, "");
      ASSERT_TRUE(written == 0 || written == EACCES) << rest << ": " << std::strerror(written);
    }
    FileStatus status;
    if (StatPath(At("dir\\inner.txt"), &status)) {
      // 6 is the size of the inside inner.txt; the outside copy holds the 14 bytes of kSecret.
      ASSERT_EQ(status.size, 6);
    }
  }
  // The swapper is stopped and joined before anything outside is checked.
  stop.store(true);
  swapper.join();
  // Both counts must be positive, so reads and swaps really happened together.
  EXPECT_GT(reads, 0);
  EXPECT_GT(swaps.load(), 0);
  ExpectOutsideUntouched();
}

// The case index: a directory read once to find a name without regard to
// case is not read again for the next miss until it changes.
std::atomic<uint32_t> g_now{0};
// The hook reads g_now, which AgeShareBy sets.
uint32_t FakeNow() { return g_now.load(); }

class CaseIndexTest : public HostResolutionTest {
 protected:
  // The hook is cleared after each test, so later tests use the real clock again.
  void TearDown() override { SetCalendarClockHook(nullptr); }

  // The calendar clock seconds after the share's last change.
  void AgeShareBy(uint32_t seconds) {
    struct stat st;
    ASSERT_EQ(stat(Share("").c_str(), &st), 0);
    // Sets the fake clock to the share's ctime second plus seconds. With 100 the directory looks
    // settled; with 0 it changed within the current clock second.
    g_now.store(static_cast<uint32_t>(st.st_ctim.tv_sec) + seconds);
    // The hook is installed after g_now is set.
    SetCalendarClockHook(FakeNow);
  }
};

TEST_F(CaseIndexTest, RepeatedMissesInASettledDirectoryReadItOnce) {
  for (int i = 0; i < 50; ++i) Write("File" + std::to_string(i) + ".txt", std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(AgeShareBy(100));
  // CaseLookupScans counts the directory reads made for case-insensitive lookups; only the
  // difference from here is checked.
  const uint64_t before = CaseLookupScans();
  for (int round = 0; round < 3; ++round) {
    // i = 0, 7, ..., 49 gives 8 case-variant names per round, plus one miss. Three rounds make 27
    // lookups that need a search, and they share a single scan.
    for (int i = 0; i < 50; i += 7) {
      int error = -1;
      EXPECT_EQ(Read(At("FILE" + std::to_string(i) + ".TXT"), &error), std::to_string(i));
    }
    int error = -1;
    Read(At("NOSUCH.TXT"), &error);
    EXPECT_EQ(error, ENOENT);
  }
  EXPECT_EQ(CaseLookupScans() - before, 1u);

  // A file made here is found at once by another case.
  ASSERT_EQ(Write(At("Added.Txt"), OpenAccess::kWriteTruncate, "added"), 0);
  ASSERT_NO_FATAL_FAILURE(AgeShareBy(100));
  int error = -1;
  EXPECT_EQ(Read(At("ADDED.TXT"), &error), "added");
  EXPECT_EQ(CaseLookupScans() - before, 2u);
}

TEST_F(CaseIndexTest, ADirectoryChangedWithinTheClockStepIsReadEveryTime) {
  Write("File.txt", "x");
  // With the clock in the same second as the last change, the index is not trusted, so each of the
  // 3 lookups scans.
  ASSERT_NO_FATAL_FAILURE(AgeShareBy(0));
  const uint64_t before = CaseLookupScans();
  for (int round = 0; round < 3; ++round) {
    int error = -1;
    EXPECT_EQ(Read(At("FILE.TXT"), &error), "x");
  }
  EXPECT_EQ(CaseLookupScans() - before, 3u);
  // An exact name never reads the directory.
  int error = -1;
  // An exact name is found without a scan, so the count stays at 3.
  EXPECT_EQ(Read(At("File.txt"), &error), "x");
  EXPECT_EQ(CaseLookupScans() - before, 3u);
}

}  // namespace
}  // namespace platform
