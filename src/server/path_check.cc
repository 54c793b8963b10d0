#include "server/path_check.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/quiet_lodex.h"

namespace {

// True when text begins with prefix, letter case ignored, as the server matches.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool EndsInSeparator(const std::string& prefix) {
  return !prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\');
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

NodePathCheck CheckNodePath(const std::vector<PathRow>& rows, const std::string& nodePath) {
  NodePathCheck check;
  char normalised[NORMALISED_PATH_SIZE];
  if (nodePath.size() >= static_cast<size_t>(NODE_PATH_SIZE) ||
      NormalisePath(nodePath.c_str(), normalised) != 0) {
    check.outcome = NodePathCheck::Outcome::kNotNormal;
    return check;
  }
  size_t match = rows.size();
  for (size_t i = 0; i < rows.size() && match == rows.size(); ++i) {
    if (rows[i].InUse() && StartsWithNoCase(normalised, rows[i].rtos)) match = i;
  }
  if (match == rows.size()) {
    check.outcome = NodePathCheck::Outcome::kNoRow;
    return check;
  }
  check.row = rows[match];
  check.rowNumber = rows[match].NumberAt(match);
  check.readOnly = IsReadOnlyAccess(check.row.access);

  QuietLodex paths(BuildPathMap(rows));
  Engine engine(&paths);
  CurrentEngineScope current(engine);
  auto job = std::make_unique<Auftrag>();
  std::memcpy(job->node_path, nodePath.c_str(), nodePath.size() + 1);
  if (TranslatePath(job.get()) != 1) {
    check.outcome = NodePathCheck::Outcome::kRefused;
    return check;
  }
  check.outcome = NodePathCheck::Outcome::kMapped;
  check.hostPath = platform::ToNativePath(ShownHostPath(*job));
  check.access = platform::CheckAccess(HostPathOf(*job));
  return check;
}

std::vector<std::string> DescribeNodePathCheck(const std::string& nodePath,
                                               const NodePathCheck& check) {
  std::vector<std::string> lines = {"node path: " + nodePath};
  switch (check.outcome) {
    case NodePathCheck::Outcome::kNotNormal:
      lines.push_back("not mapped: the path climbs above its first part, or it is too long");
      return lines;
    case NodePathCheck::Outcome::kNoRow:
      lines.push_back("not mapped: no row of the path map covers it");
      return lines;
    case NodePathCheck::Outcome::kRefused:
    case NodePathCheck::Outcome::kMapped: break;
  }
  const std::string n = std::to_string(check.rowNumber);
  lines.push_back("row:       " + n + " (RTOSPath" + n + "=" + check.row.rtos + " ServerPath" + n +
                  "=" + check.row.server + ")");
  if (check.outcome == NodePathCheck::Outcome::kRefused) {
    lines.push_back("not mapped: the server refuses the path (too long, or it leaves " +
                    check.row.server + ")");
    return lines;
  }
  const platform::HostAccess& access = check.access;
  lines.push_back("host path: " + check.hostPath);
  if (!access.foundAt.empty() && access.foundAt != check.hostPath) {
    lines.push_back("found at:  " + access.foundAt);
  }
  lines.push_back(std::string("exists:    ") +
                  (access.exists ? (access.isDirectory ? "yes, a directory" : "yes") : "no"));
  lines.push_back(std::string("readable:  ") + YesNo(access.readable));
  lines.push_back(std::string("writable:  ") + YesNo(access.writable) +
                  (access.exists ? "" : " (whether it can be created)"));
  lines.push_back("checked as user " + platform::EffectiveUserName());
  lines.push_back(std::string("access:    ") +
                  (check.readOnly ? kReadOnlyAccess : kReadWriteAccess));
  return lines;
}

std::vector<std::string> PathMapFindings(const std::vector<PathRow>& rows) {
  std::vector<std::string> findings;
  for (size_t j = 0; j < rows.size(); ++j) {
    const PathRow& row = rows[j];
    if (!row.InUse()) continue;
    const std::string head = "path map row " + std::to_string(row.NumberAt(j)) + ": ";
    const std::string quoted = "\"" + row.rtos + "\"";
    for (size_t i = 0; i < j; ++i) {
      if (!rows[i].InUse() || !StartsWithNoCase(row.rtos, rows[i].rtos)) continue;
      const std::string earlier = std::to_string(rows[i].NumberAt(i));
      if (row.rtos.size() == rows[i].rtos.size()) {
        findings.push_back(head + "node prefix " + quoted + " is that of row " + earlier +
                           ", which is used instead");
      } else {
        findings.push_back(head + "node prefix " + quoted + " is shadowed by row " + earlier +
                           " (\"" + rows[i].rtos + "\"), which matches first");
      }
      break;
    }
    if (!EndsInSeparator(row.rtos)) {
      findings.push_back(head + "node prefix " + quoted + " also matches longer names such as \"" +
                         row.rtos + "X\"");
    }
    if (!IsKnownAccess(row.access)) {
      findings.push_back(head + "access \"" + row.access + "\" is neither rw nor ro; read-only");
    }
    const platform::HostAccess access = platform::CheckAccess(platform::HostPath{row.server});
    if (!access.exists) {
      findings.push_back(head + "host directory " + row.server + " does not exist");
    } else if (!access.isDirectory) {
      findings.push_back(head + "host path " + row.server + " is not a directory");
    } else if (!IsReadOnlyAccess(row.access) && !access.writable) {
      findings.push_back(head + "host directory " + row.server + " is not writable");
    }
  }
  return findings;
}
