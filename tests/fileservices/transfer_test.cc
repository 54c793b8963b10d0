/*
 * Tests the block transfer between a node and the host, driven record by record through the
 * fixture's Exchange, Pump and TakeSent. Reads open with 'S' and 'D' and end in 'O'; writes open
 * with 'A', send blocks, then end with 'C' or 'O'; listing jobs send from a ramfile and close with
 * 'G' and 'U'. BlockTransferTest adds helpers that start reads and writes, build a ramfile job,
 * and join or summarise the sent records. Each test checks the records sent back, the host files,
 * the logged lines and how many jobs stay live.
 */
#include "fileservices/transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fileservices/host_dir_fixture.h"
#include "fileservices/ramfile.h"
#include "server/errors.h"

namespace {

class BlockTransferTest : public HostDirEngineTest {
 protected:
  // S with 8008 (answered 'K'), then D with window: the blocks follow.
  void StartRead(const std::string& name, const char* window = "0010") {
    // The 'S' must be answered 'K' before the 'D' that carries the window. The blocks are then
    // waiting in the sent records.
    Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/" + name}));
    ASSERT_EQ(TakeSentCodes(), "K");
    // The window is four hex digits. The default "0010" paces 16 blocks per round.
    Exchange(MakeRequest("05", 3, 'D', window, "0010", {"/ED/" + name}));
  }

  // A, answered 'J'.
  void StartWrite(const std::string& nodePath) {
    Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {nodePath}));
    ASSERT_EQ(TakeSentCodes(), "J");
  }

  // A job sending content from its ramfile (text-source convention), chained
  // over buffers of at most chunk characters, as a 'T' with a listing leaves it
  // once the node's 'J' came.
  Auftrag* RamfileJob(const std::string& content, size_t chunk = 400) {
    // The job stays live in the engine, so a later Pump sends from it and LiveJobs counts it.
    Auftrag* job = NewAuftrag();
    job->station[0] = '0';
    job->station[1] = '5';
    // 130 is the host's job number, under which the node answers with 'G'. node_atragnr 3 is the
    // node's number, under which the closing 'U' goes out.
    job->atragnr = 130;
    job->node_atragnr = 3;
    std::strcpy(job->mode_word, "800E");
    std::strcpy(job->priority, "0010");
    size_t at = 0;
    // The do-while runs at least once, so empty content still gets one buffer holding only the end
    // mark. For example, 300 characters in 200-character chunks give a full buffer, then 100
    // characters with RAMFILE_END at text[100].
    do {
      RamBuffer* buffer = get_fstr(job->ramfile);
      // at never passes content.size(), so the subtraction cannot wrap. For empty content n is 0.
      const size_t n = std::min(chunk, content.size() - at);
      std::memcpy(buffer->text, content.data() + at, n);
      at += n;
      if (at == content.size()) buffer->text[n] = RAMFILE_END;
    } while (at < content.size());
    // With SEND_PENDING and code 'B', the next Pump starts sending blocks, paced by a window of
    // 16.
    job->flags.Set(JobFlag::RAMFILE_SOURCE, JobFlag::SEND_PENDING);
    job->code = 'B';
    job->window = 16;
    return job;
  }

  // Only 'B' records carry data. End records such as 'O' or 'C' are skipped.
  static std::string Concatenated(const std::vector<Record>& blocks) {
    std::string data;
    for (const Record& r : blocks)
      if (r[REC_CODE] == 'B') data += BlockData(r);
    return data;
  }

  // Gives one character per record, e.g. "BO" for a short read.
  static std::string Codes(const std::vector<Record>& records) {
    std::string codes;
    for (const Record& r : records) codes += static_cast<char>(r[REC_CODE]);
    return codes;
  }
};

TEST_F(BlockTransferTest, HostFileBlocksAndEndRecord) {
  struct Case {
    size_t size;
    std::vector<std::string> ends;  // end field of each block, "G" for full ones
    const char* count;
    bool feofLine;  // "b_quittung(): error in feof/fread" logged
  };
  // The end field is 6 plus the data length in hex. 0 bytes give "06"; 247 give 6+247=253, "FD";
  // 249 leave 1 byte for the second block, "07"; 600 leave 104 after two full blocks, 110, "6E".
  // 248 bytes fill a block, so an empty "06" block follows it.
  const Case cases[] = {
      {0, {"06"}, "00000001", false},
      {247, {"FD"}, "00000001", true},
      {248, {"G", "06"}, "00000002", false},
      {249, {"G", "07"}, "00000002", false},
      {600, {"G", "G", "6E"}, "00000003", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = Pattern(c.size, 11);
    WriteHostFile("f", content);
    StartRead("f");
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(sent.size(), c.ends.size() + 1);
    for (size_t i = 0; i < c.ends.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i][REC_CODE], 'B');
      if (c.ends[i] == "G") {
        // A full block has 'G' in byte 254 instead of an end offset.
        EXPECT_EQ(sent[i][254], 'G');
      } else {
        EXPECT_EQ(Field(sent[i], 253, 2), c.ends[i]);
      }
      // Byte 255 closes every record.
      EXPECT_EQ(sent[i][255], RECORD_END_MARK);
    }
    EXPECT_EQ(Concatenated(sent), content);
    const Record& end = sent.back();
    EXPECT_EQ(end[REC_CODE], 'O');
    // The 'O' carries the number of blocks sent, as eight hex digits in bytes 6..13.
    EXPECT_EQ(Field(end, 6, 8), c.count);
    EXPECT_EQ(end[14], ' ');
    EXPECT_EQ(LoggedError("b_quittung(): error in feof/fread"), c.feofLine);

    // The node's 'C' ends the job without an answer.
    Exchange(MakeRequest("05", 3, 'C'));
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(LiveJobs(), 0);
    // Clearing the log means the next case's LoggedError sees only its own lines.
    lodex_.ClearLog();
  }
}

TEST_F(BlockTransferTest, ShortBlocksKeepSpacesAfterTheirData) {
  WriteHostFile("f", "abc");
  StartRead("f");
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "BO");
  // Three data bytes sit at 6..8, spaces fill up to 252, and the end is 6+3=9, "09".
  EXPECT_EQ(Field(sent[0], 6, 3), "abc");
  EXPECT_EQ(Field(sent[0], 9, 244), std::string(244, ' '));
  EXPECT_EQ(Field(sent[0], 253, 2), "09");
}

TEST_F(BlockTransferTest, RamfileBlocksNeverUseTheFullBlockMark) {
  struct Case {
    size_t size;
    size_t chunk;
    std::vector<std::string> ends;
  };
  // Ramfile blocks carry at most 247 bytes. So 247 characters need a trailing empty block, and 494
  // need two "FD" blocks and one "06". With 300 characters read across two 200-character buffers,
  // the second block holds 53 bytes: 6+53=59, "3B".
  const Case cases[] = {
      {247, 400, {"FD", "06"}},  // exactly one block, then an empty one
      {300, 200, {"FD", "3B"}},  // read across two buffers
      {0, 400, {"06"}},
      {494, 100, {"FD", "FD", "06"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Text content is 1..254: no NUL, no 0xFF.
    std::string content(c.size, 'x');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('A' + i % 26);
    RamfileJob(content, c.chunk);
    // Pump lets the engine send the pending job until its window or data runs out.
    Pump();
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(sent.size(), c.ends.size() + 1);
    for (size_t i = 0; i < c.ends.size(); ++i) EXPECT_EQ(Field(sent[i], 253, 2), c.ends[i]);
    EXPECT_EQ(Concatenated(sent), content);
    const Record& end = sent.back();
    // The listing ends with 'C' under the host's job 130, with a zero count.
    EXPECT_EQ(end[REC_CODE], 'C');
    EXPECT_EQ(end[REC_JOB], 130);
    EXPECT_EQ(Field(end, 6, 8), "00000000");

    // The node's count closes it with 'U' under the node's own job number.
    char count[9];
    // The node reports the blocks it got as eight uppercase hex digits, e.g. 3 blocks give
    // "00000003".
    std::snprintf(count, sizeof count, "%08X", static_cast<unsigned>(c.ends.size()));
    Record g = MakeRequest("05", 130, 'G', "", "");
    std::memcpy(g.data() + 6, count, 8);
    Exchange(g);
    const std::vector<Record> closing = TakeSent();
    ASSERT_EQ(Codes(closing), "U");
    EXPECT_EQ(closing[0][REC_JOB], 3);
    // The 'U' body is the job's mode word followed by its priority.
    EXPECT_EQ(Field(closing[0], 6, 8), "800E0010");
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(BlockTransferTest, WindowPacesTheBlocks) {
  struct Case {
    const char* window;
    size_t paced;  // blocks per window
  };
  // 0 would leave the pacing undefined: it paces like 16. Negative windows
  // pace like their magnitude.
  const Case cases[] = {{"0002", 2}, {"FFFE", 2}, {"0000", 16}, {"0010", 16}, {"0007", 7}};
  // 248*20 bytes give 20 full blocks plus one empty block, 21 in all. Window 16 therefore paces
  // 16, then 5, then the 'O'.
  const std::string content = Pattern(248 * 20, 3);  // 20 full blocks and an empty one
  WriteHostFile("f", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    StartRead("f", c.window);
    std::vector<Record> all;
    size_t blocks = 0;
    for (int round = 0; round < 30; ++round) {
      const std::vector<Record> sent = TakeSent();
      all.insert(all.end(), sent.begin(), sent.end());
      size_t sentBlocks = 0;
      for (const Record& r : sent) sentBlocks += r[REC_CODE] == 'B';
      // The last round gets only what is left: with window 7 the rounds give 7, 7 and 7.
      ASSERT_EQ(sentBlocks, std::min(c.paced, 21 - blocks)) << "round " << round;
      blocks += sentBlocks;
      if (!sent.empty() && sent.back()[REC_CODE] == 'O') break;
      // No further block may leave before the node's 'I' opens the next window.
      Pump();  // nothing more before the node's 'I'
      ASSERT_TRUE(lodex_.sent.empty());
      Exchange(MakeRequest("05", 3, 'I', "", ""));
    }
    EXPECT_EQ(Concatenated(all), content);
    ASSERT_EQ(all.back()[REC_CODE], 'O');
    // 21 blocks are 0x15.
    EXPECT_EQ(Field(all.back(), 6, 8), "00000015");
    Exchange(MakeRequest("05", 3, 'C'));
    TakeSent();
  }
}

TEST_F(BlockTransferTest, ReceivedWindowsReachTheFileBeforeEachI) {
  StartWrite("/ED/out");
  std::string expected;
  // Every 16th block completes a window: the host must answer 'I' only once the data reached the
  // job's stream.
  for (int block = 1; block <= 32; ++block) {
    // Lengths 0..248 cross the 496-byte buffers of the ramfile at odd places.
    const std::string data = Pattern(static_cast<size_t>((block * 37) % 249), block);
    expected += data;
    Exchange(MakeBlock("05", 3, data));
    if (block % 16 == 0) {
      SCOPED_TRACE(block);
      const std::vector<Record> sent = TakeSent();
      ASSERT_EQ(Codes(sent), "I");
      EXPECT_EQ(Field(sent[0], 6, 8), "00000000");
      ASSERT_EQ(LiveJobs(), 1);
      EXPECT_EQ(WrittenByStream(Jobs().front()), expected);
      // The data goes to the job's stream, and the target name appears only once the transfer
      // ends.
      EXPECT_FALSE(std::filesystem::exists(HostPath("out"))) << "named only at the end";
    } else {
      ASSERT_TRUE(lodex_.sent.empty()) << block;
    }
  }
  Exchange(MakeBlock("05", 3, "tail"));
  expected += "tail";
  Exchange(MakeRequest("05", 3, 'C'));
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "G");
  // 32 blocks plus "tail" make 33, which is 0x21.
  EXPECT_EQ(Field(sent[0], 6, 8), "00000021");
  EXPECT_EQ(ReadHostFile("out"), expected);
  EXPECT_EQ(LiveJobs(), 0);
}

TEST_F(BlockTransferTest, ReceivedEndOffsets) {
  StartWrite("/ED/out");
  const std::string data = Pattern(249, 5);
  struct Case {
    const char* end;
    std::string stored;
  };
  // The stored length is the end field minus 6. "06", "05", "00" and non-hex fields store nothing;
  // "08" stores 2 bytes and "FD" stores 247.
  const Case cases[] = {
      {"06", ""},
      {"05", ""},
      {"00", ""},
      {"zz", ""},  // garbage
      {"08", data.substr(0, 2)},
      {"FD", data.substr(0, 247)},
      {"FF", data.substr(0, 247) + "FF"},  // bytes 6..254: the end field is data too
  };
  std::string expected;
  for (const Case& c : cases) {
    Exchange(MakeBlock("05", 3, data, c.end));
    expected += c.stored;
  }
  Exchange(MakeRequest("05", 3, 'C'));
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "G");
  // Empty and garbage blocks are counted too, so seven blocks give "00000007".
  EXPECT_EQ(Field(sent[0], 6, 8), "00000007");  // every block counts, empty or not
  EXPECT_EQ(ReadHostFile("out"), expected);
}

TEST_F(BlockTransferTest, NodeEndsItsDataWithO) {
  StartWrite("/ED/out");
  Exchange(MakeBlock("05", 3, "one"));
  Exchange(MakeBlock("05", 3, "two"));
  // The two fields together give the count "00000002", which matches the two blocks, so the host
  // answers 'C'.
  Exchange(MakeRequest("05", 3, 'O', "0000", "0002"));
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "C");
  EXPECT_EQ(Field(sent[0], 6, 8), "00000000");
  EXPECT_EQ(ReadHostFile("out"), "onetwo");
  EXPECT_TRUE(LoggedError(">> Read: COPY TERMI"));
  EXPECT_EQ(LiveJobs(), 0);
}

TEST_F(BlockTransferTest, BlockCountsCompareAsUnsigned32Bits) {
  struct Case {
    int32_t blockCount;
    const char* field;
  };
  // The count compares as unsigned 32 bits: 70000 is 0x11170, and -1 is FFFFFFFF.
  const Case cases[] = {{70000, "00011170"}, {-1, "FFFFFFFF"}, {0, "00000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    StartWrite("/ED/out");
    Jobs().front().block_count = c.blockCount;
    Record o = MakeRequest("05", 3, 'O', "", "");
    std::memcpy(o.data() + 6, c.field, 8);
    Exchange(o);
    EXPECT_EQ(TakeSentCodes(), "C");

    // Clearing SEND_PENDING leaves the listing waiting, as it does after its blocks went out.
    Auftrag* listing = RamfileJob("text");
    listing->block_count = c.blockCount;
    listing->flags.Clear(JobFlag::SEND_PENDING);
    Record g = MakeRequest("05", 130, 'G', "", "");
    std::memcpy(g.data() + 6, c.field, 8);
    Exchange(g);
    EXPECT_EQ(TakeSentCodes(), "U");
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(BlockTransferTest, WrongCountOnOReports5AndEndsTheJob) {
  StartWrite("/ED/out");
  Exchange(MakeBlock("05", 3, "one"));
  // A count of 2 against 1 block received gives error 5 and ends the job.
  Exchange(MakeRequest("05", 3, 'O', "0000", "0002"));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{5});
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_TRUE(LoggedError(">> Read: WRONG BLOCKSUM =>ERROR"));
  EXPECT_TRUE(LoggedError("PDV_Bus: 2    Blockcounter: 1, "));
  ASSERT_FALSE(lodex_.transactions.empty());
  EXPECT_EQ(lodex_.transactions.back(), ">> Read: WRONG BLOCKSUM =>ERROR");
}

TEST_F(BlockTransferTest, WrongCountOnGOnlyLogs) {
  WriteHostFile("f", "abc");
  Auftrag* job = NewAuftrag();
  job->station[0] = '0';
  job->station[1] = '5';
  job->atragnr = 130;
  SetJobHostPath(job, HostPath("f"), dir_.Path());
  job->block_count = 2;
  // On 'G', a count of 3 against 2 only logs; the job stays live and nothing is sent.
  Exchange(MakeRequest("05", 130, 'G', "0000", "0003"));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(LiveJobs(), 1);
  EXPECT_TRUE(LoggedError(">> Write: WRONG BLOCKSUM =>ERROR"));
  EXPECT_TRUE(LoggedError("PDV_Bus: 3 Blockcounter: 2"));

  // The right count ends a host-file job without a reply.
  Exchange(MakeRequest("05", 130, 'G', "0000", "0002"));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_EQ(lodex_.transactions.back(), ">> Write: COPY TERMI");
}

TEST_F(BlockTransferTest, ConsoleLinesHoldAtMost78Characters) {
  // "A1" sends blocks to the log as console lines.
  StartWrite("A1");
  std::string text(200, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Exchange(MakeBlock("05", 3, text.substr(0, 120)));
  Exchange(MakeBlock("05", 3, text.substr(120)));
  // 200 characters split into lines of 78 and 78. The remaining 44 stay buffered until the 'C'.
  EXPECT_EQ(lodex_.errors, (std::vector<std::string>{text.substr(0, 78), text.substr(78, 78)}));
  lodex_.ClearLog();
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_EQ(lodex_.errors, std::vector<std::string>{text.substr(156)});
  EXPECT_EQ(TakeSentCodes(), "G");
}

TEST_F(BlockTransferTest, ConsoleLinesEndAtCarriageReturns) {
  StartWrite("a1");
  // Each carriage return ends a line, so two in a row give an empty line. The partial "th" waits
  // for "ird".
  Exchange(MakeBlock("05", 3, "first\rsecond\r\rth"));
  Exchange(MakeBlock("05", 3, "ird"));
  EXPECT_EQ(lodex_.errors, (std::vector<std::string>{"first", "second", ""}));
  Exchange(MakeRequest("05", 3, 'O', "0000", "0002"));
  // The 'O' flushes the unfinished line before its own log entry.
  EXPECT_EQ(lodex_.errors,
            (std::vector<std::string>{"first", "second", "", "third", ">> Read: COPY TERMI"}));
  EXPECT_EQ(TakeSentCodes(), "C");
}

TEST_F(BlockTransferTest, ConsoleLinesAreLoggedInUtf8) {
  StartWrite("A1");
  // Each high byte is converted to a multi-byte UTF-8 sequence; 0x80 alone becomes three bytes.
  Exchange(MakeBlock("05", 3, "Gr\xFC\xDFt \x80\r"));
  EXPECT_EQ(lodex_.errors, std::vector<std::string>{"Gr\xC3\xBC\xC3\x9Ft \xE2\x82\xAC"});
}

TEST_F(BlockTransferTest, ConsoleJobAcknowledgesEvery16Blocks) {
  StartWrite("A1");
  // Sixteen blocks make one window: one 'I' and sixteen logged lines.
  for (int i = 0; i < 16; ++i) Exchange(MakeBlock("05", 3, "x\r"));
  EXPECT_EQ(TakeSentCodes(), "I");
  EXPECT_EQ(lodex_.errors.size(), 16u);
}

// Data a write job cannot store must never be acknowledged with 'I' or 'G'.
TEST_F(BlockTransferTest, BlocksWithoutDestinationAreRefused) {
  for (const char last : {'B', 'C'}) {
    SCOPED_TRACE(last);
    Auftrag* job = NewAuftrag();
    job->station[0] = '0';
    job->station[1] = '5';
    job->atragnr = 3;
    // A WRITE_JOB with no destination set has nowhere to store data.
    job->flags.Set(JobFlag::WRITE_JOB);
    if (last == 'B') {
      Exchange(MakeBlock("05", 3, Pattern(248, 1)));
    } else {
      Exchange(MakeRequest("05", 3, 'C'));
    }
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(Codes(sent), "L");
    // The parameter "0004" comes back for both the block and the 'C'.
    EXPECT_EQ(Field(sent[0], REC_PARAM, 4), "0004");
    EXPECT_TRUE(Jobs().empty()) << "the job ends";
  }
}

TEST_F(BlockTransferTest, BlocksForAListingJobLeaveTheListingIntact) {
  const std::string content(300, 'L');
  Auftrag* job = RamfileJob(content);
  // The job waits for the node's 'J', as a listing does after its 'T'.
  job->flags.Clear(JobFlag::SEND_PENDING);  // waiting for the node's 'J'
  for (int i = 0; i < 16; ++i) Exchange(MakeBlock("05", 130, Pattern(248, i)));
  // Not stored anywhere, so not acknowledged as stored.
  EXPECT_EQ(TakeSentCodes(), "L");
  Exchange(MakeRequest("05", 130, 'J', "0010", ""));
  EXPECT_EQ(Concatenated(TakeSent()), content);
}

TEST_F(BlockTransferTest, ArbitraryRecordsStayInsideTheirBuffers) {
  WriteHostFile("f", Pattern(5000));
  // A fixed seed makes the 4000 records the same on every run.
  std::mt19937 random(4711);
  const std::string codes = "ABCDEGIJKNOPRSTU";
  for (int i = 0; i < 4000; ++i) {
    Record r;
    for (uint8_t& b : r) b = static_cast<uint8_t>(random());
    r[0] = '0';
    r[1] = '5';
    // Job numbers 0..3 make records meet the jobs the openings created.
    r[REC_JOB] = static_cast<uint8_t>(random() % 4);
    r[REC_CODE] = static_cast<uint8_t>(codes[random() % codes.size()]);
    switch (random() % 4) {
      case 0:  // a plausible opening, so that later records find jobs
        r = MakeRequest("05", r[REC_JOB], "ASD"[random() % 3], "8008", "0010", {"/ED/f"});
        break;
      case 1:  // a block with a well-formed end offset
        r[REC_CODE] = 'B';
        // An end digit in byte REC_BLOCK_END keeps the offset readable.
        r[REC_BLOCK_END] = "0123456789ABCDEF"[random() % 16];
        break;
      default: break;
    }
    Exchange(r);
    for (const Record& sent : TakeSent()) {
      ASSERT_EQ(Field(sent, 0, 2), "05");
      // Whatever came in, each record sent back goes to station "05" and ends with the end mark.
      ASSERT_EQ(sent[REC_END_MARK], RECORD_END_MARK);
    }
  }
}

// The host's disk is full: the data must not be acknowledged as stored.
class DiskFullTest : public BlockTransferTest {
 protected:
  void SetUp() override {
    BlockTransferTest::SetUp();
    // "/FULL" maps to /dev, so "/FULL/full" is the Linux device on which every write fails for
    // lack of space.
    lodex_.SetPaths({{"/ED", dir_.Path()}, {"/FULL", "/dev"}});
  }
};

TEST_F(DiskFullTest, FailedWindowWriteReports51InsteadOfI) {
  StartWrite("/FULL/full");
  // The 16th block makes the window write, which fails.
  for (int i = 0; i < 16; ++i) Exchange(MakeBlock("05", 3, Pattern(10, i)));
  const std::vector<Record> sent = TakeSent();
  EXPECT_EQ(Codes(sent), "L");
  EXPECT_EQ(ErrorCodes(sent), std::vector<int>{51});
  EXPECT_EQ(LiveJobs(), 0);
  // Later records of the node find no job.
  Exchange(MakeRequest("05", 3, 'C'));
  // The job is gone, so the node's 'C' meets error 4.
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{4});
}

TEST_F(DiskFullTest, FailedLastWriteReports51InsteadOfTheEndRecord) {
  struct Case {
    char code;
    const char* param;
    const char* priority;
  };
  // Three blocks are written only at the 'C' or 'O'. The 'O' count "0003" matches them, so error
  // 51 comes from the failed write alone.
  const Case cases[] = {{'C', "0000", "0010"}, {'O', "0000", "0003"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    StartWrite("/FULL/full");
    for (int i = 0; i < 3; ++i) Exchange(MakeBlock("05", 3, Pattern(200, i)));
    Exchange(MakeRequest("05", 3, c.code, c.param, c.priority));
    const std::vector<Record> sent = TakeSent();
    EXPECT_EQ(Codes(sent), "L");
    EXPECT_EQ(ErrorCodes(sent), std::vector<int>{51});
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(BlockTransferTest, NoJobForTransferRecords) {
  for (char code : {'B', 'C', 'G', 'I', 'J', 'O'}) {
    SCOPED_TRACE(code);
    // Job 9 was never opened, so every transfer letter gets error 4.
    Exchange(MakeRequest("05", 9, code));
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{4});
    EXPECT_TRUE(LoggedError(std::string(1, code) + "_in:CANT FIND INSTRUCTION.."));
    lodex_.ClearLog();
  }
}

TEST_F(BlockTransferTest, RecordBodies) {
  struct Case {
    char code;
    std::string body;  // bytes 6..17
    uint8_t chain;     // byte 14
  };
  // priority "0010", second_name "n": letters A, D and Q carry the priority.
  const Case cases[] = {
      {'A', std::string("0000") + "0010", 17},
      {'C', "00000000", ' '},
      {'D', std::string("0010") + "0010", 17},
      {'G', "0000002A", ' '},
      {'I', "00000000", ' '},
      {'K', "00000000", ' '},
      {'Q', "0000" + std::string("0010"), ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Auftrag* job = NewAuftrag();
    job->station[0] = '0';
    job->station[1] = '5';
    job->atragnr = 7;
    job->block_count = 42;
    std::strcpy(job->priority, "0010");
    std::strcpy(job->second_name, "n");
    job->code = c.code;
    job->flags.Set(JobFlag::SEND_PENDING, JobFlag::DELETE_AFTER_SEND);
    Pump();
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The header is the station, two spaces, the job number 7 as a byte, then the letter.
    EXPECT_EQ(Field(sent[0], 0, 6), std::string("05  ") + '\x07' + c.code);
    EXPECT_EQ(Field(sent[0], 6, 8), c.body);
    EXPECT_EQ(sent[0][14], c.chain);
    if (c.chain == 17) {
      EXPECT_EQ(Field(sent[0], 15, 3), std::string("n \0", 3));
    }
    EXPECT_EQ(sent[0][255], RECORD_END_MARK);
    // DELETE_AFTER_SEND removes the job once its record went out.
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(BlockTransferTest, DRecordWithoutPriorityKeepsTheWindowTerminator) {
  Auftrag* job = NewAuftrag();
  job->station[0] = '0';
  job->station[1] = '5';
  job->code = 'D';
  job->flags.Set(JobFlag::SEND_PENDING);
  Pump();
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // With no priority set, the window "0010" is followed by a NUL.
  EXPECT_EQ(Field(sent[0], 6, 5), std::string("0010\0", 5));
  EXPECT_FALSE(job->flags.Has(JobFlag::SEND_PENDING));
}

TEST_F(BlockTransferTest, UnknownCodeSendsNothing) {
  Auftrag* job = NewAuftrag();
  job->code = 'Z';
  job->flags.Set(JobFlag::SEND_PENDING);
  Pump();
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_FALSE(job->flags.Has(JobFlag::SEND_PENDING));
  // An unknown letter sends nothing but still clears SEND_PENDING.
  EXPECT_EQ(lodex_.errors, std::vector<std::string>{"file_send, unbekannter Buchstabe"});
}

TEST_F(BlockTransferTest, UnitRecordCarriesTheFileTime) {
  WriteHostFile("f", "x");
  Auftrag* job = NewAuftrag();
  job->station[0] = '0';
  job->station[1] = '5';
  job->atragnr = 3;
  std::strcpy(job->mode_word, "8011");
  std::strcpy(job->priority, "0010");
  SetJobHostPath(job, HostPath("f"), dir_.Path());
  // The host file is opened first, so the 'U' can be sent for a job with an open file.
  ASSERT_NE(do_fopen(job, "r+b"), nullptr);
  job->file_date = 0x10001;  // only the low 16 bits travel
  job->file_time = 1500;
  job->code = 'U';
  job->flags.Set(JobFlag::SEND_PENDING, JobFlag::DELETE_AFTER_SEND);
  Pump();
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const Record& u = sent[0];
  EXPECT_EQ(Field(u, 0, 14), std::string("05  \x03U80110010"));
  // Byte 14 is 21. The date's low 16 bits, 0x0001, go big-endian as 00 01, then 1500 as a 32-bit
  // big-endian value (0x5DC) as 00 00 05 DC, then a zero and two spaces.
  const uint8_t expected[] = {21, 0x00, 0x01, 0x00, 0x00, 0x05, 0xDC, 0, ' ', ' '};
  EXPECT_EQ(std::vector<uint8_t>(u.begin() + 14, u.begin() + 24),
            std::vector<uint8_t>(std::begin(expected), std::end(expected)));
  EXPECT_EQ(LiveJobs(), 0);
}

}  // namespace
