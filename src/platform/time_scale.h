// Inside the host layer: the file time scale (platform/host_path.h) against
// the host's own. file_times.h is the door for everyone else.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/host_path.h"

namespace platform {

// A file time split at whole Unix seconds; subUnits is in [0, 10^7).
struct UnixInstant {
  time_t seconds;
  int64_t subUnits;
};

UnixInstant SplitFileTime(FileTime time);
// Unix seconds plus sub-second units as a file time; instants before 1601
// are clamped to 0, instants beyond the scale to its end.
FileTime JoinFileTime(int64_t seconds, int64_t subUnits);

FileTime FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(FileTime time);

}  // namespace platform
