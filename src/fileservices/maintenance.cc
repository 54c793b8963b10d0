/*
 * Carries out one-shot host file-system work for a job: making and removing a directory, deleting
 * a file, writing a free-space report into the job's ramfile, and reading or setting a file's
 * last-write time. Each operation takes its path from HostPathOf(*job). Most record where the host
 * found the path in found_path. On failure each sends an error record through ReportError and
 * returns -1, and DeleteHostFile and free_in also mark the job deleted. Write times pass between
 * host local file times and node day/millisecond stamps through the two converters, which are
 * inverses of each other.
 */
#include "fileservices/maintenance.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "fileservices/ramfile.h"
#include "platform/host_files.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

namespace {

// Set file time: after the chain byte p come the date (2 bytes) and the time
// (4 bytes), both high byte first.
constexpr int kStampBytes = 6;

// Looks only at the first two characters, so a bare "C:" counts as well as "C:\DATA".
bool IsDriveLetterPath(const std::string& path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Folds n bytes high byte first: {0x01, 0x02} with n = 2 gives 0x0102 = 258; n may be at most 4 to
// fit the result.
uint32_t BigEndian(const uint8_t* bytes, int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

int dir_make(Auftrag* job) {
  const std::string path = ShownHostPath(*job);
  // strnlen is bounded, so an unterminated host_path is not read past its buffer; a one-character
  // path such as "/" is refused before the host is asked.
  if (strnlen(job->host_path, HOST_PATH_SIZE) < 2) {
    LogError("dir_make(): cant mkdir().\n");
    ReportError(ErrorCode::kPathListError);
    return -1;
  }
  const int error = platform::MakeDirectory(HostPathOf(*job), &job->found_path);
  if (error == 0) return 0;
  LogErrorf("dir_make(): cant mkdir(%s).\n", path.c_str());
  // The host's errno is mapped together with the request kind, so the node learns why the host
  // refused.
  ReportError(HostErrorCode(HostRequest::kMakeDirectory, error));
  return -1;
}

int dir_remove(Auftrag* job) {
  const std::string path = ShownHostPath(*job);
  if (strnlen(job->host_path, HOST_PATH_SIZE) < 2) {
    LogError("dir_remove(): cant rmdir().\n");
    ReportError(ErrorCode::kPathListError);
    return -1;
  }
  const int error = platform::RemoveDirectory(HostPathOf(*job), &job->found_path);
  if (error == 0) return 0;
  LogErrorf("dir_remove(): cant rmdir(%s).\n", path.c_str());
  ReportError(HostErrorCode(HostRequest::kRemoveDirectory, error));
  return -1;
}

int DeleteHostFile(Auftrag* job) {
  const int error = platform::RemoveFile(HostPathOf(*job), &job->found_path);
  if (error == 0) return 0;
  ReportError(HostErrorCode(HostRequest::kDelete, error));
  // Unlike the directory operations, nothing is logged here.
  DeleteAuftrag(job);
  return -1;
}

int FreeSpaceMegabytes(uint64_t bytes) {
  // Truncating division: 1,572,864 bytes give 1; the clamp keeps a huge volume from turning into a
  // negative int.
  const uint64_t megabytes = bytes / FREE_SPACE_UNIT;
  return megabytes > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(megabytes);
}

int FreeSpaceFigure(const platform::HostPath& path) {
  if (path.prefix.empty()) return -1;
  uint64_t bytes = 0;
  if (IsDriveLetterPath(path.prefix)) {
    std::string root = path.prefix;
    // "C:\DATA" has its first separator at index 2 and becomes "C:\"; a bare "C:" stays as it is.
    const size_t separator = root.find_first_of("/\\");
    if (separator != std::string::npos) root.resize(separator + 1);
    // The root itself, never a directory above it.
    platform::FileStatus status;
    const platform::HostPath drive{root};
    // An absent or unready drive fails the stat and gives -1 without asking for free space.
    if (!platform::StatPath(drive, &status)) return -1;
    return platform::FreeBytes(drive, &bytes) ? FreeSpaceMegabytes(bytes) : -1;
  }
  // Mount points lie anywhere below "/" here, so the volume is that of the
  // path itself; a path still to be created lies on its parent's volume.
  return platform::FreeBytes(path, &bytes) ? FreeSpaceMegabytes(bytes) : -1;
}

int free_in(Auftrag* job) {
  job->ramfile.Clear();
  // Clear and then Append leave a single buffer, whose text receives the report below.
  if (job->ramfile.Append() == nullptr) {
    LogErrorf("free_in: %s.", "MEMORY OVERFLOW.");
    ReportError(ErrorCode::kWrongIo);
    DeleteAuftrag(job);
    return -1;
  }
  const int figure = FreeSpaceFigure(HostPathOf(*job));
  if (figure < 0) {
    // Without an answer the node would only wait for its own time-out.
    LogErrorf("free_in: no free space figure for %s", ShownHostPath(*job).c_str());
    ReportError(ErrorCode::kDriveNotReady);
    DeleteAuftrag(job);
    return -1;
  }
  char* text = reinterpret_cast<char*>(job->ramfile.First().text);
  // Leave room for the end mark and the terminator.
  const size_t room = RAMBUFFER_TEXT_SIZE - 2;
  const int nodePathLength = static_cast<int>(strnlen(job->node_path, NODE_PATH_SIZE));
  // The limit room + 1 lets snprintf write room characters plus its own NUL; the figure is
  // right-aligned in six columns, so 42 shows as "    42".
  int length = std::snprintf(text, room + 1, "FREE SPACE ON     %.*s:%c%6ld    KB%c",
                             nodePathLength, job->node_path, '\r', static_cast<long>(figure), '\r');
  // An encoding failure gives an empty report rather than a negative index.
  if (length < 0) length = 0;
  // After truncation the end mark lands at index room and the terminator at room + 1, the last
  // byte of the buffer.
  if (static_cast<size_t>(length) > room) length = static_cast<int>(room);
  job->ramfile.First().text[length] = RAMFILE_END;
  job->ramfile.First().text[length + 1] = 0;
  // Marks the ramfile as the transfer's text, so blocks come from it instead of a host file.
  job->flags.Set(JobFlag::RAMFILE_SOURCE);
  return figure;
}

NodeTimeStamp LocalFileTimeToNodeTimeStamp(uint64_t localFileTime) {
  // Example: NODE_EPOCH_FILETIME + 864,000,010,000 gives ms = 86,400,001, hence date 1 and time 1.
  const uint64_t ms = (localFileTime - NODE_EPOCH_FILETIME) / FILETIME_UNITS_PER_MS;
  const uint64_t date = ms / MS_PER_DAY;
  return NodeTimeStamp{static_cast<uint32_t>(date), static_cast<uint32_t>(ms - date * MS_PER_DAY)};
}

// The inverse of the conversion above: date 1 with time 1 gives NODE_EPOCH_FILETIME +
// 864,000,010,000 again; the uint64 sum cannot overflow for any 16-bit date.
uint64_t NodeTimeStampToLocalFileTime(uint16_t date, uint32_t time) {
  return (date + NODE_EPOCH_DAYS) * FILETIME_UNITS_PER_DAY +
         static_cast<uint64_t>(time) * FILETIME_UNITS_PER_MS;
}

int ReadFileTime(Auftrag* job) {
  platform::FileTimeHandle file;
  if (file.Open(HostPathOf(*job)) != 0) {
    LogErrorf("cant open %s", ShownHostPath(*job).c_str());
    ReportError(ErrorCode::kAccessNotAllowed);
    return -1;
  }
  // Taken before the read, so it is kept even when the read fails.
  job->found_path = file.FoundAt();
  platform::FileTime lastWrite = 0;
  const bool read = file.GetLastWriteTime(&lastWrite);
  // Closed before the result is checked, so the handle is released on both paths.
  file.Close();
  if (!read) {
    ReportError(ErrorCode::kUndefined);
    return -1;
  }
  const NodeTimeStamp stamp =
      LocalFileTimeToNodeTimeStamp(platform::FileTimeToLocalFileTime(lastWrite));
  job->file_date = stamp.date;
  job->file_time = stamp.time;
  return 0;
}

int SetFileTime(Auftrag* job) {
  const uint8_t* request = Request();
  const int p = request[REC_CHAIN];
  // A chain byte that puts the stamp beyond the record makes the request
  // malformed; no byte past the end mark is read.
  if (p + kStampBytes >= RECORD_SIZE) {
    ReportError(ErrorCode::kProtocolError);
    return -1;
  }
  const auto date = static_cast<uint16_t>(BigEndian(request + p + 1, 2));
  const uint32_t time = BigEndian(request + p + 3, 4);
  // The node sends local time; the host wants UTC.
  const platform::FileTime utc =
      platform::LocalFileTimeToFileTime(NodeTimeStampToLocalFileTime(date, time));

  platform::FileTimeHandle file;
  if (file.Open(HostPathOf(*job)) != 0) {
    LogErrorf("cant open %s", ShownHostPath(*job).c_str());
    ReportError(ErrorCode::kAccessNotAllowed);
    return -1;
  }
  job->found_path = file.FoundAt();
  const bool set = file.SetTimes(utc);
  file.Close();
  if (!set) {
    ReportError(ErrorCode::kUndefined);
    return -1;
  }
  return 0;
}
