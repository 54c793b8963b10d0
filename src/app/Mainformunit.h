// The program's one window: log console, log settings, own station number,
// peers and path map. It is a thin view over the server: creating it reads the
// settings, creates the server and hands it the path map; a 1500 ms timer
// polls the server and drains the log; closing it writes the settings back and
// stops the server.
//
// Every member runs on the user-interface thread. The server's threads reach
// the window only through the log queue.
//
// Grids: the heading row of each grid is the table's horizontal header, so
// entry row n (counted from 1) is table row n - 1.
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/Sockets.h"
#include "log/Log.h"
#include "server/pathmap.h"

class MRUVEvivad;
class MSettings;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTableWidget;
class QTabWidget;
class QTimer;

// Whether the window toolkit shows windows to anyone: false on the
// offscreen and minimal platforms, where a modal box would wait for ever.
bool HasDisplay();

// What the window reaches outside itself, replaceable so that tests and tools
// never block on a dialog and never need the fixed port.
struct TMainFormOptions {
  // UDP port of the server; kPortOfSettings: the settings' Port; 0 picks a
  // free one.
  static constexpr int kPortOfSettings = -1;
  int serverPort = kPortOfSettings;
  // The modal save-file dialog: starts at initialName; false when cancelled.
  // Default: a Qt save-file dialog without filter.
  std::function<bool(const std::string& initialName, std::string* chosen)> chooseLogFile;
  // Shows an error to the operator. Default: a modal message box.
  std::function<void(const std::string& text)> showError;
};

class TMainForm : public QMainWindow, public LogConsoleSink {
  Q_OBJECT

 public:
  static constexpr int kPathMapRows = 16;
  static constexpr int kRefreshIntervalMs = 1500;
  static constexpr int kConsoleLineLimit = 1000;
  static constexpr int kConsoleLinesTrimmedPerRefresh = 100;
  // Log lines one refresh moves to the console and the log file: a burst is
  // absorbed over several refreshes, and the window answers in between.
  static constexpr int kLogLinesPerRefresh = 2000;

  // Builds the controls and runs FormCreate. settings must outlive the window.
  explicit TMainForm(MSettings& settings, TMainFormOptions options = {});
  // Stops the server if FormClose has not, and detaches the console.
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // LogConsoleSink: one line (Latin-1) appended to the console pane; CR LF,
  // CR or LF inside it start further lines.
  void AppendLogLine(const std::string& line) override;
  // The lines of one drain, appended in one operation.
  void AppendLogEntries(const std::vector<LogEntry>& entries) override;

  // The server, or null (before creation, after closing, or when start-up
  // stopped at a bad setting).
  MRUVEvivad* Server() const;

  // Lines in the console pane.
  int ConsoleLineCount() const;

  // Every line that reaches the console also goes to stream (null: none):
  // without a display, the terminal shows the log.
  void EchoConsoleTo(std::FILE* stream) { echo_ = stream; }

  // Window events and control actions.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormResize();
  void UpdateControlsTimerTimer();
  void MainPageControlChange();
  void PeersStringGridClick();
  void LogUserMessagesCheckBoxClick();
  void LogTransactionsCheckBoxClick();
  void LogPacketsCheckBoxClick();
  void LogDestConsoleCheckBoxClick();
  void LogDestFileCheckBoxClick();
  void LogFilenameBrowseButtonClick();
  void LearnOwnStationRadioButtonClick();
  void SetSNRadioButtonClick();
  void OwnStationEditChange();
  void UpdatePathMapButtonClick();
  void PathTestEditChange();
  void AllowFromEditFinished();

  // Refreshes the console, the Logging tab's boxes, the peers grid and the
  // status bar. Does nothing while the window is hidden.
  void UpdateControls();
  // Makes the path map grid's rows the server's path map, in one step, and
  // logs a warning for everything in it a node may trip over.
  void UpdatePathMap();

  // The controls, reachable like the fields of a form.
  QTabWidget* MainPageControl = nullptr;
  QSplitter* Splitter = nullptr;
  QPlainTextEdit* ConsoleMemo = nullptr;
  std::array<QLabel*, 3> StatusBarPanels{};
  QCheckBox* LogUserMessagesCheckBox = nullptr;
  QCheckBox* LogTransactionsCheckBox = nullptr;
  QCheckBox* LogPacketsCheckBox = nullptr;
  QCheckBox* LogDestConsoleCheckBox = nullptr;
  QCheckBox* LogDestFileCheckBox = nullptr;
  QLineEdit* LogFilenameEdit = nullptr;
  QPushButton* LogFilenameBrowseButton = nullptr;
  QRadioButton* LearnOwnStationRadioButton = nullptr;
  QRadioButton* SetSNRadioButton = nullptr;
  QLineEdit* OwnStationEdit = nullptr;
  // "AllowFrom": the sources served, applied when editing ends.
  QLineEdit* AllowFromEdit = nullptr;
  QTableWidget* PeersStringGrid = nullptr;
  QTableWidget* PathMapStringGrid = nullptr;
  QPushButton* UpdatePathMapButton = nullptr;
  // "Test": a node path typed here shows what the grid's rows make of it.
  QLineEdit* PathTestEdit = nullptr;
  QLabel* PathTestResultLabel = nullptr;
  QTimer* UpdateControlsTimer = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QWidget* BuildLoggingTab();
  QWidget* BuildSettingsTab();
  QWidget* BuildPeersTab();
  QWidget* BuildPathMapTab();
  void ConnectHandlers();
  void ApplyStation(int station);
  void SetLogMaskBit(uint32_t bit, bool on);
  void DeleteFirstConsoleLines(int count);
  void StopServer();
  std::vector<PathRow> PathMapGridRows() const;

  MSettings& settings_;
  TMainFormOptions options_;
  std::unique_ptr<MRUVEvivad> server_;
  bool consoleEmpty_ = true;  // an empty document still has one (empty) block
  // "FollowLinksOutside": set by hand, never shown; written back (as applied)
  // only when the file holds it.
  bool followLinksOutside_ = false;
  int jobIdleTimeout_ = 600;  // JobIdleTimeout, read at creation; not written back
  bool followLinksOutsideInFile_ = false;
  std::string journalFile_;  // "JournalFile": set by hand, written back as read
  std::string appliedAllowFrom_;  // the AllowFrom text the server has now
  std::FILE* echo_ = nullptr;      // EchoConsoleTo
};
