// Helpers for the window's tests and the screenshot tool: a window with a
// scripted dialog and message box on a free UDP port, frames from nodes, and
// polling with a deadline.
#pragma once

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Mainformunit.h"
#include "app/Settings.h"
#include "common/wait.h"
#include "link/frame.h"
#include "log/Log.h"
#include "platform/udp_endpoint.h"

namespace apptest {

// Puts the process log back to its start state and drops queued lines.
inline void ResetLog() {
  LogConsole.store(nullptr);
  LogCloseFile();
  LogMask.store(LOG_USER_MESSAGES);
  LogFlushQueue();
}

// Polls cond as testutil::WaitUntil does, letting Qt deliver its events
// before each poll; returns its last value.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
  return testutil::WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return cond();
      },
      timeout);
}

// What the window's dialog and message box did.
struct ScriptedOperator {
  bool confirmDialog = false;
  std::string dialogAnswer;
  std::vector<std::string> dialogInitialNames;
  std::vector<std::string> errors;

  TMainFormOptions Options() {
    TMainFormOptions options;
    options.serverPort = 0;
    options.chooseLogFile = [this](const std::string& initialName, std::string* chosen) {
      dialogInitialNames.push_back(initialName);
      if (confirmDialog) *chosen = dialogAnswer;
      return confirmDialog;
    };
    options.showError = [this](const std::string& text) { errors.push_back(text); };
    return options;
  }
};

// A node on an ephemeral loopback port that sends frames to the server.
class Node {
 public:
  explicit Node(int serverPort)
      : server_(platform::Ipv4Address::Loopback(static_cast<uint16_t>(serverPort))) {
    ok_ = endpoint_.Create() && endpoint_.Bind(0);
  }
  bool ok() const { return ok_; }

  // A 22-byte SYNC from station source to station dest.
  bool SendSync(int source, int dest, uint32_t sequence = 1) {
    uint8_t frame[PDV_DATA_FRAME_LENGTH] = {};
    const int length = EncodePdvHeader(frame, PDV_SYNC, sequence, dest, source);
    return length == PDV_CONTROL_FRAME_LENGTH && endpoint_.SendTo(frame, length, server_) == length;
  }

 private:
  platform::UdpEndpoint endpoint_;
  platform::Ipv4Address server_;
  bool ok_ = false;
};

// One run of the program: the store on a settings file, the window on a free
// port with a scripted operator, and at the end the window closed and the
// settings file written.
class ProgramRun {
 public:
  explicit ProgramRun(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {}
  ~ProgramRun() { Stop(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Creates the store and the window; shows it unless told not to.
  TMainForm& Start(bool show = true) {
    settings_ = std::make_unique<MSettings>(settingsPath_);
    form_ = std::make_unique<TMainForm>(*settings_, person.Options());
    if (show) form_->show();
    return *form_;
  }
  // Closes the window and writes the settings file.
  void Stop() {
    if (form_) form_->close();
    form_.reset();
    settings_.reset();
  }

  TMainForm& Form() { return *form_; }
  ScriptedOperator person;

 private:
  std::string settingsPath_;
  std::unique_ptr<MSettings> settings_;
  std::unique_ptr<TMainForm> form_;
};

// The console pane's lines as UTF-8 bytes.
inline std::vector<std::string> ConsoleLines(const TMainForm& form) {
  std::vector<std::string> lines;
  const QStringList all = form.ConsoleMemo->toPlainText().split(QLatin1Char('\n'));
  if (form.ConsoleLineCount() == 0) return lines;
  for (const QString& line : all) lines.push_back(line.toUtf8().toStdString());
  return lines;
}

inline int CountLine(const TMainForm& form, const std::string& text) {
  int n = 0;
  for (const auto& line : ConsoleLines(form)) n += line == text;
  return n;
}

}  // namespace apptest
