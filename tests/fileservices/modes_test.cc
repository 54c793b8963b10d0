/*
 * Drives get_mode with four-character mode words from an 'R' request and checks which operation
 * each word reaches: directory listings, delete, mkdir and rmdir, free space, file times, and
 * opening, rewinding, flushing and closing streams. The fixture builds a job for station 05, job 3
 * as the handlers leave it, copies a matching request into the engine's shared buffer, then calls
 * get_mode, which reads the word from that buffer. Refusals are checked through the error codes of
 * the records sent and through the logged lines, which tests clear between cases. do_fopen and
 * CloseJobStream are also called directly, to check how open and close failures map to error codes
 * and what becomes of the job's stream.
 */
#include "fileservices/modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "fileservices/host_dir_fixture.h"
#include "fileservices/ramfile.h"
#include "server/errors.h"

namespace {

class ModeWordTest : public HostDirEngineTest {
 protected:
  // A job as the R, S, T or N handlers leave it before get_mode.
  Auftrag* NewJob(const std::string& hostPath, const char* nodePath = "/ED/x") {
    Auftrag* job = NewAuftrag();
    // Station 05 and job 3 match the station and job number that RunMode's request carries.
    job->station[0] = '0';
    job->station[1] = '5';
    job->atragnr = 3;
    SetJobHostPath(job, hostPath, dir_.Path());
    std::snprintf(job->node_path, sizeof job->node_path, "%s", nodePath);
    return job;
  }

  // Puts an 'R' request with word into the request buffer and runs get_mode.
  int RunMode(const char* word, Auftrag* job, const std::vector<std::string>& strings = {"/ED/x"}) {
    // By default the request carries the node path "/ED/x" as its string.
    const Record r = MakeRequest("05", 3, 'R', word, "0010", strings);
    // get_mode reads the word from the shared request buffer, so the record must be there first.
    std::memcpy(Request(), r.data(), RECORD_SIZE);
    return get_mode(job);
  }

  static std::string RamfileText(Auftrag* job) {
    std::string text;
    // Collects text bytes until RAMFILE_END.
    for (int c = job->ramfile.ReadTextByte(); c != RAMFILE_END; c = job->ramfile.ReadTextByte()) {
      text += static_cast<char>(c);
    }
    return text;
  }

  std::string ErrorTextFor(int code) {
    char text[ERROR_TEXT_SIZE];
    // Gives the text the engine logs for a code; each refused word logs it last.
    ErrorText(code, 5, text);
    return text;
  }
};

TEST_F(ModeWordTest, RefusedWordsReportTheirErrorAndLogTheirLine) {
  struct Case {
    const char* word;
    int error;
    const char* logged;  // besides the error text; null: nothing else
  };
  const Case cases[] = {
      {"800e", 4, "get_mode(): Unbekanntes Modewort: 800e"},  // lower case is no digit
      {"802E", 4, "get_mode(): Unbekanntes Modewort: 802E"},  // D3 must be 0 or 4 for dirs
      {"840E", 4, "get_mode(): Unbekanntes Modewort: 840E"},
      {"850E", 4, "get_mode(): Unbekanntes Modewort: 850E"},
      {"802C", 4, "get_mode(): Unbekanntes Modewort: 802C"},
      {"900E", 4, "get_mode(): Unbekanntes Modewort: 900E"},
      {"A001", 4, "get_mode(): Unbekanntes Modewort: A001"},
      {"0001", 4, "get_mode(): Unbekanntes Modewort: 0001"},
      {"8101", 4, "get_mode(): Unbekanntes Modewort: 8101"},
      {"8003", 4, "get_mode(): Unbekanntes Modewort: 8003"},
      {"8012", 4, "get_mode(): Unbekanntes Modewort: 8012"},
      {"800C", 15, nullptr},
      {"C00C", 15, nullptr},
      {"801C", 15, nullptr},
      {"810E", 15, "dir_a_in(), not implemented yet"},
      {"820E", 15, "dir_e_in(), not implemented yet"},
      {"830E", 15, "dir_ea_in(), not implemented yet"},
      {"8019", 15, "get_mode(): change filesystemstate nicht implementiert, mode=8019"},
  };
  WriteHostFile("x", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Auftrag* job = NewJob(HostPath("x"));
    // Each refused word returns -1 and sends exactly one error record: 4 for words get_mode does
    // not know, 15 for known but unimplemented ones.
    EXPECT_EQ(RunMode(c.word, job), -1);
    const std::vector<Record> sent = TakeSent();
    EXPECT_EQ(ErrorCodes(sent), std::vector<int>{c.error});
    std::vector<std::string> expected;
    if (c.logged) expected.push_back(c.logged);
    // The expected log is the word's own line, when it has one, followed by the error text.
    expected.push_back(ErrorTextFor(c.error));
    EXPECT_EQ(lodex_.errors, expected);
    // No refused word leaves a stream open.
    EXPECT_FALSE(job->stream.IsOpen());
    lodex_.ClearLog();
    DeleteAuftrag(job);
  }
}

TEST_F(ModeWordTest, DirectoryGroupWordsReachTheirListing) {
  std::filesystem::create_directory(HostPath("sub"));
  WriteHostFile("a.txt", "0123456789");
  WriteHostFile("sub/deep.txt", "x");
  // The short listing's header carries the free space, which may change
  // between two listings: compare from the first entry on.
  auto entries = [](const std::string& text) {
    // The entries start at the first carriage return after "**FREE**", so the header with the free
    // space is left out of the comparison.
    return text.substr(text.find("\r", text.find("**FREE**")));
  };

  std::string first;
  // The three words must give the same entries. The first listing becomes the reference for the
  // others.
  for (const char* word : {"800E", "804E", "C00E"}) {
    SCOPED_TRACE(word);
    Auftrag* job = NewJob(dir_.Path(), "/ED");
    ASSERT_EQ(RunMode(word, job), 0);
    EXPECT_TRUE(job->flags.Has(JobFlag::RAMFILE_SOURCE));
    const std::string text = RamfileText(job);
    // Each listing names its device by the job's node path.
    ASSERT_NE(text.find("WIN-DIRECTORY DEVICE /ED\r"), std::string::npos) << text;
    if (first.empty()) first = entries(text);
    EXPECT_EQ(entries(text), first);
  }
  EXPECT_NE(first.find("a.txt"), std::string::npos);

  Auftrag* one = NewJob(dir_.Path(), "/ED");
  // "860E" lists one level: a.txt appears under ED, but the file in sub does not.
  ASSERT_EQ(RunMode("860E", one), 0);
  const std::string oneText = RamfileText(one);
  EXPECT_NE(oneText.find("ED/a.txt"), std::string::npos) << oneText;
  EXPECT_EQ(oneText.find("deep.txt"), std::string::npos) << oneText;

  Auftrag* tree = NewJob(dir_.Path(), "/ED");
  // "870E" descends into sub.
  ASSERT_EQ(RunMode("870E", tree), 0);
  EXPECT_NE(RamfileText(tree).find("ED/sub/deep.txt"), std::string::npos);
  EXPECT_TRUE(ErrorCodes(TakeSent()).empty());
}

TEST_F(ModeWordTest, MaintenanceWordsReachTheirOperation) {
  // Any third digit of the same parity selects the same entry.
  for (const char* word : {"8001", "8021"}) {
    SCOPED_TRACE(word);
    WriteHostFile("gone", "x");
    // Each word deletes the same freshly written file.
    EXPECT_EQ(RunMode(word, NewJob(HostPath("gone"))), 0);
    EXPECT_FALSE(std::filesystem::exists(HostPath("gone")));
  }
  // "801A" makes the directory and "801B" removes it again, both on the same host path.
  EXPECT_EQ(RunMode("801A", NewJob(HostPath("made"))), 0);
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("made")));
  EXPECT_EQ(RunMode("801B", NewJob(HostPath("made"))), 0);
  EXPECT_FALSE(std::filesystem::exists(HostPath("made")));

  Auftrag* free = NewJob(dir_.Path(), "/ED");
  // free_in's figure is passed on, so any non-negative result counts as success.
  EXPECT_GE(RunMode("800D", free), 0);
  EXPECT_TRUE(free->flags.Has(JobFlag::RAMFILE_SOURCE));
  EXPECT_NE(RamfileText(free).find("FREE SPACE ON"), std::string::npos);
  EXPECT_TRUE(ErrorCodes(TakeSent()).empty());
}

TEST_F(ModeWordTest, FileTimeWordsReadAndSet) {
  // The helper gives the file the time of node day 1 at 1500 ms, which both words must read back.
  ASSERT_NO_FATAL_FAILURE(WriteHostFileOfNodeDay1("timed"));
  for (const char* word : {"8011", "8031"}) {
    SCOPED_TRACE(word);
    Auftrag* job = NewJob(HostPath("timed"));
    ASSERT_EQ(RunMode(word, job), 0);
    EXPECT_EQ(job->file_date, 1u);
    EXPECT_EQ(job->file_time, 1500u);
  }

  // C011 sets the time from the request: day 0, 0 ms after the first string.
  Record r = MakeRequest("05", 3, 'R', "C011", "0010", {"/ED/timed"});
  const int p = r[REC_CHAIN];
  // Zeroing the six bytes after string 1 gives day 0 at 0 ms.
  for (int i = 1; i <= 6; ++i) r[p + i] = 0;
  std::memcpy(Request(), r.data(), RECORD_SIZE);
  ASSERT_EQ(get_mode(NewJob(HostPath("timed"))), 0);
  struct stat st;
  ASSERT_EQ(stat(HostPath("timed").c_str(), &st), 0);
  std::tm written{};
  // The time is read back in local time, as SetFileTime took the stamp. tm_year 83 is 1983, and
  // tm_mon 11 is December, counted from 0.
  localtime_r(&st.st_mtime, &written);
  EXPECT_EQ(written.tm_year, 83);
  EXPECT_EQ(written.tm_mon, 11);
  EXPECT_EQ(written.tm_mday, 31);
  EXPECT_EQ(written.tm_hour, 0);
}

TEST_F(ModeWordTest, OpenWordsOpenRewindAndAppend) {
  WriteHostFile("f", "abcdef");
  Auftrag* job = NewJob(HostPath("f"));
  ASSERT_EQ(RunMode("8008", job), 0);
  ASSERT_TRUE(job->stream.IsHostFile());
  char buf[3] = {};
  // Two bytes are read so the position is no longer 0 when the rewinding words run.
  ASSERT_EQ(std::fread(buf, 1, 2, job->stream.HostFile()), 2u);
  FILE* opened = job->stream.HostFile();

  // A job that has a stream is rewound, nothing is opened.
  for (const char* word : {"8008", "C008", "8015", "C015"}) {
    SCOPED_TRACE(word);
    ASSERT_EQ(RunMode(word, job), 0);
    EXPECT_EQ(job->stream.HostFile(), opened);
    // Position 0 on the same FILE shows a rewind rather than a reopen.
    EXPECT_EQ(std::ftell(job->stream.HostFile()), 0);
    // Moves the position again so the next word's rewind is tested afresh.
    std::fread(buf, 1, 2, job->stream.HostFile());
  }
  EXPECT_EQ(ReadHostFile("f"), "abcdef");  // 8015 did not truncate an open job's file

  // Without a stream: 8015 creates or truncates for writing, C015 reads.
  Auftrag* create = NewJob(HostPath("f"));
  // Without a stream, "8015" opens for writing and truncates, so writing "new" replaces "abcdef".
  ASSERT_EQ(RunMode("8015", create), 0);
  std::fputs("new", create->stream.HostFile());
  // Closing flushes the write before the file is read back.
  CloseJobStream(create);
  EXPECT_EQ(ReadHostFile("f"), "new");
  Auftrag* read = NewJob(HostPath("f"));
  ASSERT_EQ(RunMode("C015", read), 0);
  EXPECT_EQ(std::fgetc(read->stream.HostFile()), 'n');

  Auftrag* append = NewJob(HostPath("f"));
  // "8009" appends, giving "new+more".
  ASSERT_EQ(RunMode("8009", append), 0);
  std::fputs("+more", append->stream.HostFile());
  CloseJobStream(append);
  EXPECT_EQ(ReadHostFile("f"), "new+more");
  Auftrag* fresh = NewJob(HostPath("created"));
  ASSERT_EQ(RunMode("C009", fresh), 0);  // "ab" creates a missing file
  EXPECT_TRUE(std::filesystem::exists(HostPath("created")));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ModeWordTest, OpenOnMissingDirectoryReports49) {
  const std::string path = HostPath("nodir/f");
  Auftrag* job = NewJob(path);
  EXPECT_EQ(RunMode("8009", job), -1);
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{49});
  // The log carries errno ENOENT, while the record reports 49.
  EXPECT_TRUE(LoggedError("cant open " + path + ", errcode=" + std::to_string(ENOENT)));
  EXPECT_FALSE(job->stream.IsOpen());
}

TEST_F(ModeWordTest, EmptyHostPathFailsSilently) {
  Auftrag* job = NewJob("");
  EXPECT_EQ(RunMode("8008", job), -1);
  // Neither a record nor a log line is produced.
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(lodex_.errors.empty());
}

TEST_F(ModeWordTest, UnknownStreamModeIsAnInternalError) {
  WriteHostFile("f", "x");
  Auftrag* job = NewJob(HostPath("f"));
  // do_fopen is called without get_mode, so the request buffer is filled by hand first.
  const Record r = MakeRequest("05", 3, 'R', "8008");
  std::memcpy(Request(), r.data(), RECORD_SIZE);
  for (const char* mode : {"Ab", "x+b"}) {
    SCOPED_TRACE(mode);
    // A mode string do_fopen does not accept gives nullptr, error 9 and an internal-error log
    // line.
    EXPECT_EQ(do_fopen(job, mode), nullptr);
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{9});
    EXPECT_TRUE(LoggedError("internal error in do_fopen()"));
    lodex_.ClearLog();
  }
}

TEST_F(ModeWordTest, OpenRefusalsMapToErrorCodes) {
  std::filesystem::create_directory(HostPath("dir"));
  WriteHostFile("readonly", "x");
  // Only read bits are left, so opening for writing or appending is refused.
  std::filesystem::permissions(HostPath("readonly"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read);
  struct Case {
    const char* name;
    const char* mode;
    int error;
  };
  // A missing file reports 50, a missing directory 49 whatever the mode, and a directory or a file
  // without write permission 9.
  const Case cases[] = {
      {"missing", "r+b", 50}, {"nodir/missing", "r+b", 49}, {"nodir/missing", "w+b", 49},
      {"dir", "r+b", 9},      {"readonly", "w+b", 9},       {"readonly", "ab", 9},
  };
  const Record r = MakeRequest("05", 3, 'R', "8008");
  std::memcpy(Request(), r.data(), RECORD_SIZE);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    Auftrag* job = NewJob(HostPath(c.name));
    EXPECT_EQ(do_fopen(job, c.mode), nullptr);
    EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{c.error});
    ASSERT_FALSE(lodex_.errors.empty());
    // rfind at position 0 checks that the first log line starts with the path and "errcode=",
    // whatever errno follows.
    EXPECT_EQ(lodex_.errors[0].rfind("cant open " + HostPath(c.name) + ", errcode=", 0), 0u)
        << lodex_.errors[0];
    lodex_.ClearLog();
  }
  // The refused "w+b" did not truncate the read-only file.
  EXPECT_EQ(ReadHostFile("readonly"), "x");
}

TEST_F(ModeWordTest, CloseByNameClosesEveryJobOfThatName) {
  WriteHostFile("f", "x");
  WriteHostFile("g", "y");
  Auftrag* a = NewJob(HostPath("f"), "/ED/f");
  Auftrag* b = NewJob(HostPath("f"), "/ED/f");
  Auftrag* other = NewJob(HostPath("g"), "/ED/g");
  Auftrag* upper = NewJob(HostPath("f"), "/ED/F");    // the name compares case-sensitively
  Auftrag* deleted = NewJob(HostPath("f"), "/ED/f");  // no longer counts
  // Five jobs open streams, and one of them is then deleted.
  for (Auftrag* job : {a, b, other, upper, deleted}) ASSERT_NE(do_fopen(job, "r+b"), nullptr);
  DeleteAuftrag(deleted);

  for (const char* word : {"8004", "8006"}) {
    SCOPED_TRACE(word);
    Auftrag* closer = NewJob(HostPath("f"), "/ED/f");
    // Both words close each live job whose node path equals the closer's exactly. The upper-case
    // one, the other file's job and the deleted job keep their streams.
    EXPECT_EQ(RunMode(word, closer), 0);
    EXPECT_FALSE(a->stream.IsOpen());
    EXPECT_FALSE(b->stream.IsOpen());
    EXPECT_TRUE(other->stream.IsOpen());
    EXPECT_TRUE(upper->stream.IsOpen());
    EXPECT_TRUE(deleted->stream.IsOpen());
    // a and b are reopened so the second word finds open streams to close.
    ASSERT_NE(do_fopen(a, "r+b"), nullptr);
    ASSERT_NE(do_fopen(b, "r+b"), nullptr);
  }
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(ModeWordTest, FailingFlushAnswersAnError) {
  Auftrag* job = NewJob("/dev/full");
  // Writes to /dev/full are buffered and fail only when flushed.
  job->stream.AttachHostFile(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(job->stream.IsHostFile());
  std::fputs("lost", job->stream.HostFile());
  // The flush fails because the device is full, so 8010 returns -1 and sends 51.
  EXPECT_EQ(RunMode("8010", job), -1);
  EXPECT_TRUE(LoggedError("Fehler beim Schreiben des Dateipuffers."));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{51});  // the disk is full

  // A job without a stream flushes every stream of the process.
  lodex_.ClearLog();
  // The stream-less job returns 0 and sends nothing.
  EXPECT_EQ(RunMode("8010", NewJob(HostPath("none"))), 0);
  EXPECT_TRUE(TakeSent().empty());
  // Clears the error flag that the failed flush left on the stream.
  std::clearerr(job->stream.HostFile());
}

TEST_F(ModeWordTest, ReopeningClosesTheOldStreamFirst) {
  WriteHostFile("f", "abc");
  Auftrag* job = NewJob(HostPath("f"));
  ASSERT_NE(do_fopen(job, "r+b"), nullptr);
  // Opening again with a new mode closes the old stream first, so the appended "d" lands after
  // "abc".
  ASSERT_NE(do_fopen(job, "ab"), nullptr);
  std::fputs("d", job->stream.HostFile());
  // CloseJobStream reports success as true.
  EXPECT_TRUE(CloseJobStream(job));
  EXPECT_EQ(ReadHostFile("f"), "abcd");
  EXPECT_FALSE(job->stream.IsOpen());
}

TEST_F(ModeWordTest, FailedCloseReportsWrongIoAndForgetsTheStream) {
  Auftrag* job = NewJob("/dev/full");
  job->stream.AttachHostFile(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(job->stream.IsHostFile());
  std::fputs("lost", job->stream.HostFile());
  // The buffer holds an 'N' request with word 8004 when the close runs.
  const Record r = MakeRequest("05", 3, 'N', "8004");
  std::memcpy(Request(), r.data(), RECORD_SIZE);
  // Closing flushes "lost" to /dev/full, so it fails, returning false and sending error 4.
  EXPECT_FALSE(CloseJobStream(job));
  EXPECT_EQ(ErrorCodes(TakeSent()), std::vector<int>{4});
  // The stream is gone even though its close failed: it cannot be used again.
  EXPECT_FALSE(job->stream.IsOpen());
}

}  // namespace

TEST_F(ModeWordTest, ReadOnlyRowRefusesEveryWordThatChangesTheHost) {
  struct Case {
    const char* word;
    const char* refused;  // the operation named in the log; null: served
  };
  const Case cases[] = {
      {"8008", nullptr},          {"C008", nullptr},        {"8011", nullptr},
      {"800D", nullptr},          {"860E", nullptr},        {"8010", nullptr},
      {"8004", nullptr},          {"8001", "delete"},       {"8021", "delete"},
      {"8009", "append"},         {"C009", "append"},       {"C011", "set file time"},
      {"8015", "create"},         {"C015", "update"},       {"801A", "mkdir"},
      {"801B", "rmdir"},
  };
  WriteHostFile("f", "abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Words ending in E or D act on a directory, so they get dir_; the rest get file f.
    const bool isDirectoryWord = c.word[3] == 'E' || c.word[3] == 'D';
    Auftrag* job = NewJob(isDirectoryWord ? dir_.Path() : HostPath("f"), "/ED/f");
    job->read_only = true;
    // The refusal line names this row number.
    job->path_row = 3;
    const int result = RunMode(c.word, job);
    const std::vector<int> errors = ErrorCodes(TakeSent());
    if (c.refused) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errors, std::vector<int>{9});
      // The refusal line names the operation, the host path and the row, and each changing word
      // gets error 9.
      EXPECT_TRUE(LoggedError(std::string(c.refused) + " refused: " + HostPath("f") +
                              " lies in read-only path map row 3"));
      EXPECT_FALSE(job->stream.IsOpen());
    } else {
      EXPECT_GE(result, 0);
      // Served words send no error record.
      EXPECT_EQ(errors, std::vector<int>{});
    }
    lodex_.ClearLog();
    DeleteAuftrag(job);
  }
  // No word changed f's content.
  EXPECT_EQ(ReadHostFile("f"), "abc");
}
