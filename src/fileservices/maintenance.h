// One-shot operations on the host file system that a mode word selects.
// Worker thread only. Each returns 0 (free_in: its figure), or -1 after an
// error record was sent unless stated otherwise.
#pragma once

#include <cstdint>

struct Auftrag;

// Node time stamps count days from 31 December 1983 (day 1 = 1 January 1984)
// and milliseconds since local midnight.
inline constexpr uint64_t NODE_EPOCH_DAYS = 139886;  // 1601-01-01 .. 1983-12-31
inline constexpr uint64_t FILETIME_UNITS_PER_MS = 10000;
inline constexpr uint64_t FILETIME_UNITS_PER_DAY = 864000000000ULL;
inline constexpr uint64_t NODE_EPOCH_FILETIME = NODE_EPOCH_DAYS * FILETIME_UNITS_PER_DAY;
inline constexpr uint32_t MS_PER_DAY = 86400000;

int dir_make(Auftrag* job);
int dir_remove(Auftrag* job);
int DeleteHostFile(Auftrag* job);
// Builds the free-space report in the job's ramfile; returns the figure
// (-1, with no error record, when it cannot be determined).
int free_in(Auftrag* job);
// Whole megabytes free on the volume that holds path, or -1.
int FreeSpaceFigure(const char* path);
// Mode words 8011 (read into file_date/file_time) and C011 (set from the request).
int ReadFileTime(Auftrag* job);
int SetFileTime(Auftrag* job);
