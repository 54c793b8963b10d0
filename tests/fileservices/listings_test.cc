// Directory listings: the short form with its device header, the long form
// with node-side names and local times, the pre-order walk, the buffer room
// rules of the ramfile, and the failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "common/temp_files.h"
#include "common/time_zone.h"
#include "fileservices/listings.h"
#include "fileservices/maintenance.h"
#include "fileservices/ramfile.h"
#include "platform/host_files.h"
#include "server/engine.h"
#include "server/jobs.h"

namespace {

using platform::FileTime;

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// The UTC instant of a calendar date and time as a host file time.
FileTime UtcAt(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  const int64_t days = sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
  const int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60;
  return kUnixEpochAsFileTime + static_cast<FileTime>(seconds) * 10'000'000ULL;
}

// 14:05 on 7 December 2026 in Berlin (winter time, UTC+1).
const FileTime kDecember7At1405 = UtcAt(2026, 12, 7, 13, 5);

// Text of every buffer of the job's ramfile, up to its terminator, once the
// listing has streamed to its end.
std::vector<std::string> BufferTexts(Auftrag* job) {
  EXPECT_TRUE(StreamListing(job, SIZE_MAX));
  std::vector<std::string> texts;
  job->ramfile.ForEach([&](const RamBuffer& b) {
    texts.emplace_back(reinterpret_cast<const char*>(b.text),
                       strnlen(reinterpret_cast<const char*>(b.text), RAMBUFFER_TEXT_SIZE));
  });
  return texts;
}

std::string WholeText(Auftrag* job) {
  std::string text;
  for (const std::string& t : BufferTexts(job)) text += t;
  return text;
}

// A short entry laid out by hand: name padded to 16, size right-aligned in
// 8, two spaces, all cut to 26.
std::string ShortEntry(const std::string& name, long size) {
  std::string entry = name;
  if (entry.size() < 16) entry.resize(16, ' ');
  const std::string digits = std::to_string(size);
  entry += std::string(digits.size() < 8 ? 8 - digits.size() : 0, ' ') + digits + "  ";
  return entry.substr(0, 26);
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // A file of size bytes last written at kDecember7At1405.
  void MakeFile(const std::string& name, size_t size = 10) {
    ASSERT_TRUE(testfiles::WriteWhole(Path(name), std::string(size, 'x')));
    platform::FileTimeHandle file;
    ASSERT_EQ(file.Open(platform::HostPath{Path(name)}), 0);
    ASSERT_TRUE(file.SetTimes(kDecember7At1405));
  }
  void MakeDir(const std::string& name) {
    ASSERT_TRUE(std::filesystem::create_directory(Path(name)));
  }

  // A job as R_in leaves it, with the request in the engine's buffer.
  Auftrag* Job(const std::string& hostPath, const std::string& nodePath) {
    std::memcpy(Request(), MakeRequest("05", 3, 'R', "800E", "0010", {nodePath}).data(),
                RECORD_SIZE);
    Auftrag* job = NewAuftrag();
    TakeRequestFields(job);
    SetJobHostPath(job, hostPath, dir_.Path());
    std::snprintf(job->node_path, sizeof job->node_path, "%s", nodePath.c_str());
    return job;
  }

  // The names in the directory in the order of its listings.
  static std::vector<std::string> Enumerated(const std::string& dir, bool withDots) {
    platform::HostDirectory directory;
    bool missing = false;
    EXPECT_EQ(directory.Open(platform::HostPath{dir}, &missing), 0) << dir;
    std::vector<platform::DirectoryEntry> entries;
    EXPECT_TRUE(directory.List(&entries)) << dir;
    std::vector<std::string> names;
    for (const platform::DirectoryEntry& entry : entries) names.push_back(entry.hostName);
    if (!withDots) std::erase_if(names, [](const std::string& n) { return n == "." || n == ".."; });
    return names;
  }

  static platform::FileStatus StatusOf(const std::string& path) {
    platform::FileStatus status;
    EXPECT_TRUE(platform::StatPath(platform::HostPath{path}, &status)) << path;
    return status;
  }
  static long SizeOf(const std::string& path) { return StatusOf(path).size; }

  // The error codes of the 'L' records sent.
  std::vector<std::string> ErrorRecords() const {
    std::vector<std::string> codes;
    for (const auto& r : lodex_.sent) {
      if (r[REC_CODE] == 'L') codes.push_back(Field(r, REC_PARAM, 4));
    }
    return codes;
  }

  testutil::ScopedTimeZone zone_{kBerlin};  // first: local times are Berlin's throughout
  FakeLodex lodex_;
  testfiles::TempDir dir_{"listings"};
};

TEST(ListingPaths, PreparingDropsOneTrailingSeparatorOfLongerPaths) {
  const struct {
    const char* host;
    const char* prepared;
  } kCases[] = {
      {"C:\\", "C:\\"},          {"C:\\DATA\\", "C:\\DATA"}, {"C:\\DATA", "C:\\DATA"},
      {"C:\\DATA\\\\", "C:\\DATA\\"}, {"/tmp/x/", "/tmp/x"},   {"ab/", "ab/"},
      {"/", "/"},                {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(PrepareListingPath(c.host), c.prepared) << c.host;
}

TEST(ListingPaths, NodeSidePrefixFollowsTheFirstSeparator) {
  const struct {
    const char* node;
    const char* prefix;
  } kCases[] = {
      {"/H0/DATA", "H0/DATA"}, {"H0/DATA", "DATA"}, {"\\H0\\X", "H0\\X"},
      {"H0", ""},              {"", ""},            {"/", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NodeSidePrefix(c.node), c.prefix) << c.node;
}

TEST_F(ListingTest, ShortFormHeaderEntriesAndLineEnds) {
  // Body after the header: entries of 26 characters, a CR after every
  // third, then CR 0xFF.
  const struct {
    int files;
    std::vector<size_t> crs;  // offsets of CR in the body
    size_t length;
  } kCases[] = {
      {0, {52}, 54},            // "." and ".." only
      {2, {78, 105}, 107},      // one full line and one entry
      {4, {78, 157, 158}, 160}, // two full lines, then an empty last line
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.files);
    const std::string dir = Path("D" + std::to_string(c.files));
    MakeDir("D" + std::to_string(c.files));
    for (int i = 0; i < c.files; ++i) {
      MakeFile("D" + std::to_string(c.files) + "/F" + std::to_string(i) + ".TXT", 10 + i);
    }
    Auftrag* job = Job(dir + "/", "/H0/DATA");
    ASSERT_EQ(DIR_O_in(job), 0);
    EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));

    const std::string text = WholeText(job);
    const std::string head = "WIN-DIRECTORY DEVICE /H0/DATA\r**FREE**    ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    const std::string figure = text.substr(head.size(), 10);
    EXPECT_EQ(figure.find_first_not_of(' '), figure.find_first_of("0123456789")) << figure;
    EXPECT_EQ(figure.find_last_of("0123456789"), 9u) << figure;
    EXPECT_EQ(text.substr(head.size() + 10, 4), " MB\r");

    const std::string body = text.substr(head.size() + 14);
    ASSERT_EQ(body.size(), c.length);
    EXPECT_EQ(body.back(), '\xFF');
    std::vector<size_t> crs;
    for (size_t i = 0; i < body.size(); ++i)
      if (body[i] == '\r') crs.push_back(i);
    EXPECT_EQ(crs, c.crs);

    size_t at = 0;
    int n = 0;
    for (const std::string& name : Enumerated(dir, true)) {
      const platform::FileStatus status = StatusOf(dir + "/" + name);
      const std::string shown = status.isDirectory ? name + "/" : name;
      EXPECT_EQ(body.substr(at, 26), ShortEntry(shown, status.size));
      at += 26 + (++n % 3 == 0 ? 1 : 0);
    }
  }
}

TEST_F(ListingTest, ShortEntriesOfFileDirectoryAndBrokenLink) {
  MakeFile("A.TXT", 10);
  MakeDir("SUB");
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("GONE").c_str()), 0);
  Auftrag* job = Job(dir_.Path(), "/H0");
  ASSERT_EQ(DIR_O_in(job), 0);
  const std::string text = WholeText(job);

  EXPECT_NE(text.find("A.TXT" + std::string(11, ' ') + std::string(6, ' ') + "10  "),
            std::string::npos);
  EXPECT_NE(text.find(ShortEntry("SUB/", SizeOf(Path("SUB")))), std::string::npos);
  EXPECT_NE(text.find(ShortEntry("./", SizeOf(dir_.Path()))), std::string::npos);
  // An entry whose status cannot be had shows -1.
  EXPECT_NE(text.find("GONE" + std::string(12, ' ') + "      -1  "), std::string::npos);
}

TEST_F(ListingTest, LongLineCarriesPrefixSizeAndLocalTime) {
  MakeFile("A.TXT", 10);
  Auftrag* job = Job(dir_.Path(), "/H0");
  ASSERT_EQ(find_O_in(job), 0);
  EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
  EXPECT_EQ(WholeText(job), "H0/A.TXT" + std::string(20, ' ') + " " + std::string(6, ' ') +
                                "10  14:05  07-12-2026" + std::string(8, ' ') + "12345\r\xFF");
}

TEST_F(ListingTest, LongLinesOfDirectoriesLongNamesAndFailedQueries) {
  const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  MakeFile(longName, 3);
  MakeDir("SUB");
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("GONE").c_str()), 0);
  const std::string tooLong(259 - Path("").size(), 'Z');
  MakeFile(tooLong, 5);
  const std::string subTime = [&] {
    const platform::FileStatus status = StatusOf(Path("SUB"));
    const platform::LocalDateTime t = platform::FileTimeToLocalDateTime(status.lastWriteTime);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d  %02d-%02d-%04d", t.hour, t.minute, t.day,
                  t.month, t.year);
    return std::string(text);
  }();

  // Without a separator in the node name the names stand alone.
  Auftrag* job = Job(dir_.Path(), "H0");
  ASSERT_EQ(find_O_in(job), 0);
  const std::string text = WholeText(job);
  const std::string tail = std::string(8, ' ') + "12345\r";
  // A name longer than 28 pushes the columns right instead of being cut.
  EXPECT_NE(text.find(longName + " " + std::string(7, ' ') + "3  14:05  07-12-2026" + tail),
            std::string::npos)
      << text;
  const std::string sizeField = std::to_string(SizeOf(Path("SUB")));
  EXPECT_NE(text.find("SUB/" + std::string(24, ' ') + " " +
                      std::string(8 - sizeField.size(), ' ') + sizeField + "  " + subTime + tail),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("GONE" + std::string(24, ' ') + "       -1  00:00  01-01-1984" + tail),
            std::string::npos)
      << text;
  // A host path that would have to be cut past 258 characters is not asked.
  EXPECT_NE(text.find(tooLong + "       -1  00:00  01-01-1984" + tail), std::string::npos);
  EXPECT_EQ(text.find("./"), std::string::npos) << "no . or .. in the long form";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4);
}

TEST_F(ListingTest, NodePathGivesTheDisplayPrefix) {
  MakeFile("X");
  const struct {
    const char* node;
    const char* line;
  } kCases[] = {
      {"/H0/DATA", "H0/DATA/X "},
      {"\\H0", "H0/X "},
      {"H0DATA", "X "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.node);
    Auftrag* job = Job(dir_.Path(), c.node);
    ASSERT_EQ(find_O_in(job), 0);
    EXPECT_EQ(WholeText(job).rfind(c.line, 0), 0u) << WholeText(job);
  }
}

TEST_F(ListingTest, WalkListsEachDirectoryBeforeTheOnesBelowIt) {
  MakeDir("DATA");
  MakeDir("DATA/SUB");
  MakeDir("DATA/SUB/DEEP");
  MakeFile("DATA/A.TXT");
  MakeFile("DATA/B.TXT");
  MakeFile("DATA/SUB/C.TXT");
  MakeFile("DATA/SUB/DEEP/D.TXT");

  std::vector<std::string> expected;
  const struct {
    const char* host;
    const char* node;
  } kLevels[] = {{"DATA", "H0/DATA/"}, {"DATA/SUB", "H0/DATA/SUB/"},
                 {"DATA/SUB/DEEP", "H0/DATA/SUB/DEEP/"}};
  for (const auto& level : kLevels) {
    for (const std::string& name : Enumerated(Path(level.host), false)) {
      const bool isDir = std::filesystem::is_directory(Path(level.host) + "/" + name);
      expected.push_back(level.node + name + (isDir ? "/" : ""));
    }
  }

  // A translated host path: backslashes and a trailing separator.
  Auftrag* job = Job(dir_.Path() + "\\DATA\\", "/H0/DATA");
  ASSERT_EQ(find_a_in(job), 0);
  EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
  const std::string text = WholeText(job);
  ASSERT_EQ(text.back(), '\xFF');
  std::vector<std::string> shown;
  size_t start = 0;
  for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', start)) {
    const std::string line = text.substr(start, cr - start);
    shown.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(line.size(), 69u) << line;
    start = cr + 1;
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(start, text.size() - 1);
  EXPECT_TRUE(lodex_.sent.empty());
}

TEST_F(ListingTest, ListingsSpanBuffersWithinTheRoomRules) {
  for (int i = 0; i < 100; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "ENTRY_%03d_WITH_A_LONGER_NAME.TXT", i);
    MakeFile(name, static_cast<size_t>(i));
  }
  const struct {
    const char* what;
    int (*list)(Auftrag*);
    size_t entries;
  } kCases[] = {{"short", DIR_O_in, 102}, {"long", find_O_in, 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Auftrag* job = Job(dir_.Path(), "/H0/DATA");
    ASSERT_EQ(c.list(job), 0);
    const std::vector<std::string> buffers = BufferTexts(job);
    ASSERT_GT(buffers.size(), 2u);
    for (size_t i = 0; i + 1 < buffers.size(); ++i) {
      const size_t length = buffers[i].size();
      if (c.list == DIR_O_in) {
        // Only a buffer that cannot take another entry and its CR is left.
        EXPECT_GT(length + 29, 497u) << i;
        EXPECT_LE(length, 495u) << i;
      } else {
        EXPECT_LT(494 - length, 76u) << i;
        EXPECT_LE(length, 492u) << i;
        EXPECT_EQ(buffers[i].back(), '\r') << "lines are never split";
      }
    }
    EXPECT_EQ(buffers.back().back(), '\xFF');

    // The block transfer reads the concatenation.
    std::string read;
    for (int c2 = job->ramfile.ReadTextByte(); c2 != RAMFILE_END && read.size() < 100000;
         c2 = job->ramfile.ReadTextByte()) {
      read += static_cast<char>(c2);
    }
    const std::string whole = WholeText(job);
    EXPECT_EQ(read + '\xFF', whole);

    if (c.list == DIR_O_in) {
      const size_t header = whole.find(" MB\r") + 4;
      EXPECT_EQ(whole.size() - header, c.entries * 26 + c.entries / 3 + 2);
    } else {
      EXPECT_EQ(static_cast<size_t>(std::count(whole.begin(), whole.end(), '\r')), c.entries);
    }
  }
}

TEST_F(ListingTest, ShortFormStartsABufferOnlyWhenAnEntryOrTheEndMarkWouldNotFit) {
  // The header is 48 characters plus the node path; entries are 26, with a
  // CR after every third.
  const struct {
    int files;  // entries: these and "." and ".."
    size_t nodeLength;
    std::vector<size_t> lengths;  // of each buffer's text
  } kCases[] = {
      // 48 + 16 entries + 5 CR = 469: 469 + 29 > 497, the 17th moves on.
      {15, 0, {469, 28}},
      // 73 + 416 + 5 = 494 after the 16th (468 + 29 still fits); CR 0xFF fit.
      {14, 25, {496}},
      // 100 + 390 + 5 = 495 after the 15th and its CR: CR 0xFF move on.
      {13, 52, {495, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.files);
    const std::string name = "S" + std::to_string(c.files);
    MakeDir(name);
    for (int i = 0; i < c.files; ++i) MakeFile(name + "/F" + std::to_string(i));
    Auftrag* job = Job(Path(name), std::string(c.nodeLength, 'N'));
    ASSERT_EQ(DIR_O_in(job), 0);
    std::vector<size_t> lengths;
    for (const std::string& text : BufferTexts(job)) lengths.push_back(text.size());
    EXPECT_EQ(lengths, c.lengths);
    const std::string whole = WholeText(job);
    EXPECT_EQ(whole.substr(whole.size() - 2), "\r\xFF");
  }
}

TEST_F(ListingTest, LongLinesAreCutToTheRoomLeftInTheirBuffer) {
  // A line is its display name ("H0/" and the file name) plus 41 characters.
  const auto line = [](const std::string& name) {
    return "H0/" + name + " " + std::string(7, ' ') + "1  14:05  07-12-2026" +
           std::string(8, ' ') + "12345";
  };
  const struct {
    size_t nameLength;
    // The three lines in enumeration order as the buffers hold them.
    std::vector<std::string> (*expected)(const std::vector<std::string>& lines);
  } kCases[] = {
      // Lines of 264: 494 - 265 = 229 left, the second is cut to 226; then
      // 2 left is below 76 and the third opens a new buffer.
      {220,
       [](const std::vector<std::string>& l) {
         return std::vector<std::string>{l[0] + "\r" + l[1].substr(0, 226) + "\r",
                                         l[2] + "\r\xFF"};
       }},
      // Lines of 208: 494 - 418 = 76 left is enough, cut to 73.
      {164,
       [](const std::vector<std::string>& l) {
         return std::vector<std::string>{l[0] + "\r" + l[1] + "\r" + l[2].substr(0, 73) +
                                         "\r\xFF"};
       }},
      // Lines of 209: 74 left is too little.
      {165,
       [](const std::vector<std::string>& l) {
         return std::vector<std::string>{l[0] + "\r" + l[1] + "\r", l[2] + "\r\xFF"};
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nameLength);
    const std::string dir = "L" + std::to_string(c.nameLength);
    MakeDir(dir);
    for (char letter : {'A', 'B', 'C'}) MakeFile(dir + "/" + std::string(c.nameLength, letter), 1);
    Auftrag* job = Job(Path(dir), "/H0");
    ASSERT_EQ(find_O_in(job), 0);
    std::vector<std::string> lines;
    for (const std::string& name : Enumerated(Path(dir), false)) lines.push_back(line(name));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(BufferTexts(job), c.expected(lines));
  }
}

// Building and sending a listing stays linear in its length: the buffer
// steps of the block transfer's reading grow with the bytes, not with their
// square, and every buffer left was filled as far as the room rules allow.
TEST_F(ListingTest, ReadingAListingTakesOneStepPerBufferHoweverLong) {
  int made = 0;
  for (const int entries : {200, 2000}) {
    SCOPED_TRACE(entries);
    for (; made < entries; ++made) MakeFile("F" + std::to_string(100000 + made) + ".DAT");
    Auftrag* job = Job(dir_.Path(), "/H0");
    ASSERT_EQ(find_O_in(job), 0);
    size_t bytes = 0;
    while (job->ramfile.ReadTextByte() != RAMFILE_END) ++bytes;
    const std::string text = WholeText(job);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\r')),
              static_cast<size_t>(entries));
    EXPECT_EQ(job->ramfile.ReadSteps() + 1, job->ramfile.BufferCount());
    // A long line is left for the next buffer only when fewer than 76 of
    // 494 characters are free.
    EXPECT_LE(job->ramfile.ReadSteps() * (494 - 76), bytes);
    DeleteAuftrag(job);
  }
}

// A listing that would pass the ramfile's memory budget fails with MEMORY
// OVERFLOW (13) without growing past it; one that fits exactly succeeds.
TEST_F(ListingTest, ListingBeyondTheMemoryBudgetFailsWithMemoryOverflow) {
  for (int i = 0; i < 60; ++i) MakeFile("ENTRY_" + std::to_string(1000 + i) + ".TXT");
  const struct {
    const char* what;
    int (*list)(Auftrag*);
  } kCases[] = {{"short", DIR_O_in}, {"long", find_O_in}, {"walk", find_a_in}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Auftrag* whole = Job(dir_.Path(), "/H0");
    ASSERT_EQ(c.list(whole), 0);
    ASSERT_TRUE(StreamListing(whole, SIZE_MAX));
    const size_t needed = whole->ramfile.BufferCount();
    ASSERT_GT(needed, 2u);
    DeleteAuftrag(whole);

    for (const size_t budget : {needed, needed - 1, size_t{1}}) {
      SCOPED_TRACE(budget);
      lodex_.sent.clear();
      lodex_.ClearLog();
      Auftrag* job = Job(dir_.Path(), "/H0");
      job->ramfile.SetMemoryBudget(budget * sizeof(RamBuffer));
      if (budget == needed) {
        EXPECT_EQ(c.list(job), 0);
        EXPECT_TRUE(StreamListing(job, SIZE_MAX));
        EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
        EXPECT_TRUE(ErrorRecords().empty());
        DeleteAuftrag(job);
        continue;
      }
      // The listing starts; it fails where its text passes the budget.
      EXPECT_EQ(c.list(job), 0);
      EXPECT_FALSE(StreamListing(job, SIZE_MAX));
      EXPECT_LE(job->ramfile.BufferCount(), budget);
      EXPECT_EQ(ErrorRecords(), std::vector<std::string>{"000D"});
      // The log lines keep their established form, doubled period included.
      for (const char* line : {"get_fstr:MEMORY OVERFLOW..", "getdir: MEMORY OVERFLOW..",
                               ">> #LODEX:SN05/:MEMORY OVERFLOW (NETWORK)"}) {
        EXPECT_NE(std::find(lodex_.errors.begin(), lodex_.errors.end(), line), lodex_.errors.end())
            << line;
      }
      DeleteAuftrag(job);
    }
  }
}

// The listings of many jobs together stay within the process's budget: once
// the others hold it, the next listing fails with MEMORY OVERFLOW (13), and
// its buffers are the process's again when a job ends.
TEST_F(ListingTest, ListingsTogetherStayWithinTheProcessBudget) {
  for (int i = 0; i < 60; ++i) MakeFile("ENTRY_" + std::to_string(1000 + i) + ".TXT");
  Auftrag* probe = Job(dir_.Path(), "/H0");
  ASSERT_EQ(find_O_in(probe), 0);
  ASSERT_TRUE(StreamListing(probe, SIZE_MAX));
  const size_t one = probe->ramfile.BufferCount() * sizeof(RamBuffer);
  DeleteAuftrag(probe);
  PurgeAuftraege();
  const size_t before = RamChain::ProcessBytes();
  RamChain::SetProcessBudget(before + 2 * one);
  Auftrag* first = Job(dir_.Path(), "/H0");
  Auftrag* second = Job(dir_.Path(), "/H0");
  Auftrag* third = Job(dir_.Path(), "/H0");
  EXPECT_EQ(find_O_in(first), 0);
  EXPECT_TRUE(StreamListing(first, SIZE_MAX));
  EXPECT_EQ(find_O_in(second), 0);
  EXPECT_TRUE(StreamListing(second, SIZE_MAX));
  EXPECT_EQ(find_O_in(third), -1);
  EXPECT_EQ(ErrorRecords(), std::vector<std::string>{"000D"});
  EXPECT_LE(RamChain::ProcessBytes(), before + 2 * one);
  DeleteAuftrag(first);
  DeleteAuftrag(third);
  PurgeAuftraege();
  Auftrag* again = Job(dir_.Path(), "/H0");
  EXPECT_EQ(find_O_in(again), 0);
  EXPECT_TRUE(StreamListing(again, SIZE_MAX)) << "the ended job's buffers count no more";
  RamChain::SetProcessBudget(kRamChainsProcessBudget);
}

TEST_F(ListingTest, FailuresReportDirectoryNotFound) {
  MakeFile("PLAIN");
  const std::string missing = Path("MISSING");
  const std::string plain = Path("PLAIN");
  const struct {
    const char* what;
    int (*list)(Auftrag*);
    std::string host;
    std::vector<std::string> logged;  // besides the error text
    std::string onStderr;
  } kCases[] = {
      {"DIR_O_in, missing", DIR_O_in, missing, {"dir: cant access " + missing + ".\n"}, ""},
      {"DIR_O_in, a file", DIR_O_in, plain, {"dir: cant open " + plain + ".\n"}, ""},
      {"find_O_in, missing", find_O_in, missing, {}, "opendir(): cant open " + missing + ".\n"},
      {"find_a_in, missing",
       find_a_in,
       missing,
       {"dirinfo(): cant open " + missing, "opendir(): cant open " + missing + ".\n"},
       ""},
      {"find_O_in, path too long", find_O_in, dir_.Path() + "/" + std::string(300, 'L'), {},
       "opendir(): cant open " + dir_.Path() + "/" + std::string(300, 'L') + ".\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    lodex_.sent.clear();
    lodex_.ClearLog();
    Auftrag* job = Job(c.host, "/H0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.list(job), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.onStderr);
    EXPECT_FALSE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
    EXPECT_EQ(ErrorRecords(), std::vector<std::string>{"0031"});
    std::vector<std::string> expected = c.logged;
    expected.push_back(">> #LODEX:SN05/:DIRECTORY NOT FOUND (NETWORK)");
    std::vector<std::string> logged = lodex_.errors;
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
  }
}

// Names as the node sees them (code page 1252, '?' for what it lacks), in
// the nodes' host's order, sizes that 32 bits cannot hold at their largest.
TEST_F(ListingTest, EntriesComeAsTheNodesHostListsThem) {
  MakeDir("L");
  for (const char* name : {"b.txt", "\xC3\xA4rger.txt", "A.TXT", "\xCE\xA9mega", "_x", "Zed"}) {
    MakeFile(std::string("L/") + name, 1);
  }
  ASSERT_EQ(truncate(Path("L/b.txt").c_str(), off_t{3} << 30), 0);  // sparse: once -1073741824
  ASSERT_EQ(symlink("../..", Path("L/up").c_str()), 0);             // leads outside the prefix

  Auftrag* shortJob = Job(Path("L"), "/H0");
  ASSERT_EQ(DIR_O_in(shortJob), 0);
  const std::string text = WholeText(shortJob);
  const std::string body = text.substr(text.find(" MB\r") + 4);
  std::vector<std::string> shown;
  for (size_t at = 0; at + 26 <= body.size(); at += 26) {
    if (body[at] == '\r') ++at;
    shown.push_back(body.substr(at, 26));
  }
  ASSERT_GE(shown.size(), 9u) << body;
  const std::vector<std::string> expected = {ShortEntry("./", SizeOf(Path("L"))),
                                             ShortEntry("../", SizeOf(dir_.Path())),
                                             ShortEntry("A.TXT", 1),
                                             ShortEntry("b.txt", 2147483647),
                                             ShortEntry("up", -1),
                                             ShortEntry("Zed", 1),
                                             ShortEntry("_x", 1),
                                             ShortEntry("\xE4rger.txt", 1),
                                             ShortEntry("?mega", 1)};
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 9), expected);

  Auftrag* longJob = Job(Path("L"), "/H0");
  ASSERT_EQ(find_O_in(longJob), 0);
  std::vector<std::string> names;
  const std::string lines = WholeText(longJob);
  for (size_t start = 0, cr; (cr = lines.find('\r', start)) != std::string::npos; start = cr + 1) {
    names.push_back(lines.substr(start, lines.find(' ', start) - start));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"H0/A.TXT", "H0/b.txt", "H0/up", "H0/Zed", "H0/_x",
                                             "H0/\xE4rger.txt", "H0/?mega"}));
  EXPECT_NE(lines.find("H0/b.txt" + std::string(20, ' ') + " 2147483647  "), std::string::npos)
      << lines;
}

// Two links that point at each other's directories, and one back to the
// top: the walk lists each as failed once it would enter a directory again.
TEST_F(ListingTest, WalkEndsAtLinksThatLoopBackAndForth) {
  MakeDir("T");
  MakeDir("T/A");
  MakeDir("T/B");
  MakeFile("T/A/F");
  ASSERT_EQ(symlink("../B", Path("T/A/toB").c_str()), 0);
  ASSERT_EQ(symlink("../A", Path("T/B/toA").c_str()), 0);
  ASSERT_EQ(symlink("..", Path("T/B/top").c_str()), 0);
  Auftrag* job = Job(Path("T"), "/H0");
  ASSERT_EQ(find_a_in(job), 0);
  std::vector<std::string> lines;
  const std::string text = WholeText(job);
  for (size_t start = 0, cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1) {
    const std::string line = text.substr(start, cr - start);
    const bool failed = line.find(" -1  00:00  01-01-1984") != std::string::npos;
    lines.push_back(line.substr(0, line.find(' ')) + (failed ? " failed" : ""));
  }
  // T: A/ B/; T/A: F toB/; T/A/toB (= B): toA failed (A is above), top failed;
  // T/B: toA/ top failed; T/B/toA (= A): F, toB failed.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"H0/A/", "H0/B/", "H0/A/F", "H0/A/toB/",
                                      "H0/A/toB/toA failed", "H0/A/toB/top failed", "H0/B/toA/",
                                      "H0/B/top failed", "H0/B/toA/F", "H0/B/toA/toB failed"}));
}

// A link back up the tree is listed as an entry whose status could not be
// had, and the walk does not enter it: each directory once per descent.
TEST_F(ListingTest, WalkEndsAtALinkBackUpTheTree) {
  MakeDir("TOP");
  MakeFile("TOP/F");
  ASSERT_EQ(symlink(Path("TOP").c_str(), Path("TOP/LOOP").c_str()), 0);
  Auftrag* job = Job(Path("TOP"), "/H0");
  ASSERT_EQ(find_a_in(job), 0);
  const std::string tail = std::string(8, ' ') + "12345\r";
  EXPECT_EQ(WholeText(job), "H0/F" + std::string(24, ' ') + "       10  14:05  07-12-2026" + tail +
                                "H0/LOOP" + std::string(21, ' ') + "       -1  00:00  01-01-1984" +
                                tail + "\xFF");
}

}  // namespace
