// Serving: the settings applied to a server, the log drained to stderr, and
// the main loop that waits for signals.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/journal.h"
#include "log/Log.h"
#include "platform/service.h"
#include "server/Ruvevivad.h"
#include "server/path_check.h"
#include "server/station_health.h"

namespace lodexd {

namespace {

// How often the main loop drains the log when no signal comes: lines reach
// the journal this late at most, and an idle daemon wakes this often.
constexpr std::chrono::milliseconds kLogDrainInterval{250};

// Every log line to stderr, one write per line so that lines of the daemon
// and of a library never interleave inside one.
class StderrSink final : public LogConsoleSink {
 public:
  explicit StderrSink(bool journal) : journal_(journal) {}
  void AppendLogLine(const std::string& line) override { AppendLogEntry(line, LogSeverity::kInfo); }
  void AppendLogEntry(const std::string& line, LogSeverity severity) override {
    const std::string text = StderrLines(line, severity, journal_);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

 private:
  const bool journal_;
};

// Makes the sink the log's console for its life; drains the queue on the
// way out, so that the last lines (the server's shutdown) are written too.
class LogToStderr {
 public:
  explicit LogToStderr(bool journal) : sink_(journal) { LogConsole.store(&sink_); }
  ~LogToStderr() {
    LogFlushQueue();
    LogConsole.store(nullptr);
    LogCloseFile();
  }
  LogToStderr(const LogToStderr&) = delete;
  LogToStderr& operator=(const LogToStderr&) = delete;

 private:
  StderrSink sink_;
};

std::string StationText(const ServerSettings& settings) {
  return settings.learnStation ? "learned from the network" : settings.ownStation;
}

int RowsInUse(const ServerSettings& settings) {
  int n = 0;
  for (const PathRow& row : settings.paths) n += !row.rtos.empty() || !row.server.empty();
  return n;
}

// Opens or closes the log file as settings say. False when it should be open
// and cannot be opened (file logging then stays off).
bool ApplyLogFile(const ServerSettings& settings) {
  if (!settings.logToFile) {
    LogCloseFile();
    return true;
  }
  LogOpenFile(settings.logFile);
  if (LogFileIsOpen()) return true;
  LogPrintf(LogSeverity::kWarning, "[Main] Cannot open the log file '%s'; logging to it is off",
            settings.logFile.c_str());
  return false;
}

// Logs what in the path map a node may trip over; the map is served as it is.
void LogPathMapFindings(const std::vector<PathRow>& rows) {
  for (const std::string& finding : PathMapFindings(rows)) {
    LogPrintf(LogSeverity::kWarning, "[Main] Warning: %s", finding.c_str());
  }
}

// SIGHUP: reads the settings file again and applies what changed; a part
// that cannot be taken keeps what is in force. *current is what is in force.
void Reload(const std::string& path, MRUVEvivad& server, ServerSettings* current) {
  LogPrintf("[Main] Reloading the settings from %s", path.c_str());
  ServerSettings next;
  std::string error;
  if (!LoadServerSettings(path, &next, &error)) {
    LogPrintf(LogSeverity::kError, "[Main] %s; the settings in force stay", error.c_str());
    return;
  }
  bool changed = false;
  if (next.logToFile != current->logToFile || next.logFile != current->logFile) {
    LogPrintf("[Main] Log file: %s -> %s", current->logToFile ? current->logFile.c_str() : "(none)",
              next.logToFile ? next.logFile.c_str() : "(none)");
    ApplyLogFile(next);
    current->logToFile = next.logToFile;
    current->logFile = next.logFile;
    changed = true;
  }
  if (next.logMask != current->logMask) {
    LogPrintf("[Main] LogMask: %d -> %d", current->logMask, next.logMask);
    LogMask.store(static_cast<uint32_t>(next.logMask));
    current->logMask = next.logMask;
    changed = true;
  }
  const bool stationChanged = next.learnStation != current->learnStation ||
                              (!next.learnStation && next.ownStation != current->ownStation);
  if (stationChanged) {
    int station = 0;
    if (OwnStationOf(next, &station, &error)) {
      LogPrintf("[Main] Own station: %s -> %s", StationText(*current).c_str(),
                StationText(next).c_str());
      server.SetOwnStation(station);
      current->learnStation = next.learnStation;
      current->ownStation = next.ownStation;
      changed = true;
    } else {
      LogPrintf(LogSeverity::kWarning, "[Main] %s; the own station stays %s", error.c_str(),
                StationText(*current).c_str());
    }
  }
  if (next.followLinksOutside != current->followLinksOutside) {
    server.SetFollowLinksOutside(next.followLinksOutside);  // logs the new rule
    current->followLinksOutside = next.followLinksOutside;
    changed = true;
  }
  if (next.jobIdleTimeout != current->jobIdleTimeout) {
    server.SetJobIdleTimeout(IdleTimeoutSeconds(next.jobIdleTimeout));
    LogPrintf("[Main] Job idle timeout: %d -> %d s", current->jobIdleTimeout, next.jobIdleTimeout);
    current->jobIdleTimeout = next.jobIdleTimeout;
    changed = true;
  }
  if (next.journalFile != current->journalFile) {
    LogPrintf("[Main] Transfer journal: %s -> %s",
              current->journalFile.empty() ? "(none)" : current->journalFile.c_str(),
              next.journalFile.empty() ? "(none)" : next.journalFile.c_str());
    server.SetJournalFile(next.journalFile);
    current->journalFile = next.journalFile;
    changed = true;
  }
  if (next.allowFrom != current->allowFrom) {
    server.SetAllowFrom(next.allowFrom);  // logs the sources served
    current->allowFrom = next.allowFrom;
    changed = true;
  }
  if (!(next.paths == current->paths)) {
    std::vector<PathRow> rows;
    if (PathMapRows(next, &rows, &error)) {
      LogPrintf("[Main] Path map changed, rows in use: %d -> %d", RowsInUse(*current),
                RowsInUse(next));
      server.SetPaths(rows);  // logs every pair of the new map
      current->paths = next.paths;
      changed = true;
    } else {
      LogPrintf(LogSeverity::kError, "[Main] %s; the path map in force stays", error.c_str());
    }
  }
  if (!changed) LogLine("[Main] Nothing changed");
  std::vector<PathRow> inForce;
  if (PathMapRows(*current, &inForce, &error)) LogPathMapFindings(inForce);
}

// SIGUSR1: the link health of every station, one log line each.
void LogStationHealth(MRUVEvivad& server) {
  const std::vector<StationHealth> rows = server.GetStationHealth();
  LogPrintf("[Main] Station health, %zu station(s):", rows.size());
  for (const std::string& line : StationHealthLines(rows)) LogPrintf("[Main] %s", line.c_str());
}

}  // namespace

int Serve(const DaemonOptions& options) {
  // First, before the server's threads exist: they inherit the blocked mask.
  platform::ServiceSignals signals;
  LogToStderr logging(platform::StderrIsJournal());
  if (!signals.ok()) {
    LogPrintf(LogSeverity::kError, "[Main] Cannot take the stop and reload signals: %s",
              std::strerror(signals.Error()));
    return kExitFailed;
  }

  ServerSettings settings;
  std::string error;
  int station = 0;
  std::vector<PathRow> rows;
  if (!LoadServerSettings(options.config, &settings, &error) ||
      !OwnStationOf(settings, &station, &error) || !PathMapRows(settings, &rows, &error)) {
    LogPrintf(LogSeverity::kError, "[Main] %s", error.c_str());
    return kExitConfig;
  }
  LogPrintf("[Main] Settings read from %s", options.config.c_str());
  LogMask.store(static_cast<uint32_t>(settings.logMask));
  ApplyLogFile(settings);

  MRUVEvivad server(static_cast<int>(options.port));
  if (server.GetPort() == 0) {
    LogPrintf(LogSeverity::kError, "[Main] Cannot serve: UDP port %ld cannot be bound",
              options.port);
    server.Shutdown();
    return kExitFailed;
  }
  if (station != kLowestOwnStation) server.SetOwnStation(station);
  server.SetFollowLinksOutside(settings.followLinksOutside);
  server.SetJobIdleTimeout(IdleTimeoutSeconds(settings.jobIdleTimeout));
  server.SetAllowFrom(settings.allowFrom);
  server.SetJournalFile(settings.journalFile);
  server.SetPaths(rows);
  LogPathMapFindings(rows);
  const std::string status = "STATUS=Serving UDP port " + std::to_string(server.GetPort());
  platform::NotifyServiceManager("READY=1\n" + status);

  for (;;) {
    const platform::ServiceSignals::Event event = signals.Wait(kLogDrainInterval);
    if (event == platform::ServiceSignals::Event::kStop) break;
    if (event == platform::ServiceSignals::Event::kReload) {
      platform::NotifyServiceManager("RELOADING=1");
      server.ReopenJournal();  // logrotate moved it and sent SIGHUP
      Reload(options.config, server, &settings);
      platform::NotifyServiceManager("READY=1\n" + status);
    }
    if (event == platform::ServiceSignals::Event::kReport) LogStationHealth(server);
    LogFlushQueue();
  }
  platform::NotifyServiceManager("STOPPING=1");
  LogPrintf("[Main] %s: stopping", signals.LastSignalName());
  server.Shutdown();
  return kExitOk;
}

}  // namespace lodexd
