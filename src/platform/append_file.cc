#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The file fd ends inside a line: it is not empty and its last byte is no
// line end. A file that cannot be read counts as ending well.
bool EndsInsideALine(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// What a path of this mode is when it is no file to append lines to; null
// for a regular file or a character device.
const char* NotAFile(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "is a pipe, not a file";
  if (S_ISSOCK(mode)) return "is a socket, not a file";
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISBLK(mode)) return "is a block device, not a file";
  return "is not a file";
}

}  // namespace

bool AppendFile::Open(const std::string& path) {
  Close();
  refusal_ = nullptr;
  // O_NONBLOCK: opening a pipe without a reader would wait for one, and a
  // write to a full pipe or a stopped terminal would wait for it to drain.
  // Regular files ignore it.
  const int flags = O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Read as well: the last byte tells whether a line was left open.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0640);
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(path.c_str(), O_WRONLY | flags);
  error_ = fd_ < 0 ? errno : 0;
  struct stat st;
  if (fd_ >= 0) {
    if (fstat(fd_, &st) != 0) {
      error_ = errno;
    } else {
      refusal_ = NotAFile(st.st_mode);
    }
  } else if ((error_ == ENXIO || error_ == EISDIR) && ::stat(path.c_str(), &st) == 0) {
    // A socket, or a pipe opened for writing only, fails before it could be
    // looked at: name what it is all the same.
    refusal_ = NotAFile(st.st_mode);
  }
  if (refusal_ != nullptr) error_ = EINVAL;
  if (error_ != 0) {
    Close();
    return false;
  }
  endLine_ = EndsInsideALine(fd_);
  return true;
}

std::string AppendFile::LastErrorText() const {
  return refusal_ != nullptr ? refusal_ : std::strerror(error_);
}

bool AppendFile::Write(const std::string& line) {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  const std::string ended = endLine_ ? "\n" + line : std::string();
  const std::string& text = endLine_ ? ended : line;
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    error_ = errno;
    return false;
  }
  const off_t start = st.st_size;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      // Nothing of the line stays; where even that fails, the next line
      // starts on a line of its own.
      if (done > 0 && ftruncate(fd_, start) != 0) endLine_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  endLine_ = false;
  return true;
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  endLine_ = false;
}

}  // namespace platform
