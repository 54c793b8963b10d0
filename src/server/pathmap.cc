/*
 * Turns the operator's rows into the engine's path map and translates a node path through it.
 * BuildPathMap lays every entry out in one vector, links them by next and hands out a pointer to
 * the first that keeps the whole vector alive. TranslatePath normalises the job's node path, walks
 * the current engine's map for the first prefix match and writes the host path, noting where its
 * prefix ends. HostPathOf and ShownHostPath split that result again into prefix and rest, for the
 * host layer and for log lines.
 */
#include "server/pathmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/jobs.h"

namespace {

// Each side is copied with at most this many bytes, so at least two bytes at the end of the field
// are never written by the copy.
constexpr size_t kPrefixMax = sizeof PathMapEntry::rtos_prefix - 2;  // 510 characters
constexpr size_t kMaxPart = 258;  // a part of 259 characters fails
constexpr size_t kMaxHostPathLength = 1021;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// True when some part of a '\\' or '/' separated path is "." or "..".
bool HasDotPart(const char* path) {
  // Empty parts and parts such as "..." do not count; "\\a\\..\\b" and "." give true, "\\a..\\b"
  // gives false.
  const char* part = path;
  for (const char* p = path;; ++p) {
    if (*p == '\0' || IsSeparator(*p)) {
      const size_t n = static_cast<size_t>(p - part);
      if ((n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return true;
      if (*p == '\0') return false;
      part = p + 1;
    }
  }
}

// The text without blanks around it, in lower case.
std::string Trimmed(const std::string& text) {
  // Every byte up to and including ' ' counts as a blank, control characters too; tolower works
  // byte by byte, so only ASCII letters change.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  std::string lower = text.substr(first, last - first);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::string NodePrefixOf(const std::string& rtos) { return platform::CodePageFromHost(rtos); }

bool StartsWithNodePrefix(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (platform::FoldCodePageCase(static_cast<uint8_t>(path[i])) !=
        platform::FoldCodePageCase(static_cast<uint8_t>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool IsKnownAccess(const std::string& access) {
  const std::string text = Trimmed(access);
  return text.empty() || text == kReadWriteAccess || text == kReadOnlyAccess;
}

bool IsReadOnlyAccess(const std::string& access) {
  const std::string text = Trimmed(access);
  return !(text.empty() || text == kReadWriteAccess);
}

std::shared_ptr<const PathMapEntry> BuildPathMap(const std::vector<PathRow>& rows,
                                                 bool followLinksOutside) {
  auto map = std::make_shared<std::vector<PathMapEntry>>();
  map->reserve(rows.size() + 1);
  // The built-in entry keeps the map non-empty, so the first pointer is valid even when no row is
  // in use; TranslatePath skips it for its used of 0.
  PathMapEntry& builtIn = map->emplace_back();  // used 0: never matches
  std::strcpy(builtIn.rtos_prefix, "Z");
  std::strcpy(builtIn.server_prefix, "Dummy");
  for (size_t i = 0; i < rows.size(); ++i) {
    const PathRow& row = rows[i];
    if (!row.InUse()) continue;
    PathMapEntry& entry = map->emplace_back();
    entry.used = 1;
    entry.read_only = IsReadOnlyAccess(row.access) ? 1 : 0;
    entry.row = row.NumberAt(i);
    entry.follow_links_outside = followLinksOutside ? 1 : 0;
    NodePrefixOf(row.rtos).copy(entry.rtos_prefix, kPrefixMax);
    row.server.copy(entry.server_prefix, kPrefixMax);
  }
  // Linking waits until every entry exists, so no later emplace_back can move an entry that a next
  // already points at; the vector is not changed after this.
  for (size_t i = 0; i + 1 < map->size(); ++i) (*map)[i].next = &(*map)[i + 1];
  // Aliasing pointer: the first entry, keeping the whole snapshot alive.
  const PathMapEntry* first = map->data();
  // The aliasing constructor shares ownership of the vector while pointing at its first element.
  return std::shared_ptr<const PathMapEntry>(std::move(map), first);
}

int NormalisePath(const char* src, char* buffer) {
  buffer[0] = '\0';
  std::vector<std::string> parts;
  const char* start = src;
  for (const char* p = src;; ++p) {
    if (*p == '\0' || IsSeparator(*p)) {
      const size_t n = static_cast<size_t>(p - start);
      // A part longer than kMaxPart fails at once, before any "." or ".." is resolved.
      if (n > kMaxPart) return -1;
      parts.emplace_back(start, n);
      if (*p == '\0') break;
      start = p + 1;
    }
  }

  // A leading empty part stays as the first part, so "/a/../b" yields parts "", "a", "..", "b" and
  // joins to "/b", while "/.." fails because nothing is kept to climb back from.
  size_t i = 0;
  while (i < parts.size() && parts[i] == ".") ++i;
  if (i == parts.size()) return -1;
  if (parts[i] == "..") return -1;
  const std::string& first = parts[i];

  std::vector<const std::string*> kept;
  for (++i; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return -1;  // would climb above the first part
      kept.pop_back();
      continue;
    }
    kept.push_back(&part);
  }

  std::string joined = first;
  for (const std::string* part : kept) {
    joined += '/';
    joined += *part;
  }
  // An empty src gives the single part "" and fails here, as does any result of 260 bytes or more.
  if (joined.empty() || joined.size() >= NORMALISED_PATH_SIZE) return -1;
  std::memcpy(buffer, joined.c_str(), joined.size() + 1);
  return 0;
}

int TranslatePath(Auftrag* job) {
  char tmp[NORMALISED_PATH_SIZE];
  // The full normalised path in tmp is what gets translated; job->node_path keeps only its first
  // NODE_PATH_KEPT bytes, for log lines.
  if (NormalisePath(job->node_path, tmp) != 0) return 0;
  const size_t kept = std::min(std::strlen(tmp), static_cast<size_t>(NODE_PATH_KEPT));
  std::memcpy(job->node_path, tmp, kept);
  job->node_path[kept] = '\0';

  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (!iface) return 0;
  const std::shared_ptr<const PathMapEntry> map = iface->GetPathMap();
  if (!map) return 0;

  for (const PathMapEntry* entry = map.get(); entry; entry = entry->next) {
    if (entry->used == 0 || entry->rtos_prefix[0] == '\0') continue;
    const size_t L = std::strlen(entry->rtos_prefix);
    // First match wins; the character after the prefix need not be a separator.
    if (!StartsWithNodePrefix(tmp, std::string_view(entry->rtos_prefix, L))) continue;

    // The prefix is compared against the '/' form that NormalisePath writes; only the matched path
    // is turned into '\\' form.
    for (char* p = tmp; *p; ++p) {
      if (*p == '/') *p = '\\';
    }
    const size_t N = std::strlen(tmp);
    const size_t S = std::strlen(entry->server_prefix);
    // N is at least L, since the prefix matched, so N - L cannot wrap; a row with an empty host
    // side is refused here.
    if (N - L + S > kMaxHostPathLength || S == 0) return 0;
    const char* rest = tmp + L;
    // A prefix that ends inside a part ("/ED" against "/ED..") would otherwise
    // leave a climbing part at the start of the rest.
    if (HasDotPart(rest)) return 0;

    std::strcpy(job->host_path, entry->server_prefix);
    job->follow_links_outside = entry->follow_links_outside != 0;
    job->read_only = entry->read_only != 0;
    job->path_row = entry->row;
    size_t length = S;
    // With prefix "/ED", host "C:\\data" and path "/ED/x", the rest is "\\x" and the result
    // "C:\\data\\x" with prefix length 7; a separator is added only when neither side brings one.
    if (rest[0] != '\0' && std::strcmp(rest, "\\") != 0) {
      job->host_prefix_length = static_cast<int>(S);
      if (job->host_path[length - 1] != '\\' && rest[0] != '\\') job->host_path[length++] = '\\';
      std::strcpy(job->host_path + length, rest);
      return 1;
    }
    // The node path names the prefix itself.
    while (length > 0 && job->host_path[length - 1] == '\\') job->host_path[--length] = '\0';
    if (length < 2) return 0;
    if (job->host_path[length - 1] == ':' && !std::strchr(job->host_path, '\\')) {
      job->host_path[length++] = '\\';
      job->host_path[length] = '\0';
    }
    job->host_prefix_length = static_cast<int>(length);
    return 1;
  }
  return 0;
}

platform::HostPath HostPathOf(const Auftrag& job) {
  // host_path is read only up to HOST_PATH_SIZE bytes, and a negative prefix length counts as 0.
  const std::string path(job.host_path, strnlen(job.host_path, HOST_PATH_SIZE));
  const size_t prefixLength =
      std::min(path.size(), static_cast<size_t>(std::max(0, job.host_prefix_length)));
  return platform::HostPath{path.substr(0, prefixLength), path.substr(prefixLength),
                            job.follow_links_outside};
}

std::string ShownHostPath(const Auftrag& job) {
  const platform::HostPath path = HostPathOf(job);
  // Only the rest is converted from the nodes' code page; the prefix is taken as UTF-8 already.
  std::string shown = platform::ToNativePath(path.prefix + platform::Utf8FromCodePage(path.rest));
  // A prefix typed with a separator at its end meets the rest's first one.
  shown.erase(
      std::unique(shown.begin(), shown.end(), [](char a, char b) { return a == '/' && b == '/'; }),
      shown.end());
  return shown;
}
