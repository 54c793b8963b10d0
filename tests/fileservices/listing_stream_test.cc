// Listings that stream through the block transfer ('T' with a mode word of
// the directory group): the first window of blocks leaves before the
// directory has been looked at whole, the bytes are those of the listing
// built whole, a directory that changes meanwhile shows as it was when each
// entry was looked at, and a listing that passes the ramfile's budget on
// the way ends with error 13 after the blocks it sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fileservices/host_dir_fixture.h"
#include "fileservices/listings.h"
#include "server/dispatch.h"
#include "server/ram_buffers.h"

namespace {

constexpr char kStation[] = "05";
constexpr uint8_t kNodeJob = 3;

class ListingStreamTest : public HostDirEngineTest {
 protected:
  void MakeFiles(const std::string& dir, int count, size_t size = 10) {
    std::filesystem::create_directories(HostPath(dir));
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/F%04d.DAT", i);
      WriteHostFile(dir + name, std::string(size, 'x'));
    }
  }

  // 'T' with mode for nodePath, answered 'A' under the server's number, and
  // the node's 'J': the first window of blocks goes out. Returns the
  // server's number.
  int Start(const char* mode, const std::string& nodePath) {
    Exchange(MakeRequest(kStation, kNodeJob, 'T', mode, "0010", {nodePath, "LODEX.LST"}));
    const std::vector<Record> opened = TakeSent();
    EXPECT_EQ(opened.size(), 1u);
    if (opened.size() != 1 || opened[0][REC_CODE] != 'A') return -1;
    const int number = opened[0][REC_JOB];
    Exchange(MakeRequest(kStation, static_cast<uint8_t>(number), 'J', "0010"));
    return number;
  }

  // The data of the blocks sent since the last call; *ended tells whether
  // the transfer's 'C' came, *codes receives every code sent.
  std::string TakeBlocks(bool* ended) {
    std::string data;
    *ended = false;
    for (const Record& r : TakeSent()) {
      if (r[REC_CODE] == 'B') {
        data += BlockData(r);
        ++blocks_;
      }
      if (r[REC_CODE] == 'C') *ended = true;
    }
    return data;
  }

  // The node's 'G' with the count of blocks it received: the server answers
  // 'U' under the node's number and the job ends.
  void Confirm(int number) {
    Record g = MakeRequest(kStation, static_cast<uint8_t>(number), 'G', "", "");
    char count[16];
    std::snprintf(count, sizeof count, "%08X", blocks_);
    std::memcpy(g.data() + REC_PARAM, count, 8);
    blocks_ = 0;
    Exchange(g);
    EXPECT_EQ(TakeSentCodes(), "U");
    EXPECT_EQ(LiveJobs(), 0);
  }

  unsigned blocks_ = 0;  // blocks taken since the last Confirm

  // The node's 'I' after every window until the server's 'C'; the listing
  // writes ahead between windows, as the worker lets it when idle.
  std::string Rest(int number, bool advance) {
    std::string data;
    for (int window = 0; window < 100000; ++window) {
      if (advance) AdvanceStreams();
      Exchange(MakeRequest(kStation, static_cast<uint8_t>(number), 'I', "0000"));
      bool ended = false;
      data += TakeBlocks(&ended);
      if (ended) return data;
    }
    ADD_FAILURE() << "the transfer did not end";
    return data;
  }

  // The text of the job's ramfile produced so far.
  static std::string TextSoFar(Auftrag* job) {
    std::string text;
    job->ramfile.ForEach([&](const RamBuffer& b) {
      text.append(reinterpret_cast<const char*>(b.text),
                  strnlen(reinterpret_cast<const char*>(b.text), RAMBUFFER_TEXT_SIZE));
    });
    return text;
  }

  // The listing of /ED/<dir> as the listing function builds it whole,
  // without its end mark (what the node receives).
  std::string BuiltWhole(int (*list)(Auftrag*), const std::string& dir) {
    const std::string nodePath = "/ED/" + dir;
    std::memcpy(Request(), MakeRequest(kStation, 99, 'R', "800E", "0010", {nodePath}).data(),
                RECORD_SIZE);
    Auftrag* job = NewAuftrag();
    TakeRequestFields(job);
    SetJobHostPath(job, HostPath(dir), dir_.Path());
    std::snprintf(job->node_path, sizeof job->node_path, "%s", nodePath.c_str());
    EXPECT_EQ(list(job), 0);
    EXPECT_TRUE(StreamListing(job, SIZE_MAX));
    std::string text = TextSoFar(job);
    DeleteAuftrag(job);
    PurgeAuftraege();
    if (!text.empty() && text.back() == '\xFF') text.pop_back();
    return text;
  }

  // The lines of a listing's text.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', start)) {
      lines.push_back(text.substr(start, cr - start));
      start = cr + 1;
    }
    return lines;
  }

  static const std::string* LineOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
      if (line.rfind(name + " ", 0) == 0) return &line;
    }
    return nullptr;
  }
};

// What changes after the first window left shows in the lines written
// after it: the entries' status is asked for only as their lines are
// written. A file that grew shows its new size, one removed shows as an
// entry whose status could not be had, one added is not listed (the names
// were read when the listing started), and a directory removed before its
// line shows as a failed query and is not entered.
TEST_F(ListingStreamTest, TheFirstWindowLeavesBeforeTheDirectoryIsLookedAtWhole) {
  for (const char* mode : {"860E", "870E"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(HostPath("BIG"));
    MakeFiles("BIG", 2000);
    MakeFiles("BIG/ZSUB", 1);
    const int number = Start(mode, "/ED/BIG");
    bool ended = false;
    std::string data = TakeBlocks(&ended);
    ASSERT_FALSE(ended);
    EXPECT_LT(Lines(data).size(), 100u) << "a window of blocks carries some 60 lines";

    WriteHostFile("BIG/F1999.DAT", std::string(20000, 'y'));
    std::filesystem::remove(HostPath("BIG/F1998.DAT"));
    WriteHostFile("BIG/F1000X.DAT", "added");
    std::filesystem::remove_all(HostPath("BIG/ZSUB"));
    data += Rest(number, false);

    const std::vector<std::string> lines = Lines(data);
    EXPECT_EQ(lines.size(), 2001u) << "2000 files and ZSUB, nothing of it entered";
    const std::string* grown = LineOf(lines, "ED/BIG/F1999.DAT");
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown->find("    20000  "), std::string::npos) << *grown;
    for (const char* gone : {"ED/BIG/F1998.DAT", "ED/BIG/ZSUB"}) {
      const std::string* line = LineOf(lines, gone);
      ASSERT_NE(line, nullptr) << gone;
      EXPECT_NE(line->find("       -1  00:00  01-01-1984"), std::string::npos) << *line;
    }
    EXPECT_EQ(LineOf(lines, "ED/BIG/F1000X.DAT"), nullptr);
    Confirm(number);
  }
}

// A directory of a walk that is gone by the time the walk enters it (after
// its line went out) is left out; the listing goes on with the rest.
TEST_F(ListingStreamTest, AWalkLeavesOutADirectoryGoneBeforeItIsEntered) {
  MakeFiles("TREE/A", 300);
  MakeFiles("TREE/B", 3);
  MakeFiles("TREE/C", 3);
  const int number = Start("870E", "/ED/TREE");
  const std::string soFar = TextSoFar(&Jobs().front());
  ASSERT_NE(soFar.find("ED/TREE/B/ "), std::string::npos) << "B's line is written";
  ASSERT_EQ(soFar.find("ED/TREE/B/F"), std::string::npos) << "B is not entered yet";
  std::filesystem::remove_all(HostPath("TREE/B"));
  bool ended = false;
  const std::string data = TakeBlocks(&ended) + Rest(number, true);
  std::vector<std::string> names;
  for (const std::string& line : Lines(data)) names.push_back(line.substr(0, line.find(' ')));
  std::vector<std::string> expected = {"ED/TREE/A/", "ED/TREE/B/", "ED/TREE/C/"};
  for (const char* dir : {"A", "C"}) {
    for (int i = 0; i < (*dir == 'A' ? 300 : 3); ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "ED/TREE/%s/F%04d.DAT", dir, i);
      expected.push_back(name);
    }
  }
  EXPECT_EQ(names, expected);
  Confirm(number);
}

// The three listings, sent in blocks while they stream (written ahead in
// pieces between windows, or only as each block needs it), carry exactly
// the bytes of the listing built whole before its first block.
TEST_F(ListingStreamTest, StreamedListingsCarryTheBytesOfTheListingBuiltWhole) {
  MakeFiles("MIX", 150);
  MakeFiles("MIX/SUB", 40);
  MakeFiles("MIX/SUB/DEEP", 5);
  for (int i = 0; i < 30; ++i) {
    WriteHostFile("MIX/" + std::string(20 + 7 * i, static_cast<char>('a' + i % 26)) + ".txt",
                  std::string(static_cast<size_t>(i) * 1000, 'z'));
  }
  const struct {
    const char* mode;
    int (*list)(Auftrag*);
  } kCases[] = {{"800E", DIR_O_in}, {"860E", find_O_in}, {"870E", find_a_in}};
  for (const auto& c : kCases) {
    for (const bool advance : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + (advance ? ", written ahead" : ", block by block"));
      std::string whole = BuiltWhole(c.list, "MIX");
      const int number = Start(c.mode, "/ED/MIX");
      ASSERT_GT(number, 0);
      bool ended = false;
      std::string sent = TakeBlocks(&ended) + Rest(number, advance);
      // The free space in the short form's header may change in between.
      if (c.list == DIR_O_in) {
        for (std::string* text : {&whole, &sent}) {
          const size_t figure = text->find("**FREE**");
          ASSERT_NE(figure, std::string::npos);
          text->erase(figure + 8, 14);
        }
      }
      EXPECT_GT(sent.size(), 3000u);
      EXPECT_TRUE(sent == whole) << "sent " << sent.size() << " bytes, built " << whole.size();
      Confirm(number);
    }
  }
}

// A listing whose text passes the ramfile's budget on the way sends the
// blocks that fitted, then error 13 under the transfer's number, and ends;
// nothing follows.
TEST_F(ListingStreamTest, PassingTheBudgetWhileItStreamsEndsWithError13) {
  MakeFiles("BIG", 600);
  const size_t before = RamChain::ProcessBytes();
  RamChain::SetProcessBudget(before + 4 * sizeof(RamBuffer));
  const int number = Start("860E", "/ED/BIG");
  RamChain::SetProcessBudget(kRamChainsProcessBudget);
  const std::vector<Record> sent = TakeSent();
  std::string codes;
  for (const Record& r : sent) codes += static_cast<char>(r[REC_CODE]);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(codes.find('L'), codes.size() - 1) << "blocks, then the error, nothing after: " << codes;
  EXPECT_GE(codes.size(), 3u) << "blocks went out first: " << codes;
  const Record& error = sent.back();
  EXPECT_EQ(error[REC_JOB], number) << "under the transfer's number";
  EXPECT_EQ(Field(error, REC_PARAM, 4), "000D");
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_TRUE(LoggedError("getdir: MEMORY OVERFLOW.."));
}

}  // namespace
