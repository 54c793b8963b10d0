// Path translation: node paths reach the host only through the path map of
// (node path prefix, host path prefix) pairs. Worker thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_files.h"
#include "server/Lodex_api.h"

struct Auftrag;

// One row of the path map as the operator gives it.
struct PathRow {
  PathRow() = default;
  PathRow(std::string rtosPrefix, std::string serverPrefix, std::string rowAccess = {},
          int rowNumber = 0)
      : rtos(std::move(rtosPrefix)),
        server(std::move(serverPrefix)),
        access(std::move(rowAccess)),
        number(rowNumber) {}

  std::string rtos;    // node path prefix
  std::string server;  // host path prefix
  std::string access;  // "" or "rw": read-write; "ro": read-only
  int number = 0;      // the operator's row number; 0: its place in the list, from 1

  // A row with an empty side maps nothing.
  bool InUse() const { return !rtos.empty() && !server.empty(); }
  // The number the operator knows the row by, for a row at index in its list.
  int NumberAt(size_t index) const { return number != 0 ? number : static_cast<int>(index) + 1; }
};

inline constexpr char kReadWriteAccess[] = "rw";
inline constexpr char kReadOnlyAccess[] = "ro";

// True for the access texts a row may hold: empty, "rw" or "ro", letter case
// and surrounding blanks ignored.
bool IsKnownAccess(const std::string& access);
// True unless access names read-write (empty or "rw"): an access text that
// is not understood never lets a node write.
bool IsReadOnlyAccess(const std::string& access);

// A row's node prefix as the nodes write it: the operator types UTF-8, the
// nodes send code page 1252 ('?' for a character it has no form for).
std::string NodePrefixOf(const std::string& rtos);

// True when path begins with prefix, both in code page 1252, letter case
// ignored as on the nodes' host (its accented letters included).
bool StartsWithNodePrefix(std::string_view path, std::string_view prefix);

// The path map the engine reads: the built-in first entry (never matches),
// then one entry per row whose two sides are both non-empty, in row order,
// each side cut to 510 characters (the node prefix in the nodes' code page,
// NodePrefixOf), carrying its access and row number.
// followLinksOutside lets symbolic links
// below every row's host prefix lead outside it. An immutable snapshot: the
// returned pointer keeps all of it alive.
std::shared_ptr<const PathMapEntry> BuildPathMap(const std::vector<PathRow>& rows,
                                                 bool followLinksOutside = false);

inline constexpr size_t NORMALISED_PATH_SIZE = 260;

// Resolves "." and "..", drops empty parts. '/' and '\\' both separate parts,
// so no part of a node path can smuggle a separator past the checks. Fails
// (-1) on a path that climbs above its first part, has a part of 259
// characters or more, or normalises to nothing or to more than 259.
// buffer holds NORMALISED_PATH_SIZE bytes.
int NormalisePath(const char* src, char* buffer);

// Translates job->node_path into job->host_path (host separator '\\') through
// the current path map; node_path becomes the normalised path cut to 77
// characters. 1 on success, 0 when the path cannot be translated. A
// translated path never names anything outside its host prefix: the job
// keeps where the prefix ends, and the host layer finds the node's rest
// below it (platform/host_files.h).
int TranslatePath(Auftrag* job);

// The job's translated path as the host layer takes it.
platform::HostPath HostPathOf(const Auftrag& job);

// The job's translated path for log lines: the node's rest in UTF-8, parts
// separated by one '/' as this host writes paths.
std::string ShownHostPath(const Auftrag& job);
