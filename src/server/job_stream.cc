#include "server/job_stream.h"

#include <cerrno>

JobStream::~JobStream() { Abandon(); }

void JobStream::AttachConsole() {
  Close();
  kind_ = Kind::kConsole;
}

void JobStream::AttachHostFile(FILE* file) {
  Close();
  if (file == nullptr) return;
  kind_ = Kind::kHostFile;
  file_ = file;
}

int JobStream::Close() {
  FILE* file = file_;
  const bool hostFile = kind_ == Kind::kHostFile;
  kind_ = Kind::kNone;
  file_ = nullptr;
  if (!hostFile) return 0;
  errno = 0;
  if (std::fclose(file) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

void JobStream::Abandon() { Close(); }
