// The settings the server takes from a settings file: the path map, the own
// station number, where it listens, the log. The window and the daemon read
// the same keys through one store (app/Settings.h) and check them against
// one table (app/settings_keys.h); the window's own keys (its geometry,
// LogToWindow) are not among them.
//
// Plain values; any thread may use them, one store at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings_keys.h"
#include "log/Log.h"
#include "platform/service.h"
#include "server/jobs.h"
#include "server/pathmap.h"

class MSettings;

// The JobIdleTimeout value as the server takes it: seconds, 0 (or a negative
// value) keeping jobs for ever.
inline uint32_t IdleTimeoutSeconds(int value) {
  return value > 0 ? static_cast<uint32_t>(value) : 0u;
}

inline constexpr int kDefaultPort = 4711;  // PDV_UDP_PORT

// What a station text that is no number converts to (below every station).
inline constexpr int kNotAStation = -2;
// Own station numbers the link layer accepts; -1 means "learn it".
inline constexpr int kLowestOwnStation = -1;
inline constexpr int kHighestOwnStation = 255;

struct ServerSettings {
  // Row n (counted from 1) is paths[n - 1], both sides as written, empty
  // ones included, so that a message can name the row.
  std::vector<PathRow> paths = std::vector<PathRow>(kPathMapRows);
  bool learnStation = true;                                         // LearnSNfromNetwork
  std::string ownStation = "48";                                    // OwnStation, as typed
  int logMask = static_cast<int>(LOG_USER_MESSAGES);                // LogMask
  bool logToFile = false;                                           // LogToFile
  std::string logFile;                                              // LogFile
  bool followLinksOutside = false;                                  // FollowLinksOutside
  int jobIdleTimeout = static_cast<int>(JOB_IDLE_TIMEOUT_DEFAULT);  // JobIdleTimeout, seconds
  std::string allowFrom;    // AllowFrom: sources served; empty: all
  std::string journalFile;  // JournalFile: transfer journal; empty: none
  std::string listenAddress;  // ListenAddress: IPv4 address served; empty: all
  int port = kDefaultPort;    // Port
  std::string metricsListen;  // MetricsListen: ADDRESS:PORT of the scrape endpoint; empty: none
};

bool operator==(const PathRow& a, const PathRow& b);
bool operator==(const ServerSettings& a, const ServerSettings& b);

// Reads every key of ServerSettings from store into *settings; a key that is
// absent or empty keeps the value *settings had. False, with *error naming the
// key and the value, when an integer or flag key holds no decimal integer
// (each such message on a line of its own); every other key is read.
bool ReadServerSettings(const MSettings& store, ServerSettings* settings, std::string* error);

// Reads the settings file at path without ever writing it: *settings starts
// from the defaults. False with *error when the file cannot be read or a value
// cannot be converted.
bool LoadServerSettings(const std::string& path, ServerSettings* settings, std::string* error);

// The station text as a number: blanks and control characters around it
// removed, decimal; kNotAStation for anything else.
int ParseStation(const std::string& text);

// Every category bit LogMask knows.
inline constexpr unsigned kAllLogCategories = LOG_USER_MESSAGES | LOG_TRANSACTIONS | LOG_PACKETS;

// The own station number the settings ask for: -1 when it is learned from the
// network, else OwnStation. False with *error when OwnStation is no number
// from -1 to 255.
bool OwnStationOf(const ServerSettings& settings, int* station, std::string* error);

// The rows that make a path map (both sides filled), in row order. False
// with *error naming the first bad row: one side filled and the other empty,
// a host prefix that is not an absolute path, or an access other than empty,
// "rw" or "ro". Each row taken keeps its number. Rows with both sides empty
// are unused, not bad.
bool PathMapRows(const ServerSettings& settings, std::vector<PathRow>* rows, std::string* error);

// ListenAddress as an IPv4 address (host byte order; 0 for every address).
// False with *error for a text that is no dotted IPv4 address.
bool ListenAddressOf(const ServerSettings& settings, uint32_t* ip, std::string* error);

// MetricsListen as address and port. False with *error for a text that is
// not ADDRESS:PORT (a dotted IPv4 address and 0 to 65535).
bool MetricsAddressOf(const ServerSettings& settings, uint32_t* ip, int* port,
                      std::string* error);

// Who a settings file is checked for: the service sees its own private /tmp
// and /var/tmp and may write only where its unit lets it.
enum class SettingsReader { kWindow, kService };

struct SettingsFinding {
  enum class Level { kWarning, kError };
  Level level = Level::kWarning;
  std::string text;
  bool operator==(const SettingsFinding&) const = default;
};

// A settings file as the server would take it, and everything wrong with it.
struct SettingsCheck {
  ServerSettings settings;    // as read (a key that cannot be taken keeps its default)
  std::vector<PathRow> rows;  // the path map as applied: the rows in use
  int ownStation = kLowestOwnStation;
  uint32_t listenIp = 0;      // 0: every address
  std::vector<SettingsFinding> findings;  // errors and warnings, in the order found

  // True when an error keeps the file from being taken.
  bool HasError() const;
};

// Reads the settings file at path (never writing it) and checks it: errors
// are a file that cannot be read or is no text, a value that cannot be taken
// (a number that is none, a flag other than 0 and 1, an own station or port
// out of range, a bad path map row, an address that is none or not one a
// host has); warnings are lines that are no NAME=VALUE, unknown or repeated
// keys, values that mean nothing (LogMask bits, a negative JobIdleTimeout,
// an OwnStation while learning), control characters in values, AllowFrom
// entries that are no address, an empty path map, a LogFile that cannot be
// written, and what PathMapFindings finds for reader. unitSandbox: for the
// service checked from outside its unit, the unit's sandbox (see
// PathMapAudience); null otherwise.
SettingsCheck CheckSettingsFile(const std::string& path, SettingsReader reader,
                                const platform::ServiceSandbox* unitSandbox = nullptr);

// The same for a store that is already loaded (the window's).
SettingsCheck CheckSettings(const MSettings& store, SettingsReader reader,
                            const platform::ServiceSandbox* unitSandbox = nullptr);

// The path map as applied, one line per row in use ("row 1: /ED -> /srv/ed (rw)").
std::vector<std::string> DescribePathMap(const std::vector<PathRow>& rows);
