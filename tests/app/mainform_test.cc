// Start-up, the window's controls and shutdown, with the settings file in a
// temporary directory and the server on a free port.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "common/temp_files.h"
#include "server/Ruvevivad.h"
#include "settings_file.h"

using apptest::ConsoleLines;
using apptest::CountLine;
using apptest::CrLfLines;
using apptest::ProgramRun;
using testfiles::ReadWhole;
using testfiles::WriteWhole;

namespace {

// The invalid-station line as UTF-8 bytes: the log file is searched for these bytes, while the
// console is compared as a QString holding U+00FC.
const char kInvalidStation[] =
    "[Main] Ung\xC3\xBC"
    "ltige Stationsnummer";

// Whole-line equality, not a substring search.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// rfind from position 0 can only match at the start, so this is a case-sensitive starts-with test.
bool HasKeyStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// QtTest runs each private slot as a test, with init before it and cleanup after it, so every test
// gets a fresh temporary directory and log state.
class MainFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testfiles::TempDir> dir;
  std::string iniPath;

  void WriteSettings(const std::string& text) { WriteWhole(iniPath, text); }
  // Meaningful only after the run's Stop, since the settings file is written when the window
  // closes.
  std::vector<std::string> SavedLines() { return CrLfLines(ReadWhole(iniPath)); }

 private slots:
  void init() {
    dir = std::make_unique<testfiles::TempDir>("app_mainform");
    QVERIFY(dir->ok());
    iniPath = dir->File("winlodex.ini");
    // The log mask, console sink and log file are process-wide, so each test starts from the same
    // state whatever ran before it.
    apptest::ResetLog();
  }
  void cleanup() {
    // Closes any log file a test opened in the directory before the directory is dropped.
    apptest::ResetLog();
    dir.reset();
  }

  void firstStartShowsDefaultsAndSavesMarkerThenKeysInWriteOrder() {
    {
      ProgramRun run(iniPath);
      TMainForm& form = run.Start();
      QCOMPARE(form.windowTitle(), QStringLiteral("WinLodex Server v0.27beta"));
      QVERIFY(Contains(ConsoleLines(form), "[Main] No valid INI-File found!"));
      // Default geometry; the same four numbers come back as MainFormTop, MainFormLeft,
      // MainFormWidth and MainFormHeight.
      QCOMPARE(form.x(), 393);
      QCOMPARE(form.y(), 153);
      QCOMPARE(form.width(), 440);
      QCOMPARE(form.height(), 371);
      QCOMPARE(form.MainPageControl->count(), 4);
      const char* tabs[] = {"Logging", "Settings", "Peers", "Path Map"};
      for (int i = 0; i < 4; ++i) QCOMPARE(form.MainPageControl->tabText(i), QString(tabs[i]));
      // Index 1 is the Settings tab in the list above.
      QCOMPARE(form.MainPageControl->currentIndex(), 1);

      QVERIFY(form.LogUserMessagesCheckBox->isChecked());
      QVERIFY(!form.LogTransactionsCheckBox->isChecked());
      QVERIFY(!form.LogPacketsCheckBox->isChecked());
      QVERIFY(form.LogDestConsoleCheckBox->isChecked());
      QVERIFY(!form.LogDestFileCheckBox->isChecked());
      QVERIFY(form.LogFilenameEdit->text().isEmpty());
      QVERIFY(form.LearnOwnStationRadioButton->isChecked());
      QCOMPARE(form.OwnStationEdit->text(), QStringLiteral("48"));
      for (int row = 0; row < TMainForm::kPathMapRows; ++row) {
        for (int column = 0; column < 2; ++column) {
          const QTableWidgetItem* item = form.PathMapStringGrid->item(row, column);
          QVERIFY(!item || item->text().isEmpty());
        }
      }
      QVERIFY(form.Server() != nullptr);
      // While learning, the server's own station is -1, and the panel prints it as SN-1.
      QCOMPARE(form.StatusBarPanels[0]->text(), QStringLiteral("SN-1"));
    }
    QCOMPARE(SavedLines(),
             (std::vector<std::string>{"SettingsUnit=1", "MainFormTop=153", "MainFormLeft=393",
                                       "MainFormWidth=440", "MainFormHeight=371", "LogMask=1",
                                       "LogToWindow=1", "LogToFile=0", "LearnSNfromNetwork=1",
                                       "OwnStation=48"}));

    // A second run on the file just written reads it instead of starting from the defaults.
    ProgramRun second(iniPath);
    QVERIFY(Contains(ConsoleLines(second.Start()), "[Main] Reading INI-File..."));
  }

  void fixedStationFromTheLastRunIsUsedFromTheStart() {
    WriteSettings("SettingsUnit=1\r\nLearnSNfromNetwork=0\r\nOwnStation=12\r\n");
    ProgramRun run(iniPath);
    // Not shown yet: the server must already run with the fixed station 12 before the window
    // appears.
    TMainForm& form = run.Start(/*show=*/false);
    QVERIFY(form.SetSNRadioButton->isChecked());
    QVERIFY(form.Server() != nullptr);
    QCOMPARE(form.Server()->GetOwnStation(), 12);
    form.show();
    QCOMPARE(form.StatusBarPanels[0]->text(), QStringLiteral("SN12"));

    // Back to learning and to the fixed number again.
    QTest::mouseClick(form.LearnOwnStationRadioButton, Qt::LeftButton);
    // Learning sets the station to -1; choosing the fixed SN again applies the 12 still in the
    // edit.
    QCOMPARE(form.Server()->GetOwnStation(), -1);
    QTest::mouseClick(form.SetSNRadioButton, Qt::LeftButton);
    QCOMPARE(form.Server()->GetOwnStation(), 12);
  }

  void typingAStationAppliesEachValidPrefixAndLogsAnInvalidOneOnce() {
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    QVERIFY(form.LearnOwnStationRadioButton->isChecked());
    MRUVEvivad* server = form.Server();
    QVERIFY(server != nullptr);
    form.MainPageControl->setCurrentIndex(1);

    form.OwnStationEdit->clear();  // "48" -> "": nothing to apply
    form.UpdateControls();
    QCOMPARE(server->GetOwnStation(), -1);

    const struct {
      char key;
      int station;
    } steps[] = {{'3', 3}, {'0', 30}, {'0', 30}};
    for (const auto& step : steps) {
      QTest::keyClick(form.OwnStationEdit, step.key);
      QCOMPARE(server->GetOwnStation(), step.station);
    }
    QCOMPARE(form.OwnStationEdit->text(), QStringLiteral("300"));
    QCOMPARE(CountLine(form, kInvalidStation), 1);

    // Erasing digit by digit applies 30 and 3 again; the empty edit nothing.
    for (int station : {30, 3, 3}) {
      // Backspace from "300" leaves "30", then "3", then ""; the empty edit applies nothing, so 3
      // stays.
      QTest::keyClick(form.OwnStationEdit, Qt::Key_Backspace);
      QCOMPARE(server->GetOwnStation(), station);
    }
    QVERIFY(form.OwnStationEdit->text().isEmpty());
    form.UpdateControls();
    // An empty edit is not logged as invalid, so the count is still one.
    QCOMPARE(CountLine(form, kInvalidStation), 1);
    QVERIFY(form.LearnOwnStationRadioButton->isChecked());  // typing does not switch
    QVERIFY(!form.SetSNRadioButton->isChecked());

    // "Use fixed SN" with text that is no number is rejected too.
    QTest::keyClicks(form.OwnStationEdit, "x");
    // With the edit holding only "x", choosing the fixed SN logs the line a second time and leaves
    // the station at 3.
    QTest::mouseClick(form.SetSNRadioButton, Qt::LeftButton);
    QCOMPARE(CountLine(form, kInvalidStation), 2);
    QCOMPARE(server->GetOwnStation(), 3);
  }

  void invalidStationLineIsUtf8InConsoleAndLogFile() {
    const std::string logPath = dir->File("lodex.log");
    WriteSettings("SettingsUnit=1\r\nLogToFile=1\r\nLogFile=" + logPath + "\r\n");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    // Setting "300" directly is enough to produce the invalid-station line in the console and in
    // the file.
    form.OwnStationEdit->setText(QStringLiteral("300"));

    QVERIFY(form.ConsoleMemo->toPlainText().contains(
        QStringLiteral("[Main] Ung\u00FCltige Stationsnummer")));
    const std::string logged = ReadWhole(logPath);
    // The file must hold the raw UTF-8 bytes followed by a line feed.
    QVERIFY(logged.find(std::string(kInvalidStation) + "\n") != std::string::npos);
  }

  // The window reads its file as the service does: a slip of the keyboard
  // is warned about with the nearest key, and ListenAddress binds the
  // server to that address.
  void unknownKeysAreWarnedAndListenAddressIsServed() {
    // AllowFrm is one letter away from AllowFrom; ListenAddress is written with blanks around '='.
    WriteSettings("SettingsUnit=1\r\nAllowFrm=10.1.2.3\r\nListenAddress = 127.0.0.2\r\n");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    form.UpdateControls();
    const QString console = form.ConsoleMemo->toPlainText();
    QVERIFY2(console.contains(QStringLiteral(
                 "line 2: unknown key AllowFrm (did you mean AllowFrom?); ignored")),
             qPrintable(console));
    // A console line ending in " of 127.0.0.2." shows the address the server took.
    QVERIFY2(console.contains(QStringLiteral(" of 127.0.0.2.")), qPrintable(console));
    run.Stop();
    // The close writes the line back with its blanks as read.
    QVERIFY(Contains(SavedLines(), "ListenAddress = 127.0.0.2"));
  }

  // A file written by hand has no SettingsUnit line and is read all the
  // same; port 0 would serve a port nobody knows, so the default is served.
  void aHandWrittenFileIsReadAndPortZeroServesTheDefault() {
    // Bare LF line ends and no SettingsUnit line: the file is still read, LogMask=3 takes effect
    // and Port=0 is replaced by 4711 with a warning.
    WriteSettings("LogMask=3\nPort=0\n");
    ProgramRun run(iniPath);  // serves an ephemeral port all the same
    TMainForm& form = run.Start();
    const std::vector<std::string> console = ConsoleLines(form);
    QVERIFY(Contains(console, "[Main] Reading INI-File..."));
    QVERIFY(Contains(console, "[Main] Warning: Port=0 is no UDP port; 4711 is served"));
    QCOMPARE(LogMask.load(), 3u);
  }

  // A file that is no settings text is not taken for an empty one, and is
  // never written over with the defaults.
  void aFileThatIsNoTextIsLeftAsItIs() {
    // The literal is split after "\0" because "\0" followed by "3" would read as one octal escape;
    // the length 18 is needed because the text holds NULs: nine characters, each followed by a
    // zero byte.
    const std::string utf16WithoutMark("L\0o\0g\0M\0a\0s\0k\0=\0" "3\0", 18);
    WriteSettings(utf16WithoutMark);
    {
      ProgramRun run(iniPath);
      TMainForm& form = run.Start();
      const QString console = form.ConsoleMemo->toPlainText();
      QVERIFY2(console.contains(QStringLiteral("holds NUL bytes: no text")), qPrintable(console));
      QVERIFY(Contains(ConsoleLines(form), "[Main] No valid INI-File found!"));
    }
    // After the run has closed, the file is byte for byte what was written, not the defaults.
    QCOMPARE(ReadWhole(iniPath), utf16WithoutMark);
  }

  void logCheckBoxesSwitchMaskBitsAndDestinations() {
    const std::string logPath = dir->File("boxes.log");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    form.MainPageControl->setCurrentIndex(0);
    // The file box opens whatever name this edit holds.
    form.LogFilenameEdit->setText(QString::fromLatin1(logPath.c_str()));

    const struct {
      QCheckBox* box;
      uint32_t bit;
    } bits[] = {{form.LogUserMessagesCheckBox, LOG_USER_MESSAGES},
                {form.LogTransactionsCheckBox, LOG_TRANSACTIONS},
                {form.LogPacketsCheckBox, LOG_PACKETS}};
    // Each click flips exactly its bit and its box; starting from LOG_USER_MESSAGES alone, the
    // three clicks leave only the transactions and packets bits, which the close saves as
    // LogMask=6.
    for (const auto& b : bits) {
      const bool before = (LogMask.load() & b.bit) != 0;
      QTest::mouseClick(b.box, Qt::LeftButton);
      QCOMPARE((LogMask.load() & b.bit) != 0, !before);
      QCOMPARE(b.box->isChecked(), !before);
    }
    QCOMPARE(LogMask.load(), LOG_TRANSACTIONS | LOG_PACKETS);

    // Unchecking the console box clears the sink; checking it again makes the form itself the
    // console sink.
    QTest::mouseClick(form.LogDestConsoleCheckBox, Qt::LeftButton);
    QVERIFY(LogConsole.load() == nullptr);
    QTest::mouseClick(form.LogDestConsoleCheckBox, Qt::LeftButton);
    QVERIFY(LogConsole.load() == static_cast<LogConsoleSink*>(&form));

    // Checking the file box opens the named file, and a line logged now must reach it.
    QTest::mouseClick(form.LogDestFileCheckBox, Qt::LeftButton);
    QVERIFY(LogFileIsOpen());
    LogLine("[Main] to the file");
    form.UpdateControls();
    QVERIFY(ReadWhole(logPath).find("[Main] to the file\n") != std::string::npos);
    QTest::mouseClick(form.LogDestFileCheckBox, Qt::LeftButton);
    QVERIFY(!LogFileIsOpen());

    run.Stop();
    const auto saved = SavedLines();
    QVERIFY(Contains(saved, "LogMask=6"));
    // Both destination boxes end as they began, console on and file off, and the file name is
    // saved although no file is open.
    QVERIFY(Contains(saved, "LogToWindow=1"));
    QVERIFY(Contains(saved, "LogToFile=0"));
    QVERIFY(Contains(saved, "LogFile=" + logPath));
  }

  // Cancelling the dialog leaves the edit, the box and the file as they were; confirming opens the
  // chosen file, empties its old contents, puts its name in the edit and checks the box.
  void fileDialogCancelledChangesNothingConfirmedOpensAndEmptiesTheFile() {
    const std::string chosen = dir->File("chosen.log");
    const struct {
      bool confirm;
      bool fileOpen;
      std::string editText;
    } cases[] = {{false, false, "start.log"}, {true, true, chosen}};
    for (const auto& c : cases) {
      // Each case starts from a closed log file and a chosen file that holds old contents.
      apptest::ResetLog();
      WriteWhole(chosen, "old contents\n");
      ProgramRun run(iniPath);
      run.person.confirmDialog = c.confirm;
      run.person.dialogAnswer = chosen;
      TMainForm& form = run.Start();
      form.MainPageControl->setCurrentIndex(0);
      form.LogFilenameEdit->setText(QStringLiteral("start.log"));
      QVERIFY(!form.LogDestFileCheckBox->isChecked());

      QTest::mouseClick(form.LogFilenameBrowseButton, Qt::LeftButton);
      // The dialog is offered the edit's current text as its starting name.
      QCOMPARE(run.person.dialogInitialNames, std::vector<std::string>{"start.log"});
      QCOMPARE(LogFileIsOpen(), c.fileOpen);
      QCOMPARE(form.LogFilenameEdit->text().toStdString(), c.editText);
      QCOMPARE(form.LogDestFileCheckBox->isChecked(), c.fileOpen);
      const bool emptied = ReadWhole(chosen).find("old contents") == std::string::npos;
      QCOMPARE(emptied, c.confirm);
    }
  }

  // Grid row index 2 (RTOSPath3) is blanked and row index 1 filled, so the close saves keys 1 and
  // 2 only and drops RTOSPath3 and ServerPath3.
  void closingSavesOnlyFilledPathRowsAndKeepsUnknownEntries() {
    WriteSettings(
        "SettingsUnit=1\r\nColour=deep blue\r\n"
        "RTOSPath1=/ED\r\nServerPath1=/srv/ed\r\n"
        "RTOSPath3=/OLD\r\nServerPath3=/srv/old\r\n");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    QTableWidget* grid = form.PathMapStringGrid;
    grid->item(2, 0)->setText(QString());
    grid->item(2, 1)->setText(QString());
    grid->item(1, 0)->setText(QStringLiteral("/PR"));
    grid->item(1, 1)->setText(QStringLiteral("/srv/pr"));
    run.Stop();

    std::vector<std::string> pathKeys;
    for (const auto& line : SavedLines()) {
      if (line.rfind("RTOSPath", 0) == 0 || line.rfind("ServerPath", 0) == 0)
        pathKeys.push_back(line);
    }
    QCOMPARE(pathKeys, (std::vector<std::string>{"RTOSPath1=/ED", "ServerPath1=/srv/ed",
                                                 "RTOSPath2=/PR", "ServerPath2=/srv/pr"}));
    // Colour is no key the program knows, yet the close keeps it.
    QVERIFY(Contains(SavedLines(), "Colour=deep blue"));
  }

  void lowerCaseAndBlankedKeysAreFoundAndSavedBackAsWritten() {
    // A UTF-8 byte order mark, a lower-case key and blanks around '=' are all read.
    WriteSettings("\xEF\xBB\xBFSettingsUnit=1\r\nlogmask=6\r\nLogToWindow = 0\r\n");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    QCOMPARE(LogMask.load(), LOG_TRANSACTIONS | LOG_PACKETS);
    QVERIFY(form.LogTransactionsCheckBox->isChecked());
    QVERIFY(LogConsole.load() == nullptr);  // blanks around '=' do not hide a key
    run.Stop();
    const auto saved = SavedLines();
    // Each line is saved back under the spelling it had, never as a second, canonical copy.
    QVERIFY(Contains(saved, "logmask=6"));
    QVERIFY(Contains(saved, "LogToWindow = 0"));
    QVERIFY(!Contains(saved, "LogToWindow=1"));
    QVERIFY(!Contains(saved, "LogToWindow=0"));
  }

  void nonNumericIntegerSettingCostsNothingElse() {
    // The bad key is shown and takes its default; every other setting (a full
    // path map, the station, the log destinations) and the server start as
    // usual, and the close writes them back as they were loaded.
    std::vector<std::pair<std::string, std::string>> loaded = {
        {"LogMask", "3"},       {"LogToWindow", "0"},
        {"LogToFile", "0"},     {"LearnSNfromNetwork", "0"},
        {"OwnStation", "12"},   {"FollowLinksOutside", "1"},
        {"MainFormTop", "120"}, {"MainFormLeft", "200"},
    };
    // Fills every path map row with a /N prefix, so the count below can tell that the whole map
    // survived the bad value.
    for (int n = 1; n <= TMainForm::kPathMapRows; ++n) {
      loaded.emplace_back("RTOSPath" + std::to_string(n), "/N" + std::to_string(n));
      loaded.emplace_back("ServerPath" + std::to_string(n), dir->File("s" + std::to_string(n)));
    }
    // A value that is not a whole integer, such as "5x", is refused rather than read as its
    // leading digits, and the key falls back to the default in savedAs.
    const struct {
      const char* key;
      const char* value;
      const char* savedAs;  // the default, as the close writes it
    } cases[] = {{"MainFormTop", "abc", "MainFormTop=153"},
                 {"LogMask", "5x", "LogMask=1"},
                 {"FollowLinksOutside", "yes", "FollowLinksOutside=0"},
                 {"LearnSNfromNetwork", "yes", "LearnSNfromNetwork=1"}};
    for (const auto& c : cases) {
      apptest::ResetLog();
      std::string text = "SettingsUnit=1\r\n";
      // Every key keeps its loaded value except the case's key, which gets the bad one.
      for (const auto& [key, value] : loaded) {
        text += key + "=" + (key == c.key ? std::string(c.value) : value) + "\r\n";
      }
      WriteSettings(text);
      ProgramRun run(iniPath);
      TMainForm& form = run.Start();
      // Exactly one error box is shown, naming both the key and its value.
      QCOMPARE(run.person.errors.size(), size_t{1});
      const std::string& message = run.person.errors[0];
      QVERIFY2(message.find(c.key) != std::string::npos, message.c_str());
      QVERIFY2(message.find(c.value) != std::string::npos, message.c_str());
      QVERIFY(form.Server() != nullptr);
      int rows = 0;
      // Counts only used entries with a /N prefix, so any other entry in the server's list is
      // ignored and the total must equal kPathMapRows.
      for (const PathMapEntry* e = form.Server()->GetPathMap().get(); e; e = e->next) {
        rows += e->used && std::string(e->rtos_prefix).rfind("/N", 0) == 0;
      }
      QCOMPARE(rows, TMainForm::kPathMapRows);
      run.Stop();

      const std::vector<std::string> saved = SavedLines();
      // Every other key is written back with its loaded value, unchanged.
      for (const auto& [key, value] : loaded) {
        if (key == c.key) continue;
        QVERIFY2(Contains(saved, key + "=" + value), (key + "=" + value).c_str());
      }
      QVERIFY2(Contains(saved, c.savedAs), c.savedAs);
    }
  }

  // Path map cells and the log file's name are UTF-8 on this host: they
  // reach the server, the file system and the settings file as typed.
  void pathMapCellsAndLogFileNameReachTheHostAsTyped() {
    // A log file name and a share with a non-ASCII letter, put into the settings file as UTF-8
    // bytes.
    const std::string logPath = dir->File("Protokoll_\xC3\xBC.log");
    const std::string share = "/srv/M\xC3\xBCll";
    WriteSettings("SettingsUnit=1\r\nLogToFile=1\r\nLogFile=" + logPath +
                  "\r\nRTOSPath1=/ED\r\nServerPath1=" + share + "\r\n");
    ProgramRun run(iniPath);
    TMainForm& form = run.Start();
    QCOMPARE(form.LogFilenameEdit->text(), QString::fromUtf8(logPath.c_str()));
    QCOMPARE(form.PathMapStringGrid->item(0, 1)->text(), QStringLiteral("/srv/M\u00FCll"));
    QVERIFY(form.Server() != nullptr);
    // The file's only row is read at next of the map's first entry.
    QCOMPARE(std::string(form.Server()->GetPathMap()->next->server_prefix), share);
    QVERIFY(LogFileIsOpen());
    QVERIFY(std::filesystem::exists(logPath));

    form.PathMapStringGrid->item(0, 1)->setText(QStringLiteral("/srv/M\u00FCll \u20AC"));
    // The button applies the edited cell; the euro sign reaches the server as its three UTF-8
    // bytes.
    QTest::mouseClick(form.UpdatePathMapButton, Qt::LeftButton);
    const std::string typed = "/srv/M\xC3\xBCll \xE2\x82\xAC";
    QCOMPARE(std::string(form.Server()->GetPathMap()->next->server_prefix), typed);
    form.UpdateControls();
    // The server logs each mapping as the RTOS prefix and the server prefix, both in quotes.
    QVERIFY(Contains(ConsoleLines(form), "[RUVEvivad] Path: \"/ED\" <-> \"" + typed + "\""));
    run.Stop();
    QVERIFY(Contains(SavedLines(), "ServerPath1=" + typed));
    QVERIFY(Contains(SavedLines(), "LogFile=" + logPath));
  }

  void followLinksOutsideSettingReachesTheServer() {
    // No line gives 0 and stays absent; 0 and 1 pass through; another number, here 2, counts as on
    // and is saved as 1 under the file's own lower-case spelling.
    const struct {
      const char* line;  // the setting's line, if any
      uint32_t follow;
      const char* saved;  // the line written back, if any
    } cases[] = {{"", 0, nullptr},
                 {"FollowLinksOutside=0\r\n", 0, "FollowLinksOutside=0"},
                 {"FollowLinksOutside=1\r\n", 1, "FollowLinksOutside=1"},
                 {"followlinksoutside=2\r\n", 1, "followlinksoutside=1"}};
    for (const auto& c : cases) {
      WriteSettings(std::string("SettingsUnit=1\r\nRTOSPath1=/ED\r\nServerPath1=/srv\r\n") +
                    c.line);
      ProgramRun run(iniPath);
      TMainForm& form = run.Start();
      QVERIFY(form.Server() != nullptr);
      QCOMPARE(form.Server()->GetPathMap()->next->follow_links_outside, c.follow);
      run.Stop();
      // Written back only where the file has it: a file without it stays so.
      if (c.saved) {
        QVERIFY(Contains(SavedLines(), c.saved));
      } else {
        // The case-sensitive prefix is enough here: this case's file has no such line in any
        // spelling.
        QVERIFY(!HasKeyStartingWith(SavedLines(), "FollowLinksOutside="));
      }
    }
  }
};

// QTEST_MAIN creates the application and runs the slots; the .moc include is needed because
// MainFormTest declares Q_OBJECT inside this .cc file.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
