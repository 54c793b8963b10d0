// File times: reading and setting a host file's last write time, and the
// conversions between UTC and local file times that the nodes' time stamps
// need.
#pragma once

#include <string>

#include "platform/host_path.h"

namespace platform {

// An existing file opened for writing, to read or set its times.
class FileTimeHandle {
 public:
  FileTimeHandle() = default;
  ~FileTimeHandle();
  FileTimeHandle(const FileTimeHandle&) = delete;
  FileTimeHandle& operator=(const FileTimeHandle&) = delete;

  // 0 on success, else the errno of the refusal (a directory: EISDIR).
  // A handle already open is closed first.
  int Open(const HostPath& path);
  // Where the opened file lies on disk (OpenResult::foundAt).
  const std::string& FoundAt() const { return foundAt_; }
  // REQUIRES: Open succeeded. False with errno set.
  bool GetLastWriteTime(FileTime* time);
  // Sets last access and last write (this host keeps no settable creation
  // time). REQUIRES: Open succeeded. False with errno set.
  bool SetTimes(FileTime time);
  void Close();

 private:
  int fd_ = -1;
  std::string foundAt_;
};

// Conversions between UTC and local file times use the offset from UTC in
// force at that instant (summer and winter time alike); the sub-second part
// is kept. The local zone is the process's TZ setting; any thread may call
// these as long as no thread changes TZ meanwhile. A local time that falls
// into the hour skipped in spring, or twice in autumn, is read with one of
// the two offsets around it.
FileTime FileTimeToLocalFileTime(FileTime utc);
FileTime LocalFileTimeToFileTime(FileTime local);

struct LocalDateTime {
  int year;   // four digits
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// The local calendar date and time of a UTC file time.
LocalDateTime FileTimeToLocalDateTime(FileTime utc);

}  // namespace platform
