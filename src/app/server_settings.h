// The settings the server takes from a settings file: the path map, the own
// station number and the log. The window and the daemon read the same keys
// through ReadServerSettings; the window's own keys (its geometry,
// LogToWindow) are not among them.
//
// Plain values; any thread may use them, one store at a time.
#pragma once

#include <string>
#include <vector>

#include "log/Log.h"
#include "server/jobs.h"
#include "server/pathmap.h"

class MSettings;

// The JobIdleTimeout value as the server takes it: seconds, 0 (or a negative
// value) keeping jobs for ever.
inline uint32_t IdleTimeoutSeconds(int value) {
  return value > 0 ? static_cast<uint32_t>(value) : 0u;
}

// Rows of the path map a settings file holds: RTOSPath1..16, ServerPath1..16,
// AccessPath1..16.
inline constexpr int kPathMapRows = 16;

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
};

bool operator==(const PathRow& a, const PathRow& b);
bool operator==(const ServerSettings& a, const ServerSettings& b);

// Reads every key of ServerSettings from store into *settings; a key that is
// absent or empty keeps the value *settings had. False, with *error naming the
// key and the value, when an integer or flag key holds no decimal integer;
// the keys read until then are set.
bool ReadServerSettings(const MSettings& store, ServerSettings* settings, std::string* error);

// Reads the settings file at path without ever writing it: *settings starts
// from the defaults. False with *error when the file cannot be read or a value
// cannot be converted.
bool LoadServerSettings(const std::string& path, ServerSettings* settings, std::string* error);

// The station text as a number: blanks and control characters around it
// removed, decimal; kNotAStation for anything else.
int ParseStation(const std::string& text);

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
