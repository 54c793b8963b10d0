// A file that only grows: each Write appends one whole line with one system
// call, so a line reaches the file at once and two writers never interleave
// inside one. Not thread-safe; one owner.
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
  // Appends text. False with LastError() when it could not be written whole.
  bool Write(const std::string& text);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int LastError() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform
