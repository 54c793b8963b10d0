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
  // before. False with LastError() on failure.
  bool Open(const std::string& path);
  // Appends line (which ends in a line end). False with LastError() when it
  // could not be written whole; nothing of it stays then.
  bool Write(const std::string& line);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int LastError() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool endLine_ = false;  // the file ends inside a line: end it first
};

}  // namespace platform
