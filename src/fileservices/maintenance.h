// One-shot operations on the host file system that a mode word selects.
// Current engine's thread only. Each returns 0 (free_in: its figure), or -1 after an
// error record was sent unless stated otherwise.
#pragma once

#include <cstdint>

#include "platform/host_files.h"

struct Auftrag;

// Node time stamps count days from 31 December 1983 (day 1 = 1 January 1984)
// and milliseconds since local midnight.
inline constexpr uint64_t NODE_EPOCH_DAYS = 139886;  // 1601-01-01 .. 1983-12-31
inline constexpr uint64_t FILETIME_UNITS_PER_MS = 10000;
inline constexpr uint64_t FILETIME_UNITS_PER_DAY = 864000000000ULL;
inline constexpr uint64_t NODE_EPOCH_FILETIME = NODE_EPOCH_DAYS * FILETIME_UNITS_PER_DAY;
inline constexpr uint32_t MS_PER_DAY = 86400000;

// Bytes per unit of the free-space figure.
inline constexpr uint64_t FREE_SPACE_UNIT = 1048576;

// Creates / removes the directory host_path: 47 for a path shorter than two
// characters (the host is not asked), 48 / 49 when the host refuses.
int dir_make(Auftrag* job);
int dir_remove(Auftrag* job);

// Removes the file host_path. On failure the error code follows the cause
// (HostErrorCode), nothing is logged, and the job is marked deleted.
int DeleteHostFile(Auftrag* job);

// Builds the free-space report in the job's ramfile and returns the figure
// of the volume that holds host_path; -1 after an error record when it
// cannot be determined.
int free_in(Auftrag* job);

// Whole megabytes free on the volume that holds path, or -1. A drive-letter
// prefix ("C:\DATA") is measured at its root ("C:\"); any other path on the
// volume of the path itself, or of its nearest existing ancestor when the
// path does not exist (a link that leads outside the prefix is not
// followed for it: -1).
int FreeSpaceFigure(const platform::HostPath& path);

// bytes in whole megabytes, truncated, at most INT32_MAX.
int FreeSpaceMegabytes(uint64_t bytes);

// Mode words 8011 (read into file_date/file_time) and C011 (set from the
// date and time that follow the first string of the request).
int ReadFileTime(Auftrag* job);
int SetFileTime(Auftrag* job);

// A node time stamp: days since NODE_EPOCH and milliseconds since midnight.
struct NodeTimeStamp {
  uint32_t date;
  uint32_t time;
};

// A local host file time as a node time stamp. Times before the node epoch
// wrap (the subtraction is unsigned) and mean nothing to a node.
NodeTimeStamp LocalFileTimeToNodeTimeStamp(uint64_t localFileTime);

// A node time stamp as a local host file time.
uint64_t NodeTimeStampToLocalFileTime(uint16_t date, uint32_t time);
