// The handlers that open and end file jobs: A, D, E, K, N, P, R, S, T, U.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fileservices/host_dir_fixture.h"
#include "fileservices/modes.h"

namespace {

class FileRequestTest : public HostDirEngineTest {
 protected:
  // Reduces a run of answers to their code letters, so a test can compare a whole sequence such as
  // "BO" at once.
  static std::string Codes(const std::vector<Record>& records) {
    std::string codes;
    for (const Record& r : records) codes += static_cast<char>(r[REC_CODE]);
    return codes;
  }
};

TEST_F(FileRequestTest, WorkedOpenForWritingAndItsAnswer) {
  const Record a = MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f.txt"});
  // The chain byte follows from the 9 characters of "/ED/f.txt": 14 + 9 + 2 = 25.
  ASSERT_EQ(a[14], 25);
  Exchange(a);
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The whole answer is compared byte for byte: station, spaces, job byte 3, code 'J', the two
  // four-character fields, a chain carrying "-" as PutChainString writes it (chain byte 17, zero
  // at 17), spaces elsewhere and the end mark at 255.
  Record expected;
  expected.fill(' ');
  std::memcpy(expected.data(), "05  \x03J00100000\x11- ", 17);
  expected[17] = 0;
  expected[255] = RECORD_END_MARK;
  EXPECT_EQ(sent[0], expected);
  // The open makes a write job on a host file but no file under that name yet; the file appears
  // only once the close request 'C' is answered with 'G'.
  EXPECT_FALSE(std::filesystem::exists(HostPath("f.txt"))) << "named once the data are complete";
  EXPECT_EQ(lodex_.transactions, std::vector<std::string>{">> Copy /SN05 > /ED/f.txt ( SERVER )"});
  ASSERT_EQ(LiveJobs(), 1);
  EXPECT_TRUE(Jobs().front().flags.Has(JobFlag::WRITE_JOB));
  EXPECT_TRUE(Jobs().front().stream.IsHostFile());
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_EQ(Codes(TakeSent()), "G");
  EXPECT_TRUE(std::filesystem::exists(HostPath("f.txt")));
}

TEST_F(FileRequestTest, OpenForWritingRefusals) {
  struct Case {
    const char* path;
    int error;
  };
  // Code 3 is answered for device and channel names, 50 for paths that do not translate, and 49
  // for a mapped path whose directory is missing; no case leaves a job behind.
  const Case cases[] = {
      {"/dev/tty", 3},      // no devices here
      {"/dev/", 3},
      {"CH1", 3},           // nor channels
      {"ch1", 50},          // only "CH" names a channel; this one has no map entry
      {"/XY/f", 50},        // not in the path map
      {"/ED/../../f", 50},  // climbs out of its prefix
      {"/ED/nodir/f", 49},  // mapped, but its directory is missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {c.path}));
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{c.error});
    EXPECT_TRUE(Jobs().empty());
  }
}

TEST_F(FileRequestTest, ConsoleWriteOpensNoFile) {
  // "A1" names the console, so the job writes nothing to disk and the host directory stays empty.
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"A1"}));
  EXPECT_EQ(TakeSentCodes(), "J");
  ASSERT_FALSE(Jobs().empty());
  EXPECT_TRUE(Jobs().front().stream.IsConsole());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
  Exchange(MakeBlock("05", 3, "hello\r"));
  // A data block on the console job is logged without its trailing carriage return.
  EXPECT_EQ(lodex_.errors, std::vector<std::string>{"hello"});
}

TEST_F(FileRequestTest, RepeatedOpenForWritingAnswersAgainWithoutReopening) {
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}));
  ASSERT_EQ(TakeSentCodes(), "J");
  std::filesystem::remove(HostPath("f"));
  // The second open under the same station and number finds its job and only answers 'J' again:
  // the removed file is not made again and one job stays live.
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}));
  EXPECT_EQ(TakeSentCodes(), "J");
  EXPECT_FALSE(std::filesystem::exists(HostPath("f")));
  EXPECT_EQ(LiveJobs(), 1);
}

TEST_F(FileRequestTest, RequestsWithoutTheirJob) {
  struct Case {
    char code;
    int error;
    const char* logged;
  };
  const Case cases[] = {
      {'D', 4, "D_in:CANT FIND INSTRUCTION.."},
      {'K', 4, "K_in:CANT FIND INSTRUCTION.."},
      {'N', 4, "N_in:CANT FIND INSTRUCTION.."},
      {'P', 4, "P_in:CANT FIND INSTRUCTION.."},
      {'U', 6, "U_in: CANT FIND INSTRUCTION.."},
  };
  // A job of another station with the same number does not count.
  Exchange(MakeRequest("07", 3, 'A', "0000", "0010", {"A1"}));
  // Drops the 'J' answer of the station 07 job so that each case sees only its own answers.
  TakeSent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Requests under a number no job of station 05 holds: 'D', 'K', 'N' and 'P' give error 4, 'U'
    // gives 6, and each logs its handler's own text.
    Exchange(MakeRequest("05", 3, c.code, "8010", "0010", {"/ED/f"}));
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{c.error});
    EXPECT_TRUE(LoggedError(c.logged));
    lodex_.ClearLog();
  }
  // The station 07 job survives every refusal.
  EXPECT_EQ(LiveJobs(), 1);
}

TEST_F(FileRequestTest, AccessRequestIsRefused) {
  Exchange(MakeRequest("05", 3, 'E'));
  // 'E' is refused outright with 9 and opens nothing.
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{9});
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, UnmappedPathsByHandler) {
  struct Case {
    char code;
    int error;
  };
  // The same untranslatable path gives 50 for 'S' but 49 for 'R' and 'T'.
  const Case cases[] = {{'S', 50}, {'R', 49}, {'T', 49}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Exchange(MakeRequest("05", 3, c.code, "8008", "0010", {"/XY/f", "target"}));
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{c.error});
    EXPECT_TRUE(Jobs().empty());
  }
  // 'D' on a job whose path no longer translates.
  WriteHostFile("f", "x");
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/f"}));
  TakeSent();
  // 'D' translates the path from its own record, not the one of the open: the unmapped path ends
  // the open job with 50.
  Exchange(MakeRequest("05", 3, 'D', "0010", "0010", {"/XY/f"}));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{50});
  EXPECT_EQ(LiveJobs(), 0);
}

TEST_F(FileRequestTest, ReadingAHostFile) {
  WriteHostFile("f", "content");
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/f"}));
  std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "K");
  // The 'K' answer to the open carries zeros in bytes 6 to 13.
  EXPECT_EQ(Field(sent[0], 6, 8), "00000000");
  Exchange(MakeRequest("05", 3, 'D', "0010", "0010", {"/ED/f"}));
  sent = TakeSent();
  // One 'D' brings the short file in a single block 'B' followed by 'O'; the close 'C' then ends
  // the read job with no answer.
  ASSERT_EQ(Codes(sent), "BO");
  EXPECT_EQ(BlockData(sent[0]), "content");
  EXPECT_EQ(lodex_.transactions, std::vector<std::string>{">> Copy /ED/f > /ST05/ ( SERVER )"});
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(Jobs().empty());
}

// Node paths and words hold code page 1252 bytes; the log gets them in UTF-8.
TEST_F(FileRequestTest, NodeTextsAreLoggedInUtf8) {
  // The host file is named in UTF-8 while the node sends code page 1252 bytes; the read below
  // reaches it although the node spells the name in capitals.
  WriteHostFile("M\xC3\xBCll.txt", "content");
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/\xC4nderung.txt"}));
  Exchange(MakeRequest("05", 3, 'C'));
  EXPECT_TRUE(std::filesystem::exists(HostPath("\xC3\x84nderung.txt")));
  Exchange(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/M\xDCLL.TXT"}));
  Exchange(MakeRequest("05", 4, 'D', "0010", "0010", {"/ED/M\xDCLL.TXT"}));
  // All five answers arrive, so both the write and the read worked through the converted names.
  EXPECT_EQ(Codes(TakeSent()), "JGKBO");
  EXPECT_EQ(lodex_.transactions,
            (std::vector<std::string>{">> Copy /SN05 > /ED/\xC3\x84nderung.txt ( SERVER )",
                                      ">> Copy /ED/M\xC3\x9CLL.TXT > /ST05/ ( SERVER )"}));

  // Each case makes 'R' fail another way, and its first logged error must show the host path or
  // the mode word in UTF-8: a missing file, a mode word with a high byte, and a directory made
  // where a file of that name exists.
  const struct {
    const char* word;
    const char* path;
    const std::string logged;
  } kCases[] = {
      {"8008", "/ED/N\xFCsse.txt",
       "cant open " + dir_.Path() + "/N\xC3\xBCsse.txt, errcode=" + std::to_string(ENOENT)},
      {"800\xE4", "/ED/x", "get_mode(): Unbekanntes Modewort: 800\xC3\xA4"},
      {"801A", "/ED/M\xFCll.txt",
       "dir_make(): cant mkdir(" + dir_.Path() + "/M\xC3\xBCll.txt).\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    // Clearing the log leaves only this case's lines, so errors[0] is its first error.
    lodex_.ClearLog();
    Exchange(MakeRequest("05", 5, 'R', c.word, "0010", {c.path}));
    ASSERT_FALSE(lodex_.errors.empty());
    EXPECT_EQ(lodex_.errors[0], c.logged);
  }
}

TEST_F(FileRequestTest, OpenForReadingFailures) {
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/missing"}));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{50});
  // The same missing file gives 50 under "8008" but 4 under "800e", so the mode word decides which
  // error is answered.
  Exchange(MakeRequest("05", 3, 'S', "800e", "0010", {"/ED/missing"}));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{4});
  EXPECT_TRUE(Jobs().empty());
}

// A job number is held by one job: opening it again replaces the job, so no
// second job with the same station and number is ever left unreachable.
TEST_F(FileRequestTest, OpenForReadingAgainReplacesTheJob) {
  WriteHostFile("f", "x");
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/f"}));
  // The second open under station 05 and number 3 replaces the first job: both are answered 'K',
  // yet only one job is live.
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/f"}));
  EXPECT_EQ(TakeSentCodes(), "KK");
  EXPECT_EQ(LiveJobs(), 1);
  // A console read under number 4 is a job of its own; the list then holds exactly two entries,
  // the console job last.
  Exchange(MakeRequest("05", 4, 'S', "0000", "0010", {"a1"}));
  EXPECT_EQ(TakeSentCodes(), "K");
  ASSERT_EQ(Jobs().size(), 2u);
  EXPECT_TRUE(Jobs().back().stream.IsConsole());
}

// Job 3 becomes a write job, job 4 a read job after its 'D', and job 5 is only opened with 'S'.
TEST_F(FileRequestTest, RepeatRequestSendsTheOpeningRecordAgain) {
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/w"}));
  WriteHostFile("r", "x");
  Exchange(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/r"}));
  Exchange(MakeRequest("05", 4, 'D', "0010", "0010", {"/ED/r"}));
  WriteHostFile("s", "x");
  Exchange(MakeRequest("05", 5, 'S', "8008", "0010", {"/ED/s"}));
  TakeSent();

  // 'K' sends again the record that opened the job: 'A' for the write job, with "00000010" in
  // bytes 6 to 13, and 'D' for the read job.
  Exchange(MakeRequest("05", 3, 'K'));
  std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "A");
  EXPECT_EQ(Field(sent[0], 6, 8), "00000010");
  Exchange(MakeRequest("05", 4, 'K'));
  EXPECT_EQ(TakeSentCodes(), "D");
  // A job that is neither a write nor a read job yet.
  Exchange(MakeRequest("05", 5, 'K'));
  // Job 5 has neither flag, so 'K' is refused with 6 and logged, yet the job stays: three remain
  // live.
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{6});
  EXPECT_TRUE(LoggedError("K_in: Fehler, kein gueltiges Flag gesetzt"));
  EXPECT_EQ(LiveJobs(), 3);
}

TEST_F(FileRequestTest, ModeWordOnAnOpenJob) {
  WriteHostFile("f", "x");
  Exchange(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/f"}));
  TakeSent();
  // "8010" on an open job is logged as not implemented with no answer and the job stays; "8003" is
  // refused with 4 and ends the job.
  Exchange(MakeRequest("05", 3, 'N', "8010"));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(LoggedError("Funktionscode N nicht implementiert"));
  EXPECT_EQ(LiveJobs(), 1);
  Exchange(MakeRequest("05", 3, 'N', "8003"));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{4});
  EXPECT_EQ(LiveJobs(), 0);
}

TEST_F(FileRequestTest, NotImplementedRequestOnAJobOnlyLogs) {
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"A1"}));
  TakeSent();
  // 'P' on an existing job only logs, whereas without a job it is refused with 4.
  Exchange(MakeRequest("05", 3, 'P'));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(LoggedError("Code P nicht implementiert"));
  EXPECT_EQ(LiveJobs(), 1);
}

TEST_F(FileRequestTest, EndRequestEndsTheJobSilently) {
  Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}));
  TakeSent();
  // 'U' ends the write job before any data with no answer, and the list itself is empty
  // afterwards, not only the live count.
  Exchange(MakeRequest("05", 3, 'U'));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, SingleOperationAnswersWithItsFileTime) {
  ASSERT_NO_FATAL_FAILURE(WriteHostFileOfNodeDay1("timed"));

  // A single operation is answered at once with 'U' and leaves no job.
  Exchange(MakeRequest("05", 3, 'R', "8011", "0010", {"/ED/timed"}));
  const std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "U");
  const Record& u = sent[0];
  // The header echoes the parameter "8011" and the priority "0010" in bytes 6 to 13.
  EXPECT_EQ(Field(u, 0, 14), std::string("05  \x03U80110010"));
  // Chain byte 21 frames the file time in bytes 15 to 20, and byte 21 holds the zero that ends the
  // chain; the expected bytes follow from the time the fixture gave the file.
  const uint8_t expected[] = {21, 0x00, 0x01, 0x00, 0x00, 0x05, 0xDC, 0, ' '};
  EXPECT_EQ(std::vector<uint8_t>(u.begin() + 14, u.begin() + 23),
            std::vector<uint8_t>(std::begin(expected), std::end(expected)));
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, SingleOperationFailureEndsTheJobWithoutAnswer) {
  // "801A" makes a directory and is answered 'U'; "900E" on it is refused with 'L', and neither
  // leaves a job.
  Exchange(MakeRequest("05", 3, 'R', "801A", "0010", {"/ED/made"}));
  EXPECT_EQ(TakeSentCodes(), "U");
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("made")));
  Exchange(MakeRequest("05", 3, 'R', "900E", "0010", {"/ED/made"}));
  EXPECT_EQ(TakeSentCodes(), "L");
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, CopyingAHostFileToTheNode) {
  WriteHostFile("f", "file data");
  // For 'T' the server opens a transfer toward the node itself, sending 'A' under a job number of
  // its own instead of the node's 3.
  Exchange(MakeRequest("05", 3, 'T', "8008", "0020", {"/ED/f", "/H0/TARGET"}));
  std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "A");
  const uint8_t serverJob = sent[0][REC_JOB];
  EXPECT_NE(serverJob, 3);
  EXPECT_EQ(Field(sent[0], 6, 8), "00000020");
  // 0x1a is 26 = 14 + 10 + 2 for the 10 characters of the target, followed by the separator space
  // and the ending zero.
  EXPECT_EQ(Field(sent[0], 14, 13), std::string("\x1a/H0/TARGET \0", 13));

  // The node's 'J' under the server's number starts the data: the whole file in one 'B', then 'C'.
  Exchange(MakeRequest("05", serverJob, 'J', "0010", ""));
  sent = TakeSent();
  ASSERT_EQ(Codes(sent), "BC");
  EXPECT_EQ(BlockData(sent[0]), "file data");
  // The node's 'G' ends the transfer with no answer and one more transaction line.
  Exchange(MakeRequest("05", serverJob, 'G', "0000", "0001"));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(lodex_.transactions.back(), ">> Write: COPY TERMI");
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, CopyingAListingToTheNodeEndsWithU) {
  WriteHostFile("a.txt", "0123456789");
  // With the directory "/ED" as source and this parameter, the copy sends a listing whose blocks
  // hold entries such as "ED/a.txt".
  Exchange(MakeRequest("05", 3, 'T', "860E", "0010", {"/ED", "/H0/LIST"}));
  std::vector<Record> sent = TakeSent();
  ASSERT_EQ(Codes(sent), "A");
  const uint8_t serverJob = sent[0][REC_JOB];
  Exchange(MakeRequest("05", serverJob, 'J', "0010", ""));
  sent = TakeSent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back()[REC_CODE], 'C');
  std::string listing;
  for (const Record& r : sent)
    if (r[REC_CODE] == 'B') listing += BlockData(r);
  EXPECT_NE(listing.find("ED/a.txt"), std::string::npos);

  char count[9];
  // The 'G' carries the count of 'B' records in hex in bytes 6 to 13: every record sent except the
  // closing 'C'.
  std::snprintf(count, sizeof count, "%08X", static_cast<unsigned>(sent.size() - 1));
  Record g = MakeRequest("05", serverJob, 'G', "", "");
  std::memcpy(g.data() + 6, count, 8);
  Exchange(g);
  sent = TakeSent();
  ASSERT_EQ(Codes(sent), "U");
  // The 'U' that ends the listing goes out under the node's job number 3, not the server's.
  EXPECT_EQ(sent[0][REC_JOB], 3);  // the node's own job number
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(FileRequestTest, CopyWithoutFreeJobNumberIsAborted) {
  // Every number of station 5's range is held by a transfer we lead.
  for (int n = 1; n <= 255; ++n) {
    // Each job is server-numbered and carries a node job number, so number n of station 05's range
    // is held by a transfer the server leads.
    Auftrag* job = NewAuftrag();
    job->station[0] = '0';
    job->station[1] = '5';
    job->atragnr = n;
    job->server_numbered = true;
    job->node_atragnr = 200;
  }
  WriteHostFile("f", "x");
  // Under a number of its own none of them holds (a number in use would end
  // the job holding it).
  Exchange(MakeRequest("05", 0, 'T', "8008", "0010", {"/ED/f", "/H0/T"}));
  // With no free number left the copy is refused with 14, and all 255 jobs stay live.
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{14});
  EXPECT_EQ(LiveJobs(), 255);
}

}  // namespace
