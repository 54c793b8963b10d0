/*
 * Exercises the platform host-file layer against a real temporary directory. It covers path
 * conversion, OpenHostFile's access modes and errno mapping, stream attachment, directory listing,
 * status, making and removing directories and files, free space and FileTimeHandle. Each TEST_F
 * gets a fresh HostFilesTest fixture whose SetUp builds the tree. Its helpers Path (native path)
 * and At (HostPath of the temp directory plus a rest) let a test name its target in host form,
 * often with backslashes, and then check the outcome with plain POSIX calls. Most checks are
 * tables whose failing row is named by SCOPED_TRACE or a streamed message.
 */
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_files.h"

namespace platform {
namespace {

using testfiles::ReadWhole;
using testfiles::WriteWhole;

// The Unix epoch counted in FileTime units. Adding seconds since the Unix epoch times
// kFileTimeUnitsPerSecond, plus the ticks below the second, gives the FileTime the code under test
// must produce.
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
// 10^7 units per second, so one FileTime unit is 100 ns.
constexpr int64_t kFileTimeUnitsPerSecond = 10'000'000;

// A fresh directory under /tmp holding:
//   file.txt  "hello world"
//   ro.txt    "keep me", no write bits
//   sub/      empty directory
class HostFilesTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs. ro.txt loses its write bits only
  // after WriteWhole has filled it. mkdir fails on an existing name, so sub must be new.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(WriteWhole(Path("file.txt"), "hello world"));
    ASSERT_TRUE(WriteWhole(Path("ro.txt"), "keep me"));
    ASSERT_EQ(chmod(Path("ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  }

  // The native path inside the temp directory, used to check results with POSIX calls rather than
  // with the code under test.
  std::string Path(const std::string& relative) const { return root_.File(relative); }
  // relative as a node's rest below the directory as prefix.
  HostPath At(const std::string& relative) const { return HostPath{root_.Path(), relative}; }
  // stat follows links, so a dangling link counts as absent here.
  bool Exists(const std::string& relative) const {
    struct stat st;
    return stat(Path(relative).c_str(), &st) == 0;
  }

  // A short or failed write fails the test, but ASSERT in a void helper only returns from the
  // helper, so the caller goes on.
  static void WriteAll(int fd, const std::string& data) {
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Every test's tree lives here; SetUp asserts ok() before touching it.
  testfiles::TempDir root_{"host_files"};
};

// Labels trace messages. "?" is returned for any value that is none of the three enumerators.
const char* AccessName(OpenAccess access) {
  switch (access) {
    case OpenAccess::kReadExisting:
      return "read";
    case OpenAccess::kWriteTruncate:
      return "truncate";
    case OpenAccess::kAppend:
      return "append";
  }
  return "?";
}

// The rows cover empty input, a lone separator, doubled separators that stay doubled rather than
// being collapsed, and forward slashes that are left alone.
TEST(ToNativePathTest, TurnsEveryBackslashIntoSlash) {
  const struct {
    const char* host;
    const char* native;
  } kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\", "/"},
      {"C:\\DATA\\X.TXT", "C:/DATA/X.TXT"},
      {"\\\\double\\\\", "//double//"},
      {"/already/native", "/already/native"},
      {"mixed\\a/b\\c", "mixed/a/b/c"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ToNativePath(c.host), c.native) << c.host;
  }
}

// Each row gives a path, an access, the expected directoryMissing and the expected errno.
// directoryMissing is true only where a parent component is absent (nodir, ENOENT) or is a file
// (file.txt/..., ENOTDIR). A missing final name leaves it false. Rows with error 0 are opens that
// succeed.
TEST_F(HostFilesTest, OpenMapsEveryRefusal) {
  constexpr auto kRead = OpenAccess::kReadExisting;
  constexpr auto kTruncate = OpenAccess::kWriteTruncate;
  constexpr auto kAppend = OpenAccess::kAppend;
  const struct {
    std::string path;
    OpenAccess access;
    bool directoryMissing;
    int error;
  } kCases[] = {
      {"missing.txt", kRead, false, ENOENT},
      {"sub/missing.txt", kRead, false, ENOENT},
      {"sub\\missing.txt", kRead, false, ENOENT},
      {"nodir/x.txt", kRead, true, ENOENT},
      {"nodir/x.txt", kTruncate, true, ENOENT},
      {"nodir/x.txt", kAppend, true, ENOENT},
      {"nodir\\deeper\\x.txt", kAppend, true, ENOENT},
      {"file.txt/x.txt", kRead, true, ENOTDIR},
      {"file.txt/x.txt", kTruncate, true, ENOTDIR},
      {"file.txt/x.txt", kAppend, true, ENOTDIR},
      {"sub", kRead, false, EISDIR},
      {"sub", kTruncate, false, EISDIR},
      {"sub", kAppend, false, EISDIR},
      {"sub\\", kRead, false, EISDIR},
      {"ro.txt", kTruncate, false, EACCES},
      {"ro.txt", kAppend, false, EACCES},
      {"ro.txt", kRead, false, 0},
      {"file.txt", kRead, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " " + AccessName(c.access));
    // At joins the row's rest onto the temp directory, so backslash rows go through host path
    // conversion.
    const OpenResult result = OpenHostFile(At(c.path), c.access);
    EXPECT_EQ(result.directoryMissing, c.directoryMissing);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    // A descriptor is returned exactly when no error is reported.
    EXPECT_EQ(result.fd >= 0, c.error == 0);
    // Called for every row, including refused ones whose fd is negative.
    CloseFd(result.fd);
  }
  // The refused writes left the read-only file alone, whoever runs the test.
  EXPECT_EQ(ReadWhole(Path("ro.txt")), "keep me");
  // The refused read of missing.txt did not create it.
  EXPECT_FALSE(Exists("missing.txt"));
}

TEST_F(HostFilesTest, OpenTruncatesAppendsAndCreatesAsAsked) {
  // Read never creates.
  const OpenResult missing = OpenHostFile(At("new.txt"), OpenAccess::kReadExisting);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_FALSE(missing.directoryMissing);
  EXPECT_FALSE(Exists("new.txt"));

  // The open itself empties the file before anything is written, as the next read shows.
  OpenResult truncated = OpenHostFile(At("file.txt"), OpenAccess::kWriteTruncate);
  ASSERT_GE(truncated.fd, 0);
  EXPECT_EQ(ReadWhole(Path("file.txt")), "");
  WriteAll(truncated.fd, "abc");
  CloseFd(truncated.fd);
  EXPECT_EQ(ReadWhole(Path("file.txt")), "abc");

  OpenResult appended = OpenHostFile(At("file.txt"), OpenAccess::kAppend);
  ASSERT_GE(appended.fd, 0);
  // With a plain descriptor, seeking to 0 would make "def" overwrite "abc". Under O_APPEND each
  // write goes to the end, giving "abcdef".
  ASSERT_EQ(lseek(appended.fd, 0, SEEK_SET), 0);  // append writes at the end regardless
  WriteAll(appended.fd, "def");
  CloseFd(appended.fd);
  EXPECT_EQ(ReadWhole(Path("file.txt")), "abcdef");

  // A device is written as it is, not emptied.
  OpenResult device = OpenHostFile(HostPath{"\\dev\\null"}, OpenAccess::kWriteTruncate);
  EXPECT_GE(device.fd, 0) << std::strerror(device.error);
  CloseFd(device.fd);

  const struct {
    const char* name;
    OpenAccess access;
  } kCreators[] = {{"created_by_truncate.txt", OpenAccess::kWriteTruncate},
                   {"created_by_append.txt", OpenAccess::kAppend}};
  for (const auto& c : kCreators) {
    // The parent is named with a backslash. Both write modes create the missing file there.
    OpenResult created = OpenHostFile(At(std::string("sub\\") + c.name), c.access);
    ASSERT_GE(created.fd, 0) << c.name;
    WriteAll(created.fd, "xyz");
    CloseFd(created.fd);
    EXPECT_EQ(ReadWhole(Path("sub/") + c.name), "xyz") << c.name;
  }
}

// Checked through fcntl: close-on-exec is set, the access mode matches the request, O_APPEND is
// set only for kAppend, and no O_NONBLOCK is left on.
TEST_F(HostFilesTest, OpenedDescriptorsCloseOnExecAndHaveTheAskedAccess) {
  const struct {
    OpenAccess access;
    int accessMode;
    bool append;
  } kCases[] = {{OpenAccess::kReadExisting, O_RDONLY, false},
                {OpenAccess::kWriteTruncate, O_WRONLY, false},
                {OpenAccess::kAppend, O_WRONLY, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(AccessName(c.access));
    OpenResult result = OpenHostFile(At("file.txt"), c.access);
    ASSERT_GE(result.fd, 0);
    EXPECT_NE(fcntl(result.fd, F_GETFD) & FD_CLOEXEC, 0);
    const int flags = fcntl(result.fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.accessMode);
    EXPECT_EQ((flags & O_APPEND) != 0, c.append);
    // Taken with the FIFO test below, descriptors come back in blocking mode even though opening a
    // FIFO without a peer returns at once.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    CloseFd(result.fd);
  }
}

// POSIX has a non-blocking write-only open of a FIFO with no reader fail with ENXIO, while a
// non-blocking read-only open succeeds. The results here match that.
TEST_F(HostFilesTest, FifoWithoutPeerNeverBlocksTheOpen) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0666), 0);
  // Nobody reads: writing opens are refused at once instead of waiting.
  for (OpenAccess access : {OpenAccess::kWriteTruncate, OpenAccess::kAppend}) {
    const OpenResult result = OpenHostFile(At("pipe"), access);
    EXPECT_LT(result.fd, 0) << AccessName(access);
    EXPECT_EQ(result.error, ENXIO) << AccessName(access);
  }
  FileTimeHandle handle;
  // FileTimeHandle::Open gets the same ENXIO that the writing opens get.
  EXPECT_EQ(handle.Open(At("pipe")), ENXIO);

  // Nobody writes: reading opens, and reads end of file.
  const OpenResult reader = OpenHostFile(At("pipe"), OpenAccess::kReadExisting);
  ASSERT_GE(reader.fd, 0);
  EXPECT_EQ(fcntl(reader.fd, F_GETFL) & O_NONBLOCK, 0);
  char byte;
  // With no writer, read returns 0, end of file, instead of waiting.
  EXPECT_EQ(read(reader.fd, &byte, 1), 0);
  CloseFd(reader.fd);
}

TEST_F(HostFilesTest, AttachStreamOverEachOneWayDescriptor) {
  // "r+b": reading what is there.
  {
    OpenResult opened = OpenHostFile(At("file.txt"), OpenAccess::kReadExisting);
    ASSERT_GE(opened.fd, 0);
    // "r+b" is accepted over a read-only descriptor, and reading through it works.
    FILE* stream = AttachStream(opened.fd, "r+b");
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    char buffer[32] = {};
    // 11 is the length of "hello world". The zeroed buffer gives STREQ its terminator.
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream), 11u);
    EXPECT_STREQ(buffer, "hello world");
    // No CloseFd follows; fclose of the stream is the only close of this descriptor here.
    EXPECT_EQ(std::fclose(stream), 0);
  }
  // "w+b" and "ab": written data is on disk once the stream is closed.
  const struct {
    const char* mode;
    OpenAccess access;
    const char* expected;
  } kWriters[] = {{"w+b", OpenAccess::kWriteTruncate, "written"},
                  {"ab", OpenAccess::kAppend, "writtenwritten"}};
  // Both rows use the same out.txt, in order. The truncating row creates it with "written", and
  // the appending row adds a second copy.
  for (const auto& c : kWriters) {
    SCOPED_TRACE(c.mode);
    OpenResult opened = OpenHostFile(At("out.txt"), c.access);
    ASSERT_GE(opened.fd, 0);
    FILE* stream = AttachStream(opened.fd, c.mode);
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    EXPECT_GE(std::fputs("written", stream), 0);
    EXPECT_EQ(std::fclose(stream), 0);
    // Read only after fclose, since stdio may buffer data until the stream is closed.
    EXPECT_EQ(ReadWhole(Path("out.txt")), c.expected);
  }
}

TEST_F(HostFilesTest, AttachStreamFailsWithErrnoAndLeavesDescriptorOpen) {
  errno = 0;
  EXPECT_EQ(AttachStream(-1, "r+b"), nullptr);
  // An invalid descriptor gives nullptr with errno EBADF.
  EXPECT_EQ(errno, EBADF);

  // A read-only descriptor cannot carry an appending stream.
  OpenResult opened = OpenHostFile(At("file.txt"), OpenAccess::kReadExisting);
  ASSERT_GE(opened.fd, 0);
  errno = 0;
  // "ab" needs write access that the read-only descriptor lacks. Only some nonzero errno is
  // required.
  EXPECT_EQ(AttachStream(opened.fd, "ab"), nullptr);
  EXPECT_NE(errno, 0);
  // F_GETFD returns -1 on a closed descriptor. This shows a failed AttachStream leaves fd open, so
  // the CloseFd below is still needed.
  EXPECT_NE(fcntl(opened.fd, F_GETFD), -1) << "descriptor was closed";
  CloseFd(opened.fd);
}

// The names of a listing, "." and ".." first as they come, the others sorted.
std::vector<std::string> ListedNames(const HostPath& path, int* error) {
  // An Open failure is returned as its errno, and a List failure as errno. In either case entries
  // stay empty, so the names come back empty.
  HostDirectory dir;
  bool missing = false;
  *error = dir.Open(path, &missing);
  std::vector<DirectoryEntry> entries;
  if (*error == 0 && !dir.List(&entries)) *error = errno;
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.hostName);
  // Sorting starts at the third name, so the result assumes "." and ".." come first. With two
  // names or fewer nothing is sorted.
  if (names.size() > 2) std::sort(names.begin() + 2, names.end());
  return names;
}

TEST_F(HostFilesTest, ListingHoldsEveryEntryWithDotAndDotDot) {
  ASSERT_TRUE(WriteWhole(Path("sub/a"), ""));
  ASSERT_TRUE(WriteWhole(Path("sub/b"), ""));
  ASSERT_EQ(mkdir(Path("sub/inner").c_str(), 0755), 0);

  int error = -1;
  EXPECT_EQ(ListedNames(At("sub"), &error),
            (std::vector<std::string>{".", "..", "a", "b", "inner"}));
  EXPECT_EQ(error, 0);
  // Backslash separators and a trailing one still name the directory. An empty directory lists
  // only "." and "..".
  EXPECT_EQ(ListedNames(At("sub\\inner\\"), &error), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(error, 0);

  const struct {
    const char* path;
    int error;
  } kFailures[] = {{"nodir", ENOENT}, {"file.txt", ENOTDIR}};
  for (const auto& c : kFailures) {
    EXPECT_TRUE(ListedNames(At(c.path), &error).empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST_F(HostFilesTest, StatPathGivesKindSizeAndWriteTime) {
  // 2023-11-14 22:13:20.1234567 UTC, with nanoseconds below the 100 ns unit.
  const timespec kMtime = {1'700'000'000, 123'456'789};
  const timespec kTimes[2] = {kMtime, kMtime};
  // The two timespecs set access and modification time alike. Flag 0 follows links.
  ASSERT_EQ(utimensat(AT_FDCWD, Path("file.txt").c_str(), kTimes, 0), 0);

  FileStatus status;
  ASSERT_TRUE(StatPath(At("file.txt"), &status));
  EXPECT_FALSE(status.isDirectory);
  // 11 bytes of "hello world".
  EXPECT_EQ(status.size, 11);
  // Worked: 123'456'789 ns / 100 = 1'234'567.89 units. The expected 1'234'567 shows the part below
  // 100 ns is cut off, not rounded up to 1'234'568.
  EXPECT_EQ(status.lastWriteTime, kUnixEpochAsFileTime + 1'700'000'000 * kFileTimeUnitsPerSecond +
                                      1'234'567);

  FileStatus dirStatus;
  // The backslash is in the prefix itself here, so the prefix is converted as well.
  ASSERT_TRUE(StatPath(HostPath{root_.Path() + "\\sub"}, &dirStatus));
  EXPECT_TRUE(dirStatus.isDirectory);
  EXPECT_TRUE(Exists("sub"));

  // A missing name, a missing parent and a file used as parent all fail. None of them leaves
  // anything behind.
  for (const char* missing : {"missing.txt", "nodir/x", "file.txt/x"}) {
    EXPECT_FALSE(StatPath(At(missing), &status)) << missing;
    EXPECT_FALSE(Exists(missing)) << missing;
  }
}

TEST_F(HostFilesTest, MakeAndRemoveDirectoryReportErrno) {
  EXPECT_EQ(MakeDirectory(At("made")), 0);
  FileStatus status;
  ASSERT_TRUE(StatPath(At("made"), &status));
  EXPECT_TRUE(status.isDirectory);
  // The new directory's name has a backslash separator and is made below the one just created.
  EXPECT_EQ(MakeDirectory(At("made\\inner")), 0);
  EXPECT_TRUE(Exists("made/inner"));

  // Each row calls a function that returns 0 or an errno.
  const struct {
    const char* what;
    int (*operation)(const HostPath&);
    const char* path;
    int error;
  } kRefusals[] = {
      {"make existing", MakeDirectory, "made", EEXIST},
      {"make over a file", MakeDirectory, "file.txt", EEXIST},
      {"make in a missing directory", MakeDirectory, "nodir/x", ENOENT},
      {"remove non-empty", RemoveDirectory, "made", ENOTEMPTY},
      {"remove missing", RemoveDirectory, "nodir", ENOENT},
      {"remove a file", RemoveDirectory, "file.txt", ENOTDIR},
  };
  for (const auto& c : kRefusals) {
    EXPECT_EQ(c.operation(At(c.path)), c.error) << c.what;
  }
  // The refusals left made/inner in place.
  EXPECT_TRUE(Exists("made/inner"));

  // inner goes first, because RemoveDirectory refuses a non-empty directory with ENOTEMPTY.
  EXPECT_EQ(RemoveDirectory(At("made\\inner")), 0);
  EXPECT_EQ(RemoveDirectory(At("made")), 0);
  EXPECT_FALSE(Exists("made"));
}

TEST_F(HostFilesTest, RemoveFileRefusesByCause) {
  const struct {
    const char* path;
    int error;
  } kRefusals[] = {
      {"missing.txt", ENOENT},  {"nodir/x.txt", ENOENT}, {"file.txt/x", ENOTDIR},
      {"sub", EISDIR},          {"sub\\", EISDIR},       {"ro.txt", EACCES},
  };
  // ro.txt is refused with EACCES because of its own missing write bits. POSIX unlink alone
  // depends only on the directory's permissions.
  for (const auto& c : kRefusals) {
    EXPECT_EQ(RemoveFile(At(c.path)), c.error) << c.path;
  }
  EXPECT_TRUE(Exists("sub"));
  EXPECT_EQ(ReadWhole(Path("ro.txt")), "keep me");

  // A rest beginning with a backslash still lands inside the prefix.
  EXPECT_EQ(RemoveFile(HostPath{root_.Path(), "\\file.txt"}), 0);
  EXPECT_FALSE(Exists("file.txt"));
}

// A path still to be made is measured on the volume that would hold it.
TEST_F(HostFilesTest, FreeBytesOfAPathOrItsNearestExistingAncestor) {
  // The paths are the prefix alone, a directory with a trailing separator, a missing name, a
  // missing name below an existing directory, and a prefix that does not exist. Each must still
  // report a positive count.
  for (const HostPath& path : {HostPath{root_.Path()}, At("sub\\"), At("nodir"), At("sub\\x\\y"),
                               HostPath{Path("nodir/deeper")}}) {
    uint64_t bytes = 0;
    EXPECT_TRUE(FreeBytes(path, &bytes)) << path.prefix << " " << path.rest;
    EXPECT_GT(bytes, 0u) << path.prefix << " " << path.rest;
  }
  uint64_t bytes = 0;
  errno = 0;
  // '|' is a refused name character. It gives EINVAL even though other missing paths fall back to
  // an ancestor.
  EXPECT_FALSE(FreeBytes(At("bad|name"), &bytes));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(HostFilesTest, FileTimeHandleSetsAndGetsAtHundredNanoseconds) {
  // Every value is exact to the 100 ns unit. The last has 9'999'999 ticks, the largest part below
  // a second. Its 4'102'444'800 seconds exceed 2^31 (2'147'483'648), so they need more than 32
  // signed bits.
  const FileTime kTimes[] = {
      120'861'504'000'000'000ULL,  // 1983-12-31 00:00 UTC, the day of the node epoch
      kUnixEpochAsFileTime + 1'768'478'400LL * kFileTimeUnitsPerSecond + 1'234'567,  // 2026
      kUnixEpochAsFileTime + 4'102'444'800LL * kFileTimeUnitsPerSecond + 9'999'999,  // 2100
  };
  for (const FileTime time : kTimes) {
    SCOPED_TRACE(time);
    // A fresh handle each round, opened on file.txt.
    FileTimeHandle handle;
    ASSERT_EQ(handle.Open(At("file.txt")), 0);
    ASSERT_TRUE(handle.SetTimes(time));
    FileTime read = 0;
    ASSERT_TRUE(handle.GetLastWriteTime(&read));
    // The value set through the handle reads back through the same handle unchanged.
    EXPECT_EQ(read, time);
    handle.Close();

    FileStatus status;
    ASSERT_TRUE(StatPath(At("file.txt"), &status));
    // After Close, StatPath sees the same value, so the handle's time reached the file.
    EXPECT_EQ(status.lastWriteTime, time);
    // Access time moves along with the write time.
    struct stat st;
    ASSERT_EQ(stat(Path("file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, st.st_mtim.tv_nsec);
  }
  // Setting times never touched the content.
  EXPECT_EQ(ReadWhole(Path("file.txt")), "hello world");
}

TEST_F(HostFilesTest, FileTimeHandleRefusals) {
  const struct {
    const char* path;
    int error;
  } kRefusals[] = {
      {"ro.txt", EACCES},       {"missing.txt", ENOENT}, {"nodir\\x.txt", ENOENT},
      {"file.txt/x", ENOTDIR},  {"sub", EISDIR},
  };
  // After a refused Open, both GetLastWriteTime and SetTimes return false.
  for (const auto& c : kRefusals) {
    FileTimeHandle handle;
    EXPECT_EQ(handle.Open(At(c.path)), c.error) << c.path;
    FileTime time = 0;
    EXPECT_FALSE(handle.GetLastWriteTime(&time)) << c.path;
    EXPECT_FALSE(handle.SetTimes(kUnixEpochAsFileTime)) << c.path;
  }
  // A refused open after a good one leaves nothing open.
  FileTimeHandle handle;
  ASSERT_EQ(handle.Open(At("file.txt")), 0);
  // The refused second Open also drops the descriptor from the first, as GetLastWriteTime then
  // fails.
  EXPECT_EQ(handle.Open(At("ro.txt")), EACCES);
  FileTime time = 0;
  EXPECT_FALSE(handle.GetLastWriteTime(&time));
}

}  // namespace
}  // namespace platform
