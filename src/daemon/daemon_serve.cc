// Serving: the settings applied to a server, the log drained to stderr, and
// the main loop that waits for signals.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/journal.h"
#include "daemon/metrics.h"
#include "log/Log.h"
#include "platform/service.h"
#include "platform/udp_endpoint.h"
#include "server/Ruvevivad.h"
#include "server/path_check.h"
#include "server/station_health.h"

namespace lodexd {

namespace {

// How often the main loop drains the log when no signal comes: lines reach
// the journal this late at most, and an idle daemon wakes this often.
constexpr std::chrono::milliseconds kLogDrainInterval{250};

// How long the last lines may take to reach a journal that has stalled
// before the service ends without them.
constexpr std::chrono::seconds kLastLinesWait{2};

// Every log line to stderr, one write per line so that lines of the daemon
// and of a library never interleave inside one. Anything but a terminal
// (the journal's stream, a pipe) is written without waiting
// (platform::NonBlockingStderr): a reader that stalls must not keep the main
// loop from SIGTERM. Lines it had no room for are counted and, once it takes
// lines again, reported. Main thread only.
class StderrSink final : public LogConsoleSink {
 public:
  explicit StderrSink(bool journal) : journal_(journal) {
    if (!platform::StderrIsTerminal()) stream_ = std::make_unique<platform::NonBlockingStderr>();
  }
  void AppendLogLine(const std::string& line) override { AppendLogEntry(line, LogSeverity::kInfo); }
  void AppendLogEntry(const std::string& line, LogSeverity severity) override {
    const std::string text = StderrLines(line, severity, journal_);
    if (!stream_) {
      std::fwrite(text.data(), 1, text.size(), stderr);
    } else if (!stream_->Write(text)) {
      ++lost_;
      LogCountDropped(1);
    }
  }
  // Writes what waits; reports lines lost once the stream took the rest.
  void Flush() {
    if (!stream_) return;
    stream_->Flush();
    if (lost_ > 0 && !stream_->Pending()) {
      LogPrintf(LogSeverity::kWarning,
                "[Log] stderr took nothing for a while: %zu log lines were lost there", lost_);
      lost_ = 0;
    }
  }
  // For the end: the lines stderr did not take within kLastLinesWait.
  size_t Drain() { return stream_ ? stream_->Drain(kLastLinesWait) : 0; }

 private:
  const bool journal_;
  std::unique_ptr<platform::NonBlockingStderr> stream_;
  size_t lost_ = 0;
};

// Makes the sink the log's console for its life; drains the queue on the
// way out, so that the last lines (the server's shutdown) are written too.
class LogToStderr {
 public:
  explicit LogToStderr(bool journal) : sink_(journal) { LogConsole.store(&sink_); }
  ~LogToStderr() {
    LogFlushQueue();
    // A stalled stderr gets its time; what it never took is said in the log
    // file, which is still open.
    if (const size_t lost = sink_.Drain(); lost > 0) {
      LogCountDropped(lost);
      LogPrintf(LogSeverity::kWarning,
                "[Log] stderr took nothing for %lld s at the stop: %zu log lines were lost there",
                static_cast<long long>(kLastLinesWait.count()), lost);
      LogFlushQueue();
    }
    LogCloseFile();
    LogFlushQueue();  // what closing the file had to say
    LogConsole.store(nullptr);
    sink_.Drain();
  }
  LogToStderr(const LogToStderr&) = delete;
  LogToStderr& operator=(const LogToStderr&) = delete;

  // Writes what waits for a journal that was slow to take it.
  void Flush() { sink_.Flush(); }

 private:
  StderrSink sink_;
};

std::string StationText(const ServerSettings& settings) {
  return settings.learnStation ? "learned from the network" : settings.ownStation;
}

std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : text; }

// Opens (again: logrotate may have moved it) or closes the log file as
// settings say. The service appends and stamps each line with its time.
void ApplyLogFile(const ServerSettings& settings) {
  if (!settings.logToFile) {
    LogCloseFile();
    return;
  }
  std::string why;
  if (LogOpenFile(settings.logFile, LogFileStyle::kAppendedTimed, &why)) return;
  LogPrintf(LogSeverity::kWarning, "[Main] Cannot open the log file '%s': %s; logging to it is off",
            settings.logFile.c_str(), why.c_str());
}

// Logs the findings of check that were not logged before (*reported: their
// texts, replaced by those of check), so a reload repeats nothing.
void LogNewFindings(const SettingsCheck& check, std::set<std::string>* reported) {
  // A file of thousands of slips must not push the lines that say where the
  // server listens out of the log queue.
  constexpr size_t kFindingsLogged = 100;
  std::set<std::string> now;
  size_t logged = 0;
  size_t unlogged = 0;
  for (const SettingsFinding& finding : check.findings) {
    now.insert(finding.text);
    if (reported->count(finding.text) != 0) continue;
    if (logged == kFindingsLogged) {
      ++unlogged;
      continue;
    }
    ++logged;
    if (finding.level == SettingsFinding::Level::kError) {
      LogPrintf(LogSeverity::kError, "[Main] Error: %s", finding.text.c_str());
    } else {
      LogPrintf(LogSeverity::kWarning, "[Main] Warning: %s", finding.text.c_str());
    }
  }
  if (unlogged > 0) {
    LogPrintf(LogSeverity::kWarning,
              "[Main] Warning: %zu more findings; winlodexd --check-config lists them all",
              unlogged);
  }
  reported->swap(now);
}

// The service in force: its settings, the server and the metrics endpoint.
struct Service {
  std::string path;
  ServerSettings settings;
  std::set<std::string> reported;  // finding texts logged for the settings in force
  uint32_t listenIp = 0;           // the address served (0: every address)
  bool portOfSettings = true;      // false when --port chose the port
};

// "127.0.0.1, UDP port 4711" or "every address, UDP port 4711".
std::string Serving(uint32_t ip, int port) {
  return (ip == 0 ? std::string("every address") : platform::DottedQuad(ip)) + ", UDP port " +
         std::to_string(port);
}

// Serves metrics as settings say; an endpoint that cannot listen is logged
// and left off.
void ApplyMetrics(const ServerSettings& settings, MRUVEvivad& server, MetricsEndpoint* metrics) {
  metrics->Stop();
  if (settings.metricsListen.empty()) return;
  std::string error;
  if (!metrics->Start(server, settings.metricsListen, &error)) {
    LogPrintf(LogSeverity::kError, "[Main] %s", error.c_str());
    return;
  }
  const size_t colon = settings.metricsListen.rfind(':');
  LogPrintf("[Main] Metrics served on http://%s:%d/metrics",
            settings.metricsListen.substr(0, colon).c_str(), metrics->Port());
}


// SIGHUP: reads the settings file again. A file with an error is not taken
// at all: the settings in force stay, and the log says why. Otherwise what
// changed is applied and logged, with the findings not logged before.
void Reload(Service* service, MRUVEvivad& server, MetricsEndpoint* metrics) {
  LogPrintf("[Main] Reloading the settings from %s", ShownText(service->path).c_str());
  const SettingsCheck check = CheckSettingsFile(service->path, SettingsReader::kService);
  ServerSettings* current = &service->settings;
  if (check.HasError()) {
    for (const SettingsFinding& finding : check.findings) {
      if (finding.level != SettingsFinding::Level::kError) continue;
      LogPrintf(LogSeverity::kError, "[Main] Error: %s", finding.text.c_str());
    }
    LogLine(LogSeverity::kError, "[Main] The settings file is refused; the settings in force stay");
    return;
  }
  const ServerSettings& next = check.settings;
  ApplyLogFile(next);  // opened again in any case: logrotate may have moved it
  bool changed = false;
  if (next.logToFile != current->logToFile || next.logFile != current->logFile) {
    LogPrintf("[Main] Log file: %s -> %s",
              current->logToFile ? current->logFile.c_str() : "(none)",
              next.logToFile ? next.logFile.c_str() : "(none)");
    changed = true;
  }
  if (next.logMask != current->logMask) {
    LogPrintf("[Main] LogMask: %d -> %d", current->logMask, next.logMask);
    LogMask.store(static_cast<uint32_t>(next.logMask));
    changed = true;
  }
  if (next.learnStation != current->learnStation ||
      (!next.learnStation && next.ownStation != current->ownStation)) {
    LogPrintf("[Main] Own station: %s -> %s", StationText(*current).c_str(),
              StationText(next).c_str());
    server.SetOwnStation(check.ownStation);
    changed = true;
  }
  if (next.followLinksOutside != current->followLinksOutside) {
    server.SetFollowLinksOutside(next.followLinksOutside);  // logs the new rule
    changed = true;
  }
  if (next.jobIdleTimeout != current->jobIdleTimeout) {
    server.SetJobIdleTimeout(IdleTimeoutSeconds(next.jobIdleTimeout));
    LogPrintf("[Main] Job idle timeout: %d -> %d s", current->jobIdleTimeout, next.jobIdleTimeout);
    changed = true;
  }
  if (next.journalFile != current->journalFile) {
    LogPrintf("[Main] Transfer journal: %s -> %s", OrNone(current->journalFile).c_str(),
              OrNone(next.journalFile).c_str());
    server.SetJournalFile(next.journalFile);
    changed = true;
  }
  if (next.allowFrom != current->allowFrom) {
    server.SetAllowFrom(next.allowFrom);  // logs the sources served
    changed = true;
  }
  if (next.listenAddress != current->listenAddress || next.port != current->port) {
    // Compared with what is served, not with the last file: going back to
    // the address and port in force needs no restart.
    if (check.listenIp != service->listenIp ||
        (service->portOfSettings && next.port != server.GetPort())) {
      LogPrintf(LogSeverity::kWarning,
                "[Main] Warning: ListenAddress and Port take effect at the next start; the "
                "server goes on serving %s",
                Serving(service->listenIp, server.GetPort()).c_str());
    }
    changed = true;
  }
  ServerSettings applied = next;
  const bool metricsMove = next.metricsListen != current->metricsListen;
  const std::string metricsBlocked =
      metricsMove && metrics->IsServing() ? MetricsListenError(next.metricsListen) : "";
  if (!metricsBlocked.empty()) {
    // A busy port must not cost the endpoint that works; the next reload
    // tries again, as the file still differs from what is served.
    LogPrintf(LogSeverity::kError, "[Main] Metrics stay on %s: %s cannot be listened on now (%s)",
              current->metricsListen.c_str(), next.metricsListen.c_str(),
              metricsBlocked.c_str());
    applied.metricsListen = current->metricsListen;
    changed = true;
  } else if (metricsMove) {
    LogPrintf("[Main] Metrics: %s -> %s", OrNone(current->metricsListen).c_str(),
              OrNone(next.metricsListen).c_str());
    ApplyMetrics(next, server, metrics);
    changed = true;
  } else if (!next.metricsListen.empty() && !metrics->IsServing()) {
    // It failed before (a busy port, say); a reload is the operator's way
    // of asking again.
    LogPrintf("[Main] Metrics: trying %s again", next.metricsListen.c_str());
    ApplyMetrics(next, server, metrics);
    changed = true;
  }
  if (!(next.paths == current->paths)) {
    LogPrintf("[Main] Path map changed, rows in use: %zu", check.rows.size());
    server.SetPaths(check.rows);  // logs every pair of the new map
    changed = true;
  }
  if (!changed) LogLine("[Main] Nothing changed");
  *current = applied;
  LogNewFindings(check, &service->reported);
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
  platform::RaiseOpenFileLimit();
  LogToStderr logging(platform::StderrIsJournal());
  if (!signals.ok()) {
    LogPrintf(LogSeverity::kError, "[Main] Cannot take the stop and reload signals: %s",
              std::strerror(signals.Error()));
    return kExitFailed;
  }

  Service service;
  service.path = options.config;
  const SettingsCheck check = CheckSettingsFile(options.config, SettingsReader::kService);
  LogNewFindings(check, &service.reported);
  if (check.HasError()) {
    LogPrintf(LogSeverity::kError, "[Main] Cannot serve: the settings file %s is refused",
              ShownText(options.config).c_str());
    return kExitConfig;
  }
  service.settings = check.settings;
  const ServerSettings& settings = service.settings;
  LogPrintf("[Main] Settings read from %s", ShownText(options.config).c_str());
  LogMask.store(static_cast<uint32_t>(settings.logMask));
  ApplyLogFile(settings);

  service.portOfSettings = options.port == kPortOfSettings;
  service.listenIp = check.listenIp;
  const int port = service.portOfSettings ? settings.port : static_cast<int>(options.port);
  MRUVEvivad server(port, check.listenIp);
  if (server.GetPort() == 0) {
    const int error = server.Socket().BindError();
    LogPrintf(LogSeverity::kError, "[Main] Cannot serve: %s cannot be bound: %s%s",
              Serving(check.listenIp, port).c_str(), std::strerror(error),
              error == EADDRINUSE ? " (another server listens on this port: servers share a "
                                    "port only when each listens on an address of its own)"
                                  : "");
    server.Shutdown();
    return kExitFailed;
  }
  if (check.ownStation != kLowestOwnStation) server.SetOwnStation(check.ownStation);
  server.SetFollowLinksOutside(settings.followLinksOutside);
  server.SetJobIdleTimeout(IdleTimeoutSeconds(settings.jobIdleTimeout));
  server.SetAllowFrom(settings.allowFrom);
  server.SetJournalFile(settings.journalFile);
  server.SetPaths(check.rows);
  MetricsEndpoint metrics;
  ApplyMetrics(settings, server, &metrics);
  const std::string status = "STATUS=Serving UDP port " + std::to_string(server.GetPort());
  platform::NotifyServiceManager("READY=1\n" + status);

  for (;;) {
    const platform::ServiceSignals::Event event = signals.Wait(kLogDrainInterval);
    if (event == platform::ServiceSignals::Event::kStop) break;
    if (event == platform::ServiceSignals::Event::kReload) {
      platform::NotifyServiceManager("RELOADING=1");
      server.ReopenJournal();  // logrotate moved it and sent SIGHUP
      Reload(&service, server, &metrics);
      platform::NotifyServiceManager("READY=1\n" + status);
    }
    if (event == platform::ServiceSignals::Event::kReport) LogStationHealth(server);
    LogFlushQueue();
    logging.Flush();
  }
  platform::NotifyServiceManager("STOPPING=1");
  LogPrintf("[Main] %s: stopping", signals.LastSignalName());
  metrics.Park();
  server.Shutdown();
  return kExitOk;
}

}  // namespace lodexd
