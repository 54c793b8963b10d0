#include "app/server_settings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/Settings.h"

namespace {

std::string Numbered(const char* name, int n) { return name + std::to_string(n); }

// One row per key: adding a key to ServerSettings takes a field there and a
// row here.
struct IntegerKey {
  const char* name;
  int ServerSettings::*field;
};
struct FlagKey {
  const char* name;
  bool ServerSettings::*field;
};
struct TextKey {
  const char* name;
  std::string ServerSettings::*field;
};

constexpr IntegerKey kIntegerKeys[] = {
    {"LogMask", &ServerSettings::logMask},
    {"JobIdleTimeout", &ServerSettings::jobIdleTimeout},
};
constexpr FlagKey kFlagKeys[] = {
    {"LearnSNfromNetwork", &ServerSettings::learnStation},
    {"LogToFile", &ServerSettings::logToFile},
    {"FollowLinksOutside", &ServerSettings::followLinksOutside},
};
constexpr TextKey kTextKeys[] = {
    {"OwnStation", &ServerSettings::ownStation},
    {"LogFile", &ServerSettings::logFile},
    {"AllowFrom", &ServerSettings::allowFrom},
    {"JournalFile", &ServerSettings::journalFile},
};

}  // namespace

bool operator==(const PathRow& a, const PathRow& b) {
  return a.rtos == b.rtos && a.server == b.server && a.access == b.access;
}

bool operator==(const ServerSettings& a, const ServerSettings& b) {
  for (const IntegerKey& key : kIntegerKeys) {
    if (a.*key.field != b.*key.field) return false;
  }
  for (const FlagKey& key : kFlagKeys) {
    if (a.*key.field != b.*key.field) return false;
  }
  for (const TextKey& key : kTextKeys) {
    if (a.*key.field != b.*key.field) return false;
  }
  return a.paths == b.paths;
}

bool ReadServerSettings(const MSettings& store, ServerSettings* settings, std::string* error) {
  try {
    for (const IntegerKey& key : kIntegerKeys) {
      settings->*key.field = store.ReadInteger(key.name, settings->*key.field);
    }
    for (const FlagKey& key : kFlagKeys) {
      settings->*key.field = store.ReadInteger(key.name, settings->*key.field ? 1 : 0) != 0;
    }
  } catch (const SettingsConversionError& conversion) {
    *error = conversion.what();
    return false;
  }
  for (const TextKey& key : kTextKeys) {
    std::string value;
    if (store.ReadString(key.name, "", &value)) settings->*key.field = value;
  }
  settings->paths.resize(kPathMapRows);
  for (int n = 1; n <= kPathMapRows; ++n) {
    PathRow& row = settings->paths[static_cast<size_t>(n - 1)];
    store.ReadString(Numbered("RTOSPath", n), row.rtos, &row.rtos);
    store.ReadString(Numbered("ServerPath", n), row.server, &row.server);
    store.ReadString(Numbered("AccessPath", n), row.access, &row.access);
    row.number = n;
  }
  return true;
}

bool LoadServerSettings(const std::string& path, ServerSettings* settings, std::string* error) {
  // The store takes a missing file for an empty one; a service must not run
  // on defaults because its file was mistyped or is not readable.
  errno = 0;
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) errno = EISDIR;
  if (errno != 0 || !std::ifstream(path, std::ios::binary)) {
    *error = "cannot read " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  MSettings store(path);
  store.DiscardChanges();
  *settings = ServerSettings();
  if (!ReadServerSettings(store, settings, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

int ParseStation(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  const char* begin = text.data() + first;
  const char* end = text.data() + last;
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return kNotAStation;
  }
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, 10);
  if (begin == end || error != std::errc() || stop != end) return kNotAStation;
  return value;
}

bool OwnStationOf(const ServerSettings& settings, int* station, std::string* error) {
  if (settings.learnStation) {
    *station = kLowestOwnStation;
    return true;
  }
  const int value = ParseStation(settings.ownStation);
  if (value < kLowestOwnStation || value > kHighestOwnStation) {
    *error = "OwnStation=" + settings.ownStation + " is no station number (-1 to 255)";
    return false;
  }
  *station = value;
  return true;
}

bool PathMapRows(const ServerSettings& settings, std::vector<PathRow>* rows, std::string* error) {
  std::vector<PathRow> taken;
  for (size_t i = 0; i < settings.paths.size(); ++i) {
    const PathRow& row = settings.paths[i];
    const int n = static_cast<int>(i) + 1;
    if (row.rtos.empty() && row.server.empty()) continue;
    if (row.server.empty()) {
      *error = "path map row " + std::to_string(n) + ": RTOSPath" + std::to_string(n) + "=" +
               row.rtos + " has no ServerPath" + std::to_string(n);
      return false;
    }
    if (row.rtos.empty()) {
      *error = "path map row " + std::to_string(n) + ": ServerPath" + std::to_string(n) + "=" +
               row.server + " has no RTOSPath" + std::to_string(n);
      return false;
    }
    if (row.server[0] != '/') {
      *error = "path map row " + std::to_string(n) + ": ServerPath" + std::to_string(n) + "=" +
               row.server + " is not an absolute path";
      return false;
    }
    if (!IsKnownAccess(row.access)) {
      *error = "path map row " + std::to_string(n) + ": AccessPath" + std::to_string(n) + "=" +
               row.access + " is neither rw nor ro";
      return false;
    }
    taken.push_back(row);
    taken.back().number = n;
  }
  *rows = std::move(taken);
  return true;
}
