#include "fileservices/map_reload.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

// entry is the row that translated job (wherever the map now puts it): its
// node prefix begins the job's node path (as far as the job kept it), and
// its host prefix is the job's.
bool Translated(const PathMapEntry& entry, const Auftrag& job) {
  const size_t kept = strnlen(job.node_path, sizeof job.node_path);
  const size_t nodePrefix = std::min(std::strlen(entry.rtos_prefix), kept);
  if (strncasecmp(job.node_path, entry.rtos_prefix, nodePrefix) != 0) return false;
  const size_t hostPrefix = static_cast<size_t>(std::max(0, job.host_prefix_length));
  if (std::strncmp(job.host_path, entry.server_prefix, hostPrefix) != 0) return false;
  // A prefix the job kept without its closing separators.
  return std::strspn(entry.server_prefix + hostPrefix, "/\\") ==
         std::strlen(entry.server_prefix + hostPrefix);
}

// Why the new map no longer lets job write, or null.
const char* NoLongerWrites(const Auftrag& job, const PathMapEntry* map) {
  for (const PathMapEntry* entry = map; entry; entry = entry->next) {
    if (entry->used == 0 || !Translated(*entry, job)) continue;
    return entry->read_only != 0 ? "made read-only" : nullptr;
  }
  return "removed";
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
