// A node that creates or empties a host file ("w+b") replaces it whole or
// not at all: readers see the old content until the node's successful end,
// every other end leaves the old file (or no file) as it was, and nothing
// of the new content is ever reachable or listed on the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/test_mounts.h"
#include "common/test_user.h"
#include "fileservices/host_dir_fixture.h"
#include "platform/host_names.h"
#include "platform/replacement_seams.h"
#include "server/errors.h"

namespace {

constexpr char kOld[] = "the old recipe, which must survive";

class ReplacementTest : public HostDirEngineTest {
 protected:
  // A, answered 'J': job 3 of station 05 writes nodePath.
  void StartWrite(const std::string& nodePath) {
    Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {nodePath}));
    ASSERT_EQ(TakeSentCodes(), "J");
  }

  // n blocks of 200 bytes; returns what they carry.
  std::string SendBlocks(int n) {
    std::string data;
    for (int i = 0; i < n; ++i) {
      const std::string block = Pattern(200, static_cast<unsigned>(i));
      data += block;
      Exchange(MakeBlock("05", 3, block));
    }
    return data;
  }

  // The entries of the mapped directory, as the host has them.
  std::vector<std::string> DirectoryNames() const { return testfiles::SortedNames(dir_.Path()); }

  struct stat Stat(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(stat(HostPath(name).c_str(), &st), 0) << name;
    return st;
  }
};

// The node's successful ends. Before each, a whole window has been
// acknowledged: the data are written, yet a reader still finds the old file.
TEST_F(ReplacementTest, SuccessfulEndsReplaceTheFileWhole) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* answer;
    size_t storedBlocks;  // what had reached the stream at the end
  };
  const Case cases[] = {
      {"C answered with G", [this] { Exchange(MakeRequest("05", 3, 'C')); }, "G", 18},
      {"O answered with C", [this] { Exchange(MakeRequest("05", 3, 'O', "0000", "0012")); }, "C",
       18},
      // Another job closes every stream of the node's name; blocks not yet
      // written out stay behind, as with any close by name.
      {"close by name",
       [this] { Exchange(MakeRequest("05", 9, 'S', "8004", "0010", {"/ED/recipe"})); }, "K", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(existed ? "replacing" : "new file");
      std::remove(HostPath("recipe").c_str());
      if (existed) WriteHostFile("recipe", kOld);
      StartWrite("/ED/recipe");
      const std::string data = SendBlocks(18);
      ASSERT_EQ(TakeSentCodes(), "I");  // the first window is stored
      EXPECT_EQ(ReadHostFile("recipe"), existed ? kOld : "");
      EXPECT_EQ(DirectoryNames(),
                existed ? std::vector<std::string>{"recipe"} : std::vector<std::string>{});
      c.end();
      EXPECT_EQ(TakeSentCodes(), c.answer);
      EXPECT_TRUE(ReadHostFile("recipe") == data.substr(0, 200 * c.storedBlocks));
      EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"recipe"});
      // Whatever ends the jobs later changes nothing any more.
      for (Auftrag& job : Jobs()) DeleteAuftrag(&job);
      PurgeAuftraege();
      EXPECT_TRUE(ReadHostFile("recipe") == data.substr(0, 200 * c.storedBlocks));
    }
  }
}

// Every other end drops the new content: the old file stays byte for byte
// (its inode too), a new file never appears, and nothing is left behind.
TEST_F(ReplacementTest, EveryOtherEndLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the node's error record", [this] { Exchange(MakeRequest("05", 3, 'L', "0005")); }},
      {"a wrong block count", [this] { Exchange(MakeRequest("05", 3, 'O', "0000", "0001")); }},
      {"the job ended by the server", [] { DeleteAuftrag(&Jobs().front()); }},
      {"the server stops", [] { Jobs().clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(existed ? "replacing" : "new file");
      std::remove(HostPath("recipe").c_str());
      ino_t inode = 0;
      if (existed) {
        WriteHostFile("recipe", kOld);
        inode = Stat("recipe").st_ino;
      }
      StartWrite("/ED/recipe");
      SendBlocks(20);
      c.end();
      PurgeAuftraege();
      TakeSent();
      ASSERT_TRUE(Jobs().empty());
      if (existed) {
        EXPECT_EQ(ReadHostFile("recipe"), kOld);
        EXPECT_EQ(Stat("recipe").st_ino, inode);
        EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"recipe"});
      } else {
        EXPECT_EQ(DirectoryNames(), std::vector<std::string>{});
      }
    }
  }
}

TEST_F(ReplacementTest, PermissionsOwnerAndGroupAreKept) {
  WriteHostFile("recipe", kOld);
  ASSERT_EQ(chmod(HostPath("recipe").c_str(), 0604), 0);
  // Only root may give a file away; others keep their own.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(HostPath("recipe").c_str(), 1234, 5678), 0);
  }
  const struct stat before = Stat("recipe");
  StartWrite("/ED/recipe");
  const std::string data = SendBlocks(3);
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_EQ(TakeSentCodes(), "G");
  const struct stat after = Stat("recipe");
  EXPECT_TRUE(ReadHostFile("recipe") == data);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the name";
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// A found name in another letter case, or a link within the prefix, is
// replaced where it stands: the link stays a link, the name keeps its case.
TEST_F(ReplacementTest, TheNameOnDiskIsWhatIsReplaced) {
  WriteHostFile("Recipe.TXT", kOld);
  ASSERT_EQ(symlink("Recipe.TXT", HostPath("alias").c_str()), 0);
  struct Case {
    const char* nodePath;
    std::string content;
  };
  const Case cases[] = {{"/ED/recipe.txt", "by another case"}, {"/ED/alias", "through the link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodePath);
    StartWrite(c.nodePath);
    Exchange(MakeBlock("05", 3, c.content));
    Exchange(MakeRequest("05", 3, 'C'));
    EXPECT_EQ(TakeSentCodes(), "G");
    PurgeAuftraege();
    EXPECT_EQ(ReadHostFile("Recipe.TXT"), c.content);
    struct stat st {};
    ASSERT_EQ(lstat(HostPath("alias").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"Recipe.TXT", "alias"}));
  }
}

// What decides whether a replacement can take the old file's place is
// settled at the open, as a user without privileges meets it: another
// user's file in a sticky directory cannot be renamed over, and a new file
// can take only an owner and a group its writer may give. Such files are
// written in place, said in the log, and the node's transfer ends well,
// never with an error after its last block. A group the writer belongs to
// is kept by a replacement.
TEST_F(ReplacementTest, WhatARenameCannotDoIsDecidedAtTheOpen) {
  if (const std::string why = testusers::WhyNoOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<uint32_t> ids = testusers::FreeIds(4);
  ASSERT_EQ(ids.size(), 4u);
  // The server runs as user A (own group GA, member of G); B is another
  // user, H a group A does not belong to.
  const uid_t a = ids[0], b = ids[1];
  const gid_t ga = ids[0], g = ids[2], h = ids[3];
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  for (const auto& [dir, mode] : {std::pair{"drop", 01777}, std::pair{"shared", 0777}}) {
    ASSERT_EQ(mkdir(HostPath(dir).c_str(), 0755), 0);
    ASSERT_EQ(chmod(HostPath(dir).c_str(), static_cast<mode_t>(mode)), 0);
  }
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    bool replaced;
    std::string logged;  // after the path; empty: nothing
  } kCases[] = {
      {"drop/theirs.txt", b, g, false,
       " belongs to another user in a sticky directory: written in place"},
      {"drop/mine.txt", a, ga, true, ""},
      {"shared/group.txt", a, g, true, ""},
      {"shared/foreign.txt", a, h, false,
       ": a new file could not keep its group " + std::to_string(h) + ": written in place"},
      {"shared/owned.txt", b, g, false,
       ": a new file could not keep its owner " + std::to_string(b) + ": written in place"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteHostFile(c.name, kOld);
    ASSERT_EQ(chown(HostPath(c.name).c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(HostPath(c.name).c_str(), 0664), 0);
    const struct stat before = Stat(c.name);
    lodex_.ClearLog();
    std::string data;
    {
      testusers::ActingAs server(a, ga, {g});
      ASSERT_TRUE(server.ok());
      StartWrite("/ED/" + std::string(c.name));
      data = SendBlocks(18);
      EXPECT_EQ(TakeSentCodes(), "I");
      Exchange(MakeRequest("05", 3, 'C'));
      EXPECT_EQ(TakeSentCodes(), "G") << (lodex_.errors.empty() ? "" : lodex_.errors.back());
    }
    PurgeAuftraege();
    const struct stat after = Stat(c.name);
    EXPECT_TRUE(ReadHostFile(c.name) == data);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    if (c.logged.empty()) {
      EXPECT_TRUE(lodex_.errors.empty()) << lodex_.errors.front();
    } else {
      EXPECT_TRUE(LoggedError(HostPath(c.name) + c.logged))
          << (lodex_.errors.empty() ? "(nothing logged)" : lodex_.errors.front());
    }
  }
}

// A FAT volume answers a file's short name too ("~LODEX~1.TMP" for a
// temporary file), which the name rules cannot refuse. A node that reaches
// a temporary file being written by such a name (a second link stands in
// for it here) finds no file to read, append to or delete, and the write
// ends well; once nobody writes it, it is an ordinary one.
TEST_F(ReplacementTest, ALiveTemporaryFileReachedByAnotherNameIsNotThere) {
  platform::SetReplacementSeams(platform::ReplacementSeams{.noUnnamedFiles = true});
  WriteHostFile("recipe", kOld);
  StartWrite("/ED/recipe");
  const std::string first = SendBlocks(2);
  std::string temp;
  for (const std::string& name : DirectoryNames()) {
    if (platform::IsReplacementName(name)) temp = name;
  }
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(link(HostPath(temp).c_str(), HostPath("~LODEX~1.TMP").c_str()), 0);
  const struct {
    char request;
    const char* mode;
  } kReaches[] = {{'S', "8008"}, {'S', "8009"}, {'R', "8001"}};  // read, append, delete
  for (const auto& reach : kReaches) {
    SCOPED_TRACE(reach.mode);
    Exchange(MakeRequest("05", 4, reach.request, reach.mode, "0010", {"/ED/~lodex~1.tmp"}));
    const std::vector<Record> sent = TakeSent();
    EXPECT_EQ(ErrorCodes(sent), std::vector<int>{50});
    PurgeAuftraege();
  }
  const std::string data = first + SendBlocks(1);
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_EQ(TakeSentCodes(), "G") << "the temporary file was still there to be renamed";
  PurgeAuftraege();
  EXPECT_TRUE(ReadHostFile("recipe") == data);
  platform::SetReplacementSeams(platform::ReplacementSeams{});
  Exchange(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/~lodex~1.tmp"}));
  EXPECT_EQ(TakeSentCodes(), "K");
}

// Two stations make the same new name in different letter case at once:
// each name is chosen at its open, when neither file exists yet. At its
// commit a new file looks its name up again, so the second to end replaces
// the first one's file: one file, named as the first to end named it. With
// and without unnamed files; whichever station ends first.
TEST_F(ReplacementTest, TwoStationsMakingOneNameInTwoCasesMakeOneFile) {
  struct Station {
    const char* sn;
    const char* path;
  };
  const Station first = {"05", "/ED/Report.txt"}, second = {"06", "/ED/REPORT.TXT"};
  for (const bool named : {false, true}) {
    platform::SetReplacementSeams(platform::ReplacementSeams{.noUnnamedFiles = named});
    for (const bool firstEndsFirst : {true, false}) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") +
                   (firstEndsFirst ? ", in order" : ", crosswise"));
      std::remove(HostPath("Report.txt").c_str());
      std::remove(HostPath("REPORT.TXT").c_str());
      std::string data[2];
      const Station* stations[] = {&first, &second};
      for (const Station* st : stations) {
        Exchange(MakeRequest(st->sn, 3, 'A', "0000", "0010", {st->path}));
      }
      for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 2; ++n) {
          const std::string block = Pattern(200, static_cast<unsigned>(10 * n + i));
          data[n] += block;
          Exchange(MakeBlock(stations[n]->sn, 3, block));
        }
      }
      ASSERT_EQ(TakeSentCodes(), "JJ");
      const int ends[2] = {firstEndsFirst ? 0 : 1, firstEndsFirst ? 1 : 0};
      for (const int n : ends) Exchange(MakeRequest(stations[n]->sn, 3, 'C'));
      EXPECT_EQ(TakeSentCodes(), "GG");
      PurgeAuftraege();
      const std::string name = firstEndsFirst ? "Report.txt" : "REPORT.TXT";
      EXPECT_EQ(DirectoryNames(), std::vector<std::string>{name});
      EXPECT_TRUE(ReadHostFile(name) == data[ends[1]]) << "the last to end is what stays";
    }
  }
  platform::SetReplacementSeams(platform::ReplacementSeams{});
}

// A file system that makes no file beside the one written (the seam stands
// in for one) gives no all-or-nothing: files there are written in place,
// new ones too, and the log says so once for each directory.
TEST_F(ReplacementTest, AFileSystemWithoutFilesBesideIsLoggedOncePerDirectory) {
  ASSERT_EQ(mkdir(HostPath("sub").c_str(), 0755), 0);
  WriteHostFile("old.txt", kOld);
  platform::SetReplacementSeams(platform::ReplacementSeams{.newContentRefusal = EINVAL});
  for (const char* name : {"old.txt", "new.txt", "more.txt", "sub/deep.txt"}) {
    SCOPED_TRACE(name);
    StartWrite("/ED/" + std::string(name));
    const std::string data = SendBlocks(3);
    Exchange(MakeRequest("05", 3, 'C'));
    EXPECT_EQ(TakeSentCodes(), "G");
    PurgeAuftraege();
    EXPECT_TRUE(ReadHostFile(name) == data);
  }
  platform::SetReplacementSeams(platform::ReplacementSeams{});
  std::vector<std::string> logged;
  for (const std::string& line : lodex_.errors) {
    if (line.find("its file system makes no file beside") != std::string::npos) {
      logged.push_back(line.substr(0, line.find(':')));
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{dir_.Path(), HostPath("sub")}));
}

// An append-only directory takes new entries but lets none go: a rename
// over a file, or of a temporary name, would fail at the end. Its files
// are written in place from the open.
TEST_F(ReplacementTest, AnAppendOnlyDirectoryIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "making a directory append-only needs root";
  ASSERT_EQ(mkdir(HostPath("log").c_str(), 0755), 0);
  WriteHostFile("log/old.txt", kOld);
  const ino_t inode = Stat("log/old.txt").st_ino;
  // Set for the test's length; taken off whatever ends it, so that the
  // directory can go.
  struct AppendOnly {
    explicit AppendOnly(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
      int flags = FS_APPEND_FL;
      set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~AppendOnly() {
      int flags = 0;
      if (set) ioctl(fd, FS_IOC_SETFLAGS, &flags);
      if (fd >= 0) close(fd);
    }
    int fd;
    bool set = false;
  } appendOnly(HostPath("log"));
  if (!appendOnly.set) GTEST_SKIP() << "this file system has no append-only directories";
  for (const char* name : {"log/old.txt", "log/new.txt"}) {
    SCOPED_TRACE(name);
    lodex_.ClearLog();
    StartWrite("/ED/" + std::string(name));
    EXPECT_TRUE(LoggedError(HostPath(name) + ": its directory is append-only or immutable, "
                                             "written in place"));
    const std::string data = SendBlocks(3);
    Exchange(MakeRequest("05", 3, 'C'));
    EXPECT_EQ(TakeSentCodes(), "G");
    PurgeAuftraege();
    EXPECT_TRUE(ReadHostFile(name) == data);
  }
  EXPECT_EQ(Stat("log/old.txt").st_ino, inode);
}

// Where a rename would change what the file is, or could not be made,
// the file is written in place from the open, the log says why, and the
// node's transfer ends well: a file with another name (a hard link), a
// link the kernel follows, a file in a directory that takes no new entry
// from the server's user, a file something is mounted on.
TEST_F(ReplacementTest, FilesARenameWouldChangeAreWrittenInPlace) {
  const std::vector<uint32_t> ids = testusers::FreeIds(1);
  ASSERT_EQ(ids.size(), 1u);
  testfiles::TempDir elsewhere("mounted");
  ASSERT_TRUE(elsewhere.ok());
  struct Case {
    const char* name;   // the file the node writes, below /ED
    const char* other;  // another name that shows the same content afterwards
    bool needsRoot;
    std::function<void()> setUp;
    std::string logged;  // after the host path
  };
  const std::string source = elsewhere.File("source.txt");
  const Case cases[] = {
      {"recipe", "twin", false,
       [&] {
         WriteHostFile("recipe", kOld);
         ASSERT_EQ(link(HostPath("recipe").c_str(), HostPath("twin").c_str()), 0);
       },
       " has 2 hard links: written in place"},
      {"alias", "target", false,
       [&] {
         WriteHostFile("target", kOld);
         ASSERT_EQ(symlink("target", HostPath("alias").c_str()), 0);
         lodex_.SetPaths({{"/ED", dir_.Path()}}, /*followLinksOutside=*/true);
       },
       " is a link: written in place"},
      {"locked/file", "locked/file", true,
       [&] {
         ASSERT_EQ(mkdir(HostPath("locked").c_str(), 0755), 0);
         WriteHostFile("locked/file", kOld);
         ASSERT_EQ(chmod(HostPath("locked/file").c_str(), 0666), 0);
         ASSERT_EQ(chmod(HostPath("locked").c_str(), 0555), 0);
       },
       ": its directory takes no new file, written in place"},
      {"mounted.txt", nullptr, true,
       [&] {
         WriteHostFile("mounted.txt", kOld);
         ASSERT_TRUE(testfiles::WriteWhole(source, kOld));
         // The server's own: nothing but the mount stands in the rename's way.
         ASSERT_EQ(chown(source.c_str(), ids[0], ids[0]), 0);
         testmounts::PrivateMounts();
         ASSERT_EQ(
             mount(source.c_str(), HostPath("mounted.txt").c_str(), nullptr, MS_BIND, nullptr), 0)
             << std::strerror(errno);
       },
       " is a mount point: written in place"},
  };
  std::string skipped;
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);  // the server's user may make files
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      skipped += std::string(" ") + c.name;
      continue;
    }
    lodex_.SetPaths({{"/ED", dir_.Path()}});
    c.setUp();
    const ino_t inode = Stat(c.name).st_ino;
    lodex_.ClearLog();
    std::string data;
    {
      // A user without privileges, which root is not.
      testusers::ActingAs server(c.needsRoot ? ids[0] : geteuid(),
                                 c.needsRoot ? ids[0] : getegid());
      StartWrite("/ED/" + std::string(c.name));
      EXPECT_TRUE(LoggedError(HostPath(c.name) + c.logged))
          << (lodex_.errors.empty() ? "(nothing logged)" : lodex_.errors.back());
      data = SendBlocks(2);
      Exchange(MakeRequest("05", 3, 'C'));
      EXPECT_EQ(TakeSentCodes(), "G");
    }
    PurgeAuftraege();
    EXPECT_EQ(Stat(c.name).st_ino, inode);
    EXPECT_TRUE(ReadHostFile(c.name) == data);
    if (c.other) {
      EXPECT_TRUE(ReadHostFile(c.other) == data);
    }
  }
  umount2(HostPath("mounted.txt").c_str(), MNT_DETACH);
  chmod(HostPath("locked").c_str(), 0755);
  EXPECT_TRUE(testfiles::ReadWhole(source) != kOld || geteuid() != 0)
      << "written through the mount";
  if (!skipped.empty()) GTEST_SKIP() << "cases that need root:" << skipped;
}

// The disk fills up during the transfer: error 51 instead of the 'I', and
// the old file as it was. The limit on a file's size stands in for a full
// disk in a directory the test can write.
TEST_F(ReplacementTest, FullDiskReports51AndKeepsTheOldFile) {
  WriteHostFile("recipe", kOld);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;  // one window of 200-byte blocks fits, the second not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  StartWrite("/ED/recipe");
  SendBlocks(32);
  const std::vector<Record> sent = TakeSent();

  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  PurgeAuftraege();
  std::string codes;
  for (const Record& r : sent) codes += static_cast<char>(r[REC_CODE]);
  EXPECT_EQ(codes, "IL");
  EXPECT_EQ(ErrorCodes(sent), std::vector<int>{51});
  EXPECT_EQ(ReadHostFile("recipe"), kOld);
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"recipe"});
}

// Where the host cannot make an unnamed file, the new content carries a
// temporary name (and older versions left others): no listing shows such a
// name and no node path reaches it, in any letter case.
TEST_F(ReplacementTest, TemporaryNamesAreNeitherListedNorReached) {
  const std::string temporaries[] = {platform::ReplacementName(77, 1), ".~lodex:77:1"};
  for (const std::string& temp : temporaries) WriteHostFile(temp, "half written");
  WriteHostFile("visible", "x");
  Exchange(MakeRequest("05", 3, 'T', "860E", "0010", {"/ED"}));
  const std::vector<Record> opened = TakeSent();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0][REC_CODE], 'A');
  Exchange(MakeRequest("05", opened[0][REC_JOB], 'J', "0010"));
  std::string listing;
  for (const Record& r : TakeSent())
    if (r[REC_CODE] == 'B') listing += BlockData(r);
  std::transform(listing.begin(), listing.end(), listing.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  EXPECT_NE(listing.find("visible"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("lodex"), std::string::npos) << listing;
  PurgeAuftraege();

  for (const std::string& temp : temporaries) {
    std::string upper = temp;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
      return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    for (const std::string& name : {temp, upper, temp + "."}) {
      SCOPED_TRACE(name);
      for (const char* mode : {"8008", "8009"}) {  // read, append
        Exchange(MakeRequest("05", 4, 'S', mode, "0010", {"/ED/" + name}));
        EXPECT_EQ(TakeSentCodes(), "L") << mode;
        PurgeAuftraege();
      }
    }
    EXPECT_EQ(ReadHostFile(temp), "half written");
  }
}

}  // namespace
