// Host file system access for the file services: opening files as buffered
// streams, directories, file status, free space and file times.
//
// Host paths as the engine builds them use '\\' as separator; every function
// here turns each backslash into '/' before it touches the file system.
//
// A regular file whose permission bits carry no write bit at all is treated
// as read-only for everyone, root included (as a read-only file is on the
// host the nodes were built for): opening it for writing, opening it to read
// or set its times, and removing it are refused with EACCES.
//
// Any thread may call these functions; they keep no state of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// hostPath with every backslash turned into '/'.
std::string ToNativePath(const std::string& hostPath);

enum class OpenAccess {
  kReadExisting,   // read only; the file must exist
  kWriteTruncate,  // write only; created, or emptied when it exists
  kAppend,         // write only, appending; created when missing
};

struct OpenResult {
  int fd = -1;     // open descriptor on success, else -1
  int error = 0;   // errno of the refusal
  // The refusal is ENOENT because a directory on the path is missing, not
  // the entry itself (ENOTDIR likewise names a path that is no directory).
  bool directoryMissing = false;
};

// Opens a host file, shared for reading and writing with every other opener.
// A directory is refused (EISDIR). The open never waits: a FIFO that no
// process reads is refused for writing (ENXIO). The descriptor is closed on
// exec.
OpenResult OpenHostFile(const std::string& hostPath, OpenAccess access);

// Attaches a buffered stream to fd. mode is the engine's mode string ("r+b",
// "w+b", "ab"); where the descriptor does not allow the update mode, the
// stream is attached in the one-way mode the descriptor allows. Returns null
// with errno set on failure; fd is then still open (close it with CloseFd).
FILE* AttachStream(int fd, const char* mode);
void CloseFd(int fd);

// Replaces *names with the names in the directory in enumeration order,
// "." and ".." included. False with errno set when the directory cannot be
// opened or read.
bool ReadDirectory(const std::string& hostPath, std::vector<std::string>* names);

bool PathExists(const std::string& hostPath);

// Host file times: 100 ns units since 1 January 1601, UTC.
using FileTime = uint64_t;

struct FileStatus {
  bool isDirectory = false;
  int32_t size = 0;  // bytes, cut to 32 bits as the nodes see sizes
  FileTime lastWriteTime = 0;
};

// Status of the entry (following symbolic links). False with errno set.
bool StatPath(const std::string& hostPath, FileStatus* status);

// Each returns 0 on success or the errno of the refusal.
int MakeDirectory(const std::string& hostPath);
int RemoveDirectory(const std::string& hostPath);
int RemoveFile(const std::string& hostPath);

// Bytes available to this process on the volume that holds hostPath.
bool FreeBytes(const std::string& hostPath, uint64_t* bytes);

// An existing file opened for writing, to read or set its times.
class FileTimeHandle {
 public:
  FileTimeHandle() = default;
  ~FileTimeHandle();
  FileTimeHandle(const FileTimeHandle&) = delete;
  FileTimeHandle& operator=(const FileTimeHandle&) = delete;

  // 0 on success, else the errno of the refusal (a directory: EISDIR).
  // A handle already open is closed first.
  int Open(const std::string& hostPath);
  // REQUIRES: Open succeeded. False with errno set.
  bool GetLastWriteTime(FileTime* time);
  // Sets last access and last write (this host keeps no settable creation
  // time). REQUIRES: Open succeeded. False with errno set.
  bool SetTimes(FileTime time);
  void Close();

 private:
  int fd_ = -1;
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
  int year;    // four digits
  int month;   // 1..12
  int day;     // 1..31
  int hour;
  int minute;
  int second;
};

// The local calendar date and time of a UTC file time.
LocalDateTime FileTimeToLocalDateTime(FileTime utc);

}  // namespace platform
