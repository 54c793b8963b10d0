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
#include "server/pathmap.h"

struct NodePathCheck {
  enum class Outcome {
    kMapped,     // a row translates it
    kNotNormal,  // it climbs above its first part, or is too long
    kNoRow,      // no row covers it
    kRefused,    // a row covers it but the translation refuses it
  };
  Outcome outcome = Outcome::kNoRow;
  PathRow row;                  // the row that matches (outcome not kNotNormal/kNoRow)
  int rowNumber = 0;            // its number, from 1
  bool readOnly = false;        // the row's access
  std::string hostPath;         // the host path, as the log shows it (kMapped)
  platform::HostAccess access;  // what this process may do there (kMapped)
};

// What the server makes of nodePath with the path map of rows (rows with an
// empty side are unused; each row's number as in BuildPathMap).
NodePathCheck CheckNodePath(const std::vector<PathRow>& rows, const std::string& nodePath);

// The answer as lines of text: node path, row, host path, existence,
// rights and the row's access.
std::vector<std::string> DescribeNodePathCheck(const std::string& nodePath,
                                               const NodePathCheck& check);

// Everything in the map of rows that a node may trip over, one line per
// finding, each beginning with "path map row N": a row that an earlier one
// shadows (first match wins), two rows with the same prefix, a node prefix
// that also matches longer names, an access text that is not understood,
// a host directory that does not exist or, for a read-write row, is not
// writable. Nothing is refused for it.
std::vector<std::string> PathMapFindings(const std::vector<PathRow>& rows);
