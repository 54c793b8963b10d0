// The transfer journal's lines and its writer: every line one well-formed
// JSON object whatever the names hold; a journal that cannot be written
// logged when that begins and ends, not for every record, with every lost
// line counted; a journal that is no file refused; and a stop that never
// waits for a file that does not answer.
#include "server/transfer_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_files.h"
#include "common/test_mounts.h"
#include "common/wait.h"

namespace {

using nlohmann::json;

JournalRecord Record(const std::string& nodePath, const std::string& hostPath) {
  JournalRecord r;
  r.timeMs = 1796083200123;  // 2026-12-01T00:00:00.123Z
  r.station = 17;
  r.peer = "10.1.2.3";
  r.kind = "write";
  r.nodePath = nodePath;
  r.hostPath = hostPath;
  r.bytes = 5000000000;  // beyond 32 bits
  r.blocks = 20161291;
  r.durationMs = 1234;
  return r;
}

TEST(JournalLineTest, EveryFieldParsesBack) {
  JournalRecord ok = Record("/ED/A.TXT", "/srv/ed/A.TXT");
  const std::string line = JournalLine(ok);
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const json j = json::parse(line);
  EXPECT_EQ(j.size(), 10u) << line;
  EXPECT_EQ(j["time"], "2026-12-01T00:00:00.123Z");
  EXPECT_EQ(j["station"], 17);
  EXPECT_EQ(j["peer"], "10.1.2.3");
  EXPECT_EQ(j["kind"], "write");
  EXPECT_EQ(j["node_path"], "/ED/A.TXT");
  EXPECT_EQ(j["host_path"], "/srv/ed/A.TXT");
  EXPECT_EQ(j["bytes"], 5000000000u);
  EXPECT_EQ(j["blocks"], 20161291);
  EXPECT_EQ(j["duration_ms"], 1234);
  EXPECT_EQ(j["result"], "ok");

  JournalRecord failed = ok;
  failed.error = 50;
  failed.errorText = "FILE NOT FOUND";
  const json f = json::parse(JournalLine(failed));
  EXPECT_EQ(f["result"], (json{{"error", 50}, {"text", "FILE NOT FOUND"}}));
}

// Names come from nodes and from the host's disk: quotes, backslashes and
// control bytes must be escaped, and bytes that are no UTF-8 must not make
// the line unreadable.
TEST(JournalLineTest, NamesAreEscapedAndAlwaysUtf8) {
  const struct {
    const char* name;
    std::string text;
    std::string parsed;
  } cases[] = {
      {"quote", "/ED/a\"b", "/ED/a\"b"},
      {"backslash", "C:\\x\\", "C:\\x\\"},
      {"line breaks", "a\nb\rc\td", "a\nb\rc\td"},
      {"control bytes",
       std::string("a\x01"
                   "b\x1f"
                   "c\x7f",
                   6),
       std::string("a\x01"
                   "b\x1f"
                   "c\x7f",
                   6)},
      {"UTF-8 kept", "/srv/\xC3\xA4rger", "/srv/\xC3\xA4rger"},
      // A Latin-1 name left on disk: 0xE4 is read as code page 1252 'ä'.
      {"not UTF-8", "/srv/\xE4rger", "/srv/\xC3\xA4rger"},
      {"cut sequence", "x\xC3", "x\xC3\x83"},
      {"C1 control and a right-to-left override", "/ED/z\xC2\x9D" "a\xE2\x80\xAE" "b",
       "/ED/z\xC2\x9D" "a\xE2\x80\xAE" "b"},
  };
  for (const auto& c : cases) {
    JournalRecord r = Record(c.text, c.text);
    r.error = 4;
    r.errorText = c.text;
    const std::string line = JournalLine(r);
    json j;
    ASSERT_NO_THROW(j = json::parse(line)) << c.name << ": " << line;
    EXPECT_EQ(j["node_path"], c.parsed) << c.name;
    EXPECT_EQ(j["host_path"], c.parsed) << c.name;
    // What a terminal would obey never stands raw in the line, even where
    // JSON would allow it: C1 controls and marks that reorder text.
    for (const char* raw : {"\x7f", "\xC2\x9D", "\xE2\x80\xAE"}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << c.name << ": " << line;
    }
    EXPECT_EQ(j["result"]["text"], c.parsed) << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
  }
}

TEST(TransferJournalTest, AppendsOneLinePerRecordAndReopensAfterRotation) {
  testfiles::TempDir dir("journal");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("transfers.jsonl");
  TransferJournal journal;
  journal.SetFile(path);
  journal.Add(Record("/ED/1", "/h/1"));
  journal.Add(Record("/ED/2", "/h/2"));
  journal.Drain();
  std::vector<std::string> lines = testfiles::ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["node_path"], "/ED/2");

  // logrotate moves the file away, then asks for a reopen.
  const std::string rotated = dir.File("transfers.jsonl.1");
  ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
  journal.Reopen();
  journal.Add(Record("/ED/3", "/h/3"));
  journal.Drain();
  EXPECT_EQ(testfiles::ReadLines(rotated).size(), 2u);
  lines = testfiles::ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["node_path"], "/ED/3");
}

// A journal that cannot be opened or written costs one log line, not one per
// record, and every record it loses counts; the next reopen tries again.
TEST(TransferJournalTest, AFailingJournalIsLoggedOnceThenSkipped) {
  testfiles::TempDir dir("journal");
  ASSERT_TRUE(dir.ok());
  const struct {
    const char* name;
    std::string path;
    const char* logged;
  } cases[] = {
      {"cannot open", dir.File("missing/transfers.jsonl"), "Cannot open the transfer journal"},
      {"cannot write", "/dev/full", "Cannot write the transfer journal"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TransferJournal journal;
    journal.SetFile(c.path);
    for (int i = 0; i < 5; ++i) {
      journal.Add(Record("/ED/" + std::to_string(i), "/h"));
      journal.Drain();  // one record at a time: each meets the failed file
    }
    auto logged = [&] {
      int n = 0;
      for (const std::string& line : log.Lines()) n += line.find(c.logged) != std::string::npos;
      return n;
    };
    EXPECT_EQ(logged(), 1) << c.name;
    EXPECT_EQ(journal.DroppedCount(), 5u) << c.name;
    journal.Reopen();
    journal.Add(Record("/ED/again", "/h"));
    journal.Drain();
    EXPECT_EQ(logged(), 2) << c.name << ": a reopen tries again";
    EXPECT_EQ(journal.DroppedCount(), 6u) << c.name;
    EXPECT_TRUE(log.Contains("transfer journal " + c.path + " lost 5 records")) << c.name;
  }

  // Once the directory exists, a reopen writes again.
  LogCapture log;
  TransferJournal journal;
  const std::string path = dir.File("later/transfers.jsonl");
  journal.SetFile(path);
  journal.Add(Record("/ED/lost", "/h"));
  journal.Drain();
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("later")));
  journal.Reopen();
  journal.Add(Record("/ED/kept", "/h"));
  journal.Drain();
  const std::vector<std::string> lines = testfiles::ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["node_path"], "/ED/kept");
}

// Keeps the severity of every captured line.
class SeverityCapture : public LogCapture {
 public:
  void AppendLogEntry(const std::string& line, LogSeverity severity) override {
    severities_.emplace_back(line, severity);
    AppendLogLine(line);
  }
  // The severity of the first line that contains part.
  std::optional<LogSeverity> SeverityOf(const std::string& part) {
    Lines();
    for (const auto& [line, severity] : severities_) {
      if (line.find(part) != std::string::npos) return severity;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, LogSeverity>> severities_;
};

// A pipe nobody reads takes 64 KiB and then holds its writer, and with it
// the service's stop. The journal refuses it at once, saying why; its lines
// count as lost and the stop does not wait. Should the journal be held
// anyway, the test reads the pipe so that it ends.
TEST(TransferJournalTest, APipeIsRefusedAndNeverHoldsTheStop) {
  testfiles::TempDir dir("journal");
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir.File("j.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SeverityCapture log;
  auto journal = std::make_unique<TransferJournal>();
  journal->SetFile(fifo);
  constexpr int kRecords = 400;  // more than a pipe holds
  for (int i = 0; i < kRecords; ++i) {
    journal->Add(Record("/ED/" + std::to_string(i) + std::string(150, 'n'), "/h"));
  }
  std::atomic<bool> stopped{false};
  uint64_t dropped = 0;
  std::thread stopper([&] {
    journal->Drain();
    dropped = journal->DroppedCount();
    journal.reset();
    stopped = true;
  });
  const bool stoppedAlone = testutil::WaitUntil([&] { return stopped.load(); });
  EXPECT_TRUE(stoppedAlone) << "the journal waits for a reader of its pipe";
  if (!stoppedAlone) {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buffer[4096];
    while (!stopped.load()) {
      if (reader < 0 || ::read(reader, buffer, sizeof buffer) <= 0) {
        std::this_thread::sleep_for(testutil::kPollInterval);
      }
    }
    if (reader >= 0) ::close(reader);
  }
  stopper.join();
  EXPECT_EQ(dropped, static_cast<uint64_t>(kRecords));
  EXPECT_EQ(log.SeverityOf("Cannot open the transfer journal " + fifo + ": is a pipe, not a file"),
            LogSeverity::kError);
  EXPECT_TRUE(log.Contains("transfer journal " + fifo + " lost 400 records"));
}

// A disk that fills: each line it refuses counts, losing is logged when it
// begins and, with the count, when the file takes a line again (no reload
// needed), and no line is logged per record in between.
TEST(TransferJournalTest, LinesAFullDiskRefusesAreCountedUntilItTakesThemAgain) {
  std::string why;
  auto tmpfs = testmounts::Mount::Tmpfs(2 * 4096, &why);
  if (!tmpfs) GTEST_SKIP() << why;
  const std::string path = tmpfs->Path() + "/transfers.jsonl";
  const std::string filler = tmpfs->Path() + "/filler";
  LogCapture log;
  TransferJournal journal;
  journal.SetFile(path);
  journal.Add(Record("/ED/before", "/h"));
  journal.Drain();
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string page(4096, 'f');
    for (int i = 0; i < 4 && fill; ++i) fill.write(page.data(), page.size());
  }
  for (int i = 0; i < 5; ++i) {
    journal.Add(Record("/ED/lost" + std::to_string(i) + std::string(4000, 'n'), "/h"));
    journal.Drain();
  }
  EXPECT_EQ(journal.DroppedCount(), 5u);
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  journal.Add(Record("/ED/after", "/h"));
  journal.Drain();

  auto count = [&](const std::string& part) {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("Cannot write the transfer journal " + path + ": " + std::strerror(ENOSPC)), 1);
  EXPECT_EQ(count("The transfer journal " + path + " is written again; 5 records were lost"), 1);
  EXPECT_EQ(log.Lines().size(), 2u) << "nothing logged per record";
  EXPECT_EQ(journal.DroppedCount(), 5u);
  const std::vector<std::string> lines = testfiles::ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["node_path"], "/ED/before");
  EXPECT_EQ(json::parse(lines[1])["node_path"], "/ED/after");
}

// The process's threads: entries of /proc/self/task.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The FUSE server this process started (a child running fusefat), or -1.
pid_t FuseServer() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ..."
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (stat.substr(open + 1, close - open - 1) == "fusefat" && parent == ::getpid()) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// A file system that stops answering (a hung network mount; here a FUSE
// server that is stopped) holds the journal's write. Destroying the journal
// (the service's stop) must still return, after its short wait, and say
// so; the thread left behind ends once the file system answers again.
TEST(TransferJournalTest, AStopDoesNotWaitForAFileSystemThatHangs) {
  std::string why;
  bool skip = false;
  const auto fat = testmounts::Mount::Fat(&why, &skip);
  if (!fat && (skip || !testmounts::WhyNoMounts().empty())) GTEST_SKIP() << why;
  ASSERT_NE(fat, nullptr) << why;
  const pid_t server = FuseServer();
  ASSERT_GT(server, 0);
  LogCapture log;
  auto journal = std::make_unique<TransferJournal>(std::chrono::milliseconds(100));
  journal->SetFile(fat->Path() + "/JOURNAL.TXT");
  journal->Add(Record("/ED/first", "/h"));
  journal->Drain();
  // Counted with the journal's thread running: a sanitizer's own threads,
  // started with the first thread of the process, are among them then.
  const size_t threadsWithJournal = ThreadCount();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  journal->Add(Record("/ED/held", "/h"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    journal.reset();
    stopped = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return stopped.load(); }))
      << "the stop waits for a file system that does not answer";
  ::kill(server, SIGCONT);
  stopper.join();
  EXPECT_TRUE(log.Contains("The transfer journal's file does not answer"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() == threadsWithJournal - 1; }))
      << "the thread left behind did not end";
}

}  // namespace

// A journal on a disk that fills up: the line that does not fit leaves
// nothing of itself, and once there is room again (and the journal was
// reopened) every line of the file is a JSON object of its own.
TEST(TransferJournalTest, AFullDiskLeavesOnlyWholeLines) {
  std::string why;
  auto tmpfs = testmounts::Mount::Tmpfs(3 * 4096, &why);
  if (!tmpfs) GTEST_SKIP() << why;
  const std::string filler = tmpfs->Path() + "/filler";
  ASSERT_TRUE(testfiles::WriteWhole(filler, std::string(2 * 4096, 'f')));
  const std::string path = tmpfs->Path() + "/transfers.jsonl";
  LogCapture log;
  TransferJournal journal;
  journal.SetFile(path);
  // Lines of about 1500 bytes: the second or third page fills part way.
  for (int i = 0; i < 8; ++i) {
    journal.Add(Record("/ED/" + std::to_string(i) + std::string(1400, 'n'), "/h"));
    journal.Drain();
  }
  bool failed = false;
  for (const std::string& line : log.Lines()) {
    failed = failed || line.find("Cannot write the transfer journal") != std::string::npos;
  }
  ASSERT_TRUE(failed) << "the disk never filled";
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  journal.Reopen();
  journal.Add(Record("/ED/after", "/h"));
  journal.Drain();

  const std::string text = testfiles::ReadWhole(path);
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = testfiles::ReadLines(path);
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(json::accept(line)) << line.substr(0, 60) << "...";
  }
  EXPECT_EQ(json::parse(lines.back())["node_path"], "/ED/after");
}
