// Lines appended to a file stay whole whatever the disk does: a write that
// fails part way is taken back, and a file left ending inside a line gets a
// line end before the next one.
#include "platform/append_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "common/test_mounts.h"

namespace platform {
namespace {

// A line of n bytes with its line end, told apart by seed.
std::string Line(size_t n, char seed) { return std::string(n - 1, seed) + "\n"; }

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A tmpfs of four pages, filled by lines of every length around a page:
// some fail at once, some after their first page. Every failure leaves the
// file as it was, and what it holds is the lines that succeeded, whole.
TEST(AppendFileTest, LinesStayWholeWhenTheDiskFills) {
  std::string why;
  auto tmpfs = testmounts::Mount::Tmpfs(4 * 4096, &why);
  if (!tmpfs) GTEST_SKIP() << why;
  const std::string path = tmpfs->Path() + "/journal";
  AppendFile file;
  ASSERT_TRUE(file.Open(path)) << file.LastError();
  std::string written;
  int failures = 0;
  const size_t lengths[] = {100, 3000, 5000, 9000, 1500, 6000, 200, 4097, 4096, 12000, 50};
  for (int round = 0; round < 3; ++round) {
    for (const size_t n : lengths) {
      const std::string line = Line(n, static_cast<char>('a' + (written.size() + n) % 26));
      const off_t before = SizeOf(path);
      if (file.Write(line)) {
        written += line;
      } else {
        ++failures;
        EXPECT_EQ(file.LastError(), ENOSPC);
        EXPECT_EQ(SizeOf(path), before) << "a line of " << n << " bytes left a part";
      }
    }
  }
  EXPECT_GT(failures, 0) << "the disk never filled";
  EXPECT_FALSE(written.empty());
  EXPECT_TRUE(testfiles::ReadWhole(path) == written);
}

// Reopened, a file that ends inside a line (a crash, a copy cut short)
// gets a line end first, so the next line is one of its own; a file that
// ends well gets none.
TEST(AppendFileTest, AFileEndingInsideALineGetsALineEndFirst) {
  testfiles::TempDir dir("append");
  ASSERT_TRUE(dir.ok());
  const struct {
    const char* what;
    bool exists;
    std::string before;
    std::string after;
  } kCases[] = {
      {"missing", false, "", "next\n"},
      {"empty", true, "", "next\n"},
      {"ending well", true, "old\n", "old\nnext\n"},
      {"ending inside a line", true, "old\n{\"half", "old\n{\"half\nnext\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File(c.what);
    if (c.exists) {
      ASSERT_TRUE(testfiles::WriteWhole(path, c.before));
    }
    AppendFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_TRUE(file.Write("next\n"));
    file.Close();
    EXPECT_EQ(testfiles::ReadWhole(path), c.after);
    ASSERT_TRUE(file.Open(path));
    ASSERT_TRUE(file.Write("more\n"));
    EXPECT_EQ(testfiles::ReadWhole(path), c.after + "more\n") << "one line end, not two";
  }
}

// Only a regular file or a character device is appended to. Anything else
// is refused at once with its kind named: a pipe would take the writer's
// lines until its buffer fills and then hold it (and opening one for
// writing that nobody reads waits for a reader).
TEST(AppendFileTest, OnlyAFileOrACharacterDeviceIsTaken) {
  testfiles::TempDir dir("append");
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.File("read fifo").c_str(), 0600), 0);
  const int reader = ::open(dir.File("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.File("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::mkdir(dir.File("directory").c_str(), 0700), 0);

  const struct {
    const char* what;
    std::string path;
    bool taken;
    int error;
    std::string text;
  } kCases[] = {
      {"a new file", dir.File("new"), true, 0, ""},
      {"a character device", "/dev/null", true, 0, ""},
      {"a pipe nobody reads", dir.File("fifo"), false, EINVAL, "is a pipe, not a file"},
      {"a pipe that is read", dir.File("read fifo"), false, EINVAL, "is a pipe, not a file"},
      {"a socket", socketPath, false, EINVAL, "is a socket, not a file"},
      {"a directory", dir.File("directory"), false, EINVAL, "is a directory, not a file"},
      {"a missing directory", dir.File("missing/new"), false, ENOENT, std::strerror(ENOENT)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    AppendFile file;
    EXPECT_EQ(file.Open(c.path), c.taken);
    EXPECT_EQ(file.IsOpen(), c.taken);
    EXPECT_EQ(file.LastError(), c.error);
    if (c.taken) {
      EXPECT_TRUE(file.Write("line\n"));
    } else {
      EXPECT_EQ(file.LastErrorText(), c.text);
      EXPECT_FALSE(file.Write("line\n"));
    }
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "a refused pipe got a line";
  ::close(reader);
  ::close(listener);
}

}  // namespace
}  // namespace platform
