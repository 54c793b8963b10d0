// Lines appended to a file stay whole whatever the disk does: a write that
// fails part way is taken back, and a file left ending inside a line gets a
// line end before the next one.
#include "platform/append_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace
}  // namespace platform
