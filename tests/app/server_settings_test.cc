// The server's keys as the window and the daemon read them: line ends and
// encodings of files written by hand or by the window, defaults, values that
// cannot be taken, the own station and bad path map rows.
#include "app/server_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "app/settings_keys.h"
#include "link/allow_from.h"
#include "common/temp_files.h"

namespace {

using testfiles::ReadWhole;
using testfiles::WriteWhole;

// Fixture for the loader: each test gets its own temporary directory and a settings path inside
// it, and Load writes the given text there, runs LoadServerSettings on it and returns what the
// loader returned.
class ServerSettingsTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test at once if the directory could not be made, so no case writes
  // into a directory that does not exist.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Loads text as a settings file; the file must be left as it was.
  bool Load(const std::string& text, ServerSettings* settings, std::string* error) {
    WriteWhole(path_, text);
    const bool ok = LoadServerSettings(path_, settings, error);
    // EXPECT rather than ASSERT, so the loader's result is still returned and the caller's own
    // assertion on it still runs; a loader that rewrote line ends or encoding on reading would
    // fail here.
    EXPECT_EQ(ReadWhole(path_), text) << "the file was written";
    return ok;
  }

  testfiles::TempDir dir_{"server_settings"};
  // gtest builds a fresh fixture for each TEST_F, so every test starts with a new file at this
  // path.
  std::string path_ = dir_.File("winlodexd.ini");
};

// The same eleven keys are written with three different line ends and different unused lines, and
// each file must load into exactly the same settings.
TEST_F(ServerSettingsTest, HandWrittenAndWindowFilesGiveTheSameSettings) {
  ServerSettings expected;
  // paths is indexed from 0 while the key numbers start at 1: paths[0] is row 1 and paths[2] is
  // row 3, and row 2 stays default.
  expected.paths[0] = {"/ED", "/srv/winlodex/ed"};
  expected.paths[2] = {"/Prüfung", "/srv/winlodex/prüfung", "ro"};  // UTF-8 stays as it is
  expected.learnStation = false;
  // OwnStation is kept as the text of the key; turning it into a number is left to OwnStationOf,
  // tested below.
  expected.ownStation = "12";
  expected.logMask = 3;
  expected.logToFile = true;
  expected.logFile = "/var/log/winlodex/winlodexd.log";
  expected.followLinksOutside = true;

  const std::string keys[] = {
      "RTOSPath1=/ED",
      "ServerPath1=/srv/winlodex/ed",
      "RTOSPath3=/Prüfung",
      "ServerPath3=/srv/winlodex/prüfung",
      "AccessPath3=ro",
      "LearnSNfromNetwork=0",
      "OwnStation=12",
      "LogMask=3",
      "LogToFile=1",
      "LogFile=/var/log/winlodex/winlodexd.log",
      "FollowLinksOutside=1",
  };
  // extra is written before the keys, so the keys follow lines that must be skipped.
  struct Case {
    const char* name;
    std::string lineEnd;
    std::string extra;  // lines the server does not use
  };
  // LF with a commented key, a semicolon line and a blank line; CR LF with keys only the window
  // uses; and bare CR with no extra lines at all.
  const Case cases[] = {
      {"LF, by hand", "\n", "# RTOSPath2=/commented\n; LogMask=7\n\n"},
      {"CR LF, by the window", "\r\n",
       "MainFormTop=153\r\nMainFormLeft=393\r\nLogToWindow=1\r\nSettingsUnit=1\r\n"},
      {"CR only", "\r", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.extra;
    // Every key, the last included, gets the case's line end, e.g. "LogMask=3\r\n", so each file
    // ends with a line end.
    for (const std::string& key : keys) text += key + c.lineEnd;
    ServerSettings settings;
    std::string error;
    ASSERT_TRUE(Load(text, &settings, &error)) << c.name << ": " << error;
    // Whole-struct equality: had the commented "LogMask=7" or "RTOSPath2" line been taken, logMask
    // or paths[1] would differ and this would fail.
    EXPECT_TRUE(settings == expected) << c.name;
  }
}

// A key with an empty value counts as absent, and an unknown key is ignored, so the file loads
// without error.
TEST_F(ServerSettingsTest, AbsentOrEmptyKeysTakeTheWindowsDefaults) {
  ServerSettings settings;
  std::string error;
  ASSERT_TRUE(Load("LogMask=\nOwnStation=\nUnknown=1\n", &settings, &error)) << error;
  // Equality with a default-constructed struct first, then the defaults spelt out, so a change of
  // a default value fails here too.
  EXPECT_TRUE(settings == ServerSettings());
  EXPECT_TRUE(settings.learnStation);
  EXPECT_EQ(settings.ownStation, "48");
  EXPECT_EQ(settings.logMask, 1);
  EXPECT_FALSE(settings.logToFile);
  // paths always holds 16 rows, whatever the file names; ASSERT because other tests index it by
  // row number.
  ASSERT_EQ(settings.paths.size(), 16u);
}

// Each case has one value that is no integer; loading must fail and the error must hold the key,
// the value in single quotes, and the file's path.
TEST_F(ServerSettingsTest, AValueThatIsNoIntegerNamesItsKey) {
  const struct {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"LogMask=abc\n", "LogMask", "'abc'"},
      {"LearnSNfromNetwork=yes\n", "LearnSNfromNetwork", "'yes'"},
      {"LogToFile=1.0\n", "LogToFile", "'1.0'"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    std::string error;
    // The text is streamed as context so a failing case shows which file it was.
    EXPECT_FALSE(Load(c.text, &settings, &error)) << c.text;
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    EXPECT_NE(error.find(c.value), std::string::npos) << error;
    EXPECT_NE(error.find(path_), std::string::npos) << error;
  }
}

// A missing file or a directory must fail the load rather than quietly yield the defaults, and the
// error carries the system's reason.
TEST_F(ServerSettingsTest, AFileThatCannotBeReadIsAnErrorNotTheDefaults) {
  ServerSettings settings;
  std::string error;
  const std::string missing = dir_.File("missing.ini");
  EXPECT_FALSE(LoadServerSettings(missing, &settings, &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // dir_.Path() is the temporary directory itself, so reading it fails with the system's "Is a
  // directory".
  EXPECT_FALSE(LoadServerSettings(dir_.Path(), &settings, &error));
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

TEST(OwnStationTest, LearnedOrAFixedNumberFromMinusOneTo255) {
  // Cases: learning ignores OwnStation entirely; otherwise surrounding blanks and one '+' are
  // accepted, -1 to 255 is the range, and an empty value, an inner blank, hex, two signs or a
  // value too large for an int are refused.
  const struct {
    bool learn;
    const char* text;
    bool ok;
    int station;
  } cases[] = {
      {true, "nonsense", true, -1},  // learning: OwnStation is not looked at
      {false, "12", true, 12},       {false, " 7\t", true, 7},   {false, "+5", true, 5},
      {false, "-1", true, -1},       {false, "255", true, 255},  {false, "0", true, 0},
      {false, "256", false, 0},      {false, "-2", false, 0},    {false, "", false, 0},
      {false, "1 2", false, 0},      {false, "0x10", false, 0},  {false, "+-3", false, 0},
      {false, "99999999999", false, 0},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.learnStation = c.learn;
    settings.ownStation = c.text;
    // 1000 lies outside every expected value, so a successful case that left station unwritten
    // fails the comparison.
    int station = 1000;
    std::string error;
    // The text is quoted in the message so that blanks and the empty case stay visible.
    EXPECT_EQ(OwnStationOf(settings, &station, &error), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(station, c.station) << c.text;
    } else {
      // On failure the error must quote the key with the raw text, e.g. "OwnStation=256"; station
      // is not checked then.
      EXPECT_NE(error.find(std::string("OwnStation=") + c.text), std::string::npos) << error;
    }
  }
}

// PathMapRows turns the sixteen rows into a map: only rows with both sides set enter it, a half
// row, a relative or drive-letter server path or an access other than rw and ro is an error naming
// the row.
TEST(PathMapRowsTest, RowsWithBothSidesMakeTheMapAndAHalfOrRelativeRowIsBad) {
  struct Case {
    std::vector<std::pair<int, PathRow>> rows;  // row number (from 1), cells
    bool ok;
    std::vector<PathRow> map;
    const char* error;
  };
  // Cases: no rows, rows 1 and 5 with a gap, the last row 16, half rows, relative paths, access
  // with blanks and case kept as given, and a bad access word.
  const Case cases[] = {
      {{}, true, {}, ""},
      {{{1, {"/ED", "/srv/ed"}}, {5, {"/H0", "/srv/h0/"}}},
       true,
       {{"/ED", "/srv/ed"}, {"/H0", "/srv/h0/"}},
       ""},
      {{{16, {"/LAST", "/"}}}, true, {{"/LAST", "/"}}, ""},
      {{{1, {"/ED", "/srv/ed"}}, {3, {"/H0", ""}}},
       false,
       {},
       "path map row 3: RTOSPath3=/H0 has no ServerPath3"},
      {{{2, {"", "/srv/x"}}}, false, {}, "path map row 2: ServerPath2=/srv/x has no RTOSPath2"},
      {{{4, {"/ED", "srv/ed"}}}, false, {}, "path map row 4: ServerPath4=srv/ed is not an absolute path"},
      {{{4, {"/ED", "C:\\vestral"}}}, false, {}, "is not an absolute path"},
      {{{2, {"/A", "/srv/a", " RO "}}, {3, {"/B", "/srv/b", "rw"}}},
       true,
       {{"/A", "/srv/a", " RO "}, {"/B", "/srv/b", "rw"}},
       ""},
      {{{6, {"/A", "/srv/a", "read"}}},
       false,
       {},
       "path map row 6: AccessPath6=read is neither rw nor ro"},
  };
  for (const Case& c : cases) {
    ServerSettings settings;
    // Row numbers from 1 become indexes from 0; row 16 lands at paths[15].
    for (const auto& [n, row] : c.rows) settings.paths[static_cast<size_t>(n - 1)] = row;
    // The map starts with a sentinel row: success must replace it entirely, failure must leave it
    // untouched.
    std::vector<PathRow> map = {{"/OLD", "/old"}};
    std::string error;
    EXPECT_EQ(PathMapRows(settings, &map, &error), c.ok) << c.error;
    if (c.ok) {
      EXPECT_TRUE(map == c.map);
      // Each row keeps its number for the log lines that name it.
      for (size_t i = 0; i < map.size() && i < c.rows.size(); ++i) {
        // This pairs map[i] with the i-th case row, which holds because every successful case
        // lists only full rows in row order; e.g. row 5 of the second case sits at map[1] and must
        // keep number 5.
        EXPECT_EQ(map[i].number, c.rows[i].first);
      }
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // Checks the sentinel again, so a failure part-way through must not leave rows already built
      // in the map.
      EXPECT_TRUE(map == (std::vector<PathRow>{{"/OLD", "/old"}})) << "a bad map changes nothing";
    }
  }
}

}  // namespace

// What a file written by a person is checked for. Errors keep the service
// from taking the file; warnings are logged and change nothing.
class SettingsCheckTest : public ::testing::Test {
 protected:
  // An "ed" directory serves as a host directory that exists, and the FIFO "pipe" serves the
  // log-file-is-a-pipe case; mkfifo returns 0 on success.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_.File("ed"));
    ASSERT_EQ(::mkfifo(dir_.File("pipe").c_str(), 0600), 0);
  }

  // Writes the text and checks it as the service reads it, with no sandbox given.
  SettingsCheck Check(const std::string& text) {
    WriteWhole(path_, text);
    return CheckSettingsFile(path_, SettingsReader::kService);
  }
  // An absolute directory that exists, so map rows pointing at it draw no finding.
  std::string Ed() const { return dir_.File("ed"); }

  testfiles::TempDir dir_{"settings_check"};
  std::string path_ = dir_.File("winlodexd.ini");
};

using Level = SettingsFinding::Level;

// Failures show the findings as text.
void PrintTo(const SettingsFinding& finding, std::ostream* out) {
  *out << (finding.level == SettingsFinding::Level::kError ? "error: " : "warning: ")
       << finding.text;
}

// Each case gives a file text and the exact list of findings it must yield, errors and warnings
// alike.
TEST_F(SettingsCheckTest, FindingsOfSettingsFiles) {
  const std::string map = "RTOSPath1=/ED\nServerPath1=" + Ed() + "\n";
  const struct {
    const char* what;
    std::string text;
    std::vector<SettingsFinding> findings;
  } cases[] = {
      {"the README's own example", map, {}},
      {"blanks around '=' as admins write it", "RTOSPath1 = /ED\nServerPath1 = " + Ed() + "\n", {}},
      {"a slip of the keyboard",
       map + "AllowFrm=10.1.2.3\nJournalFlie=/var/log/j\n",
       {{Level::kWarning, "line 3: unknown key AllowFrm (did you mean AllowFrom?); ignored"},
        {Level::kWarning, "line 4: unknown key JournalFlie (did you mean JournalFile?); ignored"}}},
      {"a key nothing is close to", map + "Colour=blue\n",
       {{Level::kWarning, "line 3: unknown key Colour; ignored"}}},
      {"a look-alike letter (Cyrillic o)", map + "P\xD0\xBErt=49105\n",
       {{Level::kWarning, "line 3: unknown key P\\u043Ert; ignored"}}},
      {"a no-break space before '='", map + "Port\xC2\xA0=49105\n",
       {{Level::kWarning, "line 3: unknown key Port\\u00A0 (did you mean Port?); ignored"}}},
      {"a row beyond the sixteen", map + "RTOSPath17=/X\n",
       {{Level::kWarning, "line 3: unknown key RTOSPath17 (did you mean RTOSPath1?); ignored"}}},
      {"a key given twice", map + "LogMask=3\nlogmask=7\n",
       {{Level::kWarning, "line 4: logmask is given again; the value of line 3 is used"}}},
      {"a line that is no key", map + "RTOSPath2 /H0\n",
       {{Level::kWarning, "line 3: \"RTOSPath2 /H0\" is no NAME=VALUE; ignored"}}},
      {"an empty map", "# nothing mapped yet\n",
       {{Level::kWarning,
         "the path map is empty: nodes can reach no file (set RTOSPath1 and ServerPath1)"}}},
      {"AllowFrom entries that are no address", map + "AllowFrom=10.1.2.3, nodes\n",
       {{Level::kWarning, "AllowFrom: \"nodes\" is no IPv4 address or network; ignored"}}},
      {"every value that cannot be taken, not only the first",
       map + "LogMask=x\nPort=y\nLearnSNfromNetwork=0\nOwnStation=300\nListenAddress=eth0\n"
             "MetricsListen=9477\nRTOSPath2=/H0\n",
       {{Level::kError, "'x' is not a valid integer value for LogMask"},
        {Level::kError, "'y' is not a valid integer value for Port"},
        {Level::kError, "OwnStation=300 is no station number (-1 to 255)"},
        {Level::kError, "ListenAddress=eth0 is no IPv4 address"},
        {Level::kError,
         "MetricsListen=9477 is not ADDRESS:PORT (an IPv4 address and a port, e.g. 127.0.0.1:9477)"},
        {Level::kError, "path map row 2: RTOSPath2=/H0 has no ServerPath2"}}},
      {"a port out of range", map + "Port=70000\n",
       {{Level::kError, "Port=70000 is no UDP port (1 to 65535)"}}},
      {"port 0, which would bind a port nobody knows", map + "Port=0\n",
       {{Level::kError, "Port=0 is no UDP port (1 to 65535)"}}},
      {"flags that are neither on nor off",
       map + "FollowLinksOutside=5\nLearnSNfromNetwork=-7\nLogToFile=2\n",
       {{Level::kError, "LearnSNfromNetwork=-7 is neither 0 nor 1"},
        {Level::kError, "LogToFile=2 is neither 0 nor 1"},
        {Level::kError, "FollowLinksOutside=5 is neither 0 nor 1"}}},
      {"values that mean nothing", map + "LogMask=9999\nJobIdleTimeout=-5\nOwnStation=999\n",
       {{Level::kWarning, "OwnStation=999 is no station number (-1 to 255); unused while "
                          "LearnSNfromNetwork=1"},
        {Level::kWarning, "LogMask=9999 holds bits other than 1, 2 and 4 (user messages, "
                          "transactions, packets); they mean nothing"},
        {Level::kWarning, "JobIdleTimeout=-5 is below 0; taken as 0: jobs are kept for ever"}}},
      {"every bit of LogMask", map + "LogMask=7\nJobIdleTimeout=0\n", {}},
      {"addresses no host has",
       map + "ListenAddress=255.255.255.255\n",
       {{Level::kError, "ListenAddress=255.255.255.255 is a multicast, broadcast or \"this "
                        "network\" address, not an address of this host"}}},
      {"a multicast address", map + "ListenAddress=224.0.0.1\n",
       {{Level::kError, "ListenAddress=224.0.0.1 is a multicast, broadcast or \"this network\" "
                        "address, not an address of this host"}}},
      {"\"this network\"", map + "ListenAddress=0.0.0.1\n",
       {{Level::kError, "ListenAddress=0.0.0.1 is a multicast, broadcast or \"this network\" "
                        "address, not an address of this host"}}},
      {"every address, spelt out", map + "ListenAddress=0.0.0.0\n", {}},
      {"an address of another host (TEST-NET-2)", map + "ListenAddress=198.51.100.7\n",
       {{Level::kWarning, "ListenAddress=198.51.100.7 is no address of this host now (Cannot "
                          "assign requested address): nothing can listen there until it is"}}},
      {"metrics on an address of another host", map + "MetricsListen=198.51.100.7:9477\n",
       {{Level::kWarning, "MetricsListen=198.51.100.7:9477 is no address of this host now "
                          "(Cannot assign requested address): nothing can listen there until it "
                          "is; no metrics are served"}}},
      {"a port only privileged programs may take", map + "Port=1000\n",
       {{Level::kWarning,
         "Port=1000 is below 1024: the service, which has no privilege, cannot listen there"}}},
      {"every source by a prefix of 0", map + "AllowFrom=127.0.0.1/0\n",
       {{Level::kWarning, "AllowFrom: a network of prefix length 0 is every IPv4 address: every "
                          "source is served"}}},
      {"control characters in values", map + "JournalFile=/var/log/j\x01.log\n",
       {{Level::kWarning, "JournalFile holds control characters (\\x01)"}}},
      {"a log file without a name", map + "LogToFile=1\n",
       {{Level::kWarning, "LogToFile=1, but LogFile is empty: nothing is logged to a file"}}},
      {"a relative log file", map + "LogToFile=1\nLogFile=lodex.log\n",
       {{Level::kWarning, "LogFile=lodex.log is no absolute path: it would be opened in the "
                          "working directory of the process (/ under the unit)"}}},
      {"a log file that is a directory", map + "LogToFile=1\nLogFile=" + Ed() + "\n",
       {{Level::kWarning,
         "LogFile=" + Ed() + " is a directory, not a file: nothing is logged to a file"}}},
      {"a log file that is a pipe", map + "LogToFile=1\nLogFile=" + dir_.File("pipe") + "\n",
       {{Level::kWarning,
         "LogFile=" + dir_.File("pipe") + " is a pipe, not a file: nothing is logged to a file"}}},
      {"a journal in a missing directory", map + "JournalFile=" + Ed() + "/gone/t.jsonl\n",
       {{Level::kWarning, "JournalFile=" + Ed() + "/gone/t.jsonl: the directory " + Ed() +
                              "/gone does not exist: no transfer is journaled"}}},
      {"journal and log in one file, spelt two ways",
       map + "LogToFile=1\nLogFile=" + Ed() + "/l\nJournalFile=" + Ed() + "/../ed//l\n",
       {{Level::kWarning, "JournalFile and LogFile name the same file: their lines would mix"}}},
      {"a log in the settings file itself", map + "LogToFile=1\nLogFile=" + path_ + "\n",
       {{Level::kWarning,
         "LogFile names the settings file itself: its lines would become settings"}}},
      {"metrics on a multicast address", map + "MetricsListen=224.0.0.1:9477\n",
       {{Level::kError, "MetricsListen=224.0.0.1:9477 is a multicast, broadcast or \"this "
                        "network\" address, not an address of this host"}}},
      {"a comment after a value",
       map + "JournalFile=" + Ed() + "/t.jsonl   # transfers\n",
       {{Level::kWarning, "JournalFile=" + Ed() +
                              "/t.jsonl   # transfers: a comment must stand on a line of its "
                              "own; here it is part of the value"}}},
      {"DEL, C1 and a mark that reverses what follows",
       map + "JournalFile=" + Ed() + "/a\x7f" "b\xc2\x85" "c\xe2\x80\xae" "d\n",
       {{Level::kWarning, "JournalFile holds control characters (\\x7F\\u0085\\u202E)"}}},
      {"a log file in a missing directory",
       map + "LogToFile=1\nLogFile=" + Ed() + "/gone/l.log\n",
       {{Level::kWarning, "LogFile=" + Ed() + "/gone/l.log: the directory " + Ed() +
                              "/gone does not exist: nothing is logged to a file"}}},
      {"a log file that can be made", map + "LogToFile=1\nLogFile=" + Ed() + "/l.log\n", {}},
      {"a log file named while logging to it is off", map + "LogFile=" + Ed() + "/gone/l.log\n",
       {}},
  };
  // SCOPED_TRACE prints the case's description with any failure in the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SettingsCheck check = Check(c.text);
    // The lists compare element by element, so order counts, and it is not the file's line order:
    // in the flags case FollowLinksOutside comes first in the text but last among the findings.
    EXPECT_EQ(check.findings, c.findings);
    bool error = false;
    // HasError must be true exactly when at least one expected finding is an error; warnings alone
    // leave it false.
    for (const SettingsFinding& f : c.findings) error |= f.level == Level::kError;
    EXPECT_EQ(check.HasError(), error);
  }
}

// What desktop editors save besides UTF-8 is read, or refused with the
// reason; a file that is no settings file is never taken for an empty one.
TEST_F(SettingsCheckTest, FileFormsAreReadOrRefused) {
  // AccessPath1=ro comes first, so a reader that lost the first key would yield a writable row and
  // fail the read-only check.
  const std::string keys = "AccessPath1=ro\r\nRTOSPath1=/ED\r\nServerPath1=" + Ed() + "\r\n";
  // Prefixes the byte-order mark for the chosen order and widens each ASCII byte to two with a
  // zero byte, e.g. 'A' becomes "A\0" little-endian and "\0A" big-endian; it is right for ASCII
  // input only.
  const auto utf16 = [](const std::string& ascii, bool littleEndian) {
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : ascii) {
      // Braces make a two-character string; std::string(c, '\0') with parentheses would be the
      // count-and-character constructor.
      out += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
  };
  // Dropping the two-byte mark leaves little-endian text with a zero byte after every character.
  std::string withoutMark = utf16(keys, true).substr(2);
  const struct {
    const char* what;
    std::string text;
    const char* error;  // null: taken like the UTF-8 file
  } cases[] = {
      {"UTF-16 little-endian with its mark (Notepad's \"Unicode\")", utf16(keys, true), nullptr},
      {"UTF-16 big-endian with its mark", utf16(keys, false), nullptr},
      {"UTF-16 without its mark", withoutMark, "holds NUL bytes: no text"},
      {"UTF-16 cut in the middle of a character", utf16(keys, true) + "A", "is not well-formed UTF-16"},
      {"larger than any settings file", std::string(kMaxSettingsFileBytes + 1, '#'),
       "is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SettingsCheck check = Check(c.text);
    // An accepted form must yield no findings and the one row read-only, which shows the first key
    // survived the decoding.
    if (c.error == nullptr) {
      EXPECT_TRUE(check.findings.empty());
      ASSERT_EQ(check.rows.size(), 1u);
      EXPECT_TRUE(IsReadOnlyAccess(check.rows[0].access));
      continue;
    }
    // A refused form gives exactly one finding, an error, whose text contains the expected reason.
    ASSERT_EQ(check.findings.size(), 1u);
    EXPECT_EQ(check.findings[0].level, Level::kError);
    EXPECT_NE(check.findings[0].text.find(c.error), std::string::npos) << check.findings[0].text;
    ServerSettings settings;
    std::string error;
    // The loader used by the daemon refuses the same files.
    EXPECT_FALSE(LoadServerSettings(path_, &settings, &error));  // --check-path refuses it too
  }
}

// What is no file is refused at once: a device that never ends is not read
// on, a pipe without a writer is not waited for.
TEST_F(SettingsCheckTest, WhatIsNoFileIsRefusedWithoutWaiting) {
  // A FIFO in the temporary directory with no writer: a reading open of it blocks until a writer
  // comes, so a checker that opened it that way would hang this test.
  const std::string fifo = dir_.File("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "/dev/zero is no regular file (a pipe or a device): no settings file"},
      {fifo, fifo + " is no regular file (a pipe or a device): no settings file"},
      {Ed(), Ed() + " cannot be read: Is a directory"},
      {dir_.File("none.ini"), "cannot read " + dir_.File("none.ini") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const SettingsCheck check = CheckSettingsFile(c.path, SettingsReader::kService);
    ASSERT_EQ(check.findings.size(), 1u) << c.path;
    // Exact text, unlike the substring checks of the file-form test.
    EXPECT_EQ(check.findings[0].text, c.error);
    EXPECT_TRUE(check.HasError());
  }
}

// Checked from an operator's shell, the service's unit decides what the
// service sees: rows it cannot write, cannot see, or sees in a /tmp of its own.
TEST_F(SettingsCheckTest, FromAShellTheUnitsSandboxDecides) {
  // A directory that exists but is left out of the sandbox's writable paths.
  std::filesystem::create_directories(dir_.File("elsewhere"));
  // Builds the three keys of row n, writable unless access says otherwise, e.g. row(2, "/x") gives
  // "RTOSPath2=/R2\nServerPath2=/x\nAccessPath2=rw\n".
  const auto row = [](int n, const std::string& server, const char* access = "rw") {
    const std::string k = std::to_string(n);
    return "RTOSPath" + k + "=/R" + k + "\nServerPath" + k + "=" + server + "\nAccessPath" + k +
           "=" + access + "\n";
  };
  // A strict unit that hides the home directories and lets the service write only the "ed"
  // directory and /var/log/winlodex.
  platform::ServiceSandbox strict;
  strict.protectHome = true;
  strict.strict = true;
  strict.writablePaths = {Ed(), "/var/log/winlodex"};
  // A unit with its own /tmp and nothing else set.
  platform::ServiceSandbox privateTmp;
  privateTmp.privateTmp = true;
  // Shared tail of the private-/tmp finding for a row.
  const std::string privateTmpRow =
      " lies in the service's own private /tmp or /var/tmp: other programs never see what nodes "
      "write there, and it goes when the service stops";
  const struct {
    const char* what;
    const platform::ServiceSandbox* sandbox;
    std::string text;
    std::vector<std::string> findings;
  } cases[] = {
      {"ProtectSystem=strict and ProtectHome=", &strict,
       row(1, Ed()) + row(2, dir_.File("elsewhere")) + row(3, dir_.File("elsewhere"), "ro") +
           row(4, "/root") + "LogToFile=1\nLogFile=" + dir_.File("l.log") + "\n",
       {"path map row 2: host directory " + dir_.File("elsewhere") +
            " is read-only to the service: it lies outside the unit's ReadWritePaths= (add it "
            "with systemctl edit)",
        "path map row 4: host directory /root lies in /home, /root or /run/user, which the "
        "unit's ProtectHome= hides from the service",
        "LogFile=" + dir_.File("l.log") +
            " is read-only to the service: it lies outside the unit's ReadWritePaths= and "
            "LogsDirectory= (/var/log/winlodex)"}},
      {"PrivateTmp=", &privateTmp,
       row(1, "/var/tmp") + "LogToFile=1\nLogFile=/tmp/l.log\n",
       {"path map row 1: host directory /var/tmp" + privateTmpRow,
        "LogFile=/tmp/l.log lies in the service's own private /tmp or /var/tmp: it goes when "
        "the service stops"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWhole(path_, c.text);
    // The sandbox is the third argument; the same file is checked as the service and then as the
    // window.
    const SettingsCheck check = CheckSettingsFile(path_, SettingsReader::kService, c.sandbox);
    std::vector<std::string> texts;
    for (const SettingsFinding& f : check.findings) texts.push_back(f.text);
    // Only the texts are compared here, not the levels.
    EXPECT_EQ(texts, c.findings);
    // The window sees the host as it is.
    const SettingsCheck window = CheckSettingsFile(path_, SettingsReader::kWindow, c.sandbox);
    // Checked as the window with the same sandbox, no finding may speak of the service, so the
    // sandbox findings belong to the service reader alone.
    for (const SettingsFinding& f : window.findings) {
      EXPECT_EQ(f.text.find("service"), std::string::npos) << f.text;
    }
  }
}

// A byte-order mark must not cost the first key: a read-only row stays
// read-only, an AllowFrom stays a restriction.
TEST_F(SettingsCheckTest, AByteOrderMarkCostsNoKey) {
  // Each const char* is copied into a std::string so it can be joined with + and indexed below.
  for (const std::string first : {"AccessPath1=ro", "AllowFrom=10.1.2.3"}) {
    // EF BB BF is the UTF-8 byte-order mark, put right before the first key.
    const SettingsCheck check =
        Check("\xEF\xBB\xBF" + first + "\r\nRTOSPath1=/ED\r\nServerPath1=" + Ed() + "\r\n");
    EXPECT_TRUE(check.findings.empty()) << first;
    ASSERT_EQ(check.rows.size(), 1u);
    // The first two letters tell the cases apart: "Ac" is the access key, "Al" the AllowFrom key.
    if (first[0] == 'A' && first[1] == 'c') {
      EXPECT_TRUE(IsReadOnlyAccess(check.rows[0].access));
    } else {
      // settings.allowFrom keeps the raw text of the key, mark removed.
      EXPECT_EQ(check.settings.allowFrom, "10.1.2.3");
    }
  }
}

// 64 single addresses make an AllowFrom of over 1,023 characters: every one
// of them is served, none beyond.
TEST_F(SettingsCheckTest, ALongAllowFromIsTakenWhole) {
  std::string list;
  for (int i = 0; i < 64; ++i) list += (i ? ", 192.168.10." : "192.168.10.") + std::to_string(100 + i) + "/32";
  // Guards that the list really passes 1023 characters, so the case tests what it names.
  ASSERT_GT(list.size(), 1023u);
  const SettingsCheck check = Check("RTOSPath1=/ED\nServerPath1=" + Ed() + "\nAllowFrom=" + list + "\n");
  EXPECT_TRUE(check.findings.empty());
  std::vector<std::string> rejected;
  // Parses the stored text again; rejected collects every entry that could not be taken.
  const std::vector<Ipv4Network> networks = ParseAllowFrom(check.settings.allowFrom, &rejected);
  EXPECT_TRUE(rejected.empty());
  ASSERT_EQ(networks.size(), 64u);
  // The last entry is i = 63, which gives 100 + 63.
  EXPECT_EQ(networks.back(), (Ipv4Network{0xC0A80AA3u, 32}));  // 192.168.10.163
}

// FindSettingsKey matches names without regard to case and gives the row number of path keys, 0
// for others; NearestSettingsKey gives the key's own spelling, a close key for a slip, or an empty
// string when nothing is close.
TEST(SettingsKeysTest, KeysAreKnownWhateverTheirCaseAndSlipsGetTheNearest) {
  const struct {
    const char* name;
    bool known;
    int row;
    const char* nearest;
  } cases[] = {
      {"AllowFrom", true, 0, "AllowFrom"},     {"allowfrom", true, 0, "AllowFrom"},
      {"RTOSPath1", true, 1, "RTOSPath1"},     {"serverpath16", true, 16, "ServerPath16"},
      {"RTOSPath0", false, 0, "RTOSPath1"},    {"RTOSPath01", false, 0, "RTOSPath1"},
      {"RTOSPath", false, 0, "RTOSPath1"},     {"AllowFrm", false, 0, "AllowFrom"},
      {"JournalFlie", false, 0, "JournalFile"}, {"Port", true, 0, "Port"},
      {"Prot", false, 0, "Port"},              {"Colour", false, 0, ""},
      {"X", false, 0, ""},                     {"MainFormTop", true, 0, "MainFormTop"},
  };
  for (const auto& c : cases) {
    // -1 is no row any key yields, so a known key that left row unwritten fails; for unknown keys
    // row is not checked.
    int row = -1;
    EXPECT_EQ(FindSettingsKey(c.name, &row) != nullptr, c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(row, c.row) << c.name;
    }
    // For a known key the nearest is the key in its own spelling, e.g. "allowfrom" gives
    // "AllowFrom".
    EXPECT_EQ(NearestSettingsKey(c.name), c.nearest) << c.name;
  }
}
