// The server's keys as the window and the daemon read them: line ends and
// encodings of files written by hand or by the window, defaults, values that
// cannot be taken, the own station and bad path map rows.
#include "app/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Settings.h"
#include "common/temp_files.h"

namespace {

using testfiles::ReadWhole;
using testfiles::WriteWhole;

class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Loads text as a settings file; the file must be left as it was.
  bool Load(const std::string& text, ServerSettings* settings, std::string* error) {
    WriteWhole(path_, text);
    const bool ok = LoadServerSettings(path_, settings, error);
    EXPECT_EQ(ReadWhole(path_), text) << "the file was written";
    return ok;
  }

  testfiles::TempDir dir_{"server_settings"};
  std::string path_ = dir_.File("winlodexd.ini");
};

TEST_F(ServerSettingsTest, HandWrittenAndWindowFilesGiveTheSameSettings) {
  ServerSettings expected;
  expected.paths[0] = {"/ED", "/srv/winlodex/ed"};
  expected.paths[2] = {"/Prüfung", "/srv/winlodex/prüfung", "ro"};  // UTF-8 stays as it is
  expected.learnStation = false;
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
  struct Case {
    const char* name;
    std::string lineEnd;
    std::string extra;  // lines the server does not use
  };
  const Case cases[] = {
      {"LF, by hand", "\n", "# RTOSPath2=/commented\n; LogMask=7\n\n"},
      {"CR LF, by the window", "\r\n",
       "MainFormTop=153\r\nMainFormLeft=393\r\nLogToWindow=1\r\nSettingsUnit=1\r\n"},
      {"CR only", "\r", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.extra;
    for (const std::string& key : keys) text += key + c.lineEnd;
    ServerSettings settings;
    std::string error;
    ASSERT_TRUE(Load(text, &settings, &error)) << c.name << ": " << error;
    EXPECT_TRUE(settings == expected) << c.name;
  }
}

TEST_F(ServerSettingsTest, AbsentOrEmptyKeysTakeTheWindowsDefaults) {
  ServerSettings settings;
  std::string error;
  ASSERT_TRUE(Load("LogMask=\nOwnStation=\nUnknown=1\n", &settings, &error)) << error;
  EXPECT_TRUE(settings == ServerSettings());
  EXPECT_TRUE(settings.learnStation);
  EXPECT_EQ(settings.ownStation, "48");
  EXPECT_EQ(settings.logMask, 1);
  EXPECT_FALSE(settings.logToFile);
  ASSERT_EQ(settings.paths.size(), 16u);
}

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
    EXPECT_FALSE(Load(c.text, &settings, &error)) << c.text;
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    EXPECT_NE(error.find(c.value), std::string::npos) << error;
    EXPECT_NE(error.find(path_), std::string::npos) << error;
  }
}

TEST_F(ServerSettingsTest, AFileThatCannotBeReadIsAnErrorNotTheDefaults) {
  ServerSettings settings;
  std::string error;
  const std::string missing = dir_.File("missing.ini");
  EXPECT_FALSE(LoadServerSettings(missing, &settings, &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(LoadServerSettings(dir_.Path(), &settings, &error));
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

TEST(OwnStationTest, LearnedOrAFixedNumberFromMinusOneTo255) {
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
    int station = 1000;
    std::string error;
    EXPECT_EQ(OwnStationOf(settings, &station, &error), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(station, c.station) << c.text;
    } else {
      EXPECT_NE(error.find(std::string("OwnStation=") + c.text), std::string::npos) << error;
    }
  }
}

TEST(PathMapRowsTest, RowsWithBothSidesMakeTheMapAndAHalfOrRelativeRowIsBad) {
  struct Case {
    std::vector<std::pair<int, PathRow>> rows;  // row number (from 1), cells
    bool ok;
    std::vector<PathRow> map;
    const char* error;
  };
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
    for (const auto& [n, row] : c.rows) settings.paths[static_cast<size_t>(n - 1)] = row;
    std::vector<PathRow> map = {{"/OLD", "/old"}};
    std::string error;
    EXPECT_EQ(PathMapRows(settings, &map, &error), c.ok) << c.error;
    if (c.ok) {
      EXPECT_TRUE(map == c.map);
      // Each row keeps its number for the log lines that name it.
      for (size_t i = 0; i < map.size() && i < c.rows.size(); ++i) {
        EXPECT_EQ(map[i].number, c.rows[i].first);
      }
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_TRUE(map == (std::vector<PathRow>{{"/OLD", "/old"}})) << "a bad map changes nothing";
    }
  }
}

}  // namespace
