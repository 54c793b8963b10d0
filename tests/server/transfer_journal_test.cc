// The transfer journal's lines and its writer: every line one well-formed
// JSON object whatever the names hold, and a journal that cannot be written
// logged once and skipped, not retried for every record.
#include "server/transfer_journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_files.h"
#include "common/test_mounts.h"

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
// record; the next reopen tries again.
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
    journal.Reopen();
    journal.Add(Record("/ED/again", "/h"));
    journal.Drain();
    EXPECT_EQ(logged(), 2) << c.name << ": a reopen tries again";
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
    EXPECT_NO_THROW(json::parse(line)) << line.substr(0, 60) << "...";
  }
  EXPECT_EQ(json::parse(lines.back())["node_path"], "/ED/after");
}
