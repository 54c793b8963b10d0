/*
 * Turns the name=value entries of an MSettings store into a ServerSettings record and checks that
 * record before a server runs on it. Three tables of member pointers (integers, 0/1 flags, texts)
 * drive reading and equality, so a field without a row is neither read nor compared.
 * ReadServerSettings gathers every conversion error instead of stopping at the first.
 * LoadServerSettings and CheckSettingsFile open the file with DiscardChanges, so reading or
 * checking never rewrites it, and they refuse a file that was missing or not taken. CheckSettings
 * reads the record, then adds each derived problem to a SettingsCheck as an error or a warning.
 */
#include "app/server_settings.h"

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/Settings.h"
#include "link/allow_from.h"
#include "platform/code_page.h"
#include "platform/file_replacement.h"
#include "platform/host_files.h"
#include "platform/service.h"
#include "platform/udp_endpoint.h"
#include "server/path_check.h"

namespace {

// Builds the keys of a path map row, counted from 1: ("RTOSPath", 3) gives "RTOSPath3".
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

// The order of the rows is the order in which values are read and their errors are reported.
constexpr IntegerKey kIntegerKeys[] = {
    {"LogMask", &ServerSettings::logMask},
    {"JobIdleTimeout", &ServerSettings::jobIdleTimeout},
    {"Port", &ServerSettings::port},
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
    {"ListenAddress", &ServerSettings::listenAddress},
    {"MetricsListen", &ServerSettings::metricsListen},
};

// What is wrong with the rows of settings, one text per bad row; the rows
// that make the map go to *rows (may be null).
std::vector<std::string> RowErrors(const ServerSettings& settings, std::vector<PathRow>* rows) {
  std::vector<std::string> errors;
  for (size_t i = 0; i < settings.paths.size(); ++i) {
    const PathRow& row = settings.paths[i];
    const std::string n = std::to_string(i + 1);
    const std::string head = "path map row " + n + ": ";
    // A row with neither side set is unused: it is neither an error nor taken into the map.
    if (row.rtos.empty() && row.server.empty()) continue;
    // The else-if chain reports only the first fault of a row, so a row that lacks its ServerPath
    // is not also checked for access.
    if (row.server.empty()) {
      errors.push_back(head + "RTOSPath" + n + "=" + row.rtos + " has no ServerPath" + n);
    } else if (row.rtos.empty()) {
      errors.push_back(head + "ServerPath" + n + "=" + row.server + " has no RTOSPath" + n);
    } else if (row.server[0] != '/') {
      errors.push_back(head + "ServerPath" + n + "=" + row.server + " is not an absolute path");
    } else if (!IsKnownAccess(row.access)) {
      errors.push_back(head + "AccessPath" + n + "=" + row.access + " is neither rw nor ro");
    } else if (rows) {
      rows->push_back(row);
      // The number is the row's index plus 1, so rows keep the numbers of their keys when empty
      // rows before them are skipped: with only rows 1 and 3 set, the taken rows are numbered 1
      // and 3.
      rows->back().number = static_cast<int>(i) + 1;
    }
  }
  return errors;
}

// 224.0.0.0 and above: multicast, reserved and the broadcast address;
// 0.x.x.x but 0.0.0.0 (every address): "this network". None is an address
// a host listens on.
bool IsNoHostAddress(uint32_t ip) { return ip >= 0xE0000000u || ((ip >> 24) == 0 && ip != 0); }
constexpr char kNoHostAddress[] =
    " is a multicast, broadcast or \"this network\" address, not an address of this host";

// ADDRESS:PORT with a dotted IPv4 address.
bool ParseAddressAndPort(const std::string& text, uint32_t* ip, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || !platform::ParseIpv4(text.substr(0, colon), ip)) return false;
  const std::string digits = text.substr(colon + 1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < 0 || value > 65535) {
    return false;
  }
  *port = value;
  return true;
}

// Why the settings file at path cannot be taken at all, or "": a service
// must not run on defaults because its file was mistyped or is no text.
std::string Unreadable(const MSettings& store) {
  // A missing file is refused like an unreadable one, with the ENOENT text, rather than letting a
  // service run on defaults.
  if (!store.Found()) return "cannot read " + store.Path() + ": " + std::strerror(ENOENT);
  if (!store.LoadError().empty()) return store.Path() + " " + store.LoadError();
  return "";
}

}  // namespace

// The row number is not compared, so equal rows at different positions compare equal.
bool operator==(const PathRow& a, const PathRow& b) {
  return a.rtos == b.rtos && a.server == b.server && a.access == b.access;
}

// Compares only the fields that appear in the key tables, plus the path rows.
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
  std::string errors;
  // Joins messages with '\n'; CheckSettings splits them back into one finding each.
  const auto failed = [&errors](const SettingsConversionError& conversion) {
    errors += (errors.empty() ? "" : "\n") + std::string(conversion.what());
  };
  for (const IntegerKey& key : kIntegerKeys) {
    try {
      // The field's current value is the default, so an absent or empty entry keeps it. On a bad
      // value the field keeps that value too, and reading goes on.
      settings->*key.field = store.ReadInteger(key.name, settings->*key.field);
    } catch (const SettingsConversionError& conversion) {
      failed(conversion);
    }
  }
  for (const FlagKey& key : kFlagKeys) {
    try {
      // A flag is read as an integer with 1 or 0 as its default. "2" leaves the field unchanged
      // and adds "NAME=2 is neither 0 nor 1".
      const int value = store.ReadInteger(key.name, settings->*key.field ? 1 : 0);
      // Anything but 0 and 1 is a slip whose meaning nobody can tell;
      // taking it for "on" would follow links nobody asked to follow.
      if (value == 0 || value == 1) {
        settings->*key.field = value == 1;
      } else {
        errors += (errors.empty() ? "" : "\n") + std::string(key.name) + "=" +
                  std::to_string(value) + " is neither 0 nor 1";
      }
    } catch (const SettingsConversionError& conversion) {
      failed(conversion);
    }
  }
  for (const TextKey& key : kTextKeys) {
    std::string value;
    // ReadString returns false for an absent or empty entry, so an empty value leaves the field as
    // it was rather than clearing it.
    if (store.ReadString(key.name, "", &value)) settings->*key.field = value;
  }
  // The list always ends up holding kPathMapRows rows: extra rows are dropped and missing ones are
  // default-constructed. Each key then takes the row's current value as its default.
  settings->paths.resize(kPathMapRows);
  for (int n = 1; n <= kPathMapRows; ++n) {
    PathRow& row = settings->paths[static_cast<size_t>(n - 1)];
    store.ReadString(Numbered("RTOSPath", n), row.rtos, &row.rtos);
    store.ReadString(Numbered("ServerPath", n), row.server, &row.server);
    store.ReadString(Numbered("AccessPath", n), row.access, &row.access);
    row.number = n;
  }
  // On failure every value that could be read is still in *settings, and CheckSettings checks
  // those values further.
  if (errors.empty()) return true;
  *error = errors;
  return false;
}

bool LoadServerSettings(const std::string& path, ServerSettings* settings, std::string* error) {
  MSettings store(path);
  // Without this, the MSettings destructor would write the file back, with its lines sorted and
  // SettingsUnit set.
  store.DiscardChanges();
  if (const std::string why = Unreadable(store); !why.empty()) {
    *error = why;
    return false;
  }
  *settings = ServerSettings();
  if (!ReadServerSettings(store, settings, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Bytes up to ' ' (blanks, control characters) are trimmed at both ends. One leading '+' is
// allowed, but "+-5" is refused so that from_chars does not read the '-'. Examples: " +12 " gives
// 12, while "12a", "" and an overflowing number give kNotAStation.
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
  // While the station is learned, OwnStation is not consulted; the station starts at
  // kLowestOwnStation.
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
  // Reports only the first bad row; CheckSettings calls RowErrors itself to list them all.
  const std::vector<std::string> errors = RowErrors(settings, &taken);
  if (!errors.empty()) {
    *error = errors.front();
    return false;
  }
  *rows = std::move(taken);
  return true;
}

bool ListenAddressOf(const ServerSettings& settings, uint32_t* ip, std::string* error) {
  // An empty ListenAddress gives 0, and CheckSettings skips its host-address check for 0.
  if (settings.listenAddress.empty()) {
    *ip = 0;
    return true;
  }
  if (!platform::ParseIpv4(settings.listenAddress, ip)) {
    *error = "ListenAddress=" + settings.listenAddress + " is no IPv4 address";
    return false;
  }
  if (IsNoHostAddress(*ip)) {
    *error = "ListenAddress=" + settings.listenAddress + kNoHostAddress;
    return false;
  }
  return true;
}

bool MetricsAddressOf(const ServerSettings& settings, uint32_t* ip, int* port,
                      std::string* error) {
  // An empty MetricsListen fails the parse here, which is why CheckSettings calls this only for a
  // non-empty value.
  if (ParseAddressAndPort(settings.metricsListen, ip, port)) {
    if (!IsNoHostAddress(*ip)) return true;
    *error = "MetricsListen=" + settings.metricsListen + kNoHostAddress;
    return false;
  }
  *error = "MetricsListen=" + settings.metricsListen +
           " is not ADDRESS:PORT (an IPv4 address and a port, e.g. 127.0.0.1:9477)";
  return false;
}

// Warnings alone never make a check fail; only a kError finding does.
bool SettingsCheck::HasError() const {
  for (const SettingsFinding& finding : findings) {
    if (finding.level == SettingsFinding::Level::kError) return true;
  }
  return false;
}

namespace {

// Control characters in a value but the tab (a blank to every editor): C0,
// DEL, C1 and marks that reorder text, shown escaped; "" when there are none.
std::string ControlsIn(const std::string& value) {
  std::string shown;
  const std::string utf8 = platform::Utf8FromMixedText(value);
  // NextCodePoint advances at past one code point, so start..at are that code point's bytes, which
  // are shown escaped when they form a hidden control.
  for (size_t at = 0; at < utf8.size();) {
    const size_t start = at;
    const char32_t c = platform::NextCodePoint(utf8, &at);
    if (c != '\t' && platform::IsHiddenControl(c)) shown += ShownText(utf8.substr(start, at - start));
  }
  return shown;
}

// What keeps the file of key (LogFile, JournalFile) from being written; ""
// when nothing does. lost: what is lost then ("nothing is logged to a file").
std::string OwnFileFinding(const char* key, const std::string& file, const char* lost,
                           const PathMapAudience& audience) {
  const std::string named = std::string(key) + "=" + ShownText(file);
  // The caller must pass a non-empty file: LogFile is checked only when it is non-empty, and
  // JournalFile only when set.
  if (file[0] != '/') {
    return named + " is no absolute path: it would be opened in the working directory of the "
                   "process" +
           (audience.service ? " (/ under the unit)" : "");
  }
  if (audience.privateTmp && LiesInTmp(file)) {
    return named + " lies in the service's own private /tmp or /var/tmp: it goes when the "
                   "service stops";
  }
  if (const std::string why = platform::NotAFileForLines(file); !why.empty()) {
    return named + " " + why + ": " + lost;
  }
  const platform::HostAccess access = platform::CheckAccess(platform::HostPath{file});
  // Since the file begins with '/', rfind always finds a slash: "/var/log/a.log" gives "/var/log",
  // and "/a.log" gives position 0, which is raised to 1 to give "/".
  const std::string directory = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
  const platform::HostAccess parent = platform::CheckAccess(platform::HostPath{directory});
  if (!parent.exists || !parent.isDirectory) {
    return named + ": the directory " + ShownText(directory) + " does not exist: " + lost;
  }
  if (!AudienceMayWriteBelow(audience, directory)) {
    return named + ReadOnlyReason(audience, " and LogsDirectory= (/var/log/winlodex)");
  }
  // An existing file must itself be writable; a file not yet there is created, so its directory
  // must be writable instead.
  if (!(access.exists ? access.writable : parent.writable)) {
    return named + " cannot be written by user " + platform::EffectiveUserName();
  }
  return "";
}

// Ports below it need a privilege the service does not have.
constexpr int kFirstUnprivilegedPort = 1024;
constexpr char kPrivilegedPort[] =
    " is below 1024: the service, which has no privilege, cannot listen there";
constexpr char kBroadcast[] = " is the broadcast address of a network of this host";

// What keeps name (NAME=VALUE) at ip from being listened on: a broadcast
// address (an error), no address of this host now (a warning: an interface
// may come up later); "" when it is one.
std::string AddressFinding(const std::string& name, uint32_t ip) {
  // bindError is read only in the kNotLocal case, where it names why the address could not be
  // used.
  int bindError = 0;
  switch (platform::KindOfLocalAddress(ip, &bindError)) {
    case platform::LocalAddressKind::kLocal: return "";
    case platform::LocalAddressKind::kBroadcast:
      return ShownText(name) + kBroadcast + ", not one of its addresses";
    case platform::LocalAddressKind::kNotLocal: break;
  }
  return ShownText(name) + " is no address of this host now (" + std::strerror(bindError) +
         "): nothing can listen there until it is";
}

// Callers find the broadcast case by its text to raise it to an error, so kBroadcast must appear
// only in that message.
bool IsBroadcastFinding(const std::string& finding) {
  return finding.find(kBroadcast) != std::string::npos;
}

// A comment after a value is part of it ("LogFile=/x.log # main" names the
// file "/x.log # main"): worth a word, not a refusal.
bool HoldsTrailingComment(const std::string& value) {
  // A '#' or ';' counts only after a blank, so "a#b" is not matched but "a #b" is; the scan starts
  // at 1 because a comment sign needs a blank before it.
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return true;
    }
  }
  return false;
}

}  // namespace

SettingsCheck CheckSettings(const MSettings& store, SettingsReader reader,
                            const platform::ServiceSandbox* unitSandbox) {
  SettingsCheck check;
  const auto add = [&check](SettingsFinding::Level level, const std::string& text) {
    check.findings.push_back(SettingsFinding{level, text});
  };
  const auto error = [&add](const std::string& text) { add(SettingsFinding::Level::kError, text); };
  const auto warning = [&add](const std::string& text) {
    add(SettingsFinding::Level::kWarning, text);
  };

  // Findings about the store's keys come first, all as warnings.
  for (const std::string& finding : SettingsKeyFindings(store)) warning(finding);
  std::string text;
  if (!ReadServerSettings(store, &check.settings, &text)) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      error(text.substr(start, end - start));
    }
    // The text after the last '\n' (or the whole text when there is none) is the last error.
    error(text.substr(start));
  }
  const ServerSettings& settings = check.settings;
  if (!OwnStationOf(settings, &check.ownStation, &text)) error(text);
  // The fixed station is checked even while it is learned, but then only as a warning, because it
  // is not used.
  const int fixedStation = ParseStation(settings.ownStation);
  if (settings.learnStation &&
      (fixedStation < kLowestOwnStation || fixedStation > kHighestOwnStation)) {
    warning("OwnStation=" + ShownText(settings.ownStation) +
            " is no station number (-1 to 255); unused while LearnSNfromNetwork=1");
  }
  const bool service = reader == SettingsReader::kService;
  if (!ListenAddressOf(settings, &check.listenIp, &text)) {
    error(text);
  } else if (check.listenIp != 0) {
    const std::string finding =
        AddressFinding("ListenAddress=" + settings.listenAddress, check.listenIp);
    if (IsBroadcastFinding(finding)) error(finding);
    else if (!finding.empty()) warning(finding);
  }
  // The port range is an error for every reader; the privileged-port warning applies only to the
  // service.
  if (settings.port < 1 || settings.port > 65535) {
    error("Port=" + std::to_string(settings.port) + " is no UDP port (1 to 65535)");
  } else if (service && settings.port < kFirstUnprivilegedPort) {
    warning("Port=" + std::to_string(settings.port) + kPrivilegedPort);
  }
  // The mask is cast to unsigned so that a negative LogMask also shows as stray bits.
  if ((static_cast<unsigned>(settings.logMask) & ~kAllLogCategories) != 0) {
    warning("LogMask=" + std::to_string(settings.logMask) +
            " holds bits other than 1, 2 and 4 (user messages, transactions, packets); they "
            "mean nothing");
  }
  if (settings.jobIdleTimeout < 0) {
    warning("JobIdleTimeout=" + std::to_string(settings.jobIdleTimeout) +
            " is below 0; taken as 0: jobs are kept for ever");
  }
  // Applied to every text key and to all three keys of every row, set or not.
  const auto textValue = [&warning](const std::string& name, const std::string& value) {
    const std::string controls = ControlsIn(value);
    if (!controls.empty()) warning(name + " holds control characters (" + controls + ")");
    if (HoldsTrailingComment(value)) {
      warning(name + "=" + ShownText(value) +
              ": a comment must stand on a line of its own; here it is part of the value");
    }
  };
  for (const TextKey& key : kTextKeys) textValue(key.name, settings.*key.field);
  for (const PathRow& row : settings.paths) {
    const std::string n = std::to_string(row.number);
    textValue("RTOSPath" + n, row.rtos);
    textValue("ServerPath" + n, row.server);
    textValue("AccessPath" + n, row.access);
  }
  if (!settings.metricsListen.empty()) {
    uint32_t ip = 0;
    int port = 0;
    if (!MetricsAddressOf(settings, &ip, &port, &text)) {
      error(text);
    } else {
      // An ip of 0 (every address) needs no host-address check.
      const std::string finding =
          ip == 0 ? "" : AddressFinding("MetricsListen=" + settings.metricsListen, ip);
      if (IsBroadcastFinding(finding)) error(finding);
      else if (!finding.empty()) warning(finding + "; no metrics are served");
      // Port 0 skips the privileged-port warning.
      if (port > 0 && port < kFirstUnprivilegedPort) {
        warning("MetricsListen=" + settings.metricsListen + kPrivilegedPort);
      }
    }
  }
  std::vector<std::string> rejected;
  const std::vector<Ipv4Network> networks = ParseAllowFrom(settings.allowFrom, &rejected);
  for (const std::string& entry : rejected) {
    warning("AllowFrom: \"" + entry + "\" is no IPv4 address or network; ignored");
  }
  // Warns only when every entry was rejected; an empty AllowFrom with nothing rejected draws no
  // warning here.
  if (networks.empty() && !rejected.empty()) warning("AllowFrom names no source: nothing is served");
  for (const Ipv4Network& network : networks) {
    // One warning is enough however many /0 networks are listed.
    if (network.prefixLength == 0) {
      warning("AllowFrom: a network of prefix length 0 is every IPv4 address: every source is "
              "served");
      break;
    }
  }

  // Unlike PathMapRows, every row error is reported, and the good rows still go to check.rows.
  for (const std::string& rowError : RowErrors(settings, &check.rows)) error(rowError);
  if (check.rows.empty()) {
    warning("the path map is empty: nodes can reach no file (set RTOSPath1 and ServerPath1)");
  }
  PathMapAudience audience;
  audience.service = reader == SettingsReader::kService;
  audience.sandbox = audience.service ? unitSandbox : nullptr;
  // For the service, the private /tmp comes from the given unit sandbox when there is one, else
  // from the host's own setting; for other readers it is never assumed.
  audience.privateTmp =
      audience.service && (unitSandbox ? unitSandbox->privateTmp : platform::TmpIsPrivate());
  for (const std::string& finding : PathMapFindings(check.rows, audience)) warning(finding);
  if (settings.logToFile && settings.logFile.empty()) {
    warning("LogToFile=1, but LogFile is empty: nothing is logged to a file");
  } else if (settings.logToFile) {
    const std::string finding =
        OwnFileFinding("LogFile", settings.logFile, "nothing is logged to a file", audience);
    if (!finding.empty()) warning(finding);
  }
  if (!settings.journalFile.empty()) {
    const std::string finding = OwnFileFinding("JournalFile", settings.journalFile,
                                               "no transfer is journaled", audience);
    if (!finding.empty()) warning(finding);
    // The two files are compared only when LogToFile is on, since otherwise LogFile is not
    // written.
    if (settings.logToFile && platform::SameFile(settings.journalFile, settings.logFile)) {
      warning("JournalFile and LogFile name the same file: their lines would mix");
    }
  }
  // Each tuple holds a key, a pointer to its file and whether that file is in use.
  for (const auto& [key, file, used] :
       {std::tuple{"LogFile", &settings.logFile, settings.logToFile},
        std::tuple{"JournalFile", &settings.journalFile, !settings.journalFile.empty()}}) {
    // A log or journal written into the settings file would have its lines read back as settings
    // at the next load.
    if (used && !file->empty() && platform::SameFile(*file, store.Path())) {
      warning(std::string(key) + " names the settings file itself: its lines would become "
                                 "settings");
    }
  }
  return check;
}

SettingsCheck CheckSettingsFile(const std::string& path, SettingsReader reader,
                                const platform::ServiceSandbox* unitSandbox) {
  MSettings store(path);
  // Checking reads the file only; it never rewrites it.
  store.DiscardChanges();
  if (const std::string why = Unreadable(store); !why.empty()) {
    // A file that cannot be taken yields a single error finding, with default settings and no rows
    // in the check.
    SettingsCheck check;
    check.findings.push_back(SettingsFinding{SettingsFinding::Level::kError, why});
    return check;
  }
  return CheckSettings(store, reader, unitSandbox);
}

std::vector<std::string> DescribePathMap(const std::vector<PathRow>& rows) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PathRow& row = rows[i];
    // Each row becomes one line of the form "row N: RTOS -> server (ro)" or "(rw)"; any access
    // that IsReadOnlyAccess does not accept is shown as rw.
    lines.push_back("row " + std::to_string(row.NumberAt(i)) + ": " + row.rtos + " -> " +
                    row.server + (IsReadOnlyAccess(row.access) ? " (ro)" : " (rw)"));
  }
  return lines;
}
