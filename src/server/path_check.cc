/*
 * Checks node paths and path map rows against the host and turns the results into lines for the
 * operator. CheckNodePath takes a typed path through several stages, each of which can stop it
 * with its own outcome: code page 1252 bytes, normal form, the first in-use row whose node prefix
 * covers it, the real TranslatePath in a throwaway engine over those rows, and then a name check
 * and a host access check. DescribeNodePathCheck writes that outcome as labelled lines.
 * PathMapFindings checks each in-use row on its own and reports overlapping prefixes, prefixes no
 * node can send, unknown access words, and host directories the service cannot see, reach or
 * write. ReadOnlyReason, LiesInTmp and AudienceMayWriteBelow let those findings depend on whether
 * the checks run for a service, and under which sandbox.
 */
#include "server/path_check.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/host_names.h"
#include "platform/service.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/quiet_lodex.h"

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The path as the nodes would send it: code page 1252. False, with *why
// naming the character, when one has no form there.
bool NodeBytes(const std::string& typed, std::string* bytes, std::string* why) {
  // Text that is not valid UTF-8 is taken as code page 1252 already and passed through unchanged;
  // only valid UTF-8 is converted, one code point at a time.
  if (!platform::IsValidUtf8(typed)) {
    *bytes = typed;  // code page 1252 already
    return true;
  }
  bytes->clear();
  for (size_t at = 0; at < typed.size();) {
    const size_t start = at;
    // NextCodePoint moves at past the whole sequence, so typed.substr(start, at - start) below is
    // exactly the character's UTF-8 bytes.
    const char32_t c = platform::NextCodePoint(typed, &at);
    uint8_t byte = 0;
    if (!platform::UnicodeToCodePage(c, &byte)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      *why = "'" + typed.substr(start, at - start) + "' (" + code +
             ") has no form in the nodes' code page 1252";
      return false;
    }
    bytes->push_back(static_cast<char>(byte));
  }
  return true;
}

// Why the nodes' host would not take part as a name; "" when it would.
std::string NameRefusal(const std::string& part) {
  std::string name;
  // A result of 0 means the whole part is accepted. Otherwise the characters are tried one by one,
  // dots and spaces skipped, and the first that fails alone is named; when none fails, the part is
  // reported as made only of dots and spaces.
  if (platform::NodeNamePart(part, &name) == 0) return "";
  for (const char c : part) {
    if (c == '.' || c == ' ') continue;
    if (platform::NodeNamePart(std::string(1, c), &name) != 0) {
      return "the part \"" + ShownText(platform::Utf8FromCodePage(part)) + "\" holds " +
             ShownText(std::string(1, c)) +
             ", which names may not hold (< > : \" | ? * and the codes 1 to 31)";
    }
  }
  return "the part \"" + ShownText(platform::Utf8FromCodePage(part)) +
         "\" is nothing but dots and spaces";
}

// The first refusal among the parts of rest ('/' or '\\' between them).
std::string RefusalOfParts(const std::string& rest) {
  size_t start = 0;
  // Letting i reach rest.size() treats the end as one more separator, so the last part is checked
  // too; empty parts (i == start) from doubled or leading separators are skipped, so "a//b" checks
  // only "a" and "b".
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !IsSeparator(rest[i])) continue;
    if (i > start) {
      const std::string why = NameRefusal(rest.substr(start, i - start));
      if (!why.empty()) return why;
    }
    start = i + 1;
  }
  return "";
}

// A host directory the service sees as its own: its private /tmp and
// /var/tmp, however the operator spelt the path ("//tmp", "\\tmp",
// "/var/../tmp").
bool InPrivateTmp(const std::string& hostPath) {
  // lexically_normal folds ".." without touching the disk, so "/var/../tmp" becomes "/tmp".
  // rfind(tmp, 0) is a prefix test, and the next-character test keeps "/tmpx" from counting as
  // /tmp.
  const std::string path =
      std::filesystem::path(platform::ToNativePath(hostPath)).lexically_normal().string();
  for (const std::string tmp : {"/tmp", "/var/tmp"}) {
    if (path.rfind(tmp, 0) == 0 && (path.size() == tmp.size() || path[tmp.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ShownText(const std::string& text) { return platform::EscapedControls(text); }

NodePathCheck CheckNodePath(const std::vector<PathRow>& rows, const std::string& nodePath) {
  NodePathCheck check;
  if (!NodeBytes(nodePath, &check.nodePath, &check.why)) {
    check.outcome = NodePathCheck::Outcome::kNoForm;
    return check;
  }
  char normalised[NORMALISED_PATH_SIZE];
  // Rejects paths that leave no room for the terminator in Auftrag::node_path, that hold an
  // embedded NUL (c_str would cut them short), or that NormalisePath refuses. The size test also
  // bounds the memcpy below.
  if (check.nodePath.size() >= static_cast<size_t>(NODE_PATH_SIZE) ||
      check.nodePath.find('\0') != std::string::npos ||
      NormalisePath(check.nodePath.c_str(), normalised) != 0) {
    check.outcome = NodePathCheck::Outcome::kNotNormal;
    return check;
  }
  size_t match = rows.size();
  // The loop stops at the first match, so row order decides between overlapping prefixes.
  // PathMapFindings reports the same first-match rule as shadowing.
  for (size_t i = 0; i < rows.size() && match == rows.size(); ++i) {
    if (rows[i].InUse() && StartsWithNodePrefix(normalised, NodePrefixOf(rows[i].rtos))) match = i;
  }
  if (match == rows.size()) {
    check.outcome = NodePathCheck::Outcome::kNoRow;
    return check;
  }
  check.row = rows[match];
  check.rowNumber = rows[match].NumberAt(match);
  check.readOnly = IsReadOnlyAccess(check.row.access);

  // TranslatePath works on the current engine, so a private Engine over these rows' path map is
  // made current for as long as the scope object lives, which covers every return below.
  QuietLodex paths(BuildPathMap(rows));
  Engine engine(&paths);
  CurrentEngineScope current(engine);
  // Made directly rather than through NewAuftrag, so it never joins the job list; the unique_ptr
  // frees it on every return.
  auto job = std::make_unique<Auftrag>();
  std::memcpy(job->node_path, check.nodePath.c_str(), check.nodePath.size() + 1);
  // Only a result of 1 counts as translated; any other result becomes kRefused.
  if (TranslatePath(job.get()) != 1) {
    check.outcome = NodePathCheck::Outcome::kRefused;
    return check;
  }
  // Only the node's part of the host path (rest) is checked for names, not the row's host prefix.
  check.why = RefusalOfParts(HostPathOf(*job).rest);
  if (!check.why.empty()) {
    check.outcome = NodePathCheck::Outcome::kRefusedName;
    return check;
  }
  check.outcome = NodePathCheck::Outcome::kMapped;
  check.hostPath = platform::ToNativePath(ShownHostPath(*job));
  check.access = platform::CheckAccess(HostPathOf(*job));
  return check;
}

std::vector<std::string> DescribeNodePathCheck(const std::string& nodePath,
                                               const NodePathCheck& check) {
  std::vector<std::string> lines = {"node path: " + ShownText(nodePath)};
  switch (check.outcome) {
    case NodePathCheck::Outcome::kNoForm:
      lines.push_back("not mapped: " + ShownText(check.why) + ", so no node can send this path");
      return lines;
    case NodePathCheck::Outcome::kNotNormal:
      // An empty path shares kNotNormal with climbing and overlong paths; the message tells them
      // apart only by emptiness.
      lines.push_back(check.nodePath.empty()
                          ? "not mapped: the path is empty"
                          : "not mapped: the path climbs above its first part, or it is too long");
      return lines;
    case NodePathCheck::Outcome::kNoRow:
      lines.push_back("not mapped: no row of the path map covers it");
      return lines;
    case NodePathCheck::Outcome::kRefused:
    // These three outcomes all have a matched row, so they fall through to print it before their
    // own lines.
    case NodePathCheck::Outcome::kRefusedName:
    case NodePathCheck::Outcome::kMapped: break;
  }
  const std::string n = std::to_string(check.rowNumber);
  lines.push_back("row:       " + n + " (RTOSPath" + n + "=" + ShownText(check.row.rtos) +
                  " ServerPath" + n + "=" + ShownText(check.row.server) + ")");
  if (check.outcome == NodePathCheck::Outcome::kRefused) {
    lines.push_back("not mapped: the server refuses the path (too long, or it leaves " +
                    ShownText(check.row.server) + ")");
    return lines;
  }
  if (check.outcome == NodePathCheck::Outcome::kRefusedName) {
    lines.push_back("refused:   " + check.why + "; the server answers such a request with an error");
    return lines;
  }
  const platform::HostAccess& access = check.access;
  lines.push_back("host path: " + ShownText(check.hostPath));
  // foundAt is shown only when it differs from the translated path, for instance when its case was
  // found differently or links were followed.
  if (access.exists && !access.foundAt.empty() && access.foundAt != check.hostPath) {
    lines.push_back("found at:  " + ShownText(access.foundAt));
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

std::string ReadOnlyReason(const PathMapAudience& audience, const std::string& remedy) {
  // Without the unit's sandbox and outside it (no private /tmp), what is
  // read-only here is a read-only file system, not the unit's doing.
  if (audience.sandbox == nullptr && !audience.privateTmp) {
    return " lies on a file system mounted read-only here";
  }
  return " is read-only to the service: it lies outside the unit's ReadWritePaths=" + remedy;
}

bool LiesInTmp(const std::string& hostPath) {
  return InPrivateTmp(hostPath) ||
         InPrivateTmp(platform::PathThroughLinks(platform::ToNativePath(hostPath)));
}

bool AudienceMayWriteBelow(const PathMapAudience& audience, const std::string& directory) {
  // Outside a service, no sandbox or mount stops a write; the directory's own permissions are
  // judged separately through HostAccess::writable.
  if (!audience.service) return true;
  const std::string native = platform::ToNativePath(directory);
  // With a sandbox, its rules alone decide; without one, only a read-only file system can stop the
  // write.
  if (audience.sandbox != nullptr) return platform::SandboxLetsWrite(*audience.sandbox, native);
  return !platform::OnReadOnlyFileSystem(native);
}

std::vector<std::string> PathMapFindings(const std::vector<PathRow>& rows,
                                         PathMapAudience audience) {
  std::vector<std::string> findings;
  for (size_t j = 0; j < rows.size(); ++j) {
    const PathRow& row = rows[j];
    if (!row.InUse()) continue;
    const std::string head = "path map row " + std::to_string(row.NumberAt(j)) + ": ";
    const std::string quoted = "\"" + ShownText(row.rtos) + "\"";
    const std::string prefix = NodePrefixOf(row.rtos);
    // Only earlier in-use rows are compared, and the break keeps each row to at most one such
    // finding. A covering prefix of equal length is the same prefix, so that row is used instead
    // of this one.
    for (size_t i = 0; i < j; ++i) {
      const std::string earlierPrefix = NodePrefixOf(rows[i].rtos);
      if (!rows[i].InUse() || !StartsWithNodePrefix(prefix, earlierPrefix)) continue;
      const std::string earlier = std::to_string(rows[i].NumberAt(i));
      if (prefix.size() == earlierPrefix.size()) {
        findings.push_back(head + "node prefix " + quoted + " is that of row " + earlier +
                           ", which is used instead");
      } else {
        findings.push_back(head + "node prefix " + quoted + " is shadowed by row " + earlier +
                           " (\"" + ShownText(rows[i].rtos) + "\"), which matches first");
      }
      break;
    }
    std::string bytes;
    std::string why;
    if (!NodeBytes(row.rtos, &bytes, &why)) {
      findings.push_back(head + "node prefix " + quoted + ": " + ShownText(why) +
                         "; no node path matches it");
    }
    // The finding is added and the row's other checks go on; readWrite below is taken from
    // IsReadOnlyAccess.
    if (!IsKnownAccess(row.access)) {
      findings.push_back(head + "access \"" + ShownText(row.access) +
                         "\" is neither rw nor ro; read-only");
    }
    const bool readWrite = !IsReadOnlyAccess(row.access);
    const platform::HostAccess access = platform::CheckAccess(platform::HostPath{row.server});
    // Typed there, or led there by a link, to a directory that exists here
    // or only in the host's own /tmp.
    if (audience.privateTmp &&
        (LiesInTmp(row.server) || (access.exists && InPrivateTmp(access.foundAt)))) {
      findings.push_back(head + "host directory " + ShownText(row.server) +
                         " lies in the service's own private /tmp or /var/tmp: other programs "
                         "never see what nodes write there, and it goes when the service stops");
      // A row found in private /tmp, or one hidden by ProtectHome, gets no existence or
      // writability finding: the service would not see the directory as it is checked here.
      continue;
    }
    if (audience.sandbox != nullptr &&
        platform::SandboxHides(*audience.sandbox, platform::ToNativePath(row.server))) {
      findings.push_back(head + "host directory " + ShownText(row.server) +
                         " lies in /home, /root or /run/user, which the unit's ProtectHome= "
                         "hides from the service");
      continue;
    }
    // At most one of these findings is made per row: missing, not a directory, blocked by the
    // sandbox or a read-only mount, or not writable by permission. The last two apply to rw rows
    // only.
    if (!access.exists) {
      findings.push_back(head + "host directory " + ShownText(row.server) + " does not exist");
    } else if (!access.isDirectory) {
      findings.push_back(head + "host path " + ShownText(row.server) + " is not a directory");
    } else if (readWrite && !AudienceMayWriteBelow(audience, row.server)) {
      findings.push_back(head + "host directory " + ShownText(row.server) +
                         ReadOnlyReason(audience, " (add it with systemctl edit)"));
    } else if (readWrite && !access.writable) {
      findings.push_back(head + "host directory " + ShownText(row.server) + " is not writable");
    }
  }
  return findings;
}
