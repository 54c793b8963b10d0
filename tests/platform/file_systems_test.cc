// File replacement on the file systems plants map, as far as this host can
// mount them: its own /tmp, tmpfs, overlayfs (the old file in the lower
// layer), FAT through FUSE, and the way NFS, SMB and FAT go (no unnamed
// files) forced through the host layer's seam. On each: a file is replaced
// whole or not at all, new files appear whole or not at all, no temporary
// name outlives its writer past the next write into its directory, and
// where the file system holds them, ACLs and extended attributes stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/fake_clock.h"
#include "common/temp_files.h"
#include "common/test_mounts.h"
#include "platform/host_files.h"
#include "platform/host_names.h"
#include "platform/replacement_seams.h"

namespace platform {
namespace {

using testfiles::ReadWhole;
using testfiles::WriteWhole;

constexpr char kOld[] = "the old content, which must survive";
constexpr mode_t kOldMode = 0640;

enum class Kind { kHostTmp, kTmpfs, kOverlay, kFat };

struct FileSystem {
  const char* name;
  Kind kind;
  bool noUnnamedFiles;  // the seam: as NFS, SMB and FAT
  bool unnamedFiles;    // what the replacement is expected to use
  bool keepsModes;      // FAT has one mode for every file
};

std::string PrintName(const ::testing::TestParamInfo<FileSystem>& info) { return info.param.name; }

size_t Temporaries(const std::string& dir) {
  const std::vector<std::string> names = testfiles::SortedNames(dir);
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), IsReplacementName));
}

// The names a listing of rest shows below ".." and ".".
std::vector<std::string> Listed(const HostPath& path) {
  HostDirectory dir;
  bool missing = false;
  std::vector<DirectoryEntry> entries;
  std::vector<std::string> names;
  if (dir.Open(path, &missing) != 0 || !dir.List(&entries)) return {"(cannot list)"};
  for (const DirectoryEntry& e : entries) {
    if (e.hostName != "." && e.hostName != "..") names.push_back(e.hostName);
  }
  return names;
}

bool WriteAll(int fd, const std::string& data) {
  // In pieces, as blocks arrive.
  for (size_t at = 0; at < data.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, data.size() - at);
    if (write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) return false;
  }
  return true;
}

std::string NewContent(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

// Where a child stops itself.
ReplacementStep killAt = ReplacementStep::kNamed;
void KillAtStep(ReplacementStep step) {
  if (step == killAt) kill(getpid(), SIGKILL);
}

class FileSystemTest : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    const FileSystem& fs = GetParam();
    std::string why;
    switch (fs.kind) {
      case Kind::kHostTmp:
        ASSERT_TRUE(hostTmp_.ok());
        dir_ = hostTmp_.Path();
        break;
      case Kind::kTmpfs: mount_ = testmounts::Mount::Tmpfs(4 << 20, &why); break;
      case Kind::kOverlay:
        mount_ = testmounts::Mount::Overlay(&why, [](const std::string& lower) {
          // The old file lies in the lower layer until it is replaced.
          ASSERT_TRUE(WriteWhole(lower + "/Data.txt", kOld));
          ASSERT_EQ(chmod((lower + "/Data.txt").c_str(), kOldMode), 0);
        });
        break;
      case Kind::kFat: {
        bool skip = false;
        mount_ = testmounts::Mount::Fat(&why, &skip);
        if (!mount_ && skip) GTEST_SKIP() << why;
        ASSERT_NE(mount_, nullptr) << why;
        break;
      }
    }
    if (fs.kind != Kind::kHostTmp) {
      if (!mount_ && !testmounts::WhyNoMounts().empty()) GTEST_SKIP() << why;
      ASSERT_NE(mount_, nullptr) << why;
      dir_ = mount_->Path();
    }
    if (fs.kind != Kind::kOverlay) {
      ASSERT_TRUE(WriteWhole(File("Data.txt"), kOld));
      if (fs.keepsModes) {
        ASSERT_EQ(chmod(File("Data.txt").c_str(), kOldMode), 0);
      }
    }
    SetReplacementSeams(ReplacementSeams{.noUnnamedFiles = fs.noUnnamedFiles});
  }
  void TearDown() override { SetReplacementSeams(ReplacementSeams{}); }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  HostPath At(const std::string& rest) const { return HostPath{dir_, rest}; }
  // Replaces name with data, which must be done by a rename, not in place.
  void ReplaceWhole(const std::string& name, const std::string& data) {
    FileReplacement replacement;
    const OpenResult opened = replacement.Open(At(name));
    ASSERT_GE(opened.fd, 0) << std::strerror(opened.error);
    EXPECT_EQ(replacement.WhyInPlace(), FileReplacement::InPlace::kNo) << replacement.NotCarried();
    ASSERT_TRUE(WriteAll(opened.fd, data));
    ASSERT_EQ(replacement.Commit(opened.fd), 0);
    CloseFd(opened.fd);
    EXPECT_EQ(ReadWhole(File(name)), data);
  }
  mode_t ModeOf(const std::string& name) const {
    struct stat st {};
    return stat(File(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testfiles::TempDir hostTmp_{"file_systems"};
  std::unique_ptr<testmounts::Mount> mount_;
  std::string dir_;
};

// The old file stays, byte for byte, until the commit; then the new one is
// there whole under the old name, with the old permission bits. Nothing
// else is ever listed; a temporary name shows on the disk only where the
// file system makes no unnamed files, and never after the end.
TEST_P(FileSystemTest, AnOldFileIsReplacedWholeOrNotAtAll) {
  const mode_t mode = ModeOf("Data.txt");
  const std::string data = NewContent(20000);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    FileReplacement replacement;
    const OpenResult opened = replacement.Open(At("DATA.TXT"));
    ASSERT_GE(opened.fd, 0) << std::strerror(opened.error);
    EXPECT_EQ(replacement.WhyInPlace(), FileReplacement::InPlace::kNo) << replacement.NotCarried();
    ASSERT_TRUE(WriteAll(opened.fd, data));
    EXPECT_EQ(ReadWhole(File("Data.txt")), kOld);
    EXPECT_EQ(Listed(At("")), std::vector<std::string>{"Data.txt"});
    EXPECT_EQ(Temporaries(dir_), GetParam().unnamedFiles ? 0u : 1u);
    if (commit) {
      EXPECT_EQ(replacement.Commit(opened.fd), 0);
    }
    CloseFd(opened.fd);
    replacement.Abandon();
    EXPECT_TRUE(ReadWhole(File("Data.txt")) == (commit ? data : kOld));
    EXPECT_EQ(testfiles::SortedNames(dir_), std::vector<std::string>{"Data.txt"});
    EXPECT_EQ(ModeOf("Data.txt"), mode);
  }
}

TEST_P(FileSystemTest, ANewFileAppearsWholeOrNotAtAll) {
  const std::string data = NewContent(5000);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    FileReplacement replacement;
    const OpenResult opened = replacement.Open(At("New.txt"));
    ASSERT_GE(opened.fd, 0) << std::strerror(opened.error);
    ASSERT_TRUE(WriteAll(opened.fd, data));
    EXPECT_EQ(Listed(At("")), std::vector<std::string>{"Data.txt"});
    if (commit) {
      EXPECT_EQ(replacement.Commit(opened.fd), 0);
    }
    CloseFd(opened.fd);
    replacement.Abandon();
    EXPECT_EQ(testfiles::SortedNames(dir_), commit
                                                ? (std::vector<std::string>{"Data.txt", "New.txt"})
                                                : std::vector<std::string>{"Data.txt"});
    if (commit) {
      EXPECT_TRUE(ReadWhole(File("New.txt")) == data);
    }
  }
}

// The server's own files (the window's settings) are written whole on every
// file system too: a new one appears whole, an existing one keeps its
// permission bits, and nothing else is left in the directory.
TEST_P(FileSystemTest, TheServersOwnFilesAreWrittenWhole) {
  const mode_t mode = ModeOf("Data.txt");
  const std::string settings = NewContent(3000);
  EXPECT_EQ(WriteFileWhole(File("winlodex.ini"), "MainFormTop=1\r\n"), 0);
  EXPECT_EQ(WriteFileWhole(File("Data.txt"), settings), 0);
  EXPECT_EQ(ReadWhole(File("winlodex.ini")), "MainFormTop=1\r\n");
  EXPECT_TRUE(ReadWhole(File("Data.txt")) == settings);
  EXPECT_EQ(ModeOf("Data.txt"), mode);
  EXPECT_EQ(testfiles::SortedNames(dir_), (std::vector<std::string>{"Data.txt", "winlodex.ini"}));
}

// A writer killed while its content has a temporary name leaves that name;
// the next write into the directory removes it, and rmdir takes a directory
// that holds nothing else. A live writer's temporary file stays.
TEST_P(FileSystemTest, LeftoversOfDeadWritersGoLiveOnesStay) {
  // A directory is swept again after ten minutes: each test's clock starts
  // far from the last one's, whose directories this process may remember.
  static uint32_t start = 1000000;
  FakeClock clock(start += 100000);
  // A name exists between these steps: made named, or linked to be renamed.
  killAt = GetParam().unnamedFiles ? ReplacementStep::kLinkedAsTemporary
                                   : ReplacementStep::kNewContentMade;
  const auto dieWriting = [&](const std::string& rest) {
    return testutil::RunInChild([&] {
      SetReplacementSeams(
          ReplacementSeams{.noUnnamedFiles = GetParam().noUnnamedFiles, .atStep = &KillAtStep});
      FileReplacement replacement;
      const OpenResult opened = replacement.Open(At(rest));
      if (opened.fd < 0 || !WriteAll(opened.fd, "never seen")) _exit(2);
      replacement.Commit(opened.fd);
      _exit(3);  // not killed: the step never came
    });
  };
  ASSERT_EQ(mkdir(File("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(File("sub/Only.txt"), "x"));
  for (const char* rest : {"Data.txt", "sub\\Only.txt"}) {
    SCOPED_TRACE(rest);
    ASSERT_TRUE(testutil::KilledBy(dieWriting(rest), SIGKILL));
  }
  EXPECT_EQ(Temporaries(dir_), 1u);
  EXPECT_EQ(ReadWhole(File("Data.txt")), kOld);
  ASSERT_EQ(unlink(File("sub/Only.txt").c_str()), 0);
  EXPECT_EQ(RemoveDirectory(At("SUB")), 0) << "only a leftover kept it";

  // A live writer in another directory: its file is no leftover.
  ASSERT_EQ(mkdir(File("busy").c_str(), 0755), 0);
  FileReplacement live;
  const OpenResult writing = live.Open(At("busy\\Live.txt"));
  ASSERT_GE(writing.fd, 0);
  if (!GetParam().unnamedFiles) {
    EXPECT_NE(RemoveDirectory(At("busy")), 0);  // ENOTEMPTY; FUSE's FAT says EPERM
    EXPECT_EQ(Temporaries(File("busy")), 1u);
  }

  // The next write into the directory sweeps it.
  clock.Advance(11 * 60);
  FileReplacement next;
  const OpenResult opened = next.Open(At("Other.txt"));
  ASSERT_GE(opened.fd, 0);
  EXPECT_EQ(Temporaries(dir_), GetParam().unnamedFiles ? 0u : 1u) << "only its own";
  EXPECT_EQ(next.Commit(opened.fd), 0);
  CloseFd(opened.fd);
  EXPECT_EQ(testfiles::SortedNames(dir_),
            (std::vector<std::string>{"Data.txt", "Other.txt", "busy"}));
  EXPECT_EQ(ReadWhole(File("Data.txt")), kOld);

  EXPECT_EQ(live.Commit(writing.fd), 0);
  CloseFd(writing.fd);
  EXPECT_EQ(testfiles::SortedNames(File("busy")), std::vector<std::string>{"Live.txt"});

  // A directory cleaned in the last ten minutes is not read again for
  // every write; after them, it is.
  ASSERT_TRUE(testutil::KilledBy(dieWriting("Data.txt"), SIGKILL));
  for (const uint32_t minutes : {9u, 2u}) {
    clock.Advance(minutes * 60);
    FileReplacement again;
    const OpenResult opened = again.Open(At("Other.txt"));
    ASSERT_GE(opened.fd, 0);
    CloseFd(opened.fd);
    again.Abandon();
    EXPECT_EQ(Temporaries(dir_), minutes == 9 ? 1u : 0u) << "after " << minutes << " minutes more";
  }
}

// An access ACL as the kernel stores it in system.posix_acl_access.
struct AclEntry {
  uint16_t tag;          // 0x01 owner, 0x02 named user, 0x04 owning group, 0x10 mask, 0x20 others
  uint16_t permissions;  // 4 read, 2 write, 1 execute
  uint32_t id;           // of a named user
};
std::string AclXattr(const std::vector<AclEntry>& entries) {
  std::string blob;
  const auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // version
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.tag == 0x02 || e.tag == 0x08 ? e.id : 0xFFFFFFFF, 4);
  }
  return blob;
}

std::string Xattr(const std::string& path, const char* name) {
  char value[512];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// What a file carries besides its data stays with it: a named user keeps
// the access the ACL gives (a mode set after it would have turned its mask
// into group bits), the owning group gains none, user attributes stay; an
// ACL the directory gives new files is not added to a file that had none.
using AttributesTest = FileSystemTest;
TEST_P(AttributesTest, AclsAndExtendedAttributesStay) {
  const std::string acl =
      AclXattr({{0x01, 6, 0}, {0x02, 6, 4242}, {0x04, 4, 0}, {0x10, 6, 0}, {0x20, 0, 0}});
  ASSERT_EQ(setxattr(File("Data.txt").c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(setxattr(File("Data.txt").c_str(), "user.origin", "plant 7", 7, 0), 0)
      << std::strerror(errno);
  ASSERT_TRUE(WriteWhole(File("Plain.txt"), kOld));
  ASSERT_EQ(chmod(File("Plain.txt").c_str(), 0604), 0);
  // New files in the directory get a named user's access.
  const std::string inherited =
      AclXattr({{0x01, 7, 0}, {0x02, 4, 4343}, {0x04, 5, 0}, {0x10, 5, 0}, {0x20, 5, 0}});
  ASSERT_EQ(setxattr(dir_.c_str(), kDefaultAcl, inherited.data(), inherited.size(), 0), 0);
  const struct {
    const char* name;
    std::string acl;
    std::string origin;
  } kFiles[] = {{"Data.txt", acl, "plant 7"}, {"Plain.txt", "(none)", "(none)"}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const mode_t mode = ModeOf(f.name);
    ReplaceWhole(f.name, "new");
    EXPECT_EQ(Xattr(File(f.name), kAccessAcl), f.acl);
    EXPECT_EQ(Xattr(File(f.name), "user.origin"), f.origin);
    EXPECT_EQ(ModeOf(f.name), mode);
  }
}

// A file capability as the kernel stores it in security.capability
// (version 2, effective): CAP_NET_RAW permitted.
std::string CapabilityXattr() {
  std::string blob;
  for (const uint32_t word : {0x02000001u, 1u << 13, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((word >> (8 * i)) & 0xFF);
  }
  return blob;
}

// New content never runs with a privilege the old file gave: what a write
// into it would have cleared (set-user-ID, set-group-ID with group execute,
// file capabilities) is not carried; the rest of the mode is, a
// set-group-ID bit without group execute too.
TEST_P(AttributesTest, WhatAWriteClearsIsNotCarried) {
  const struct {
    const char* name;
    mode_t before;
    mode_t after;
    bool capability;
  } kFiles[] = {
      {"setuid", 04755, 0755, false},
      {"setgid", 02775, 0775, false},
      {"both", 06711, 0711, false},
      {"sgid-noexec", 02664, 02664, false},
      {"capable", 0755, 0755, true},
  };
  const std::string capability = CapabilityXattr();
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(WriteWhole(File(f.name), kOld));
    ASSERT_EQ(chmod(File(f.name).c_str(), f.before), 0);
    if (f.capability && setxattr(File(f.name).c_str(), "security.capability", capability.data(),
                                 capability.size(), 0) != 0) {
      // Setting a capability needs CAP_SETFCAP.
      EXPECT_EQ(errno, EPERM);
      continue;
    }
    ReplaceWhole(f.name, "new");
    EXPECT_EQ(ModeOf(f.name), f.after);
    EXPECT_EQ(Xattr(File(f.name), "security.capability"), "(none)");
  }
}

const FileSystem kFileSystems[] = {
    {"HostTmp", Kind::kHostTmp, false, true, true},
    {"HostTmpWithoutUnnamedFiles", Kind::kHostTmp, true, false, true},
    {"Tmpfs", Kind::kTmpfs, false, true, true},
    {"Overlayfs", Kind::kOverlay, false, true, true},
    {"OverlayfsWithoutUnnamedFiles", Kind::kOverlay, true, false, true},
    {"FatThroughFuse", Kind::kFat, false, false, false},
};
INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemTest, ::testing::ValuesIn(kFileSystems), PrintName);

// FAT keeps no ACLs or extended attributes.
const FileSystem kFileSystemsWithAttributes[] = {
    kFileSystems[0], kFileSystems[1], kFileSystems[2], kFileSystems[3], kFileSystems[4],
};
INSTANTIATE_TEST_SUITE_P(FileSystems, AttributesTest,
                         ::testing::ValuesIn(kFileSystemsWithAttributes), PrintName);

}  // namespace
}  // namespace platform
