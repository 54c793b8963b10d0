#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

bool AppendFile::Open(const std::string& path) {
  Close();
  // Read as well: the last byte tells whether a line was left open.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  error_ = fd_ < 0 ? errno : 0;
  endLine_ = fd_ >= 0 && EndsInsideALine(fd_);
  return fd_ >= 0;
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
