// Program entry: settings store, main window, message loop, settings file.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cstdio>
#include <exception>
#include <memory>

#include "app/Mainformunit.h"
#include "platform/service.h"
#include "app/Settings.h"

namespace {

// Written by the signal handler, read on the user-interface thread.
int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[0], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP close the window as the operator would, so that
// a run without a display (or ended from its terminal) still stops the server
// cleanly and writes its settings.
void CloseOnStopSignals(TMainForm& form) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &form);
  QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form, notifier] {
    char byte;
    [[maybe_unused]] const ssize_t ignored = ::read(g_signalPipe[1], &byte, 1);
    notifier->setEnabled(false);
    form.close();
  });
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;  // a second signal ends the process at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The log lock is a static object: it exists before anything can log.
  QApplication application(argc, argv);
  platform::RaiseOpenFileLimit();
  std::unique_ptr<MSettings> settings;
  try {
    settings = std::make_unique<MSettings>();
    {
      TMainForm mainForm(*settings);
      CloseOnStopSignals(mainForm);
      if (!HasDisplay()) {
        // Nobody sees the window: the terminal shows where it serves and the log.
        std::fprintf(stderr, "[Main] No display: serving without a window; settings in %s; "
                             "the log follows (Ctrl+C stops)\n",
                     settings->Path().c_str());
        mainForm.EchoConsoleTo(stderr);
      }
      mainForm.show();
      QApplication::exec();
    }
    settings.reset();  // writes the settings file
  } catch (const std::exception& error) {
    // A run that ended this way must not overwrite the settings of a good one.
    if (settings) settings->DiscardChanges();
    std::fprintf(stderr, "[Main] %s\n", error.what());
    if (HasDisplay()) {
      QMessageBox::critical(nullptr, QStringLiteral("WinLodex"), QString::fromLatin1(error.what()));
    }
    return 1;
  }
  return 0;
}
