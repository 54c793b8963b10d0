// The operator's view of the path map: what one node path becomes, and what
// in a map deserves a second look. The window's "Test" field and
// winlodexd --check-path give the same answer through CheckNodePath; the
// window's "Update" and the daemon's start and reload log PathMapFindings.
//
// Any thread that runs no engine of its own meanwhile: CheckNodePath runs
// the translation on a throw-away engine of the calling thread.
#pragma once

#include <string>
#include <vector>

#include "platform/host_files.h"
#include "platform/service.h"
#include "server/pathmap.h"

struct NodePathCheck {
  enum class Outcome {
    kMapped,       // a row translates it
    kNoForm,       // it holds a character the nodes' code page has no form for
    kNotNormal,    // it climbs above its first part, or is too long
    kNoRow,        // no row covers it
    kRefused,      // a row covers it but the translation refuses it
    kRefusedName,  // a part is no name the nodes' host allows
  };
  Outcome outcome = Outcome::kNoRow;
  std::string nodePath;         // as the nodes send it: code page 1252
  std::string why;              // kNoForm, kRefusedName: the character or part, and why
  PathRow row;                  // the row that matches (outcome not kNotNormal/kNoRow)
  int rowNumber = 0;            // its number, from 1
  bool readOnly = false;        // the row's access
  std::string hostPath;         // the host path, as the log shows it (kMapped)
  platform::HostAccess access;  // what this process may do there (kMapped)
};

// What the server makes of nodePath with the path map of rows (rows with an
// empty side are unused; each row's number as in BuildPathMap). nodePath is
// typed by a person, in UTF-8 (a text that is not UTF-8 is taken for code
// page 1252 already); it is converted as a node would send it.
NodePathCheck CheckNodePath(const std::vector<PathRow>& rows, const std::string& nodePath);

// The answer as lines of text: node path, row, host path, existence,
// rights and the row's access; or why the server would refuse the path.
// Control characters are shown escaped ("\x01", "\u009B").
std::vector<std::string> DescribeNodePathCheck(const std::string& nodePath,
                                               const NodePathCheck& check);

// Text in UTF-8 with its control characters escaped, for a line of output:
// C0 and DEL as "\x01", C1 (U+0080 to U+009F) and the characters that
// reorder text (U+202E) as "\u009B" (platform::EscapedControls).
std::string ShownText(const std::string& text);

// Who is told about a map, and what that one sees of the host.
struct PathMapAudience {
  // The service: a file system it may only read lies outside its unit's
  // ReadWritePaths=.
  bool service = false;
  // /tmp and /var/tmp are its own private ones (the unit's PrivateTmp=).
  bool privateTmp = false;
  // For the service checked from outside its unit (an operator's shell):
  // the unit's sandbox, which then decides what it may write and see
  // instead of this process's own mounts. Null inside the unit.
  const platform::ServiceSandbox* sandbox = nullptr;
};

// Whether the service or user of audience may create and write files in
// directory as far as mounts and the unit's sandbox go (a file system it may
// only read, ProtectHome=); permissions are not looked at.
bool AudienceMayWriteBelow(const PathMapAudience& audience, const std::string& directory);

// Why a directory AudienceMayWriteBelow refused is read-only, as the end
// of a finding: the unit's ReadWritePaths= (then remedy follows) or a file
// system mounted read-only.
std::string ReadOnlyReason(const PathMapAudience& audience, const std::string& remedy);

// True when hostPath lies in /tmp or /var/tmp, however spelt ("//tmp",
// "/var/../tmp") or led there by links.
bool LiesInTmp(const std::string& hostPath);

// Everything in the map of rows that a node may trip over, one line per
// finding, each beginning with "path map row N": a row that an earlier one
// shadows (first match wins), two rows with the same prefix, a node prefix
// with a character the nodes' code page lacks, an access text that is not
// understood, a host directory that does not exist or, for a read-write
// row, is not writable; a host directory in a private /tmp or /var/tmp; for
// the service a read-write row on a file system it may only read, and a row
// its unit hides (ProtectHome=). Nothing is refused for it.
std::vector<std::string> PathMapFindings(const std::vector<PathRow>& rows,
                                         PathMapAudience audience = {});
