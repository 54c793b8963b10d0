#include "fileservices/map_reload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fileservices/modes.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/pathmap.h"

namespace {

// The job changes a host file through its row.
bool Writes(const Auftrag& job) {
  if (IsDeleted(job) || job.stream.IsConsole() || job.host_path[0] == '\0') return false;
  return job.flags.Has(JobFlag::WRITE_JOB) || (job.stream.IsHostFile() && OpensToChange(job));
}

// The host path a names the entry b names (or, with beginsOnly, one below
// or beside it that b's text begins): they differ at most in how their
// parts are separated ('/' or '\\', once or more).
bool SamePlace(std::string_view a, std::string_view b, bool beginsOnly) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (separator(a[i]) && separator(b[j])) {
      while (i < a.size() && separator(a[i])) ++i;
      while (j < b.size() && separator(b[j])) ++j;
      continue;
    }
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
  while (i < a.size() && separator(a[i])) ++i;
  while (j < b.size() && separator(b[j])) ++j;
  return j == b.size() && (beginsOnly || i == a.size());
}

// Why the new map no longer lets job write, or null: its node path,
// translated again, must lead to the same host file through a row that
// lets nodes write. A node path the job kept cut short leads to the
// beginning of that file's path.
const char* NoLongerWrites(const Auftrag& job, const PathMapEntry* map) {
  const size_t kept = strnlen(job.node_path, sizeof job.node_path);
  const std::string nodePath(job.node_path, kept);
  Translation now;
  if (!TranslateThrough(map, nodePath.c_str(), &now)) return "removed";
  const std::string_view before(job.host_path, strnlen(job.host_path, sizeof job.host_path));
  const bool cut = kept >= static_cast<size_t>(NODE_PATH_KEPT);
  if (!SamePlace(before, now.hostPath, cut)) return "removed";
  return now.entry->read_only != 0 ? "made read-only" : nullptr;
}

}  // namespace

void EndWritesTheMapNoLongerAllows(const PathMapEntry* map) {
  for (Auftrag& job : Jobs()) {
    if (!Writes(job)) continue;
    const char* why = NoLongerWrites(job, map);
    if (!why) continue;
    char reason[2048];
    std::snprintf(reason, sizeof reason, "%s lies in path map row %d, which a reload %s",
                  ShownHostPath(job).c_str(), job.path_row, why);
    AbandonAuftrag(&job, reason);
  }
}
