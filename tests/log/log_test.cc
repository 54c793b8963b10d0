// The process log: queueing from any thread, the drain to console and file,
// trimming, the printf limit and the stream front end.
#include "log/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/temp_files.h"

namespace {

using testfiles::ReadWhole;

// Console sink that replaces the current one for the life of the object.
class ScopedSink : public LogConsoleSink {
 public:
  // exchange installs this sink and keeps the one it replaced; nested sinks must be destroyed in
  // reverse order for each to restore the right one.
  ScopedSink() : previous_(LogConsole.exchange(this)) {}
  ~ScopedSink() { LogConsole.store(previous_); }
  // Receives text only; the severity-aware sink further down overrides AppendLogEntry instead.
  void AppendLogLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;

 private:
  LogConsoleSink* previous_;
};

// A fresh temporary directory, removed with everything in it; the log file
// is closed on the way out.
class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    // Drains lines queued by earlier tests, so they reach neither this test's sink nor its file.
    LogFlushQueue();  // nothing from earlier tests
    EXPECT_TRUE(dir_.ok());
  }
  // Closing the file lets the next test open its own, and lets the temporary directory be removed.
  ~LogFileTest() override { LogCloseFile(); }

  testfiles::TempDir dir_{"log"};
  std::string path_ = dir_.File("server.log");
};

TEST(LogMaskTest, CategoryBits) {
  // Each category is a single bit, so categories can be combined with | into the mask.
  EXPECT_EQ(LOG_USER_MESSAGES, 1u);
  EXPECT_EQ(LOG_TRANSACTIONS, 2u);
  EXPECT_EQ(LOG_PACKETS, 4u);
  // The test expects the mask to still hold its initial value here; no earlier test may leave it
  // changed.
  EXPECT_EQ(LogMask.load(), LOG_USER_MESSAGES) << "initial mask";
  testutil::ScopedLogMask mask(LOG_TRANSACTIONS | LOG_PACKETS);
  EXPECT_FALSE(LogCategoryOn(LOG_USER_MESSAGES));
  EXPECT_TRUE(LogCategoryOn(LOG_TRANSACTIONS));
  EXPECT_TRUE(LogCategoryOn(LOG_PACKETS));
}

TEST_F(LogFileTest, TrailingControlsAndBlanksAreTrimmedForBothDestinations) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Trailing bytes up to and including 0x20 are removed; leading and inner blanks and tabs stay.
  // In the last case only the final line feed is trimmed.
  const Case cases[] = {
      {"abc   ", "abc"},
      {"abc\r\n", "abc"},
      {"abc\t\n", "abc"},
      {"abc \r\n \t\r", "abc"},
      {"abc\x01\x1f\x20", "abc"},
      {"   ", ""},
      {"", ""},
      {"\r\n", ""},
      {"  lead and  inner", "  lead and  inner"},
      {"\tx", "\tx"},
      // Latin-1 letters and the no-break space are above 0x20 and stay.
      {"Gr\xfc\xdf\xe4", "Gr\xfc\xdf\xe4"},
      {"end\xa0", "end\xa0"},
      // An embedded line break is written unchanged.
      {"x\ny\n", "x\ny"},
  };
  LogOpenFile(path_);
  ASSERT_TRUE(LogFileIsOpen());
  ScopedSink console;
  std::string file;
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    // LogLine only queues; nothing reaches the sink or the file before the flush.
    LogLine(c.text.c_str());
    lines.push_back(c.written);
    // The file gets each trimmed line followed by exactly one line feed.
    file += c.written + "\n";
  }
  LogFlushQueue();
  EXPECT_EQ(console.lines, lines);
  EXPECT_EQ(ReadWhole(path_), file) << "the file is flushed by the drain";
}

// The window empties its log file and writes lines alone; the service
// appends (a restart keeps what was logged), each line led by the time it
// was queued.
TEST_F(LogFileTest, TheServiceAppendsTimedLinesTheWindowStartsAfresh) {
  const struct {
    LogFileStyle style;
    std::regex line;
    bool keepsEarlier;
  } cases[] = {
      {LogFileStyle::kEmptiedBare, std::regex("now"), false},
      {LogFileStyle::kAppendedTimed,
       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z now)"), true},
  };
  for (const auto& c : cases) {
    // Pre-filling the file with earlier shows whether the open truncated it.
    ASSERT_TRUE(testfiles::WriteWhole(path_, "earlier\n"));
    LogOpenFile(path_, c.style);
    ASSERT_TRUE(LogFileIsOpen());
    LogLine("now");
    LogFlushQueue();
    LogCloseFile();
    const std::vector<std::string> lines = testfiles::ReadLines(path_);
    // One line left means the open emptied the file; two mean it appended.
    ASSERT_EQ(lines.size(), c.keepsEarlier ? 2u : 1u) << ReadWhole(path_);
    if (c.keepsEarlier) {
      EXPECT_EQ(lines.front(), "earlier");
    }
    EXPECT_TRUE(std::regex_match(lines.back(), c.line)) << lines.back();
  }
}

TEST_F(LogFileTest, TransactionLineHasExactlyOneLineEnd) {
  LogOpenFile(path_);
  ScopedSink console;
  // The line feed given by the caller is trimmed before the file adds its own, so each line ends
  // exactly once in the file.
  LogPrintf("[Lodex] %s\n", "x");
  LogLine(std::string("[Lodex] y\n"));
  LogFlushQueue();
  EXPECT_EQ(ReadWhole(path_), "[Lodex] x\n[Lodex] y\n");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"[Lodex] x", "[Lodex] y"}));
}

TEST_F(LogFileTest, LineQueuedWhileDrainingIsWrittenBySameDrain) {
  // The console queues a follow-up line while it is being written to.
  class ChattySink : public ScopedSink {
   public:
    void AppendLogLine(const std::string& line) override {
      ScopedSink::AppendLogLine(line);
      // Lines queued from inside the sink while a drain is running; the test expects that same
      // drain to write them.
      if (line == "first") LogLine("second");
      if (line == "second") LogPrintf("%s", "third");
    }
  };
  LogOpenFile(path_);
  ChattySink console;
  LogLine("first");
  LogFlushQueue();
  EXPECT_EQ(console.lines, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(ReadWhole(path_), "first\nsecond\nthird\n");
  // A second flush writes nothing, which shows the first one left the queue empty.
  LogFlushQueue();
  EXPECT_EQ(console.lines.size(), 3u) << "the queue was left empty";
}

TEST_F(LogFileTest, WithoutDestinationsADrainDiscardsTheQueue) {
  {
    // No console and no file: the drain has nowhere to write.
    LogConsoleSink* previous = LogConsole.exchange(nullptr);
    ASSERT_FALSE(LogFileIsOpen());
    LogLine("lost");
    LogPrintf("lost %d", 2);
    LogFlushQueue();
    LogConsole.store(previous);
  }
  ScopedSink console;
  // The new sink sees nothing, so the earlier drain discarded the lines rather than keeping them.
  LogFlushQueue();
  EXPECT_TRUE(console.lines.empty());
}

TEST_F(LogFileTest, FileOnlyWritesNoConsole) {
  // With the console removed, the file is the only destination.
  LogConsoleSink* previous = LogConsole.exchange(nullptr);
  LogOpenFile(path_);
  LogLine("only in the file");
  LogFlushQueue();
  LogConsole.store(previous);
  EXPECT_EQ(ReadWhole(path_), "only in the file\n");
}

TEST_F(LogFileTest, OpeningTheFileAgainEmptiesIt) {
  ScopedSink console;
  LogOpenFile(path_);
  LogLine("one");
  LogFlushQueue();
  ASSERT_EQ(ReadWhole(path_), "one\n");
  // Reopening the same path truncates the file, even though it was already open.
  LogOpenFile(path_);
  EXPECT_TRUE(LogFileIsOpen());
  EXPECT_EQ(ReadWhole(path_), "");
  LogLine("two");
  LogFlushQueue();
  EXPECT_EQ(ReadWhole(path_), "two\n");
  LogCloseFile();
  EXPECT_FALSE(LogFileIsOpen());
  // After LogCloseFile the console still gets three, but the file keeps only two.
  LogLine("three");
  LogFlushQueue();
  EXPECT_EQ(ReadWhole(path_), "two\n");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogFileTest, FailedOpenLeavesFileLoggingOffSilently) {
  ScopedSink console;
  LogOpenFile(path_);
  LogLine("before");
  LogFlushQueue();
  std::string why;
  // The directory does not exist; why receives the system's text for the error, and the earlier
  // file is closed as well.
  EXPECT_FALSE(LogOpenFile(dir_.File("no/such/dir/server.log"), LogFileStyle::kEmptiedBare, &why));
  EXPECT_EQ(why, "No such file or directory");
  EXPECT_FALSE(LogFileIsOpen());
  LogLine("after");
  LogFlushQueue();
  EXPECT_EQ(ReadWhole(path_), "before\n") << "the earlier file was closed";
  // The failed open is reported only through its return value and why, never to the console.
  EXPECT_EQ(console.lines, (std::vector<std::string>{"before", "after"})) << "nothing reported";
}

// In the service's file every line is led by its time, also the lines of a
// node's text that holds line breaks, and no control character is written
// raw: a node cannot forge a line or colour an operator's terminal.
TEST_F(LogFileTest, TheServicesFileStampsEveryLineAndEscapesControls) {
  ASSERT_TRUE(LogOpenFile(path_, LogFileStyle::kAppendedTimed));
  // The text holds a line feed, a carriage return, ESC, BEL and the two-byte UTF-8 form of U+009B.
  // The literal is split so that the hex escape cannot absorb the 2 that follows.
  LogLine("[Lodex] SN7: hello\n<0>[Main] forged\r\x1b[31mred\x07 \xc2\x9b" "2J");
  LogFlushQueue();
  LogCloseFile();
  std::vector<std::string> lines;
  const std::string text = ReadWhole(path_);
  // Splits on line feeds; any text after the last line feed is ignored.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Both the line feed and the carriage return start a new stamped line, which gives three lines.
  ASSERT_EQ(lines.size(), 3u) << text;
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  // The stamp takes 25 characters: 10 for the date, 1 for T, 8 for the time, 4 for the
  // milliseconds, 1 for Z and 1 for the space.
  EXPECT_EQ(lines[0].substr(25), "[Lodex] SN7: hello");
  EXPECT_EQ(lines[1].substr(25), "<0>[Main] forged");
  EXPECT_EQ(lines[2].substr(25), "\\x1B[31mred\\x07 \\u009B2J");
}

// A file closed while it refused lines still owes the count of what it lost.
TEST_F(LogFileTest, AFileClosedWhileFailingReportsWhatItLost) {
  // Writes to /dev/full always fail with ENOSPC.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ScopedSink console;
  ASSERT_TRUE(LogOpenFile("/dev/full", LogFileStyle::kAppendedTimed));
  LogLine("one");
  LogFlushQueue();
  // Still queued, since no drain has run since it was logged.
  LogLine("two");  // not written yet: the next file takes it
  // The test expects this open to report that the failing file lost one line (one), and the next
  // drain to write two into the new file.
  ASSERT_TRUE(LogOpenFile(path_, LogFileStyle::kAppendedTimed));  // a reload moves the log
  LogFlushQueue();
  EXPECT_NE(ReadWhole(path_).find(" two\n"), std::string::npos);
  EXPECT_TRUE(std::find(console.lines.begin(), console.lines.end(),
                        "[Log] The log file /dev/full is closed; lines it lost: 1") !=
              console.lines.end())
      << ::testing::PrintToString(console.lines);
}

// A pipe would hold the log's writer until someone reads it: it is refused
// at once, for either style, and an earlier file stays closed.
TEST_F(LogFileTest, APipeIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.File("log.fifo");
  // A named pipe; opening it for writing could block until a reader appears, so it is refused with
  // a fixed reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const LogFileStyle style : {LogFileStyle::kEmptiedBare, LogFileStyle::kAppendedTimed}) {
    std::string why;
    EXPECT_FALSE(LogOpenFile(fifo, style, &why));
    EXPECT_EQ(why, "is a pipe, not a file");
    EXPECT_FALSE(LogFileIsOpen());
  }
}

// A file that stops taking lines (a full disk) loses them counted, and the
// console hears of it once, not at every drain.
TEST_F(LogFileTest, LinesAFullDiskRefusesAreCountedAndReportedOnce) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ScopedSink console;
  ASSERT_TRUE(LogOpenFile("/dev/full", LogFileStyle::kAppendedTimed));
  // The dropped total covers the whole process, so the test measures the difference.
  const uint64_t droppedBefore = LogDroppedTotal();
  LogLine("one");
  LogLine("two");
  LogFlushQueue();
  LogLine("three");
  LogFlushQueue();
  LogFlushQueue();
  EXPECT_GE(LogDroppedTotal() - droppedBefore, 3u);
  // The notice comes once, after the first failing drain's lines; neither three nor the empty
  // third drain repeats it.
  const std::vector<std::string> expected = {
      "one", "two",
      "[Log] Cannot write the log file /dev/full: No space left on device; its lines are lost "
      "until it takes them again",
      "three"};
  EXPECT_EQ(console.lines, expected);
}

TEST_F(LogFileTest, SeverityReachesTheConsoleAndLeavesTheTextAlone) {
  // A sink that records each line with its severity.
  class SeveritySink : public ScopedSink {
   public:
    // Overriding AppendLogEntry takes the place of AppendLogLine, so lines stays empty.
    void AppendLogEntry(const std::string& line, LogSeverity severity) override {
      entries.emplace_back(line, severity);
    }
    std::vector<std::pair<std::string, LogSeverity>> entries;
  };
  LogOpenFile(path_);
  SeveritySink console;
  LogLine("plain");
  LogLine(std::string("plain string"));
  LogPrintf("%s", "printf");
  // Trailing blanks are trimmed just as for plain lines, and the severity is kept.
  LogLine(LogSeverity::kWarning, "warned  ");
  LogPrintf(LogSeverity::kError, "[Lodex] Error/Warning: %d\n", 50);
  // The stream front end logs at info severity.
  LogStream << "streamed" << std::endl;
  LogFlushQueue();
  const std::vector<std::pair<std::string, LogSeverity>> expected = {
      {"plain", LogSeverity::kInfo},
      {"plain string", LogSeverity::kInfo},
      {"printf", LogSeverity::kInfo},
      {"warned", LogSeverity::kWarning},
      {"[Lodex] Error/Warning: 50", LogSeverity::kError},
      {"streamed", LogSeverity::kInfo},
  };
  EXPECT_EQ(console.entries, expected);
  EXPECT_TRUE(console.lines.empty()) << "AppendLogEntry replaces AppendLogLine";
  EXPECT_EQ(ReadWhole(path_),
            "plain\nplain string\nprintf\nwarned\n[Lodex] Error/Warning: 50\nstreamed\n")
      << "the file shows no severity";
}

TEST_F(LogFileTest, ASinkThatIgnoresSeverityGetsEveryLine) {
  ScopedSink console;
  // ScopedSink does not override AppendLogEntry; the test expects every line to reach
  // AppendLogLine whatever its severity.
  LogLine(LogSeverity::kError, "e");
  LogLine(LogSeverity::kWarning, "w");
  LogLine("i");
  LogFlushQueue();
  EXPECT_EQ(console.lines, (std::vector<std::string>{"e", "w", "i"}));
}

TEST(LogPrintfTest, OutputIsCutAt4095Characters) {
  LogCapture log;
  // Lengths up to 4095 pass unchanged; 4096 and 5000 are cut to 4095.
  const size_t lengths[] = {1, 4094, 4095, 4096, 5000};
  for (size_t n : lengths) LogPrintf("%s", std::string(n, 'x').c_str());
  // The limit applies to the whole formatted output: 42: takes 3 characters, which leaves 4092 for
  // the y's.
  LogPrintf("%d:%s", 42, std::string(5000, 'y').c_str());
  const std::vector<std::string>& lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i], std::string(std::min<size_t>(lengths[i], 4095), 'x')) << lengths[i];
  }
  EXPECT_EQ(lines[5], "42:" + std::string(4092, 'y'));
}

TEST(LogThreadsTest, EachThreadsLinesStayInOrderAndNoneIsLost) {
  constexpr int kLinesPerThread = 3000;
  LogCapture log;
  // Tells the drain loop when both producers are done.
  std::atomic<int> running{2};
  auto produce = [&](char tag) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      // Odd lines go through LogPrintf and even lines through LogLine, so both front ends are used
      // concurrently.
      if (i % 2) {
        LogPrintf("%c %d", tag, i);
      } else {
        LogLine((std::string(1, tag) + " " + std::to_string(i)).c_str());
      }
    }
    running.fetch_sub(1);
  };
  std::thread a(produce, 'A');
  std::thread b(produce, 'B');
  // Drain while the producers run, as the window's refresh would.
  while (running.load() > 0) LogFlushQueue();
  a.join();
  b.join();
  const std::vector<std::string>& lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u * kLinesPerThread);
  // The next expected number for each thread: lines of the two threads may interleave, but each
  // thread's own lines must come in order.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    ASSERT_TRUE(line[0] == 'A' || line[0] == 'B') << line;
    // The tag selects the counter: A gives index 0, B gives index 1.
    int& expected = next[line[0] - 'A'];
    ASSERT_EQ(line, std::string(1, line[0]) + " " + std::to_string(expected));
    ++expected;
  }
}

TEST(LogStreamTest, LongRunWithoutLineFeedIsCutInto4095Characters) {
  LogCapture log;
  MLogStream stream;
  // 5000 characters with no line feed: the stream emits 4095 of them as one line and the flush
  // emits the other 905.
  stream << std::string(5000, 'z');
  stream.flush();
  const std::vector<std::string>& lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4095, 'z'));
  EXPECT_EQ(lines[1], std::string(905, 'z'));
}

TEST(LogStreamTest, LineFeedEndsALineAndCarriageReturnIsDropped) {
  LogCapture log;
  MLogStream stream;
  // A carriage return is dropped wherever it appears; only a line feed ends a line.
  stream << "a\r\nb\n";
  stream.flush();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a", "b"}));
  // c\rd becomes cd, and \r\r\n ends the line just as a plain \n does.
  stream << "c\rd\r\r\ne\n";
  stream.flush();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a", "b", "cd", "e"}));
}

TEST(LogStreamTest, PendingTextWaitsForFlushOrDestruction) {
  LogCapture log;
  {
    MLogStream stream;
    // Without a line feed the text stays in the stream; the std::endl that follows supplies one.
    stream << "abc" << 12;
    EXPECT_TRUE(log.Lines().empty()) << "no line before LF or flush";
    stream << std::endl;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"abc12"});
    // Pending text is emitted when the stream is destroyed.
    stream << "tail";
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"abc12", "tail"}));
}

TEST(LogStreamTest, ProcessWideStreamLogs) {
  LogCapture log;
  // The process-wide LogStream splits and trims the same way as a local stream.
  LogStream << "[Main] via stream\n";
  LogStream.flush();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[Main] via stream"});
}

}  // namespace

namespace {

// Records each drain's lines as one call.
class BatchSink : public LogConsoleSink {
 public:
  BatchSink() : previous_(LogConsole.exchange(this)) {}
  ~BatchSink() { LogConsole.store(previous_); }
  // A line delivered on its own is recorded as a call of one.
  void AppendLogLine(const std::string& line) override { calls.push_back({line}); }
  // All lines of one batch arrive in a single call.
  void AppendLogEntries(const std::vector<LogEntry>& entries) override {
    std::vector<std::string> call;
    for (const LogEntry& entry : entries) call.push_back(entry.text);
    calls.push_back(std::move(call));
  }
  std::vector<std::vector<std::string>> calls;

 private:
  LogConsoleSink* previous_;
};

// Returns the lines "line from" up to "line from+count-1".
std::vector<std::string> Numbered(int from, int count) {
  std::vector<std::string> lines;
  for (int i = from; i < from + count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

}  // namespace

TEST_F(LogFileTest, ABatchMovesAtMostItsLinesInOneCall) {
  struct Case {
    int queued;
    size_t batch;
    std::vector<int> calls;  // lines per drain until the queue is empty
  };
  // Each case is drained in batches: 25 lines with a batch of 10 give calls of 10, 10 and 5, and
  // an empty queue gives no call.
  const Case cases[] = {
      {0, 10, {}},       {1, 10, {1}},          {10, 10, {10}},
      {11, 10, {10, 1}}, {25, 10, {10, 10, 5}}, {3, 1, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    LogOpenFile(path_);
    BatchSink console;
    // Trailing blanks and CR LF test trimming on the batch path too.
    for (const std::string& line : Numbered(0, c.queued)) LogLine(line + "  \r\n");
    std::vector<std::string> written;
    size_t drains = 0;
    bool more = true;
    // Allows at most one drain more than the expected calls, so a flush that keeps returning true
    // cannot loop forever.
    while (more && drains <= c.calls.size()) {
      // Returns true while lines are still queued after this batch.
      more = LogFlushBatch(c.batch);
      ++drains;
    }
    EXPECT_FALSE(more);
    ASSERT_EQ(console.calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(console.calls[i].size(), static_cast<size_t>(c.calls[i])) << i;
      for (const std::string& line : console.calls[i]) written.push_back(line);
    }
    EXPECT_EQ(written, Numbered(0, c.queued)) << "in order, trimmed";
    std::string file;
    for (const std::string& line : written) file += line + "\n";
    EXPECT_EQ(ReadWhole(path_), file) << "the file gets each batch at once";
  }
}

// A full queue drops the newest lines and says how many, at the place where
// they are missing; the lines after that come after the notice.
TEST_F(LogFileTest, AFullQueueCountsTheLinesItDrops) {
  BatchSink console;
  // Seven lines beyond the limit are dropped.
  for (size_t i = 0; i < kLogQueueLimit + 7; ++i) LogLine("x");
  EXPECT_TRUE(LogFlushBatch(kLogQueueLimit - 2)) << "two lines and the notice remain";
  LogLine("after");
  LogFlushQueue();
  ASSERT_EQ(console.calls.size(), 2u);
  // The notice sits at the place where lines went missing, after the last kept x and before after.
  EXPECT_EQ(console.calls[1], (std::vector<std::string>{"x", "x", "7 log lines dropped", "after"}));
  size_t xs = 0;
  for (const auto& call : console.calls)
    xs += static_cast<size_t>(std::count(call.begin(), call.end(), "x"));
  // Exactly the limit's worth of x lines reached the sink.
  EXPECT_EQ(xs, kLogQueueLimit);

  // Counted afresh: the next overflow reports only its own lines.
  for (size_t i = 0; i < kLogQueueLimit + 1; ++i) LogLine("y");
  LogFlushQueue();
  EXPECT_EQ(console.calls.back().back(), "1 log lines dropped");
}
