// A file of whole lines that only grows: each Write appends one line with
// one system call, so a line reaches the file at once and two writers never
// interleave inside one. A write that fails part way (a full disk) is taken
// back to the line's start, so the file never holds half a line; a file
// opened again that does not end in a line end (a crash in an older
// version, a copy cut short) gets one before the next line. The file has one
// writer: taking a line back would cut another writer's. Not thread-safe;
// one owner.
#pragma once

#include <string>

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating with mode 0640) path for appending; closes a file open
  // before. Never waits: a pipe would hold its writer until someone reads,
  // so only a regular file or a character device (/dev/null) is taken, and
  // writes to a device that would block fail instead. False with
  // LastError() on failure; a path that is no such file (a pipe, a socket,
  // a directory) is refused with EINVAL, LastErrorText() naming what it is.
  bool Open(const std::string& path);
  // Appends line (which ends in a line end). False with LastError() when it
  // could not be written whole; nothing of it stays then.
  bool Write(const std::string& line);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int LastError() const { return error_; }
  // LastError() in words for a log line: "is a pipe, not a file" for a
  // refused path, else the system's text.
  std::string LastErrorText() const;

 private:
  int fd_ = -1;
  int error_ = 0;
  const char* refusal_ = nullptr;  // what the refused path is, or null
  bool endLine_ = false;  // the file ends inside a line: end it first
};

}  // namespace platform
