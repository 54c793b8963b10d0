/*
 * Holds the one table of settings keys and answers questions about key names from it.
 * FindSettingsKey matches a name to a table entry and row, and NearestSettingsKey proposes the
 * closest spelling among every name the table allows. SettingsKeyFindings walks the lines a store
 * has loaded and warns about lines that are no NAME=VALUE, about repeated keys and about unknown
 * keys. Name matching ignores only ASCII letter case, and ShownKey escapes everything outside
 * printable ASCII before a name goes into a finding.
 */
#include "app/settings_keys.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <vector>

#include "app/Settings.h"
#include "platform/code_page.h"
#include "server/path_check.h"

namespace {

// Entry order matters beyond the documentation: FindSettingsKey returns the first entry that
// matches, and AllKeyNames lists names in this order, so a tie in NearestSettingsKey goes to the
// earlier key. The three numbered entries expand to 16 names each and the 18 others to one, 66
// names in all.
constexpr SettingsKeyInfo kKeys[] = {
    // --- Path map ---
    {"RTOSPath", true, KeyUser::kBoth, "Path map", "", "/ED",
     "Path map row N (1 to 16): the node path prefix. A node path uses the first row, from row 1 "
     "on, whose prefix it begins with; letter case does not matter, also for the letters of the "
     "nodes' code page (`/PRÜF` takes `/prüf/a.txt`). The character after the prefix need not be "
     "a separator: `/ED` also takes `/EDX/a.txt`, which lies below the row's host directory as "
     "`X/a.txt`."},
    {"ServerPath", true, KeyUser::kBoth, "Path map", "", "/srv/winlodex/ed",
     "Path map row N: the host directory, an absolute path, that `RTOSPath`N stands for. A row "
     "with one side only, or a relative host directory, is an error: the service does not start "
     "on it and a reload keeps the map in force; the window ignores such a row. The service may "
     "write only below `/srv/winlodex` and what a drop-in opens with `ReadWritePaths=`; it sees "
     "its own private `/tmp` and `/var/tmp`."},
    {"AccessPath", true, KeyUser::kBoth, "Path map", "", "rw",
     "Path map row N: `rw` (or empty) lets nodes read and write below the row, `ro` only read: "
     "writing, creating, appending, updating, deleting, mkdir, rmdir and setting file times are "
     "refused with error 9. Any other text is an error for the service, as a half row is; the "
     "window takes such a row as read-only and warns."},
    {"FollowLinksOutside", false, KeyUser::kBoth, "Path map", "0", nullptr,
     "1: symbolic links below a host directory may lead outside it; 0: such links are refused. "
     "Any other value is an error for the service. The window writes it back only when the "
     "file holds it."},
    // --- Station ---
    {"LearnSNfromNetwork", false, KeyUser::kBoth, "Own station number", "1", nullptr,
     "1: the server learns its own station number from the first frame a node sends; 0: it uses "
     "`OwnStation`. Any other value is an error for the service."},
    {"OwnStation", false, KeyUser::kBoth, "Own station number", "48", nullptr,
     "The fixed own station number, -1 to 255."},
    // --- Network ---
    {"ListenAddress", false, KeyUser::kBoth, "Network", "", "192.168.10.1",
     "The IPv4 address of this host to serve on; empty (or 0.0.0.0): every address. A "
     "multicast, broadcast or \"this network\" address is an error; one this host does not "
     "have now is warned about."},
    {"Port", false, KeyUser::kBoth, "Network", "4711", nullptr,
     "The UDP port to serve, 1 to 65535; `winlodexd --port` overrides it. Each instance of the "
     "service (`winlodexd@NAME`) needs an address and port of its own, and so does "
     "`winlodexd.service` beside them."},
    {"AllowFrom", false, KeyUser::kBoth, "Network", "", "192.168.10.0/24, 10.1.2.3",
     "The IPv4 addresses and networks served, separated by commas or blanks; datagrams from any "
     "other source are dropped. An entry that is no address or network is warned about and "
     "ignored; a list of nothing but such entries serves no one. Empty: every source."},
    {"MetricsListen", false, KeyUser::kService, "Network", "", "127.0.0.1:9477",
     "`ADDRESS:PORT` on which the service answers scrapes in the Prometheus text format over "
     "HTTP (`/metrics`); empty: none. Anyone who reaches it sees the stations' addresses and "
     "counters, so keep it on a local or monitoring address."},
    // --- Jobs ---
    {"JobIdleTimeout", false, KeyUser::kBoth, "Jobs", "86400", nullptr,
     "Seconds a job is kept while its station is silent: a job is abandoned (its file closed, "
     "its partial work dropped) only when its station has sent nothing at all for that long. 0 "
     "keeps jobs for ever (a negative value is warned about and taken as 0). The window reads "
     "it at the start and never writes it."},
    // --- Log ---
    {"LogMask", false, KeyUser::kBoth, "Log", "1", nullptr,
     "What is logged besides errors, warnings and changes of state, added up: 1 messages from "
     "stations, 2 transactions, 4 UDP and Lodex packets. Other bits are warned about."},
    {"LogToFile", false, KeyUser::kBoth, "Log", "0", nullptr,
     "1: every log line also goes to `LogFile`, in UTF-8. The service appends to it, each line "
     "led by its time (ISO 8601, UTC), and opens it again on reload (for logrotate); the window "
     "empties it when it opens it. Any other value is an error for the service."},
    {"LogFile", false, KeyUser::kBoth, "Log", "", "/var/log/winlodex/winlodexd.log",
     "The log file, an absolute path. The service may write `/var/log/winlodex`. A file that "
     "cannot be opened or written is warned about; lines it does not take (a full disk) are "
     "counted as dropped, and the log says when that begins and ends."},
    {"JournalFile", false, KeyUser::kBoth, "Log", "", "/var/log/winlodex/transfers.jsonl",
     "The transfer journal: one JSON line per finished job. Empty: none. The service opens it "
     "again on reload."},
    // --- Window ---
    {"LogToWindow", false, KeyUser::kWindow, "Window", "1", nullptr,
     "1: log to the console pane."},
    {"MainFormTop", false, KeyUser::kWindow, "Window", "153", nullptr,
     "The window's distance from the top of the screen, in pixels."},
    {"MainFormLeft", false, KeyUser::kWindow, "Window", "393", nullptr,
     "The window's distance from the left of the screen, in pixels."},
    {"MainFormWidth", false, KeyUser::kWindow, "Window", "440", nullptr,
     "The window's width in pixels."},
    {"MainFormHeight", false, KeyUser::kWindow, "Window", "371", nullptr,
     "The window's height in pixels."},
    {"SettingsUnit", false, KeyUser::kWindow, "Window", "1", nullptr,
     "Marks a file the window has written."},
};

// Folds only A to Z. Every other byte, including each byte of a multi-byte UTF-8 character, is
// kept, so key names match without regard to ASCII letter case only.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Edits that turn a into b: insertions, deletions, replacements and swaps
// of two neighbours, each counting one (a slip of the keyboard is one).
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 count pure insertions or deletions. The table has (a.size()+1)*(b.size()+1) cells,
  // which is why NearestSettingsKey caps the length of the name.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one. For "flie" against "file", at i=j=3 the pair "li" and "il"
      // are crossed, so d[3][3] becomes d[1][1]+1 = 1 instead of two replacements, and the
      // matching final "e" keeps d[4][4] at 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Every spelling a key can have: numbered keys with each row number.
std::vector<std::string> AllKeyNames() {
  std::vector<std::string> names;
  for (const SettingsKeyInfo& key : kKeys) {
    if (!key.numbered) {
      names.push_back(key.name);
      continue;
    }
    // Numbered keys are spelled as the table writes them, with 1 to kPathMapRows appended, so
    // every suggestion is a complete name that FindSettingsKey accepts.
    for (int row = 1; row <= kPathMapRows; ++row) names.push_back(key.name + std::to_string(row));
  }
  return names;
}

}  // namespace

// The span views the static table, so it and the pointers FindSettingsKey returns stay valid for
// the whole run.
std::span<const SettingsKeyInfo> SettingsKeys() { return kKeys; }

const SettingsKeyInfo* FindSettingsKey(const std::string& name, int* row) {
  const std::string lower = Lowered(name);
  for (const SettingsKeyInfo& key : kKeys) {
    const std::string keyName = Lowered(key.name);
    if (!key.numbered) {
      if (lower != keyName) continue;
      // row is optional; a caller that only asks whether a name is known passes null.
      if (row) *row = 0;
      return &key;
    }
    // The name must be longer than the key, so at least one character is left for the row; a bare
    // "RTOSPath" is no key.
    if (lower.size() <= keyName.size() || lower.compare(0, keyName.size(), keyName) != 0) continue;
    const char* first = lower.data() + keyName.size();
    const char* last = lower.data() + lower.size();
    int number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    // The rest must be all digits, with no leading zero, from 1 to kPathMapRows. "rtospath12"
    // gives row 12, while "RTOSPath01", "RTOSPath0", "RTOSPath17" and "RTOSPath3x" each fall
    // through to the next entry and finally to null.
    if (error != std::errc() || end != last || *first == '0' || number < 1 ||
        number > kPathMapRows) {
      continue;
    }
    if (row) *row = number;
    return &key;
  }
  return nullptr;
}

std::string NearestSettingsKey(const std::string& name) {
  // No key is this long; the distance table would grow with the name.
  constexpr size_t kLongestLikelySlip = 64;
  if (name.size() > kLongestLikelySlip) return "";
  const std::string lower = Lowered(name);
  // Close enough: at most two slips, and fewer than a third of the name.
  const size_t limit = std::min<size_t>(2, lower.size() / 3);
  std::string best;
  // Starting one above the limit means a candidate is taken only within the limit.
  size_t bestDistance = limit + 1;
  for (const std::string& candidate : AllKeyNames()) {
    const size_t distance = EditDistance(lower, Lowered(candidate));
    // The strict comparison keeps the first of equally near names in table order, and the table's
    // own spelling is what is returned.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  // Empty when nothing came within the limit, for example for an empty name, whose limit is 0
  // while every candidate is at least one edit away.
  return best;
}

// A key name as a finding shows it: anything but printable ASCII (a
// look-alike letter, a no-break space, a second byte-order mark) escaped,
// so "unknown key Port" never names what looks like a known key.
std::string ShownKey(const std::string& name) {
  // Only valid UTF-8 is walked code point by code point; any other text goes to ShownText.
  if (!platform::IsValidUtf8(name)) return ShownText(name);
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    const char32_t c = platform::NextCodePoint(name, &at);
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, c < 0x10000 ? "\\u%04X" : "\\U%08X",
                    static_cast<unsigned>(c));
      shown += escaped;
    }
  }
  return shown;
}

std::vector<std::string> SettingsKeyFindings(const MSettings& store) {
  std::vector<std::string> findings;
  // Keyed by the lowered name, so "Port" and "PORT" count as the same key.
  std::map<std::string, int> firstLine;  // lower-case name -> line it was first given on
  for (const MSettings::LoadedLine& line : store.LoadedLines()) {
    const std::string head = "line " + std::to_string(line.number) + ": ";
    if (line.name.empty()) {
      findings.push_back(head + "\"" + ShownText(line.text) + "\" is no NAME=VALUE; ignored");
      continue;
    }
    const auto [at, first] = firstLine.emplace(Lowered(line.name), line.number);
    if (!first) {
      findings.push_back(head + ShownKey(line.name) + " is given again; the value of line " +
                         std::to_string(at->second) + " is used");
      continue;
    }
    // A numbered key whose row is out of range, such as AccessPath17, is unknown here. Its nearest
    // name is AccessPath1 (one deletion), which comes before AccessPath16 and AccessPath10 at the
    // same distance.
    if (FindSettingsKey(line.name)) continue;
    std::string finding = head + "unknown key " + ShownKey(line.name);
    const std::string nearest = NearestSettingsKey(line.name);
    if (!nearest.empty()) finding += " (did you mean " + nearest + "?)";
    findings.push_back(finding + "; ignored");
  }
  return findings;
}
