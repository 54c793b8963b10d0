// The window's refresh (peers grid, status bar, console length), the path
// map view and the column widths, against a real server on a free port.
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "common/temp_files.h"
#include "server/Ruvevivad.h"
#include "server/path_check.h"

using apptest::ConsoleLines;
using apptest::CountLine;
using apptest::ProgramRun;

namespace {

using PathPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs the server translates with (the built-in first entry left out).
PathPairs ServerPathMap(MRUVEvivad& server) {
  // Only entries flagged used are collected, in list order, so comparing against a PathPairs
  // literal also checks the order the server keeps. The shared_ptr holds the first entry while the
  // loop follows next until it is null.
  PathPairs pairs;
  const std::shared_ptr<const PathMapEntry> first = server.GetPathMap();
  for (const PathMapEntry* e = first.get(); e; e = e->next) {
    if (e->used) pairs.emplace_back(e->rtos_prefix, e->server_prefix);
  }
  return pairs;
}

// A cell that never got an item reads as an empty string, so "no item" and "empty text" look the
// same to the checks.
QString Cell(const QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text() : QString();
}

// The grid takes ownership of the new item. The text is converted as Latin-1, which is enough for
// the ASCII paths the tests type.
void SetCell(QTableWidget* grid, int row, int column, const char* text) {
  grid->setItem(row, column, new QTableWidgetItem(QString::fromLatin1(text)));
}

}  // namespace

// Each test slot runs against its own temporary directory and program run, built by init and torn
// down by cleanup.
class RefreshTest : public QObject {
  Q_OBJECT

 private:
  // Holds the settings file and any files a test writes. It outlives the run.
  std::unique_ptr<testfiles::TempDir> dir;
  // Holds the started window and its server. Start returns the form.
  std::unique_ptr<ProgramRun> run;

 private slots:
  // QtTest calls this before every slot. The directory must exist first because the run is given
  // the settings file inside it, and the log is reset before the run so no earlier test's lines
  // reach this one.
  void init() {
    dir = std::make_unique<testfiles::TempDir>("app_refresh");
    QVERIFY(dir->ok());
    apptest::ResetLog();
    run = std::make_unique<ProgramRun>(dir->File("winlodex.ini"));
  }
  // The run is dropped before the directory so the program has stopped and saved its settings
  // before its files are removed.
  void cleanup() {
    run.reset();
    apptest::ResetLog();
    dir.reset();
  }

  void peersGridShowsEachPeerAndOneEmptyRow() {
    TMainForm& form = run->Start();
    MRUVEvivad* server = form.Server();
    QVERIFY(server != nullptr);
    QTableWidget* grid = form.PeersStringGrid;
    const QStringList headings{QStringLiteral("Peers (other SNs)"),
                               QStringLiteral("State"),
                               QStringLiteral("Last heard"),
                               QStringLiteral("RTT ms"),
                               QStringLiteral("Records in"),
                               QStringLiteral("Records out"),
                               QStringLiteral("Repeats"),
                               QStringLiteral("NACKs"),
                               QStringLiteral("Resets"),
                               QStringLiteral("Open jobs")};
    // The grid has exactly one column per heading, in this order.
    QCOMPARE(grid->columnCount(), static_cast<int>(headings.size()));
    for (int column = 0; column < grid->columnCount(); ++column) {
      QCOMPARE(grid->horizontalHeaderItem(column)->text(), headings[column]);
    }

    // No peers: the heading and one empty row.
    QCOMPARE(grid->rowCount(), 1);
    QVERIFY(Cell(grid, 0, 0).isEmpty());

    // The node sends one SYNC with number 1 from each of three stations. The server takes the
    // datagrams on its own threads, so the test waits for the peer count instead of checking at
    // once.
    apptest::Node node(server->GetPort());
    QVERIFY(node.ok());
    const int stations[] = {7, 8, 9};
    for (int station : stations) QVERIFY(node.SendSync(station, 1));
    QVERIFY(apptest::WaitFor([&] { return server->Socket().GetPeerCount() == 3; }));

    // The grid is only filled by a refresh: three peer rows plus the trailing empty row makes
    // four.
    form.UpdateControls();
    QCOMPARE(grid->rowCount(), 4);
    // Heard just now, nothing exchanged yet, no round trip measured.
    const QStringList health{QStringLiteral("0"), QStringLiteral("-"), QStringLiteral("0"),
                             QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                             QStringLiteral("0"), QStringLiteral("0")};
    // Rows follow the order the stations were sent. The eight health columns start at column 2,
    // with "-" in the RTT column.
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(Cell(grid, i, 0), QStringLiteral("SN%1").arg(stations[i]));
      QCOMPARE(Cell(grid, i, 1), QStringLiteral("DISCONNECTED, ip=127.0.0.1"));
      for (int c = 0; c < health.size(); ++c) QCOMPARE(Cell(grid, i, 2 + c), health[c]);
    }
    for (int column = 0; column < grid->columnCount(); ++column) {
      QVERIFY(Cell(grid, 3, column).isEmpty());
    }
    QCOMPARE(form.StatusBarPanels[0]->text(), QStringLiteral("SN1"));  // learned from the frames
    QCOMPARE(form.StatusBarPanels[2]->text(), QStringLiteral("3 packets received"));
  }

  void activityPanelAlternatesStartingWithSlash() {
    TMainForm& form = run->Start();  // the first refresh comes with showing
    QLabel* panel = form.StatusBarPanels[1];
    // Showing the window already refreshed once. After that, each UpdateControls swaps between the
    // two patterns.
    QCOMPARE(panel->text(), QStringLiteral("/\\/"));
    for (const char* expected : {"\\/\\", "/\\/", "\\/\\"}) {
      form.UpdateControls();
      QCOMPARE(panel->text(), QString::fromLatin1(expected));
    }
  }

  void consoleIsTrimmedByAtMostAHundredLinesPerRefresh() {
    TMainForm& form = run->Start();
    // Detach the console so that late start-up lines of the server's threads
    // cannot land in it; the pane keeps what it shows.
    form.LogDestConsoleCheckBox->click();
    // The click has detached the console sink, so only AppendLogLine adds lines from here on.
    QVERIFY(LogConsole.load() == nullptr);
    const int startLines = form.ConsoleLineCount();
    // The numbering starts at startLines so that "line N" sits at block N. This needs fewer than
    // 100 start-up lines, so that block 100, the first one left after a trim of 100, is one of
    // these.
    QVERIFY(startLines < 100);
    char line[32];
    for (int i = startLines; i < 1250; ++i) {
      // Fixed width (%04d) keeps the expected first-line strings exact.
      std::snprintf(line, sizeof line, "line %04d", i);
      form.AppendLogLine(line);
    }
    QCOMPARE(form.ConsoleLineCount(), 1250);

    const struct {
      int lines;
      const char* first;
    } refreshes[] = {{1150, "line 0100"}, {1050, "line 0200"}, {1000, "line 0250"}};
    for (const auto& r : refreshes) {
      form.UpdateControls();
      QCOMPARE(form.ConsoleLineCount(), r.lines);
      QCOMPARE(form.ConsoleMemo->document()->blockCount(), r.lines);
      QCOMPARE(form.ConsoleMemo->document()->firstBlock().text(), QString::fromLatin1(r.first));
      QCOMPARE(form.ConsoleMemo->document()->lastBlock().text(), QStringLiteral("line 1249"));
    }
  }

  // A burst far beyond one refresh's batch and the queue's bound: every
  // refresh moves at most one batch to the file and the console and
  // returns, the console stays short, the lines beyond the bound are
  // counted, and the window closes while lines are still queued.
  void logBurstDrainsOverSeveralRefreshes() {
    constexpr int kBurst = 200000;
    const std::string logPath = dir->File("burst.log");
    TMainForm& form = run->Start();
    // The log file receives exactly what each refresh moves out of the queue, which lets the loop
    // below count the lines moved per refresh.
    LogOpenFile(logPath);
    for (int i = 0; i < kBurst; ++i) LogPrintf("burst %d", i);

    int refreshes = 0;
    std::string written;
    for (;;) {
      const int before = form.ConsoleLineCount();
      form.UpdateControls();
      ++refreshes;
      // Reopening and seeking past the bytes already read yields only what the last refresh
      // appended.
      std::ifstream file(logPath, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(written.size()));
      const std::string added((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
      written += added;
      // One newline per line moved by this refresh.
      const auto moved = std::count(added.begin(), added.end(), '\n');
      QVERIFY2(moved <= TMainForm::kLogLinesPerRefresh, std::to_string(moved).c_str());
      // A refresh trims at most 100 lines, down to the limit: a burst is
      // cut back over the refreshes that follow, never at once.
      const int filled = before + static_cast<int>(moved);
      // Worked example with the limit and trim seen in the console test: a console filled to 1150
      // loses 100, one filled to 1030 loses 30, and one filled to 900 loses none.
      const int trimmed = filled - form.ConsoleLineCount();
      QCOMPARE(trimmed, std::clamp(filled - TMainForm::kConsoleLineLimit, 0,
                                   TMainForm::kConsoleLinesTrimmedPerRefresh));
      if (refreshes == 3) {
        // The refresh before reached the console in one piece, in order.
        const QString last = form.ConsoleMemo->document()->lastBlock().text();
        QVERIFY2(last.startsWith(QStringLiteral("burst ")), qPrintable(last));
      }
      // Nothing moved means the queue is empty and the drain is over.
      if (moved == 0) break;
      QVERIFY(refreshes < kBurst);  // bounded: the queue is
    }
    // Each refresh moves at most one batch, so a queue filled to its bound needs more than bound
    // divided by batch refreshes. This shows the burst really reached the bound.
    QVERIFY(refreshes > static_cast<int>(kLogQueueLimit) / TMainForm::kLogLinesPerRefresh);
    // Once the burst is over the console comes back to its limit, 100 lines a refresh.
    for (int guard = 0; form.ConsoleLineCount() > TMainForm::kConsoleLineLimit; ++guard) {
      QVERIFY(guard < kBurst / TMainForm::kConsoleLinesTrimmedPerRefresh);
      const int before = form.ConsoleLineCount();
      form.UpdateControls();
      QVERIFY(before - form.ConsoleLineCount() <= TMainForm::kConsoleLinesTrimmedPerRefresh);
      QVERIFY(form.ConsoleLineCount() < before);
    }

    // The burst's lines in order up to the bound, then how many were lost.
    int next = 0;
    long dropped = 0;
    size_t at = 0;
    while (at < written.size()) {
      const size_t end = written.find('\n', at);
      const std::string line = written.substr(at, end - at);
      at = end + 1;
      long n = 0;
      if (std::sscanf(line.c_str(), "%ld log lines dropped", &n) == 1) {
        dropped += n;
      } else if (line.rfind("burst ", 0) == 0) {
        QCOMPARE(line, "burst " + std::to_string(next));
        ++next;
      }
    }
    QVERIFY(next > 0);
    QVERIFY(dropped > 0);
    // Lines kept in order plus lines reported as dropped account for at least the whole burst.
    QCOMPARE(next + dropped >= kBurst, true);

    // Another burst, and the window closes with it still queued.
    for (int i = 0; i < kBurst; ++i) LogPrintf("late %d", i);
    form.UpdateControls();
    run->Stop();
    LogCloseFile();
  }

  void embeddedLineBreaksStartFurtherConsoleLines() {
    TMainForm& form = run->Start();
    form.LogDestConsoleCheckBox->click();  // nothing else lands in the pane
    const int before = form.ConsoleLineCount();
    // "\r\n", a lone "\r" and a lone "\n" each start a new line, giving four lines. The empty
    // string adds one more empty line, five in all.
    form.AppendLogLine("first\r\nsecond\rthird\nfourth");
    form.AppendLogLine("");
    QCOMPARE(form.ConsoleLineCount(), before + 5);
    QCOMPARE(form.ConsoleMemo->document()->blockCount(), before + 5);
    const auto lines = ConsoleLines(form);
    QCOMPARE(std::vector<std::string>(lines.end() - 5, lines.end()),
             (std::vector<std::string>{"first", "second", "third", "fourth", ""}));
  }

  void editedPathMapReachesTheServerOnlyWithUpdate() {
    TMainForm& form = run->Start();
    MRUVEvivad* server = form.Server();
    QVERIFY(server != nullptr);
    QTableWidget* grid = form.PathMapStringGrid;
    QCOMPARE(grid->rowCount(), TMainForm::kPathMapRows);
    QCOMPARE(grid->columnCount(), 3);
    const char* headings[] = {"RTOS Path", "Server Path Prefix", "Access"};
    for (int i = 0; i < 3; ++i)
      QCOMPARE(grid->horizontalHeaderItem(i)->text(), QString(headings[i]));

    // The filled rows are 0 and 4, with a half-filled row 1 between them. Nothing reaches the
    // server until Update is pressed.
    SetCell(grid, 0, 0, "/ED");
    SetCell(grid, 0, 1, "/srv/ed");
    SetCell(grid, 1, 0, "/HALF");  // only one side: passed, not added
    SetCell(grid, 4, 0, "/PR");
    SetCell(grid, 4, 1, "/srv/pr");
    QVERIFY(ServerPathMap(*server).empty());

    // The Path Map page is made current before the click, as it would be for a user.
    form.MainPageControl->setCurrentIndex(3);
    QTest::mouseClick(form.UpdatePathMapButton, Qt::LeftButton);
    QCOMPARE(ServerPathMap(*server), (PathPairs{{"/ED", "/srv/ed"}, {"/PR", "/srv/pr"}}));
    // The refresh moves the queued log lines into the console, where CountLine looks for them.
    form.UpdateControls();
    QCOMPARE(CountLine(form, "[RUVEvivad] Path: \"/ED\" <-> \"/srv/ed\""), 1);
    QCOMPARE(CountLine(form, "[RUVEvivad] Path: \"/PR\" <-> \"/srv/pr\""), 1);
    for (const auto& line : ConsoleLines(form)) QVERIFY(line.find("/HALF") == std::string::npos);

    // Emptying a row and pressing "Update" again drops it.
    SetCell(grid, 0, 0, "");
    QCOMPARE(ServerPathMap(*server).size(), size_t{2});
    form.UpdatePathMapButtonClick();
    QCOMPARE(ServerPathMap(*server), (PathPairs{{"/PR", "/srv/pr"}}));
  }

  void accessColumnTestFieldAndPathChecks() {
    const std::string share = dir->File("share");
    QVERIFY(std::filesystem::create_directory(share));
    testfiles::WriteWhole(
        dir->File("winlodex.ini"),
        "SettingsUnit=1\r\nRTOSPath1=/RO/\r\nServerPath1=" + share + "\r\nAccessPath1=ro\r\nAllowFrom=127.0.0.1, bad\r\n");
    TMainForm& form = run->Start();
    QTableWidget* grid = form.PathMapStringGrid;
    QCOMPARE(Cell(grid, 0, 2), QStringLiteral("ro"));
    QCOMPARE(form.AllowFromEdit->text(), QStringLiteral("127.0.0.1, bad"));
    form.UpdateControls();
    // Only the valid address appears in the applied list.
    QCOMPARE(CountLine(form, "[RUVEvivad] Datagrams are served only from: 127.0.0.1"), 1);
    // Leaving the field unchanged applies nothing again; a new list is applied.
    emit form.AllowFromEdit->editingFinished();
    form.UpdateControls();
    QCOMPARE(CountLine(form, "[RUVEvivad] Datagrams are served only from: 127.0.0.1"), 1);
    form.AllowFromEdit->setText(QStringLiteral("10.1.2.3/16"));
    emit form.AllowFromEdit->editingFinished();
    form.UpdateControls();
    QCOMPARE(CountLine(form, "[RUVEvivad] Datagrams are served only from: 10.1.0.0/16"), 1);
    SetCell(grid, 1, 0, "/RW/");
    SetCell(grid, 1, 1, share.c_str());
    // Rows are matched in order, so "/RW/" catches every path under "/RW/SUB" first.
    SetCell(grid, 2, 0, "/RW/SUB");  // shadowed by the row above
    SetCell(grid, 2, 1, share.c_str());

    // The field answers from the grid as edited, before "Update".
    form.MainPageControl->setCurrentIndex(3);
    // The lower-case path is expected to resolve through row 2 ("/RW/"). The expected text is
    // built by the same checking and describing functions, joined with newlines, from rows
    // mirroring the grid's first two rows; the second row has no access text.
    QTest::keyClicks(form.PathTestEdit, "/rw/f.txt");
    const std::vector<PathRow> rows = {{"/RO/", share, "ro"}, {"/RW/", share}};
    std::string expected;
    for (const std::string& line :
         DescribeNodePathCheck("/rw/f.txt", CheckNodePath(rows, "/rw/f.txt"))) {
      expected += (expected.empty() ? "" : "\n") + line;
    }
    QCOMPARE(form.PathTestResultLabel->text().toStdString(), expected);
    QVERIFY(form.PathTestResultLabel->text().contains(QStringLiteral("row:       2")));
    // Clearing the field also clears the answer.
    form.PathTestEdit->clear();
    QVERIFY(form.PathTestResultLabel->text().isEmpty());

    QTest::mouseClick(form.UpdatePathMapButton, Qt::LeftButton);
    // After Update, "ro" marks an entry read-only, and rows with no access text are writable.
    std::vector<std::pair<std::string, bool>> access;
    const std::shared_ptr<const PathMapEntry> first = form.Server()->GetPathMap();
    for (const PathMapEntry* e = first.get(); e; e = e->next) {
      if (e->used) access.emplace_back(e->rtos_prefix, e->read_only != 0);
    }
    QCOMPARE(access, (std::vector<std::pair<std::string, bool>>{
                         {"/RO/", true}, {"/RW/", false}, {"/RW/SUB", false}}));
    form.UpdateControls();
    // The warning counts rows from 1 and is logged once.
    QCOMPARE(CountLine(form,
                       "[Main] Warning: path map row 3: node prefix \"/RW/SUB\" is shadowed "
                       "by row 2 (\"/RW/\"), which matches first"),
             1);
    // Stopping saves the settings, and the row's access survives in the file.
    run->Stop();
    std::string saved = testfiles::ReadWhole(dir->File("winlodex.ini"));
    QVERIFY(saved.find("AccessPath1=ro") != std::string::npos);
  }

  void savedPathMapIsLoadedAtStartUp() {
    testfiles::WriteWhole(dir->File("winlodex.ini"),
                          "SettingsUnit=1\r\nRTOSPath2=/ED\r\nServerPath2=/srv/ed\r\n"
                          "RTOSPath16=/LAST\r\nServerPath16=/srv/last\r\n");
    // The window is not shown: loading the saved rows is part of start-up, not of showing.
    TMainForm& form = run->Start(/*show=*/false);
    QVERIFY(form.Server() != nullptr);
    QCOMPARE(ServerPathMap(*form.Server()),
             (PathPairs{{"/ED", "/srv/ed"}, {"/LAST", "/srv/last"}}));
    // Row 16 of the file is grid row 15, the grid counting from 0.
    QCOMPARE(Cell(form.PathMapStringGrid, 15, 1), QStringLiteral("/srv/last"));
  }

  void choosingATabOrClickingThePeersGridRefreshesAtOnce() {
    TMainForm& form = run->Start();
    QLabel* panel = form.StatusBarPanels[1];
    // Each tab differs from the one before, and every change of page refreshes, which flips the
    // activity panel.
    for (int tab : {2, 0, 3, 2}) {
      const QString before = panel->text();
      form.MainPageControl->setCurrentIndex(tab);
      QVERIFY(panel->text() != before);
    }
    // Without a layout pass the cell's visual rectangle would not be usable.
    QCoreApplication::processEvents();  // lay out the Peers tab
    QTableWidget* grid = form.PeersStringGrid;
    const QRect cell = grid->visualRect(grid->model()->index(0, 0));
    QVERIFY(cell.isValid());
    const QString before = panel->text();
    // A click in a cell refreshes just like a tab change.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QVERIFY(panel->text() != before);
  }

  void columnWidthsFollowTheGridWidth() {
    TMainForm& form = run->Start();
    // Columns from `shared` on take what their contents need; the ones
    // before share what is left (at least 320 pixels).
    const struct {
      int tab;
      QTableWidget* grid;
      std::vector<std::pair<double, int>> columns;  // factor of the width, minus
      int shared;
    } grids[] = {
        {2, form.PeersStringGrid, {}, 2},
        {3, form.PathMapStringGrid, {{0.2, 7}, {0.6, 7}, {0.2, 7}}, 3},
    };
    for (QSize size : {QSize(440, 371), QSize(800, 500), QSize(613, 420)}) {
      form.resize(size);
      for (const auto& g : grids) {
        form.MainPageControl->setCurrentIndex(g.tab);
        QCoreApplication::processEvents();
        // The grid must widen with the window, filling most of it.
        QVERIFY(g.grid->width() > size.width() * 0.8);  // the grid stretches with its tab
        int contentWidths = 0;
        for (int column = g.shared; column < g.grid->columnCount(); ++column) {
          QVERIFY(g.grid->columnWidth(column) > 0);
          contentWidths += g.grid->columnWidth(column);
        }
        // w is the width left for the shared columns, but never less than 320. For example, a
        // 600-pixel grid whose content columns take 200 gives w = 400.
        const double w = g.shared < g.grid->columnCount()
                             ? std::max(g.grid->width() - contentWidths, 320)
                             : g.grid->width();
        if (g.grid == form.PeersStringGrid) {
          // The first heading stays readable, the state column giving way.
          const int first = std::max(static_cast<int>(w * 0.3 - 2),
                                     g.grid->horizontalHeader()->sectionSizeHint(0));
          QCOMPARE(g.grid->columnWidth(0), first);
          QCOMPARE(g.grid->columnWidth(1), static_cast<int>(w - 4) - first);
          continue;
        }
        for (int column = 0; column < static_cast<int>(g.columns.size()); ++column) {
          const auto [factor, minus] = g.columns[static_cast<size_t>(column)];
          QCOMPARE(g.grid->columnWidth(column), static_cast<int>(w * factor - minus));
        }
      }
    }
  }
};

// QtTest creates the application and runs every private slot, wrapped in init and cleanup. The moc
// include is needed because the Q_OBJECT class lives in this .cc file.
QTEST_MAIN(RefreshTest)
#include "refresh_test.moc"
