/*
 * Builds and runs the server's main window: a tab area with logging options, own-station settings,
 * a peers grid and a path map grid, above a read-only console, plus three status bar panels. The
 * constructor builds the controls, connects their signals, starts the refresh timer and runs
 * FormCreate. FormCreate reads every setting, creates the server and hands it the station, link,
 * timeout, allow-list, journal and path-map values. The timer and most control handlers call
 * UpdateControls, which moves queued log lines into the console, mirrors the log state into the
 * check boxes and fills the peers grid from the server. FormClose writes the window's state back
 * to the settings and shuts the server down, and every server action is skipped while server_ is
 * null.
 */
#include "app/Mainformunit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "app/Settings.h"
#include "app/server_settings.h"
#include "app/settings_keys.h"
#include "platform/udp_endpoint.h"
#include "server/Ruvevivad.h"
#include "server/path_check.h"
#include "server/station_health.h"

namespace {

constexpr char kCaption[] = "WinLodex Server v0.27beta";
// Logged by ApplyStation when a parsed station falls outside kLowestStation..kHighestStation.
constexpr char kInvalidStation[] =
    "[Main] Ung\xC3\xBC"
    "ltige Stationsnummer";

// Design geometry of the window and its parts.
constexpr int kDesignLeft = 393;
constexpr int kDesignTop = 153;
constexpr int kDesignWidth = 440;
constexpr int kDesignHeight = 371;
constexpr int kWindowFontPixels = 11;
constexpr int kConsoleFontPixels = 13;
// Initial height of the tab area in the splitter; the console gets the rest, 371 - 169 = 202
// pixels.
constexpr int kTabAreaHeight = 169;
constexpr int kSplitterWidth = 4;
// Characters the own-station edit accepts.
constexpr int kStationEditMaxLength = 9;
// Widths of the three status panels. The first two are fixed, and the last one is only a minimum
// because it stretches.
constexpr std::array<int, 3> kStatusPanelWidths = {50, 20, 50};

// Own station numbers the link layer accepts; -1 means "learn it".
constexpr int kLowestStation = -1;
// ApplyStation accepts -1 through 255; anything else is only logged.
constexpr int kHighestStation = 255;
// Width the station and state columns keep at least, in pixels.
constexpr int kPeerColumnsMinWidth = 320;
// An index into the tabs in the order BuildControls adds them, so it selects the second tab,
// Settings.
constexpr int kSettingsTab = 1;  // of Logging, Settings, Peers, Path Map: shown first

// Texts on this host are UTF-8: settings, file names, log lines.
QString Utf8(const std::string& text) {
  // With the explicit size the whole string is converted, including any zero bytes inside it.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
QString Utf8(const char* text, size_t capacity) {
  // For fixed-size char arrays: strnlen stops at the first zero or at capacity, so an array with
  // no terminator is not read past its end.
  return QString::fromUtf8(text, static_cast<qsizetype>(strnlen(text, capacity)));
}
// UTF-8 bytes of a Qt string; the inverse of Utf8.
std::string Bytes(const QString& text) { return text.toUtf8().toStdString(); }

std::string CellText(const QTableWidget* grid, int row, int column) {
  // A cell that was never filled has no item and reads as an empty string.
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? Bytes(item->text()) : std::string();
}

void SetCellText(QTableWidget* grid, int row, int column, const QString& text) {
  // Reuses an existing item. Otherwise the grid takes ownership of a new one.
  if (QTableWidgetItem* item = grid->item(row, column)) {
    item->setText(text);
  } else {
    grid->setItem(row, column, new QTableWidgetItem(text));
  }
}

// For example, Numbered("RTOSPath", 3) gives "RTOSPath3", the key for path map row 3.
std::string Numbered(const char* name, int n) { return name + std::to_string(n); }

QString Formatted(const char* format, int value) {
  char buffer[256];
  // Output longer than the 255 characters of the buffer is cut off by snprintf.
  std::snprintf(buffer, sizeof buffer, format, value);
  return QString::fromUtf8(buffer);
}

// Rows as high as the text needs, like a string grid's, not Qt's roomy default.
int GridRowHeight(const QWidget& grid) { return grid.fontMetrics().height() + 6; }

// Drops the fraction and clamps at zero: 12.7 gives 12, and -3.2 gives 0.
int Truncated(double width) { return std::max(0, static_cast<int>(width)); }

}  // namespace

bool HasDisplay() {
  const QString platform = QGuiApplication::platformName();
  // The offscreen and minimal platforms have no screen, so a modal box shown on them could never
  // be closed.
  return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

// A chooser or error display supplied in options is kept, and only missing ones get the
// dialog-based defaults below.
TMainForm::TMainForm(MSettings& settings, TMainFormOptions options)
    : settings_(settings), options_(std::move(options)) {
  if (!options_.chooseLogFile) {
    options_.chooseLogFile = [this](const std::string& initialName, std::string* chosen) {
      const QString name = QFileDialog::getSaveFileName(this, QString(), Utf8(initialName));
      // An empty name means the dialog was cancelled. *chosen is then left untouched and false is
      // returned.
      if (name.isEmpty()) return false;
      *chosen = Bytes(name);
      return true;
    };
  }
  if (!options_.showError) {
    // Without a display nobody could close the box: the text has gone to
    // stderr already.
    options_.showError = [this](const std::string& text) {
      if (HasDisplay()) QMessageBox::critical(this, windowTitle(), Utf8(text));
    };
  }
  // Order matters. ConnectHandlers needs the widgets BuildControls creates, and FormCreate needs
  // both.
  BuildControls();
  ConnectHandlers();
  UpdateControlsTimer->start(kRefreshIntervalMs);
  // FormCreate's final UpdateControls returns at once here because the window is not yet visible;
  // the first real refresh comes from FormShow or the timer.
  FormCreate();
}

TMainForm::~TMainForm() {
  // The timer is stopped first so that no refresh reaches the server while it shuts down.
  // StopServer does nothing if FormClose already stopped it.
  UpdateControlsTimer->stop();
  StopServer();
  LogConsoleSink* self = this;
  // Clears the shared console sink only if it still points at this window, so a sink set by
  // someone else is left in place.
  LogConsole.compare_exchange_strong(self, nullptr);
}

// Null when the server could not be created or after StopServer. The window keeps ownership.
MRUVEvivad* TMainForm::Server() const { return server_.get(); }

// --- Controls ---

void TMainForm::BuildControls() {
  setWindowTitle(QString::fromUtf8(kCaption));
  QFont windowFont = font();
  windowFont.setPixelSize(kWindowFontPixels);
  setFont(windowFont);
  move(kDesignLeft, kDesignTop);
  resize(kDesignWidth, kDesignHeight);

  // Tabs go above the console. Because the children cannot collapse, neither part can be dragged
  // down to zero height.
  Splitter = new QSplitter(Qt::Vertical, this);
  Splitter->setHandleWidth(kSplitterWidth);
  Splitter->setChildrenCollapsible(false);

  MainPageControl = new QTabWidget(Splitter);
  // Too many tabs for the width get scroll arrows.
  MainPageControl->setUsesScrollButtons(true);  // Qt's tab bar has no rows
  MainPageControl->addTab(BuildLoggingTab(), QStringLiteral("Logging"));
  MainPageControl->addTab(BuildSettingsTab(), QStringLiteral("Settings"));
  MainPageControl->addTab(BuildPeersTab(), QStringLiteral("Peers"));
  MainPageControl->addTab(BuildPathMapTab(), QStringLiteral("Path Map"));
  MainPageControl->setCurrentIndex(kSettingsTab);

  ConsoleMemo = new QPlainTextEdit(Splitter);
  ConsoleMemo->setReadOnly(true);
  // Appended log text then builds up no undo history.
  ConsoleMemo->setUndoRedoEnabled(false);
  ConsoleMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  ConsoleMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  ConsoleMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont consoleFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  consoleFont.setPixelSize(kConsoleFontPixels);
  ConsoleMemo->setFont(consoleFont);

  // Only the console grows when the window is resized. The initial split is 169 over 202 pixels.
  Splitter->setStretchFactor(0, 0);
  Splitter->setStretchFactor(1, 1);
  Splitter->setSizes({kTabAreaHeight, kDesignHeight - kTabAreaHeight});
  setCentralWidget(Splitter);

  // Placeholders; the first refresh with a server overwrites all three panels.
  const std::array<const char*, 3> designTexts = {"SNxx", ":", "0 Packets recevied"};
  for (size_t i = 0; i < StatusBarPanels.size(); ++i) {
    QLabel* panel = new QLabel(QString::fromUtf8(designTexts[i]), this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    const bool last = i + 1 == StatusBarPanels.size();
    if (last) {
      panel->setMinimumWidth(kStatusPanelWidths[i]);  // the last panel takes the rest
    } else {
      panel->setFixedWidth(kStatusPanelWidths[i]);
    }
    // Stretch 1 gives the last panel whatever width the fixed panels leave.
    statusBar()->addWidget(panel, last ? 1 : 0);
    StatusBarPanels[i] = panel;
  }

  UpdateControlsTimer = new QTimer(this);
  // Only created here. The constructor starts it after ConnectHandlers has hooked up its timeout.
  UpdateControlsTimer->setInterval(kRefreshIntervalMs);
}

QWidget* TMainForm::BuildLoggingTab() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);

  auto* messages = new QGroupBox(QStringLiteral("Messages"), page);
  auto* messageBoxes = new QVBoxLayout(messages);
  // These boxes get no state here; UpdateControls sets them from LogMask and the log sinks on
  // every refresh.
  LogUserMessagesCheckBox = new QCheckBox(QStringLiteral("User Messages"), messages);
  LogTransactionsCheckBox = new QCheckBox(QStringLiteral("Transactions (n/i)"), messages);
  LogPacketsCheckBox = new QCheckBox(QStringLiteral("UDP+Lodex Packets"), messages);
  messageBoxes->addWidget(LogUserMessagesCheckBox);
  messageBoxes->addWidget(LogTransactionsCheckBox);
  messageBoxes->addWidget(LogPacketsCheckBox);
  messageBoxes->addStretch(1);

  auto* destination = new QGroupBox(QStringLiteral("Destination"), page);
  auto* destinationRows = new QVBoxLayout(destination);
  LogDestConsoleCheckBox = new QCheckBox(QStringLiteral("Log to console window"), destination);
  destinationRows->addWidget(LogDestConsoleCheckBox);
  auto* fileRow = new QHBoxLayout;
  LogDestFileCheckBox = new QCheckBox(QStringLiteral("Log to file:"), destination);
  LogFilenameEdit = new QLineEdit(destination);
  LogFilenameBrowseButton = new QPushButton(QStringLiteral("..."), destination);
  // A square-ish button two text lines wide.
  LogFilenameBrowseButton->setFixedWidth(LogFilenameBrowseButton->fontMetrics().height() * 2);
  fileRow->addWidget(LogDestFileCheckBox);
  fileRow->addWidget(LogFilenameEdit, 1);
  fileRow->addWidget(LogFilenameBrowseButton);
  destinationRows->addLayout(fileRow);
  destinationRows->addStretch(1);

  row->addWidget(messages, 0);
  row->addWidget(destination, 1);
  return page;
}

QWidget* TMainForm::BuildSettingsTab() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto* group = new QGroupBox(QStringLiteral("System Node Number SN/ST"), page);
  auto* rows = new QGridLayout(group);
  LearnOwnStationRadioButton =
      new QRadioButton(QStringLiteral("Learn own SN from network (-1)"), group);
  LearnOwnStationRadioButton->setChecked(true);
  SetSNRadioButton = new QRadioButton(QStringLiteral("Use fixed SN"), group);
  // A design default that FormCreate replaces with the OwnStation setting.
  OwnStationEdit = new QLineEdit(QStringLiteral("48"), group);
  OwnStationEdit->setMaxLength(kStationEditMaxLength);
  // About twelve digits wide, whatever the font.
  OwnStationEdit->setFixedWidth(OwnStationEdit->fontMetrics().horizontalAdvance('0') * 12);
  rows->addWidget(LearnOwnStationRadioButton, 0, 0, 1, 2);
  rows->addWidget(SetSNRadioButton, 1, 0);
  rows->addWidget(OwnStationEdit, 1, 1, Qt::AlignLeft);
  rows->setColumnStretch(2, 1);
  column->addWidget(group);
  auto* allowRow = new QHBoxLayout;
  allowRow->addWidget(new QLabel(QStringLiteral("Allow from:"), page));
  AllowFromEdit = new QLineEdit(page);
  AllowFromEdit->setPlaceholderText(QStringLiteral("every source"));
  AllowFromEdit->setToolTip(
      QStringLiteral("IPv4 addresses and networks served, e.g. 192.168.10.0/24, 10.1.2.3"));
  allowRow->addWidget(AllowFromEdit, 1);
  column->addLayout(allowRow);
  column->addStretch(1);
  return page;
}

QWidget* TMainForm::BuildPeersTab() {
  auto* page = new QWidget;
  auto* fill = new QVBoxLayout(page);
  fill->setContentsMargins(0, 0, 0, 0);
  // Columns are station, state, then one column per station-health value. The single starting row
  // becomes the empty row below the peers.
  PeersStringGrid = new QTableWidget(1, 2 + kStationHealthColumns, page);
  // Read-only: the grid only shows what the server reports.
  PeersStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  PeersStringGrid->verticalHeader()->hide();
  PeersStringGrid->verticalHeader()->setDefaultSectionSize(GridRowHeight(*PeersStringGrid));
  PeersStringGrid->horizontalHeader()->setStretchLastSection(false);
  PeersStringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // Lets eventFilter rerun FormResize when the grid itself changes size.
  PeersStringGrid->installEventFilter(this);
  fill->addWidget(PeersStringGrid);
  return page;
}

QWidget* TMainForm::BuildPathMapTab() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  // Unlike the peers grid this one is editable. Its three columns are node path, server path
  // prefix and access, and they are read back by PathMapGridRows.
  PathMapStringGrid = new QTableWidget(kPathMapRows, 3, page);
  PathMapStringGrid->verticalHeader()->hide();
  PathMapStringGrid->verticalHeader()->setDefaultSectionSize(GridRowHeight(*PathMapStringGrid));
  PathMapStringGrid->horizontalHeader()->setStretchLastSection(false);
  PathMapStringGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  PathMapStringGrid->installEventFilter(this);
  column->addWidget(PathMapStringGrid, 1);
  auto* buttons = new QHBoxLayout;
  UpdatePathMapButton = new QPushButton(QStringLiteral("Update"), page);
  buttons->addWidget(UpdatePathMapButton);
  // A gap of one grid row's height between the button and the test field.
  buttons->addSpacing(GridRowHeight(*PathMapStringGrid));
  buttons->addWidget(new QLabel(QStringLiteral("Test"), page));
  PathTestEdit = new QLineEdit(page);
  buttons->addWidget(PathTestEdit, 1);
  column->addLayout(buttons);
  PathTestResultLabel = new QLabel(page);
  PathTestResultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(PathTestResultLabel);
  return page;
}

void TMainForm::ConnectHandlers() {
  connect(UpdateControlsTimer, &QTimer::timeout, this, &TMainForm::UpdateControlsTimerTimer);
  connect(MainPageControl, &QTabWidget::currentChanged, this, &TMainForm::MainPageControlChange);
  connect(PeersStringGrid, &QTableWidget::cellClicked, this, &TMainForm::PeersStringGridClick);
  // The check boxes and radio buttons use clicked, which setChecked does not emit, so the
  // mirroring in UpdateControls never feeds back into these handlers.
  connect(LogUserMessagesCheckBox, &QCheckBox::clicked, this,
          &TMainForm::LogUserMessagesCheckBoxClick);
  connect(LogTransactionsCheckBox, &QCheckBox::clicked, this,
          &TMainForm::LogTransactionsCheckBoxClick);
  connect(LogPacketsCheckBox, &QCheckBox::clicked, this, &TMainForm::LogPacketsCheckBoxClick);
  connect(LogDestConsoleCheckBox, &QCheckBox::clicked, this,
          &TMainForm::LogDestConsoleCheckBoxClick);
  connect(LogDestFileCheckBox, &QCheckBox::clicked, this, &TMainForm::LogDestFileCheckBoxClick);
  connect(LogFilenameBrowseButton, &QPushButton::clicked, this,
          &TMainForm::LogFilenameBrowseButtonClick);
  connect(LearnOwnStationRadioButton, &QRadioButton::clicked, this,
          &TMainForm::LearnOwnStationRadioButtonClick);
  connect(SetSNRadioButton, &QRadioButton::clicked, this, &TMainForm::SetSNRadioButtonClick);
  // textChanged also fires on setText, which FormCreate relies on when it loads OwnStation.
  connect(OwnStationEdit, &QLineEdit::textChanged, this, &TMainForm::OwnStationEditChange);
  connect(UpdatePathMapButton, &QPushButton::clicked, this, &TMainForm::UpdatePathMapButtonClick);
  connect(PathTestEdit, &QLineEdit::textChanged, this, &TMainForm::PathTestEditChange);
  // Fires on Return or when the field loses focus, not on every keystroke.
  connect(AllowFromEdit, &QLineEdit::editingFinished, this, &TMainForm::AllowFromEditFinished);
}

// --- Window events ---

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous shows come from the window system, for example restoring a minimized window. Only
  // a show requested by the application runs FormShow.
  if (!event->spontaneous()) FormShow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  FormClose();
  // The close is always accepted once FormClose has saved the settings and stopped the server.
  event->accept();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  // A grid on a tab that was hidden gets its real width only when shown.
  if (event->type() == QEvent::Resize &&
      (watched == PeersStringGrid || watched == PathMapStringGrid)) {
    FormResize();
  }
  // The filter only watches, so every event still goes on to its target.
  return QMainWindow::eventFilter(watched, event);
}

void TMainForm::FormCreate() {
  QStringList peerHeadings{QStringLiteral("Peers (other SNs)"), QStringLiteral("State")};
  // The health headings follow the two fixed headings in the same order as the cells
  // StationHealthCells returns.
  for (const char* heading : kStationHealthHeadings) peerHeadings << QString::fromLatin1(heading);
  PeersStringGrid->setHorizontalHeaderLabels(peerHeadings);
  PathMapStringGrid->setHorizontalHeaderLabels({QStringLiteral("RTOS Path"),
                                                QStringLiteral("Server Path Prefix"),
                                                QStringLiteral("Access")});

  // A file written by hand has no SettingsUnit line, yet its keys are read.
  LogLine(settings_.IsValidFile() || !settings_.LoadedLines().empty()
              ? "[Main] Reading INI-File..."
              : "[Main] No valid INI-File found!");
  // A file that cannot be read is reported once. Every key below then takes its default.
  if (!settings_.LoadError().empty()) {
    LogPrintf(LogSeverity::kError,
              "[Main] Error: the settings file %s %s; the defaults are used and the file is "
              "left as it is",
              settings_.Path().c_str(), settings_.LoadError().c_str());
  }

  // A value that is not an integer is shown to the operator and costs
  // nothing else: its key takes its default (written back at the close),
  // every other setting and the server start as usual.
  std::string badValues;
  // A bad integer adds its message and yields the default. Two bad keys, for example, produce two
  // lines in one message.
  const auto readInteger = [&](const char* name, int defaultValue) {
    try {
      return settings_.ReadInteger(name, defaultValue);
    } catch (const SettingsConversionError& error) {
      badValues += badValues.empty() ? error.what() : std::string("\n") + error.what();
      return defaultValue;
    }
  };
  // Each key falls back to the geometry BuildControls set, so a missing key keeps the design
  // value.
  move(x(), readInteger("MainFormTop", y()));
  move(readInteger("MainFormLeft", x()), y());
  resize(readInteger("MainFormWidth", width()), height());
  resize(width(), readInteger("MainFormHeight", height()));

  // Without a LogMask key only user messages are logged.
  LogMask.store(static_cast<uint32_t>(readInteger("LogMask", LOG_USER_MESSAGES)));

  std::string logFile;
  settings_.ReadString("LogFile", "", &logFile);
  LogFilenameEdit->setText(Utf8(logFile));

  LogConsole.store(readInteger("LogToWindow", 1) != 0 ? this : nullptr);
  // The file is opened with the name just read from LogFile.
  if (readInteger("LogToFile", 0) != 0) LogOpenFile(logFile);

  std::string follow;
  // ReadString's result records whether the key exists in the file, so that FormClose writes
  // FollowLinksOutside back only when it was there.
  followLinksOutsideInFile_ = settings_.ReadString("FollowLinksOutside", "", &follow);
  followLinksOutside_ = readInteger("FollowLinksOutside", 0) != 0;
  jobIdleTimeout_ = readInteger("JobIdleTimeout", static_cast<int>(JOB_IDLE_TIMEOUT_DEFAULT));
  // The port is checked further down, after the address.
  int port = readInteger("Port", kDefaultPort);

  if (readInteger("LearnSNfromNetwork", 1) != 0) {
    LearnOwnStationRadioButton->setChecked(true);
  } else {
    SetSNRadioButton->setChecked(true);
  }
  // All integer keys have been read by this point, so one message lists every bad value.
  if (!badValues.empty()) {
    std::fprintf(stderr, "[Main] %s\n", badValues.c_str());
    options_.showError(badValues);
  }

  // Remembered as the applied text so that AllowFromEditFinished can ignore an unchanged field.
  settings_.ReadString("AllowFrom", "", &appliedAllowFrom_);
  AllowFromEdit->setText(Utf8(appliedAllowFrom_));

  std::string station;
  settings_.ReadString("OwnStation", "48", &station);
  // server_ is still null here, so ApplyStation only range-checks the station and may log it as
  // invalid. The station reaches the server at the SetSNRadioButtonClick call below, and only in
  // fixed mode.
  OwnStationEdit->setText(Utf8(station));  // runs OwnStationEditChange

  // Settings are numbered from 1 and grid rows from 0, so key RTOSPath1 fills row 0.
  for (int n = 1; n <= kPathMapRows; ++n) {
    std::string rtos;
    std::string server;
    settings_.ReadString(Numbered("RTOSPath", n), "", &rtos);
    std::string access;
    settings_.ReadString(Numbered("ServerPath", n), "", &server);
    settings_.ReadString(Numbered("AccessPath", n), "", &access);
    SetCellText(PathMapStringGrid, n - 1, 0, Utf8(rtos));
    SetCellText(PathMapStringGrid, n - 1, 1, Utf8(server));
    SetCellText(PathMapStringGrid, n - 1, 2, Utf8(access));
  }

  // Where to listen: a value that is no address or port is warned about
  // and the default taken, as for every other key the window reads.
  std::string listenAddress;
  uint32_t listenIp = 0;
  // A missing key keeps listenIp at 0. An unparsable value is warned about and also falls back to
  // 0.
  if (settings_.ReadString("ListenAddress", "", &listenAddress) &&
      !platform::ParseIpv4(listenAddress, &listenIp)) {
    LogPrintf(LogSeverity::kWarning,
              "[Main] Warning: ListenAddress=%s is no IPv4 address; every address is served",
              listenAddress.c_str());
    listenIp = 0;
  }
  // For example, Port=0 or Port=70000 is warned about and replaced with kDefaultPort.
  if (port < 1 || port > 65535) {
    LogPrintf(LogSeverity::kWarning, "[Main] Warning: Port=%d is no UDP port; %d is served", port,
              kDefaultPort);
    port = kDefaultPort;
  }
  // A port given in the options overrides the settings file, even a valid one.
  if (options_.serverPort != TMainFormOptions::kPortOfSettings) port = options_.serverPort;
  for (const std::string& finding : SettingsKeyFindings(settings_)) {
    LogPrintf(LogSeverity::kWarning, "[Main] Warning: %s: %s", settings_.Path().c_str(),
              finding.c_str());
  }

  // Only an allocation failure is caught. Any other exception from the constructor leaves
  // FormCreate.
  try {
    server_ = std::make_unique<MRUVEvivad>(port, listenIp);
  } catch (const std::bad_alloc&) {
    server_.reset();  // every server action of the window is skipped
  }
  // Now that the server exists, a fixed station from the edit is applied.
  if (SetSNRadioButton->isChecked()) SetSNRadioButtonClick();
  if (server_) server_->SetFollowLinksOutside(followLinksOutside_);
  // A zero or negative JobIdleTimeout is passed on as 0.
  if (server_)
    server_->SetJobIdleTimeout(jobIdleTimeout_ > 0 ? static_cast<uint32_t>(jobIdleTimeout_) : 0u);
  if (server_) server_->SetAllowFrom(appliedAllowFrom_);
  settings_.ReadString("JournalFile", "", &journalFile_);
  if (server_) server_->SetJournalFile(journalFile_);
  // Sends the grid rows just loaded from the settings to the server.
  UpdatePathMap();
  UpdateControls();
}

void TMainForm::FormShow() { UpdateControls(); }

// Saves the window's current values. The FollowLinksOutside key is written only when it was
// present at startup.
void TMainForm::FormClose() {
  settings_.WriteInteger("MainFormTop", y());
  settings_.WriteInteger("MainFormLeft", x());
  settings_.WriteInteger("MainFormWidth", width());
  settings_.WriteInteger("MainFormHeight", height());
  settings_.WriteInteger("LogMask", static_cast<int>(LogMask.load()));
  settings_.WriteInteger("LogToWindow", LogConsole.load() != nullptr ? 1 : 0);
  settings_.WriteInteger("LogToFile", LogFileIsOpen() ? 1 : 0);
  settings_.WriteString("LogFile", Bytes(LogFilenameEdit->text()));
  settings_.WriteInteger("LearnSNfromNetwork", LearnOwnStationRadioButton->isChecked() ? 1 : 0);
  settings_.WriteString("OwnStation", Bytes(OwnStationEdit->text()));
  settings_.WriteString("AllowFrom", Bytes(AllowFromEdit->text()));
  settings_.WriteString("JournalFile", journalFile_);
  if (followLinksOutsideInFile_) settings_.WriteInteger("FollowLinksOutside", followLinksOutside_);
  for (int row = 0; row < PathMapStringGrid->rowCount(); ++row) {
    settings_.WriteString(Numbered("RTOSPath", row + 1), CellText(PathMapStringGrid, row, 0));
    settings_.WriteString(Numbered("ServerPath", row + 1), CellText(PathMapStringGrid, row, 1));
    settings_.WriteString(Numbered("AccessPath", row + 1), CellText(PathMapStringGrid, row, 2));
  }

  // The timer stops before the server, so no refresh queries a server that is shutting down.
  UpdateControlsTimer->stop();
  StopServer();
  LogConsoleSink* self = this;
  // The destructor repeats these steps later and finds nothing left to do.
  LogConsole.compare_exchange_strong(self, nullptr);
}

void TMainForm::FormResize() {
  // Example: a 600-pixel grid with 200 pixels of health columns gives w = 400. The first column
  // gets 118 or its heading's width, whichever is larger, and the state column gets 396 minus
  // that.
  if (PeersStringGrid->columnCount() > 1) {
    // The health columns take what their headings and numbers need; the
    // two first columns share the rest as before, down to a width that
    // still shows a state and an address (the grid scrolls beyond it).
    int healthWidth = 0;
    for (int column = 2; column < PeersStringGrid->columnCount(); ++column) {
      PeersStringGrid->resizeColumnToContents(column);
      healthWidth += PeersStringGrid->columnWidth(column);
    }
    // The floor of 320 keeps the first two columns usable on a narrow grid, which then scrolls
    // sideways.
    const double w = std::max(PeersStringGrid->width() - healthWidth, kPeerColumnsMinWidth);
    // The first column's heading stays readable; the state column gives way.
    const int first =
        std::max(Truncated(w * 0.3 - 2), PeersStringGrid->horizontalHeader()->sectionSizeHint(0));
    PeersStringGrid->setColumnWidth(0, first);
    PeersStringGrid->setColumnWidth(1, std::max(Truncated(w - 4) - first, 0));
  }
  if (PathMapStringGrid->columnCount() > 2) {
    // Splits 20/60/20 with 7 pixels off each. A 500-pixel grid gives 93, 293 and 93.
    const double w = PathMapStringGrid->width();
    PathMapStringGrid->setColumnWidth(0, Truncated(w * 0.2 - 7));
    PathMapStringGrid->setColumnWidth(1, Truncated(w * 0.6 - 7));
    PathMapStringGrid->setColumnWidth(2, Truncated(w * 0.2 - 7));
  }
}

void TMainForm::StopServer() {
  if (!server_) return;
  // Shutdown runs before the object is destroyed. With server_ null, a second call returns at
  // once.
  server_->Shutdown();
  server_.reset();
}

// --- Control actions ---

void TMainForm::UpdateControlsTimerTimer() { UpdateControls(); }

void TMainForm::MainPageControlChange() { UpdateControls(); }

void TMainForm::PeersStringGridClick() { UpdateControls(); }

// Atomic bit operations, so that other bits of the shared mask changed at the same time are not
// lost.
void TMainForm::SetLogMaskBit(uint32_t bit, bool on) {
  if (on) {
    LogMask.fetch_or(bit);
  } else {
    LogMask.fetch_and(~bit);
  }
}

void TMainForm::LogUserMessagesCheckBoxClick() {
  SetLogMaskBit(LOG_USER_MESSAGES, LogUserMessagesCheckBox->isChecked());
  UpdateControls();
}

void TMainForm::LogTransactionsCheckBoxClick() {
  SetLogMaskBit(LOG_TRANSACTIONS, LogTransactionsCheckBox->isChecked());
  UpdateControls();
}

void TMainForm::LogPacketsCheckBoxClick() {
  SetLogMaskBit(LOG_PACKETS, LogPacketsCheckBox->isChecked());
  UpdateControls();
}

void TMainForm::LogDestConsoleCheckBoxClick() {
  // The console is the log destination only while this pointer is stored.
  LogConsole.store(LogDestConsoleCheckBox->isChecked() ? this : nullptr);
  UpdateControls();
}

void TMainForm::LogDestFileCheckBoxClick() {
  // Checking the box opens the file named in the edit. The following refresh unchecks the box if
  // LogFileIsOpen reports no open file.
  if (LogDestFileCheckBox->isChecked()) {
    LogOpenFile(Bytes(LogFilenameEdit->text()));
  } else {
    LogCloseFile();
  }
  UpdateControls();
}

void TMainForm::LogFilenameBrowseButtonClick() {
  std::string chosen;
  // A cancelled chooser changes nothing. A chosen file is opened at once, whatever the file check
  // box showed.
  if (!options_.chooseLogFile(Bytes(LogFilenameEdit->text()), &chosen)) return;
  LogFilenameEdit->setText(Utf8(chosen));
  LogOpenFile(chosen);
  UpdateControls();
}

void TMainForm::LearnOwnStationRadioButtonClick() {
  // Nothing reaches the server when the box is not checked or no server exists.
  if (LearnOwnStationRadioButton->isChecked() && server_) server_->SetOwnStation(-1);
  UpdateControls();
}

void TMainForm::SetSNRadioButtonClick() {
  if (!SetSNRadioButton->isChecked()) return;
  // Unlike OwnStationEditChange, this passes on text that does not parse, and ApplyStation
  // decides.
  ApplyStation(ParseStation(Bytes(OwnStationEdit->text())));
}

void TMainForm::OwnStationEditChange() {
  const int station = ParseStation(Bytes(OwnStationEdit->text()));
  // Every parsable edit is applied at once, whichever radio button is checked.
  if (station == kNotAStation) return;  // still typing
  ApplyStation(station);
}

void TMainForm::ApplyStation(int station) {
  // For example, 300 is only logged, while 255 and -1 go to the server.
  if (station < kLowestStation || station > kHighestStation) {
    LogLine(kInvalidStation);
  } else if (server_) {
    server_->SetOwnStation(station);
  }
  UpdateControls();
}

void TMainForm::UpdatePathMapButtonClick() { UpdatePathMap(); }

// --- Refresh ---

void TMainForm::UpdateControls() {
  // Queued log lines wait while the window is hidden.
  if (!isVisible()) return;

  const int linesBefore = ConsoleLineCount();
  LogFlushBatch(kLogLinesPerRefresh);
  // The console scrolls to the end only when lines were added, so on idle refreshes a user reading
  // older text keeps their place.
  const int linesAdded = std::max(0, ConsoleLineCount() - linesBefore);
  if (linesAdded > 0) {
    ConsoleMemo->verticalScrollBar()->setValue(ConsoleMemo->verticalScrollBar()->maximum());
  }

  const uint32_t mask = LogMask.load();
  LogUserMessagesCheckBox->setChecked((mask & LOG_USER_MESSAGES) != 0);
  LogTransactionsCheckBox->setChecked((mask & LOG_TRANSACTIONS) != 0);
  LogPacketsCheckBox->setChecked((mask & LOG_PACKETS) != 0);
  LogDestConsoleCheckBox->setChecked(LogConsole.load() == this);
  LogDestFileCheckBox->setChecked(LogFileIsOpen());

  // Without a server only the log parts are refreshed, and the timer keeps its previous schedule.
  if (!server_) return;
  // Stopped here and restarted at the end, so the next tick comes a full interval after this
  // refresh finishes.
  UpdateControlsTimer->stop();

  std::vector<MPDVPeerInfo> peers;
  server_->Socket().GetPeerInfo(peers);
  const int peerRows = static_cast<int>(peers.size());
  PeersStringGrid->setRowCount(peerRows + 1);  // one empty row below the peers
  // Taken after the rows: peers are only ever added, so row i is the same
  // station in both, and a station added in between just has no row yet.
  const std::vector<StationHealth> health = server_->GetStationHealth();
  for (int i = 0; i < peerRows; ++i) {
    const MPDVPeerInfo& peer = peers[static_cast<size_t>(i)];
    SetCellText(PeersStringGrid, i, 0, Utf8(peer.stationText, sizeof peer.stationText));
    SetCellText(PeersStringGrid, i, 1, Utf8(peer.description, sizeof peer.description));
    // If there are fewer health entries than peers, the health cells of the extra rows keep their
    // old text.
    if (static_cast<size_t>(i) >= health.size()) continue;
    const auto cells = StationHealthCells(health[static_cast<size_t>(i)]);
    for (int c = 0; c < kStationHealthColumns; ++c) {
      SetCellText(PeersStringGrid, i, 2 + c, QString::fromStdString(cells[static_cast<size_t>(c)]));
    }
  }

  StatusBarPanels[0]->setText(Formatted("SN%d", server_->GetOwnStation()));
  // Switches between two texts on every refresh as a heartbeat: text starting with '/' becomes
  // "\/\" and anything else becomes "/\/".
  StatusBarPanels[1]->setText(StatusBarPanels[1]->text().startsWith(QLatin1Char('/'))
                                  ? QStringLiteral("\\/\\")
                                  : QStringLiteral("/\\/"));
  StatusBarPanels[2]->setText(Formatted(
      "%llu packets received", static_cast<unsigned long long>(server_->GetPacketCount())));

  // At most 100 lines a refresh, as the window has always trimmed: a burst
  // is trimmed back over the following refreshes, never cut at once.
  const int excess = ConsoleLineCount() - kConsoleLineLimit;
  // For example, 250 lines over the limit are removed over several refreshes, at most
  // kConsoleLinesTrimmedPerRefresh at a time.
  if (excess > 0) DeleteFirstConsoleLines(std::min(excess, kConsoleLinesTrimmedPerRefresh));

  UpdateControlsTimer->start();
}

std::vector<PathRow> TMainForm::PathMapGridRows() const {
  // Every grid row is included, empty ones too, with its 1-based number. Callers decide what an
  // empty side means.
  std::vector<PathRow> rows;
  for (int row = 0; row < PathMapStringGrid->rowCount(); ++row) {
    rows.push_back(PathRow{CellText(PathMapStringGrid, row, 0), CellText(PathMapStringGrid, row, 1),
                           CellText(PathMapStringGrid, row, 2), row + 1});
  }
  return rows;
}

void TMainForm::UpdatePathMap() {
  // The grid always exists after BuildControls; without a server there is nothing to send the rows
  // to.
  if (!PathMapStringGrid || !server_) return;
  const std::vector<PathRow> rows = PathMapGridRows();
  server_->SetPaths(rows);  // skips rows with an empty side
  for (const std::string& finding : PathMapFindings(rows)) {
    LogPrintf(LogSeverity::kWarning, "[Main] Warning: %s", finding.c_str());
  }
}

void TMainForm::AllowFromEditFinished() {
  // Leaving the field unchanged must not log the list again.
  const std::string text = Bytes(AllowFromEdit->text());
  // The text is compared with the last applied text, not with the settings file.
  if (text == appliedAllowFrom_) return;
  appliedAllowFrom_ = text;
  if (server_) server_->SetAllowFrom(text);
  UpdateControls();
}

void TMainForm::PathTestEditChange() {
  const std::string nodePath = Bytes(PathTestEdit->text());
  // An empty field clears the result instead of testing an empty path.
  if (nodePath.empty()) {
    PathTestResultLabel->clear();
    return;
  }
  // The grid as edited, so that a row can be tried before "Update".
  const std::vector<std::string> lines =
      DescribeNodePathCheck(nodePath, CheckNodePath(PathMapGridRows(), nodePath));
  std::string text;
  // Joins the description lines with newlines and no trailing one.
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  PathTestResultLabel->setText(Utf8(text));
}

// --- Console ---

namespace {

// A log line as console text: CR LF and CR inside it start further lines.
QString ConsoleText(const std::string& line) {
  QString text = Utf8(line);
  // CR LF is replaced first; doing CR first would turn each CR LF into two line breaks. Both
  // "a\r\nb" and "a\rb" become "a\nb".
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace

void TMainForm::AppendLogLine(const std::string& line) {
  // Each line also goes to the echo stream, when one is set, before it reaches the console.
  if (echo_) std::fprintf(echo_, "%s\n", line.c_str());
  QTextCursor cursor(ConsoleMemo->document());
  cursor.movePosition(QTextCursor::End);
  // The empty document's one block takes the first line, so the console does not start with a
  // blank line.
  if (!consoleEmpty_) cursor.insertBlock();
  cursor.insertText(ConsoleText(line));
  consoleEmpty_ = false;
}

// Builds all the entries into one string, so the document is changed once for the whole batch.
void TMainForm::AppendLogEntries(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return;
  QString text;
  for (const LogEntry& entry : entries) {
    if (echo_) std::fprintf(echo_, "%s\n", entry.text.c_str());
    if (&entry != &entries.front()) text += QLatin1Char('\n');
    text += ConsoleText(entry.text);
  }
  QTextCursor cursor(ConsoleMemo->document());
  cursor.movePosition(QTextCursor::End);
  if (!consoleEmpty_) cursor.insertBlock();
  cursor.insertText(text);  // each LF starts a block
  consoleEmpty_ = false;
}

int TMainForm::ConsoleLineCount() const {
  // An empty QTextDocument still has one block, so only consoleEmpty_ makes the count 0.
  return consoleEmpty_ ? 0 : ConsoleMemo->document()->blockCount();
}

void TMainForm::DeleteFirstConsoleLines(int count) {
  // Asking to remove every line or more clears the console and marks it empty again.
  if (count >= ConsoleLineCount()) {
    ConsoleMemo->clear();
    consoleEmpty_ = true;
    return;
  }
  QTextCursor cursor(ConsoleMemo->document());
  cursor.movePosition(QTextCursor::Start);
  // Selects across count block boundaries from the start. With 5 lines and count 2, for example,
  // lines one and two and their breaks are removed.
  cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, count);
  cursor.removeSelectedText();
}
