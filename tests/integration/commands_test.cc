// lodex-node's listing, maintenance and message commands against a running
// server: what the operator sees, and what the server did to the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_mask.h"
#include "common/temp_files.h"
#include "common/wait.h"
#include "integration/server_fixture.h"

namespace {

using lodextest::TestServer;
using lodextest::TestServerOptions;
using testutil::ToolRun;
using testutil::WaitUntil;

// Central European time: an hour ahead of UTC in winter, two in summer.
constexpr char kTimeZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Station number the tool runs as in every fixture test. Refusal prints it as two digits ("07"),
// and the announce test expects the server to adopt it.
constexpr int kStation = 7;

// Splits on '\n' with getline. A trailing newline adds no empty last element, a last line without
// a newline is still kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The display name at the start of a long-form line (up to the padding).
std::string DisplayName(const std::string& line) { return line.substr(0, line.find(' ')); }

// Builds a UTC epoch from calendar fields with timegm, so the result does not depend on the
// process time zone. Month is 1-based and year is given in full. Example: 14:05:30 CET on
// 2026-12-07 is Utc(2026, 12, 7, 13, 5, 30), because the winter offset is one hour.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return ::timegm(&t);
}

// Sets both the access and the modification time to whole seconds, with flags 0 so symlinks are
// followed. A failed ASSERT here returns only from this helper; the calling test goes on.
void SetModificationTime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Exact stderr text the tool prints when the server rejects a request. Example: Refusal(49,
// "DIRECTORY NOT FOUND (NETWORK)") gives "lodex-node: server refused: error 49: >>
// #LODEX:SN07/:DIRECTORY NOT FOUND (NETWORK)" plus a newline.
std::string Refusal(int code, const char* text) {
  char station[8];
  std::snprintf(station, sizeof station, "%02d", kStation);
  return "lodex-node: server refused: error " + std::to_string(code) + ": >> #LODEX:SN" + station +
         "/:" + text + "\n";
}

// Each test gets a fresh TestServer set to the CET/CEST rule, so listings, touch and stat convert
// between host UTC times and local times by that rule.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : server_(Options()) {}

  // Static, so it can build the options in the initializer list before server_ exists.
  static TestServerOptions Options() {
    TestServerOptions options;
    options.timeZone = kTimeZone;
    return options;
  }

  ToolRun Tool(const std::vector<std::string>& args) { return server_.RunTool(kStation, args); }

  // TREE/A.TXT (10 bytes, last written 2026-12-07 14:05:30 local time),
  // TREE/SUB/B.TXT, TREE/SUB/DEEP/C.TXT.
  void MakeTree() {
    server_.WriteFile("TREE/A.TXT", "0123456789");
    server_.WriteFile("TREE/SUB/B.TXT", "abc");
    server_.WriteFile("TREE/SUB/DEEP/C.TXT", "");
    // Set after writing, because the write gives the file the current time. 13:05:30 UTC is 14:05
    // local in December, which ls shows.
    SetModificationTime(server_.HostPath("TREE/A.TXT"), Utc(2026, 12, 7, 13, 5, 30));
  }

  TestServer server_;
};

TEST_F(CommandsTest, LsPrintsOneLongLinePerEntry) {
  MakeTree();
  const ToolRun run = Tool({"ls", "/ED/TREE"});
  ASSERT_EQ(run.exitCode, node::kExitOk) << run.err;
  EXPECT_EQ(run.err, "");
  // The tool must turn the server's output into plain '\n' lines; no carriage return or 0xFF byte
  // may reach stdout.
  EXPECT_EQ(run.out.find_first_of("\r\xFF"), std::string::npos);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  std::vector<std::string> lines = Lines(run.out);
  // Sorted because the server's order is not fixed. "ED/TREE/A.TXT" sorts before "ED/TREE/SUB/"
  // since 'A' < 'S'.
  std::sort(lines.begin(), lines.end());
  // Only the two direct entries: ls shows no "." or "..", and nothing from SUB's contents.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // The name padded to 28, the size to 8, then local time and date.
  EXPECT_EQ(lines[0], "ED/TREE/A.TXT" + std::string(15, ' ') + " " + "      10" +
                          "  14:05  07-12-2026        12345");
  // "ED/TREE/SUB/" is 12 characters, so 16 spaces pad it to 28, the same as 13 + 15 for A.TXT. The
  // directory's time is not checked, only its name and the fixed last 13 characters.
  EXPECT_EQ(lines[1].rfind("ED/TREE/SUB/" + std::string(16, ' ') + " ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 13), "        12345");
}

// The operator types UTF-8; the tool speaks the nodes' code page to the
// server and prints what comes back in UTF-8 again.
TEST_F(CommandsTest, NamesTypedInUtf8ReachTheirFilesAndListingsComeBackInUtf8) {
  testfiles::TempDir local("commands_local");
  ASSERT_TRUE(local.ok());
  // The literal is split because a hex escape would swallow the following hex letters ('f', 'F',
  // 'e'), giving the wrong bytes.
  server_.WriteFile("Pr\xC3\xBC" "fung.txt", "Inhalt");  // "Prüfung.txt" on disk

  // Another letter case of a name with an umlaut finds the file.
  const ToolRun get = Tool({"get", "/ED/PR\xC3\x9C" "FUNG.TXT", local.File("copy.txt")});
  ASSERT_EQ(get.exitCode, node::kExitOk) << get.err;
  EXPECT_EQ(testfiles::ReadWhole(local.File("copy.txt")), "Inhalt");

  ASSERT_TRUE(testfiles::WriteWhole(local.File("m.txt"), "12"));
  const ToolRun put = Tool({"put", local.File("m.txt"), "/ED/Ma\xC3\x9F" "e.txt"});
  ASSERT_EQ(put.exitCode, node::kExitOk) << put.err;
  EXPECT_EQ(server_.ReadFile("Ma\xC3\x9F" "e.txt"), "12");  // "Maße.txt", in UTF-8

  const ToolRun ls = Tool({"ls", "/ED"});
  ASSERT_EQ(ls.exitCode, node::kExitOk) << ls.err;
  // A set, because listing order is unspecified. The names keep the case they have on the host.
  std::set<std::string> names;
  for (const std::string& line : Lines(ls.out)) names.insert(DisplayName(line));
  EXPECT_EQ(names, (std::set<std::string>{"ED/Ma\xC3\x9F" "e.txt", "ED/Pr\xC3\xBC" "fung.txt"}))
      << ls.out;
}

TEST_F(CommandsTest, FindListsEveryDirectoryBelowInPreOrder) {
  MakeTree();
  const ToolRun run = Tool({"find", "/ED/TREE"});
  ASSERT_EQ(run.exitCode, node::kExitOk) << run.err;
  std::vector<std::string> names;
  for (const std::string& line : Lines(run.out)) names.push_back(DisplayName(line));
  // A.TXT, SUB/, B.TXT, DEEP/ and C.TXT, each once.
  ASSERT_EQ(names.size(), 5u) << run.out;
  // A directory's own entries, then those of each directory below it.
  const std::set<std::string> top = {names[0], names[1]};
  const std::set<std::string> sub = {names[2], names[3]};
  EXPECT_EQ(top, (std::set<std::string>{"ED/TREE/A.TXT", "ED/TREE/SUB/"}));
  EXPECT_EQ(sub, (std::set<std::string>{"ED/TREE/SUB/B.TXT", "ED/TREE/SUB/DEEP/"}));
  EXPECT_EQ(names[4], "ED/TREE/SUB/DEEP/C.TXT");
}

TEST_F(CommandsTest, DirPrintsTheDeviceHeaderAndThreeEntriesALine) {
  MakeTree();
  const ToolRun run = Tool({"dir", "/ED/TREE"});
  ASSERT_EQ(run.exitCode, node::kExitOk) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // Device header, free-space line, and two lines of entry cells.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "WIN-DIRECTORY DEVICE /ED/TREE");
  long megabytes = -1;
  char unit[4] = {};
  // The label is followed by a 10-wide number and a 3-wide unit field. The length check needs
  // exactly 12 + 10 + 3 = 25 characters, so the fields are padded and not merely parsed.
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "**FREE**    %10ld %3s", &megabytes, unit), 2)
      << lines[1];
  EXPECT_EQ(lines[1].size(), std::string("**FREE**    ").size() + 10 + 3);
  EXPECT_GE(megabytes, 0);
  EXPECT_STREQ(unit, "MB");
  // ".", "..", A.TXT and SUB/: three entries of 26 characters, then the fourth.
  ASSERT_EQ(lines[2].size(), 3 * 26u) << lines[2];
  ASSERT_EQ(lines[3].size(), 26u) << lines[3];
  std::set<std::string> entries;
  // Cuts the line into 26-character cells. Example: A.TXT is padded to 16, the size to 8, then two
  // spaces: 16 + 8 + 2 = 26.
  for (size_t i = 0; i < lines[2].size(); i += 26) entries.insert(lines[2].substr(i, 26));
  entries.insert(lines[3]);
  EXPECT_EQ(entries.count("A.TXT" + std::string(11, ' ') + "      10  "), 1u) << run.out;
  // The three directory cells are found by their leading name and space; the rest of these cells
  // is not checked.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) {
                            return e.rfind("SUB/ ", 0) == 0 || e.rfind("./ ", 0) == 0 ||
                                   e.rfind("../ ", 0) == 0;
                          }),
            3);
}

TEST_F(CommandsTest, ListingsTheServerCannotMakeAreRefused) {
  struct Case {
    int station;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string notFound = Refusal(49, "DIRECTORY NOT FOUND (NETWORK)");
  const Case cases[] = {
      {kStation, {"dir", "/ED/NONE"}, notFound},
      {kStation, {"ls", "/ED/NONE"}, notFound},
      {kStation, {"find", "/ED/NONE"}, notFound},
      {kStation, {"ls", "/XX"}, notFound},  // outside the path map
  };
  // Each case must fail with the exact refusal text and print nothing on stdout. A prefix outside
  // the path map is reported as the same error 49 as a missing directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun run = server_.RunTool(c.station, c.args);
    EXPECT_EQ(run.exitCode, node::kExitFailed);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CommandsTest, ListingOf2000EntriesArrivesWhole) {
  constexpr int kEntries = 2000;
  std::set<std::string> expected;
  for (int i = 0; i < kEntries; ++i) {
    char name[16];
    // F0000.TXT through F1999.TXT; the buffer holds the 9 characters and the terminator.
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    server_.WriteFile(std::string("MANY/") + name, "x");
    expected.insert(std::string("ED/MANY/") + name);
  }
  // Uses a direct client as station 12 instead of the tool, so the raw server text and the link's
  // counters can be inspected.
  auto node = server_.Connect(12);
  ASSERT_NE(node, nullptr);
  std::string text;
  ASSERT_TRUE(node->client.List(node::ListingKind::kLong, "/ED/MANY", &text))
      << node->client.LastFailure().message;
  std::set<std::string> names;
  size_t lines = 0;
  for (const std::string& line : Lines(node::ServerTextToLocal(text))) {
    ++lines;
    names.insert(DisplayName(line));
  }
  EXPECT_EQ(lines, static_cast<size_t>(kEntries));
  EXPECT_EQ(names, expected);
  // Blocks of 247 bytes: many windows of 16, each acknowledged with 'I'.
  const uint64_t blocks = text.size() / 247 + 1;
  EXPECT_GT(blocks, 16u * 30);
  // The link must have delivered at least one record per block, so no block was lost or merged.
  EXPECT_GE(node->link.Counters().recordsDelivered, blocks);
}

TEST_F(CommandsTest, MaintenanceCommandsChangeTheHostOrReportTheServersError) {
  server_.WriteFile("OLD.LOG", "old");
  const std::string newDir = server_.HostPath("NEW");
  const std::string oldLog = server_.HostPath("OLD.LOG");
  struct Step {
    std::vector<std::string> args;
    std::string err;  // empty: the command succeeds
    bool newDirExists;
    bool oldLogExists;
  };
  // The steps run in order, and each depends on the host state the previous step left. The second
  // mkdir fails with 48 because the first created NEW; rmdir and rm then fail once their target is
  // gone.
  const Step steps[] = {
      {{"mkdir", "/ED/NEW"}, "", true, true},
      {{"mkdir", "/ED/NEW"}, Refusal(48, "DIRECTORY IN SYSTEM (NETWORK)"), true, true},
      {{"rmdir", "/ED/NEW"}, "", false, true},
      {{"rmdir", "/ED/NEW"}, Refusal(49, "DIRECTORY NOT FOUND (NETWORK)"), false, true},
      {{"rm", "/ED/OLD.LOG"}, "", false, false},
      {{"rm", "/ED/OLD.LOG"}, Refusal(50, "FILE NOT FOUND (NETWORK)"), false, false},
      {{"mkdir", "/XX/NEW"}, Refusal(49, "DIRECTORY NOT FOUND (NETWORK)"), false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    const ToolRun run = Tool(step.args);
    // An empty expected error means success. Either way, stdout stays empty and the host state is
    // checked after every step.
    EXPECT_EQ(run.exitCode, step.err.empty() ? node::kExitOk : node::kExitFailed);
    EXPECT_EQ(run.err, step.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::filesystem::is_directory(newDir), step.newDirExists);
    EXPECT_EQ(std::filesystem::exists(oldLog), step.oldLogExists);
  }
}

TEST_F(CommandsTest, FreeReportsTheVolumesFreeMegabytes) {
  const ToolRun run = Tool({"free", "/ED"});
  ASSERT_EQ(run.exitCode, node::kExitOk) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "FREE SPACE ON     /ED:");
  long figure = -1;
  char unit[4] = {};
  // A 6-wide figure, four spaces, then a 2-character unit.
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "%6ld    %2s", &figure, unit), 2) << lines[1];
  EXPECT_STREQ(unit, "KB");  // the server's label; the figure is in megabytes
  EXPECT_GE(figure, 0);
  const auto space = std::filesystem::space(server_.ShareDir());
  // Shifting by 20 turns bytes into MiB, the unit the figure is expected in.
  const long megabytes = static_cast<long>(space.available >> 20);
  // Other writers may change it meanwhile; a figure in another unit would be
  // off by a factor of 1024.
  EXPECT_NEAR(figure, megabytes, 256 + megabytes / 100);
}

TEST_F(CommandsTest, StatGivesBackTheTimeTouchSet) {
  server_.WriteFile("T.TXT", "t");
  struct Case {
    const char* date;
    const char* time;
    const char* shown;
    time_t utc;  // what the host file carries
    long nanoseconds;
  };
  // Local CET/CEST times mapped to UTC. 04:05:06 in February is 03:05:06 UTC (one hour); 23:59:59
  // in July is 21:59:59 (two hours). 1984-01-01 00:00:01 falls back into 1983. "9:30" shows as
  // 09:30:00.000 and ".5" as .500, so fractions are milliseconds.
  const Case cases[] = {
      {"2001-02-03", "04:05:06.789", "2001-02-03 04:05:06.789", Utc(2001, 2, 3, 3, 5, 6),
       789000000},
      {"2010-07-15", "23:59:59.999", "2010-07-15 23:59:59.999", Utc(2010, 7, 15, 21, 59, 59),
       999000000},
      {"2024-02-29", "9:30", "2024-02-29 09:30:00.000", Utc(2024, 2, 29, 8, 30, 0), 0},
      {"1984-01-01", "00:00:01.5", "1984-01-01 00:00:01.500", Utc(1983, 12, 31, 23, 0, 1),
       500000000},
  };
  // All cases reuse T.TXT, so each touch must overwrite the time left by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const ToolRun touch = Tool({"touch", "/ED/T.TXT", c.date, c.time});
    ASSERT_EQ(touch.exitCode, node::kExitOk) << touch.err;
    EXPECT_EQ(touch.out, "");
    struct stat info {};
    ASSERT_EQ(::stat(server_.HostPath("T.TXT").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, c.utc);
    EXPECT_EQ(info.st_mtim.tv_nsec, c.nanoseconds);
    const ToolRun stat = Tool({"stat", "/ED/T.TXT"});
    ASSERT_EQ(stat.exitCode, node::kExitOk) << stat.err;
    EXPECT_EQ(stat.out, std::string(c.shown) + "\n");
  }
}

TEST_F(CommandsTest, TouchWithoutATimeTakesNow) {
  server_.WriteFile("NOW.TXT", "n");
  // An old time, so if touch left the file unchanged the check would fall outside the before/after
  // window.
  SetModificationTime(server_.HostPath("NOW.TXT"), Utc(1999, 1, 1, 0, 0, 0));
  // Flattens a node date and time into one millisecond count: date * kMsPerDay + time.
  const auto nodeMs = [](time_t seconds) {
    node::NodeTime stamp;
    EXPECT_TRUE(node::NodeTimeFromUnix(seconds, 0, &stamp));
    return static_cast<int64_t>(stamp.date) * node::kMsPerDay + stamp.time;
  };
  const int64_t before = nodeMs(::time(nullptr));
  const ToolRun touch = Tool({"touch", "/ED/NOW.TXT"});
  ASSERT_EQ(touch.exitCode, node::kExitOk) << touch.err;
  // One second is added because time() drops the fraction, while the server's clock may already be
  // later within that second.
  const int64_t after = nodeMs(::time(nullptr) + 1);

  // Read back in node units through a direct client, so no text output needs parsing.
  auto client = server_.Connect(kStation);
  ASSERT_NE(client, nullptr);
  node::NodeTime stamp;
  ASSERT_TRUE(client->client.ReadFileTime("/ED/NOW.TXT", &stamp))
      << client->client.LastFailure().message;
  const int64_t set = static_cast<int64_t>(stamp.date) * node::kMsPerDay + stamp.time;
  EXPECT_GE(set, before);
  EXPECT_LE(set, after);
}

TEST_F(CommandsTest, FileTimeOfAFileThatCannotBeOpenedIsRefused) {
  server_.WriteFile("RO.TXT", "r");
  std::filesystem::permissions(server_.HostPath("RO.TXT"), std::filesystem::perms::owner_read);
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"stat", "/ED/MISSING.TXT"}},
      {{"touch", "/ED/MISSING.TXT", "2001-01-01", "00:00"}},
      {{"stat", "/ED/RO.TXT"}},
      {{"touch", "/ED/RO.TXT"}},
  };
  // Missing files and the owner-read-only file are all refused with the same error 9, for stat as
  // well as for touch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exitCode, node::kExitFailed);
    EXPECT_EQ(run.err, Refusal(9, "ACCESS NOT ALLOWED (NETWORK)"));
    EXPECT_EQ(run.out, "");
  }
  // A refused touch must not create the missing file.
  EXPECT_FALSE(std::filesystem::exists(server_.HostPath("MISSING.TXT")));
}

TEST_F(CommandsTest, MsgIsShownToTheOperatorAndConfirmed) {
  const std::string longText(100, 'm');
  struct Case {
    std::vector<std::string> words;
    uint32_t logMask;
    std::string shown;  // empty: nothing shown
  };
  const Case cases[] = {
      {{"Backup", "fertig"}, LOG_USER_MESSAGES, "Backup fertig"},
      {{longText}, LOG_USER_MESSAGES, longText.substr(0, 77)},
      {{"quiet"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    testutil::ScopedLogMask mask(c.logMask);
    // Cleared for each case, so a header from an earlier case cannot be found again.
    server_.Log().Clear();
    std::vector<std::string> args = {"msg"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // It returns only once the server's 'Q' has arrived; the server showed
    // the message before it answered.
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exitCode, node::kExitOk) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string>& lines = server_.Log().Lines();
    // The header carries the sender's station as two digits, and the message text is the next log
    // line.
    const auto header = std::find(lines.begin(), lines.end(), ">> Nachricht von Station Nr.:07");
    if (c.shown.empty()) {
      EXPECT_EQ(header, lines.end());
      continue;
    }
    ASSERT_NE(header, lines.end());
    ASSERT_NE(header + 1, lines.end());
    EXPECT_EQ(header[1], c.shown);
  }
}

// 'F' makes the server take the announcing station's number as its own, so
// it ignores frames addressed to the number it had.
TEST(AnnounceTest, ServerTakesTheAnnouncingStationsNumber) {
  // Uses its own server, since announcing changes the server's station for the rest of its life.
  TestServer server;
  const ToolRun announce = server.RunTool(kStation, {"announce"});
  ASSERT_EQ(announce.exitCode, node::kExitOk) << announce.err;
  // The tool tells the operator which --server-station to pass from now on.
  EXPECT_NE(announce.err.find("--server-station 7"), std::string::npos) << announce.err;
  EXPECT_TRUE(
      server.WaitForLog("[Lodex] Error/Warning:     Willkommen! Ihre Station ist die Nr. 7."));
  EXPECT_EQ(server.Server().GetOwnStation(), kStation);

  // Still addressed to 48: dropped, the node hears nothing.
  const ToolRun old = server.RunTool(kStation, {"--timeout", "0.5", "msg", "hallo"});
  EXPECT_EQ(old.exitCode, node::kExitFailed);
  EXPECT_EQ(old.err.rfind("lodex-node: no answer from server", 0), 0u) << old.err;

  // Addressed to 7, by this station and by any other.
  server.WriteFile("A.TXT", "a");
  // After the change, station 9, which never announced, also reaches the server by addressing 7.
  for (const int station : {kStation, 9}) {
    SCOPED_TRACE(station);
    const ToolRun ls = server.RunTool(station, {"--server-station", "7", "ls", "/ED"});
    EXPECT_EQ(ls.exitCode, node::kExitOk) << ls.err;
    EXPECT_EQ(DisplayName(ls.out), "ED/A.TXT");
  }

  // A second announcement changes nothing: the server only acknowledges it.
  const std::string acknowledged = "[RUVEvivad] Warning, FQuittung n/i";
  // Exactly one acknowledgement so far, from the first announcement.
  EXPECT_EQ(server.Log().Count(acknowledged), 1);
  const ToolRun again = server.RunTool(9, {"--server-station", "7", "announce"});
  EXPECT_EQ(again.exitCode, node::kExitOk) << again.err;
  // Polled, because the log line may be written after the tool has already returned.
  EXPECT_TRUE(WaitUntil([&] { return server.Log().Count(acknowledged) == 2; }));
  // The server sent no welcome for 9 and kept 7 as its own station.
  EXPECT_EQ(
      server.Log().Count("[Lodex] Error/Warning:     Willkommen! Ihre Station ist die Nr. 9."), 0);
  EXPECT_EQ(server.Server().GetOwnStation(), kStation);
}

}  // namespace
