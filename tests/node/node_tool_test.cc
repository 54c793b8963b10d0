/*
 * Runs the node command-line tool through RunTool, which captures its exit code, standard output
 * and standard error, against a FakeEngine that receives its UDP requests, keeps each one and
 * answers through a handler or a canned script. The NodeToolTest fixture gives each test a
 * temporary directory and a free local UDP port. Options points the tool at the engine with that
 * port, a station and a ten-second timeout. The tests cover refused command lines, option parsing,
 * help, each command's request, time stamps, code-page text, transfers, refusals, time-outs, a
 * busy port and interruption.
 */
#include "node/node_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "common/time_zone.h"
#include "common/tool_run.h"
#include "node/fake_engine.h"

namespace node {
namespace {

using nodetest::FakeEngine;
using nodetest::Record;
using testutil::RunTool;
using testutil::ToolRun;

// Each test gets its own temporary directory and a UDP port found free at set-up, which the tool
// is told to bind with --local-port.
class NodeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    localPort_ = nodetest::FreeUdpPort();
    ASSERT_NE(localPort_, 0);
  }

  // The options that reach engine from a fixed local port.
  std::vector<std::string> Options(const FakeEngine& engine, int station = 1) const {
    return {"--port",       std::to_string(engine.Address().port),
            "--station",    std::to_string(station),
            "--local-port", std::to_string(localPort_),
            "--timeout",    "10"};
  }

  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }
  static std::string ReadFile(const std::string& path) { return testfiles::ReadWhole(path); }
  std::vector<std::string> DirEntries() const { return dir_.Names(); }

  testfiles::TempDir dir_{"node_tool"};
  uint16_t localPort_ = 0;
};

// Each malformed line must end with the usage exit code, an error starting with the tool name and
// the message, the --help hint, and nothing on standard output. The touch cases check dates both
// for form and for being a real day inside the node range.
TEST_F(NodeToolTest, WrongCommandLinesExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"list", "/H0"}, "unknown command list"},
      {{"get", "/H0/X"}, "get needs NODEPATH and LOCALFILE"},
      {{"put", "a", "b", "c"}, "put needs LOCALFILE and NODEPATH"},
      {{"--station", "256", "get", "/H0/X", "x"}, "invalid value for --station: '256'"},
      {{"--port=0", "get", "/H0/X", "x"}, "invalid value for --port: '0'"},
      {{"--timeout", "soon", "get", "/H0/X", "x"}, "invalid value for --timeout: 'soon'"},
      {{"get", "/H0/X", "x", "--server-station"}, "option --server-station needs a value"},
      {{"--verbose", "--fast", "get", "/H0/X", "x"}, "unknown option --fast"},
      {{"mkdir"}, "mkdir needs PATH"},
      {{"ls", "/H0", "/H1"}, "ls needs PATH"},
      {{"msg"}, "msg needs TEXT"},
      {{"announce", "now"}, "announce takes no operands"},
      {{"touch", "/H0/X", "2024-01-01"}, "touch needs PATH, or PATH DATE TIME"},
      {{"touch", "/H0/X", "1.1.2024", "10:00"}, "invalid date '1.1.2024' (expected YYYY-MM-DD)"},
      {{"touch", "/H0/X", "2024-01-01", "10"}, "invalid time '10' (expected HH:MM[:SS[.mmm]])"},
      {{"touch", "/H0/X", "2023-02-29", "10:00"},
       "no such date and time, or outside 1983-12-31 .. 2163-06-05: 2023-02-29 10:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kExitUsage);
    // rfind from position 0 can only match at the start, so this is a prefix check that allows
    // further lines after it.
    EXPECT_EQ(run.err.rfind(std::string("lodex-node: ") + c.message + "\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'lodex-node --help'."), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

// Refusals quote the option exactly as typed, including an =VALUE tail or the one bad letter of a
// flag bundle. A bad value names the full option even when it was abbreviated, as with --stat=256.
TEST_F(NodeToolTest, OptionMistakesNameTheOptionAsWritten) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--station=", "get", "/H0/X", "x"}, "invalid value for --station: ''"},
      {{"--port"}, "option --port needs a value"},
      {{"--fast=1", "get", "/H0/X", "x"}, "unknown option --fast=1"},
      {{"--verbose=1", "get", "/H0/X", "x"}, "unknown option --verbose=1"},
      {{"get", "-x", "/H0/X", "x"}, "unknown option -x"},
      // Flags may share one dash; the letter that is none is named.
      {{"-vx", "get", "/H0/X", "x"}, "unknown option -x"},
      // A long name may be cut short while it names one option only.
      {{"--serv", "h", "get", "/H0/X", "x"}, "unknown option --serv"},
      {{"--stat=256", "get", "/H0/X", "x"}, "invalid value for --station: '256'"},
      // The word after an option is its value, whatever it looks like.
      {{"--station", "--", "get", "/H0/X", "x"}, "invalid value for --station: '--'"},
      // After "--" every word is an operand, however it starts.
      {{"--", "--station", "5", "get", "/H0/X", "x"}, "unknown command --station"},
      {{"--", "-v", "get", "/H0/X", "x"}, "unknown command -v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_EQ(run.err.rfind(std::string("lodex-node: ") + c.message + "\n", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// An engine that answers every 'R' with 'U': enough for mkdir.
void AcceptOperations(const Record& request, FakeEngine& e) {
  if (request[REC_CODE] == 'R') e.Reply(nodetest::ServerRecord(request[REC_JOB], 'U'));
}

// Options may come as --name=VALUE, as --name VALUE between operands, abbreviated, or after the
// operands, and -- makes a dash-led word the operand. Every case must reach the engine with
// station 5 and the expected path.
TEST_F(NodeToolTest, OptionsTakeTheirValueEitherWayAndMixWithOperands) {
  FakeEngine engine(AcceptOperations);
  const std::string port = std::to_string(engine.Address().port);
  const std::string local = std::to_string(localPort_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;  // the operand mkdir sent
    bool verbose;
  };
  const Case cases[] = {
      {"--name=VALUE",
       {"--station=5", "--port=" + port, "--local-port=" + local, "mkdir", "/H0/A"},
       "/H0/A",
       false},
      {"--name VALUE among the operands",
       {"mkdir", "--station", "5", "--port", port, "/H0/B", "--local-port", local},
       "/H0/B",
       false},
      {"a long name cut short",
       {"--stat", "5", "--po", port, "--local", local, "mkdir", "/H0/C"},
       "/H0/C",
       false},
      {"a flag after the operands",
       {"--station=5", "--port=" + port, "--local-port=" + local, "mkdir", "/H0/D", "-v"},
       "/H0/D",
       true},
      {"an operand starting with '-' after --",
       {"--station=5", "--port=" + port, "--local-port=" + local, "mkdir", "--", "-E"},
       "-E",
       false},
  };
  // The engine keeps every request across runs, so each run waits for one more than the total so
  // far and checks the last.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    // Only the run with -v writes a mkdir line to standard error.
    EXPECT_EQ(run.err.rfind("lodex-node: mkdir ", 0) == 0, c.verbose) << run.err;
    ASSERT_TRUE(engine.WaitForRequests(++requests));
    const Record r = engine.Requests().back();
    EXPECT_EQ(std::string(r.begin(), r.begin() + 2), "05");  // --station 5
    EXPECT_EQ(nodetest::String1(r), c.path);
  }
}

// A refused line is followed by a good one. The good run must parse from its first word, so the v
// left unread in -xv must not turn on verbose output for it.
TEST_F(NodeToolTest, EachRunParsesItsCommandLineFromTheStart) {
  FakeEngine engine(AcceptOperations);
  // Refused at the x, with the v of the same word not yet read.
  const ToolRun refused = RunTool({"-xv", "mkdir", "/H0/A"});
  EXPECT_EQ(refused.err.rfind("lodex-node: unknown option -x\n", 0), 0u) << refused.err;
  const ToolRun run = RunTool(Join(Options(engine), {"mkdir", "/H0/A"}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(run.err, "");  // nothing of the refused line, such as its v
  ASSERT_TRUE(engine.WaitForRequests(1));
  EXPECT_EQ(nodetest::String1(engine.Requests().back()), "/H0/A");
}

// Finds each command's usage line, which starts a new line indented by two spaces. Its example
// must appear after that line and before the next command's, so an example cannot be credited to
// the wrong command.
TEST_F(NodeToolTest, HelpListsEachCommandWithAnExample) {
  const ToolRun run = RunTool({"--help"});
  EXPECT_EQ(run.exitCode, kExitOk);
  struct Command {
    const char* usage;
    const char* example;
  };
  const Command commands[] = {
      {"get NODEPATH LOCALFILE", "lodex-node get /H0/CONFIG.TXT config.txt"},
      {"put LOCALFILE NODEPATH", "lodex-node --station 5 put build.log /H0/LOGS/BUILD.LOG"},
      {"dir PATH", "lodex-node dir /H0/DATA"},
      {"ls PATH", "lodex-node ls /H0/DATA"},
      {"find PATH", "lodex-node find /H0"},
      {"mkdir PATH", "lodex-node mkdir /H0/NEW"},
      {"rmdir PATH", "lodex-node rmdir /H0/OLD"},
      {"rm PATH", "lodex-node rm /H0/DATA/OLD.LOG"},
      {"free PATH", "lodex-node free /H0"},
      {"stat PATH", "lodex-node stat /H0/DATA/A.TXT"},
      {"touch PATH [DATE TIME]", "lodex-node touch /H0/DATA/A.TXT 2024-03-01 12:30:00.250"},
      {"msg TEXT", "lodex-node msg "},
      {"announce ", "lodex-node --station 7 announce"},
  };
  std::vector<size_t> starts;
  for (const Command& c : commands) {
    starts.push_back(run.out.find(std::string("\n  ") + c.usage));
    ASSERT_NE(starts.back(), std::string::npos) << c.usage;
  }
  // The announce note bounds the last command's section.
  starts.push_back(run.out.find("\nnote on announce:"));
  // Each example lies between its command's line and the next command's.
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    SCOPED_TRACE(commands[i].usage);
    // A missing example gives npos, which is not less than the next start, so it fails as well.
    const size_t example = run.out.find(commands[i].example, starts[i]);
    EXPECT_LT(example, starts[i + 1]);
  }
  for (const char* part : {"--local-port", "--timeout SECONDS",
                           "announce makes the server take this station's number as its own",
                           "the command just delivers it"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run.err, "");
}

// Each listing command sends one 'T' request whose parameter is the listing mode and whose first
// string is the path. The server's CR-ended lines come out ended by LF.
TEST_F(NodeToolTest, ListingCommandsPrintTheServersTextWithLocalLineEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"dir", "800E"}, {"ls", "860E"}, {"find", "870E"}, {"free", "800D"}};
  for (const auto& [command, mode] : cases) {
    SCOPED_TRACE(command);
    // A new engine per command keeps Requests().front() this run's request.
    FakeEngine engine(nodetest::ServeTransferScript{"FIRST  1\rSECOND 2\r"});
    const ToolRun run = RunTool(Join(Options(engine), {command, "/H0/DATA"}));
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, "FIRST  1\nSECOND 2\n");
    EXPECT_EQ(run.err, "");
    const Record t = engine.Requests().front();
    EXPECT_EQ(t[REC_CODE], 'T');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 6), 4), mode);
    EXPECT_EQ(nodetest::String1(t), "/H0/DATA");
  }
}

TEST_F(NodeToolTest, OperationsPrintOnlyWhatTheyAreAskedFor) {
  // Every 'R' is answered 'U' with day 15682 (2026-12-07), 14:05:30.070.
  constexpr uint16_t kDay = 15682;
  // (14 * 60 + 5) * 60 + 30 = 50730 seconds, so 50730070 ms.
  constexpr uint32_t kMs = ((14 * 60 + 5) * 60 + 30) * 1000 + 70;
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    if (request[REC_CODE] != 'R') return;
    Record u = nodetest::ServerRecord(request[REC_JOB], 'U');
    // The reply carries the day at 15..16 and the milliseconds at 17..20, high byte first, with 21
    // in the chain byte at 14, just past those six bytes.
    u[14] = 21;
    u[15] = kDay >> 8;
    u[16] = kDay & 0xFF;
    for (int i = 0; i < 4; ++i) u[17 + i] = static_cast<uint8_t>(kMs >> (24 - 8 * i));
    e.Reply(u);
  });
  struct Case {
    std::vector<std::string> args;
    const char* mode;
    std::string out;
  };
  // Only stat prints, the reply's stamp as one line; the other operations leave standard output
  // empty.
  const Case cases[] = {
      {{"mkdir", "/H0/NEW"}, "801A", ""},
      {{"rmdir", "/H0/OLD"}, "801B", ""},
      {{"rm", "/H0/OLD.LOG"}, "8001", ""},
      {{"stat", "/H0/A.TXT"}, "8011", "2026-12-07 14:05:30.070\n"},
      {{"touch", "/H0/A.TXT", "2026-12-07", "14:05:30.07"}, "C011", ""},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ToolRun run = RunTool(Join(Options(engine), c.args));
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(engine.WaitForRequests(++requests));
    const Record r = engine.Requests().back();
    EXPECT_EQ(r[REC_CODE], 'R');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 6), 4), c.mode);
    EXPECT_EQ(nodetest::String1(r), c.args[1]);
  }
  // The stamp touch sent is the one stat printed.
  const Record touch = engine.Requests().back();
  // The byte at REC_CHAIN points past the path string, and touch puts its six stamp bytes right
  // after that chain byte, in the order the reply used.
  const int p = touch[REC_CHAIN];
  const uint8_t stamp[] = {kDay >> 8,
                           kDay & 0xFF,
                           static_cast<uint8_t>(kMs >> 24),
                           static_cast<uint8_t>(kMs >> 16),
                           static_cast<uint8_t>(kMs >> 8),
                           static_cast<uint8_t>(kMs)};
  EXPECT_EQ(std::memcmp(touch.data() + p + 1, stamp, sizeof stamp), 0);

  // With -v the operation reports its path and how long it took on standard error.
  const ToolRun verbose = RunTool(Join(Options(engine), {"-v", "mkdir", "/H0/NEW"}));
  EXPECT_EQ(verbose.exitCode, kExitOk);
  EXPECT_EQ(verbose.err.rfind("lodex-node: mkdir /H0/NEW done in ", 0), 0u) << verbose.err;
}

// msg joins its words with single spaces into one string, and a -- among them only ends option
// parsing. A text over 238 characters, the most one chained string can take in a record, is
// refused with the usage code before anything is sent.
TEST_F(NodeToolTest, MsgSendsItsWordsAsOneText) {
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    if (request[REC_CODE] == 'M') e.Reply(nodetest::ServerRecord(request[REC_JOB], 'Q', "0000"));
  });
  const ToolRun run = RunTool(Join(Options(engine), {"msg", "Band 3", "steht", "--", "-still"}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(nodetest::String1(engine.Requests().front()), "Band 3 steht -still");
  const ToolRun tooLong = RunTool(Join(Options(engine), {"msg", std::string(239, 'x')}));
  EXPECT_EQ(tooLong.exitCode, kExitUsage);
  EXPECT_EQ(tooLong.err, "lodex-node: message too long for one record (at most 238 characters)\n");
  EXPECT_EQ(engine.Requests().size(), 1u);
}

TEST_F(NodeToolTest, AnnounceDeliversTheFAndTellsWhatChanged) {
  // The handler never replies: announce only delivers its 'F' record and waits for no answer.
  FakeEngine engine([](const Record&, FakeEngine&) {});
  const ToolRun run = RunTool(Join(Options(engine, 3), {"announce"}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("takes 3 as its own station number: reach it with --server-station 3"),
            std::string::npos)
      << run.err;
  ASSERT_TRUE(engine.WaitForRequests(1));  // delivered: the engine takes it a moment later
  EXPECT_EQ(engine.Codes(), "F");
  // Station 3 travels as the digits 03, so byte 1 is '3'.
  EXPECT_EQ(engine.Requests().front()[1], '3');
}

TEST(NodeTimeTest, DatesAndTimesOfTheNodeCalendar) {
  struct Case {
    const char* date;
    const char* time;
    uint16_t day;
    uint32_t ms;
    const char* shown;
  };
  // Day 0 is 1983-12-31 and the time is milliseconds since midnight. Day 60 is 1984-02-29, since
  // day 1 is January 1 and 31 + 29 = 60. A fraction .07 means 70 ms, and a one-digit hour is
  // accepted.
  const Case cases[] = {
      {"1983-12-31", "00:00", 0, 0, "1983-12-31 00:00:00.000"},
      {"1984-01-01", "00:00:01.5", 1, 1500, "1984-01-01 00:00:01.500"},
      {"1984-02-29", "9:07", 60, (9 * 60 + 7) * 60000, "1984-02-29 09:07:00.000"},
      {"2000-03-01", "23:59:59.999", 5905, kMsPerDay - 1, "2000-03-01 23:59:59.999"},
      {"2026-12-07", "14:05:30.07", 15682, ((14 * 60 + 5) * 60 + 30) * 1000 + 70,
       "2026-12-07 14:05:30.070"},
      {"2163-06-05", "12:00", 65535, 12 * 3600000, "2163-06-05 12:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    NodeTime stamp;
    std::string error;
    ASSERT_TRUE(ParseNodeTime(c.date, c.time, &stamp, &error)) << error;
    EXPECT_EQ(stamp.date, c.day);
    EXPECT_EQ(stamp.time, c.ms);
    EXPECT_EQ(FormatNodeTime(stamp), c.shown);
  }
  // Every day the stamp can carry reads back as itself.
  for (uint32_t day = 0; day <= 0xFFFF; day += 7) {
    const NodeTime stamp{static_cast<uint16_t>(day), 45296789};
    const std::string shown = FormatNodeTime(stamp);
    NodeTime parsed;
    std::string error;
    ASSERT_TRUE(ParseNodeTime(shown.substr(0, 10), shown.substr(11), &parsed, &error)) << shown;
    ASSERT_EQ(parsed.date, day) << shown;
    ASSERT_EQ(parsed.time, stamp.time) << shown;
  }
}

TEST(NodeTimeTest, ImpossibleDatesAndTimesAreRefused) {
  // Refused: days outside 0..65535, days and times that do not exist (1900 was no leap year),
  // wrong field widths, trailing characters, an empty or four-digit fraction and empty input. Each
  // refusal must also fill error.
  const std::pair<const char*, const char*> cases[] = {
      {"1983-12-30", "23:59"},  // the day before day 0
      {"2163-06-06", "00:00"},  // beyond day 65535
      {"2023-02-29", "00:00"},         {"1900-02-29", "00:00"},    {"2024-04-31", "00:00"},
      {"2024-00-10", "00:00"},         {"2024-13-10", "00:00"},    {"2024-01-01", "24:00"},
      {"2024-01-01", "23:60"},         {"2024-01-01", "23:59:60"}, {"24-01-01", "00:00"},
      {"2024-1-01", "00:00"},          {"2024-01-01x", "00:00"},   {"2024-01-01", "123:00"},
      {"2024-01-01", "12:5"},          {"2024-01-01", "12:05:"},   {"2024-01-01", "12:05:00."},
      {"2024-01-01", "12:05:00.1234"}, {"2024-01-01", "12:05 "},   {"", ""},
  };
  for (const auto& [date, time] : cases) {
    SCOPED_TRACE(std::string(date) + " " + time);
    NodeTime stamp;
    std::string error;
    EXPECT_FALSE(ParseNodeTime(date, time, &stamp, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(NodeTimeTest, InstantsBecomeLocalNodeTime) {
  // US Eastern time: five hours behind UTC in winter, four in summer.
  testutil::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    int64_t seconds;
    int ms;
    bool carried;
    const char* shown;
  };
  // The first instant is 19:00 of day 0 locally. One day earlier falls before day 0, as does
  // instant 0, so NodeTimeFromUnix returns false for both.
  const Case cases[] = {
      {441763200, 0, true, "1983-12-31 19:00:00.000"},     // 1984-01-01 00:00 UTC
      {1690000000, 250, true, "2023-07-22 00:26:40.250"},  // 04:26:40 UTC, summer
      {1700000000, 999, true, "2023-11-14 17:13:20.999"},  // 22:13:20 UTC, winter
      {441763200 - 24 * 3600, 0, false, ""},               // before day 0
      {0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    NodeTime stamp;
    ASSERT_EQ(NodeTimeFromUnix(c.seconds, c.ms, &stamp), c.carried);
    if (c.carried) {
      EXPECT_EQ(FormatNodeTime(stamp), c.shown);
    }
  }
}

TEST(NodeTextTest, ServerTextBecomesLocalUtf8LinesAndTheEndMarkGoes) {
  // CR becomes LF, and a 0xFF is dropped only as the very last byte. An LF is kept, and every
  // other byte is read as code page 1252 and written as UTF-8, so 0x80 becomes three bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ONE\rTWO\r\xFF", "ONE\nTWO\n"},
      {"\r\r", "\n\n"},
      {"no line end", "no line end"},
      {std::string("a\xFF") + "b", "a\xC3\xBF" "b"},  // inside the text 0xFF is a letter
      {"keeps\nLF", "keeps\nLF"},
      {"Code page 1252 \xE4\xF6\xFC \x80\r", "Code page 1252 \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC\n"},
  };
  for (const auto& [server, local] : cases) EXPECT_EQ(ServerTextToLocal(server), local);
}

TEST(NodeTextTest, TypedTextGoesOutInTheNodesCodePage) {
  // Typed UTF-8 is converted to code page 1252, and a character with no byte there goes out as
  // '?'.
  const std::pair<std::string, std::string> cases[] = {
      {"/ED/README.TXT", "/ED/README.TXT"},
      {"/ED/PR\xC3\x9C" "FUNG.TXT", "/ED/PR\xDC" "FUNG.TXT"},  // Ü
      {"\xE2\x82\xAC 5", "\x80 5"},                           // €
      {"\xE2\x9C\x93 done", "? done"},                        // no form in the code page
  };
  for (const auto& [typed, sent] : cases) EXPECT_EQ(NodeTextOf(typed), sent);
}

// Two gets with the same --local-port both complete, and the engine's socket counts one peer
// because both runs send from the same address and port.
TEST_F(NodeToolTest, GetTwiceInARowWithTheSameStation) {
  const std::string content(5000, 'q');
  FakeEngine engine(nodetest::ServeEveryReadScript{content, {}});
  for (const char* name : {"first.bin", "second.bin"}) {
    SCOPED_TRACE(name);
    const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/DATA.BIN", Path(name)}));
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(Path(name)), content);
  }
  EXPECT_EQ(engine.Socket().GetPeerCount(), 1);
}

// When LOCALFILE is a directory, the file is written inside it under the last part of the node
// path. -v reports the target and its byte count.
TEST_F(NodeToolTest, GetIntoADirectoryTakesTheNodeFileName) {
  FakeEngine engine(nodetest::ServeFileScript{"abc"});
  const ToolRun run =
      RunTool(Join(Options(engine), {"-v", "get", "/H0/SUB/NAME.TXT", dir_.Path()}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(ReadFile(Path("NAME.TXT")), "abc");
  const std::string report = "lodex-node: copied /H0/SUB/NAME.TXT to " + Path("NAME.TXT");
  EXPECT_NE(run.err.find(report + ": 3 bytes"), std::string::npos)
      << run.err;
}

// The bytes the engine stores must equal the local file, and the given station must appear in the
// request.
TEST_F(NodeToolTest, PutCopiesTheLocalFile) {
  const std::string content(1000, 'w');
  std::ofstream(Path("in.txt"), std::ios::binary) << content;
  FakeEngine engine(nodetest::StoreFileScript{});
  const ToolRun run = RunTool(Join(Options(engine, 7), {"put", Path("in.txt"), "/H0/OUT.TXT"}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(nodetest::ReceivedData(engine.Requests()), content);
  EXPECT_EQ(engine.Requests().front()[1], '7');
}

// Every request gets an 'L' reply with parameter 0032. The tool reports it as error 50 with its
// text and the failed exit code, and leaves no local file.
TEST_F(NodeToolTest, RefusalIsReportedWithTheServersErrorText) {
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    Record l = nodetest::ServerRecord(request[REC_JOB], 'L', "0032");
    l[10] = 0;
    e.Reply(l);
  });
  const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/NONE", Path("x")}));
  EXPECT_EQ(run.exitCode, kExitFailed);
  EXPECT_EQ(run.err,
            "lodex-node: server refused: error 50: >> #LODEX:SN01/:FILE NOT FOUND (NETWORK)\n");
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(NodeToolTest, SilentServerEndsInATimeOutMessage) {
  // Bound to any free port and never read, this endpoint never answers, so the 0.3 second timeout
  // runs out. Without --station the message names station 48.
  platform::UdpEndpoint silent;
  ASSERT_TRUE(silent.Create() && silent.Bind(0));
  const ToolRun run = RunTool({"--port", std::to_string(silent.LocalPort()), "--local-port",
                           std::to_string(localPort_), "--timeout", "0.3", "get", "/H0/X",
                           Path("x")});
  EXPECT_EQ(run.exitCode, kExitFailed);
  const std::string expected = "lodex-node: no answer from server 127.0.0.1:" +
                               std::to_string(silent.LocalPort()) + " (station 48): ";
  EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(NodeToolTest, LocalPortInUseIsReported) {
  platform::UdpEndpoint holder;
  // Holding the port first makes the tool's own bind fail.
  ASSERT_TRUE(holder.Create() && holder.Bind(localPort_));
  const ToolRun run =
      RunTool({"--local-port", std::to_string(localPort_), "get", "/H0/X", Path("x")});
  EXPECT_EQ(run.exitCode, kExitFailed);
  EXPECT_NE(run.err.find("cannot bind local UDP port " + std::to_string(localPort_)),
            std::string::npos)
      << run.err;
}

// The engine answers 'S' with a 'K' count of 0 and raises SIGINT when a 'D' arrives. The tool must
// exit with the interrupted code, leave no file and send a third request, an 'L' with 000E, to
// abort the server's job.
TEST_F(NodeToolTest, InterruptAbortsTheServersJobAndLeavesNoFile) {
  // A test run in the background starts with SIGINT ignored.
  struct sigaction original {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  // original keeps the disposition the test started with, to put back at the end.
  sigaction(SIGINT, &byDefault, &original);
  // The server starts sending, then the operator presses Ctrl-C.
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    const int job = request[REC_JOB];
    if (request[REC_CODE] == 'S') e.Reply(nodetest::CountRecord(job, 'K', 0));
    if (request[REC_CODE] == 'D') ::raise(SIGINT);
  });
  const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/BIG", Path("big.bin")}));
  EXPECT_EQ(run.exitCode, kExitInterrupted);
  EXPECT_EQ(run.err, "lodex-node: interrupted\n");
  EXPECT_TRUE(DirEntries().empty());
  ASSERT_TRUE(engine.WaitForRequests(3));
  const Record abort = engine.Requests()[2];
  EXPECT_EQ(abort[REC_CODE], 'L');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(abort.data() + 6), 4), "000E");
  // The handler is gone again.
  struct sigaction now {};
  // Putting the original back also reads the current disposition into now, which must be the
  // default set above.
  sigaction(SIGINT, &original, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace node
