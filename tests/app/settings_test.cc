/*
 * Tests the settings store MSettings against real files in a temporary directory. It covers how
 * the store's path follows from the executable, and how a file is loaded: any line end, names
 * matched without case, blanks, a byte-order mark, comments and code page 1252. It also covers how
 * values are read and converted, and how the store saves when it is destroyed, writing CR LF lines
 * sorted without case and adding the SettingsUnit marker. Most tests go through RoundTrip, which
 * writes the text, opens a store, lets a lambda work on it and reads back what the destruction
 * saved. Tests that only read call DiscardChanges so that nothing is written back.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <string>
#include <vector>

#include "common/temp_files.h"
#include "settings_file.h"

namespace {

using apptest::CrLfLines;
using testfiles::ReadWhole;
using testfiles::WriteWhole;

class SettingsTest : public ::testing::Test {
 protected:
  // Every test works inside dir, so a directory that could not be made stops the test before any
  // file is touched.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // Loads text as the settings file, lets fn work on the store, saves, and
  // returns the lines written.
  template <typename Fn>
  std::vector<std::string> RoundTrip(const std::string& text, Fn fn) {
    WriteWhole(path, text);
    {
      // The store lives only in this block because its destruction does the save; reading the file
      // inside the block would still show the text WriteWhole put there.
      MSettings settings(path);
      fn(settings);
    }
    // Splitting only on CR LF makes a line saved with a lone LF stay joined to the next one, so
    // the comparison also checks the line ends.
    return CrLfLines(ReadWhole(path));
  }

  testfiles::TempDir dir{"app_settings"};
  // Built from dir, which must stay declared above it because members are initialised in
  // declaration order.
  std::string path = dir.File("winlodex.ini");
};

TEST(SettingsPathTest, ExtensionOfTheFileNameIsReplacedOrAppended) {
  const struct {
    const char* executable;
    const char* settings;
  } cases[] = {
      {"/opt/lodex/winlodex", "/opt/lodex/winlodex.ini"},
      {"/opt/lodex/winlodex.exe", "/opt/lodex/winlodex.ini"},
      {"/opt/lodex-0.27/winlodex", "/opt/lodex-0.27/winlodex.ini"},
      {"winlodex.bin", "winlodex.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsPathForExecutable(c.executable), c.settings) << c.executable;
  }
}

TEST(SettingsPathTest, DefaultStoreLivesBesideTheRunningExecutable) {
  char exe[4096] = {};
  // readlink writes no terminating zero, so one byte of the zeroed buffer is held back to end the
  // string.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  MSettings settings;
  // A default store would otherwise save a file beside the test binary when it is destroyed.
  settings.DiscardChanges();  // leave the build directory alone
  EXPECT_EQ(settings.Path(), std::string(exe) + ".ini");
}

TEST_F(SettingsTest, FirstRunWritesMarkerFirstThenKeysInWriteOrderWithCrLf) {
  {
    MSettings settings(path);
    EXPECT_FALSE(settings.IsValidFile());
    settings.WriteInteger("MainFormTop", 153);
    settings.WriteString("LogFile", "");  // empty: nothing written
    settings.WriteInteger("LogMask", 1);
    settings.WriteString("OwnStation", "48");
  }
  // Without a loaded marker, the marker comes first and keys follow in write order, not sorted.
  // The empty LogFile left no line.
  EXPECT_EQ(ReadWhole(path), "SettingsUnit=1\r\nMainFormTop=153\r\nLogMask=1\r\nOwnStation=48\r\n");

  MSettings again(path);
  EXPECT_TRUE(again.IsValidFile());
  EXPECT_EQ(again.ReadInteger("MainFormTop", 0), 153);
}

// The cases show that the name matches without case, that any non-zero integer counts, and that
// blanks around '=' are allowed. "yes" is no integer, and an empty file has no marker.
TEST_F(SettingsTest, ValidityNeedsTheMarkerWithANonZeroInteger) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"SettingsUnit=1\r\n", true},    {"settingsunit=2\n", true},
      {"SettingsUnit=0\r\n", false},   {"SettingsUnit=yes\r\n", false},
      {"SettingsUnit = 1\r\n", true}, {"", false},
  };
  for (const auto& c : cases) {
    WriteWhole(path, c.text);
    MSettings settings(path);
    EXPECT_EQ(settings.IsValidFile(), c.valid) << c.text;
  }
}

TEST_F(SettingsTest, LoadAcceptsEveryLineEndAndSortsIgnoringCase) {
  const auto lines = RoundTrip("zeta=1\rAlpha=2\nmid=3\r\nBeta=4", [](MSettings& s) {
    EXPECT_EQ(s.ReadInteger("MID", 0), 3);
    EXPECT_EQ(s.ReadInteger("beta", 0), 4);
  });
  // A case-blind order puts "mid" between "Beta" and "SettingsUnit"; a byte order would put the
  // lower-case "mid" and "zeta" after every capital. The marker is added because the text had
  // none.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Alpha=2", "Beta=4", "mid=3", "SettingsUnit=1", "zeta=1"}));
}

TEST_F(SettingsTest, NamesAreFoundRegardlessOfCaseAndKeepTheirSpelling) {
  const auto lines = RoundTrip("SettingsUnit=1\r\nlogmask=6\r\n", [](MSettings& s) {
    EXPECT_EQ(s.ReadInteger("LogMask", 1), 6);
    // The new value is saved under the spelling found in the file, "logmask".
    s.WriteInteger("LOGMASK", 7);  // replaces, never duplicates
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"logmask=7", "SettingsUnit=1"}));
}

// How operators write files by hand: blanks around '=' and the value, a
// byte-order mark from a desktop editor, comments. A line whose value does
// not change is written back as it was.
TEST_F(SettingsTest, BlanksMarksAndCommentsAreReadAsOperatorsWriteThem) {
  // In the first case the changed line keeps its leading blanks and the blank before '=', but not
  // the blank after the value. In the second, the byte-order mark is not written back. Lines that
  // are no key, such as comments and junk, are kept.
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> saved;
  } cases[] = {
      {"blanks around '=' and the value", "SettingsUnit=1\r\n  LogMask = 6 \r\nRTOSPath1 =\t/ED\r\n",
       {"  LogMask = 7", "RTOSPath1 =\t/ED", "SettingsUnit=1"}},
      {"a byte-order mark before the first key", "\xEF\xBB\xBFLogMask=6\nRTOSPath1=/ED\n",
       {"LogMask=7", "RTOSPath1=/ED", "SettingsUnit=1"}},
      {"comments and a line that is no key", "# LogMask=1\n; RTOSPath1=/X\nLogMask=6\njunk\nRTOSPath1=/ED\n",
       {"# LogMask=1", "; RTOSPath1=/X", "junk", "LogMask=7", "RTOSPath1=/ED", "SettingsUnit=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = RoundTrip(c.text, [](MSettings& s) {
      EXPECT_EQ(s.ReadInteger("LogMask", 1), 6);
      std::string value;
      EXPECT_TRUE(s.ReadString("RTOSPath1", "", &value));
      EXPECT_EQ(value, "/ED");
      s.WriteInteger("LogMask", 7);
      s.WriteString("RTOSPath1", "/ED");  // unchanged: the line stays as written
    });
    std::vector<std::string> expected = c.saved;
    // The expected lines are sorted in the same case-blind order the store saves in, so each case
    // can list them in reading order.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(SettingsTest, LoadedLinesKeepTheirNumbersAndNamesForChecks) {
  WriteWhole(path, "\xEF\xBB\xBF# comment\r\n\r\n AllowFrm = 10.1.2.3\r\nno key here\r\n=x\r\n");
  MSettings settings(path);
  settings.DiscardChanges();
  const std::vector<MSettings::LoadedLine>& lines = settings.LoadedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].name, "AllowFrm");
  EXPECT_EQ(lines[1].number, 4);
  EXPECT_EQ(lines[1].name, "");
  EXPECT_EQ(lines[1].text, "no key here");
  EXPECT_EQ(lines[2].name, "");  // nothing before '='
}

// The file is UTF-8; one that is not (written in code page 1252 by older
// programs) is read as code page 1252 and saved in UTF-8.
TEST_F(SettingsTest, FileInTheOldCodePageIsReadAsItAndSavedInUtf8) {
  const struct {
    const char* what;
    std::string text;
    std::string value;  // of ServerPath1, as read
  } cases[] = {
      {"UTF-8", "SettingsUnit=1\r\nServerPath1=/srv/M\xC3\xBCll\r\n", "/srv/M\xC3\xBCll"},
      {"code page 1252", "SettingsUnit=1\r\nServerPath1=/srv/M\xFCll \x80\r\n",
       "/srv/M\xC3\xBCll \xE2\x82\xAC"},
      {"ASCII", "SettingsUnit=1\r\nServerPath1=/srv/plain\r\n", "/srv/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = RoundTrip(c.text, [&](MSettings& s) {
      std::string value;
      EXPECT_TRUE(s.ReadString("ServerPath1", "", &value));
      EXPECT_EQ(value, c.value);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"ServerPath1=" + c.value, "SettingsUnit=1"}));
  }
}

TEST_F(SettingsTest, EmptyValueRemovesTheEntryAndUnknownEntriesSurvive) {
  const auto lines =
      RoundTrip("SettingsUnit=1\r\nColour=deep blue\r\nRTOSPath3=/ED\r\nServerPath3=/srv\r\n",
                [](MSettings& s) {
                  s.WriteString("RTOSPath3", "");
                  s.WriteString("ServerPath3", "");
                  // Emptying a name the file lacks neither adds a line nor fails, and the unknown
                  // Colour survives the save.
                  s.WriteString("RTOSPath9", "");  // absent: nothing happens
                });
  EXPECT_EQ(lines, (std::vector<std::string>{"Colour=deep blue", "SettingsUnit=1"}));
}

// A name given twice counts where it stands first in the file, whatever the
// sorted order of the lines: an empty AllowFrom after a restricting one must
// not open the server to every source.
TEST_F(SettingsTest, ANameGivenTwiceCountsWhereItIsFirstInTheFile) {
  const struct {
    const char* text;
    const char* name;
    const char* first;
  } cases[] = {
      {"AllowFrom=10.1.2.3\nAllowFrom=\n", "AllowFrom", "10.1.2.3"},
      {"Port=48101\nPort=48100\n", "Port", "48101"},
      {"RTOSPath1=/ED\nServerPath1=/srv\nrtospath1 =/X\n", "RTOSPath1", "/ED"},
  };
  for (const auto& c : cases) {
    WriteWhole(path, c.text);
    MSettings settings(path);
    settings.DiscardChanges();
    std::string value;
    // The return value is ignored here; only which of the duplicate lines supplies the value
    // matters.
    settings.ReadString(c.name, "", &value);
    EXPECT_EQ(value, c.first) << c.text;
  }
  // Removing the entry found makes the next one in the file the one found.
  WriteWhole(path, "A=2\nA=1\nA=3\n");
  MSettings settings(path);
  settings.DiscardChanges();
  // This removes the first A, whose value is 2, so the A=1 line on the file's second line is found
  // next.
  settings.WriteString("A", "");
  std::string value;
  settings.ReadString("A", "", &value);
  EXPECT_EQ(value, "1");
}

TEST_F(SettingsTest, ReadIntegerConvertsDecimalOrRaisesNamingKeyAndValue) {
  WriteWhole(path,
             "Negative=-5\r\nPlus=+7\r\nEmpty=\r\nLetters=12a\r\nWord=abc\r\nBlank= \r\n"
             "Fraction=1.5\r\nHuge=99999999999\r\nHex=0x10\r\nSigns=+-3\r\n");
  MSettings settings(path);
  EXPECT_EQ(settings.ReadInteger("Negative", 0), -5);
  EXPECT_EQ(settings.ReadInteger("Plus", 0), 7);
  // Empty, absent and blank-only values give the default without raising; only a value that is
  // present is converted.
  EXPECT_EQ(settings.ReadInteger("Empty", 42), 42);
  EXPECT_EQ(settings.ReadInteger("Absent", 43), 43);
  EXPECT_EQ(settings.ReadInteger("Blank", 44), 44);  // blanks alone are no value

  const struct {
    const char* name;
    const char* value;
  } bad[] = {{"Letters", "12a"},          {"Word", "abc"},  {"Fraction", "1.5"},
             {"Huge", "99999999999"}, {"Hex", "0x10"}, {"Signs", "+-3"}};
  for (const auto& b : bad) {
    try {
      settings.ReadInteger(b.name, 0);
      // Reached only when a bad value converted without throwing.
      ADD_FAILURE() << b.name << " converted";
    } catch (const SettingsConversionError& error) {
      EXPECT_EQ(error.Name(), b.name);
      EXPECT_EQ(error.Value(), b.value);
      const std::string message = error.what();
      EXPECT_NE(message.find(b.name), std::string::npos) << message;
      // The message must quote the value in single quotes, so an empty or blank-padded value can
      // be seen in it.
      EXPECT_NE(message.find(std::string("'") + b.value + "'"), std::string::npos) << message;
    }
  }
}

// A value is used whole however long: an AllowFrom of many networks, a
// deep path.
TEST_F(SettingsTest, ReadStringFallsBackToDefaultAndNeverCutsAValue) {
  std::string allowFrom;
  for (int i = 0; i < 64; ++i) allowFrom += (i ? ", 192.168.10." : "192.168.10.") + std::to_string(100 + i) + "/32";
  ASSERT_GT(allowFrom.size(), 1023u);
  WriteWhole(path, "LogFile=\r\nAllowFrom=" + allowFrom + "\r\nName=a=b\r\n");
  MSettings settings(path);
  std::string value;

  // False means the value is empty or absent, and the default is handed back in its place.
  EXPECT_FALSE(settings.ReadString("LogFile", "default", &value));
  EXPECT_EQ(value, "default");
  EXPECT_FALSE(settings.ReadString("Absent", allowFrom, &value));
  EXPECT_EQ(value, allowFrom);

  EXPECT_TRUE(settings.ReadString("AllowFrom", "", &value));
  EXPECT_EQ(value, allowFrom);
  EXPECT_TRUE(settings.ReadString("name", "", &value));
  EXPECT_EQ(value, "a=b");  // the first '=' ends the name
}

TEST_F(SettingsTest, UnwritableFileIsReportedOnStderrAndChangesAreLost) {
  const std::string unwritable = dir.File("missing-dir/winlodex.ini");
  // The directory missing-dir is never made, so the save on destruction fails and prints its
  // message to stderr, which is captured here.
  testing::internal::CaptureStderr();
  {
    MSettings settings(unwritable);
    settings.WriteString("LogMask", "3");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Main] Cant write INI-File " + unwritable + "\n");
}

// The file is written aside and renamed: a save that fails (here the disk
// takes no more than 64 bytes of a file) leaves the old file, and nothing
// beside it.
TEST_F(SettingsTest, FailedSaveLeavesTheOldFile) {
  const std::string old = "SettingsUnit=1\r\nRTOSPath1=/ED\r\nServerPath1=/srv/recipes\r\n";
  WriteWhole(path, old);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of ending the test
  // process.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  {
    MSettings settings(path);
    // The fifteen added paths make the new file far longer than 64 bytes, so the save is sure to
    // hit the limit.
    for (int n = 2; n <= 16; ++n) settings.WriteString("RTOSPath" + std::to_string(n), "/N");
    struct rlimit small = saved;
    small.rlim_cur = 64;
    // The limit is lowered only after loading, so that just the save on destruction at the end of
    // the block meets it.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(ReadWhole(path), old);
  // The directory holds exactly one entry, the settings file, so no file written aside remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A saved file keeps what the operator gave it: its permission bits, and a
// link to it stays a link.
TEST_F(SettingsTest, SaveKeepsPermissionsAndLinks) {
  const std::string target = dir.File("shared.ini");
  WriteWhole(target, "LogMask=5\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The store is opened through the link path, so the save must write to the target and leave the
  // link in place.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  {
    MSettings settings(path);
    settings.WriteString("LogMask", "3");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(CrLfLines(ReadWhole(target)),
            (std::vector<std::string>{"LogMask=3", "SettingsUnit=1"}));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask 07777 also takes in the set-id and sticky bits, so the target's mode must be exactly
  // 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsTest, DiscardChangesLeavesTheFileAsItWas) {
  WriteWhole(path, "LogMask=5\n");
  {
    MSettings settings(path);
    settings.WriteString("LogMask", "3");
    settings.DiscardChanges();
  }
  // The file keeps even its lone LF and lacks a marker, so no save took place.
  EXPECT_EQ(ReadWhole(path), "LogMask=5\n");
}

TEST_F(SettingsTest, GlobalReferenceIsEmptyBeforeAndAfterTheStore) {
  // Global refers to a store only while one lives; the check before it shows that no earlier test
  // left a store behind.
  EXPECT_EQ(MSettings::Global(), nullptr);
  {
    MSettings settings(path);
    EXPECT_EQ(MSettings::Global(), &settings);
  }
  EXPECT_EQ(MSettings::Global(), nullptr);
}

}  // namespace
