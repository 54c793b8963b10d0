/*
 * Ends a job's host file in one of two ways. Commit flushes, commits any replacement on the file's
 * descriptor and closes, returning the first errno. Abandon closes without a report and drops the
 * replacement.
 */
#include "server/job_stream.h"

#include <cerrno>
#include <utility>

namespace {

// A call can fail without setting errno; the fallback keeps the error nonzero.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

JobStream::~JobStream() { Abandon(); }

void JobStream::AttachConsole() {
  Abandon();
  kind_ = Kind::kConsole;
}

void JobStream::AttachHostFile(FILE* file, std::unique_ptr<platform::FileReplacement> replacement) {
  Abandon();
  if (file == nullptr) return;
  kind_ = Kind::kHostFile;
  file_ = file;
  replacement_ = std::move(replacement);
}

int JobStream::Commit(std::string* namedAt) {
  FILE* file = file_;
  const bool hostFile = kind_ == Kind::kHostFile;
  // The stream is emptied before any step that may fail, so it is gone whatever Commit returns.
  std::unique_ptr<platform::FileReplacement> replacement = std::move(replacement_);
  kind_ = Kind::kNone;
  file_ = nullptr;
  if (!hostFile) return 0;
  errno = 0;
  int error = std::fflush(file) != 0 ? ErrnoOr(EIO) : 0;
  if (error == 0 && replacement) {
    // Skipped after a failed flush, so the replacement is dropped unnamed.
    error = replacement->Commit(fileno(file));
    if (error == 0 && namedAt && !replacement->NamedAt().empty()) *namedAt = replacement->NamedAt();
  }
  // A FILE whose close failed is freed all the same: never closed twice.
  errno = 0;
  if (std::fclose(file) != 0 && error == 0) error = ErrnoOr(EIO);
  return error;  // an uncommitted replacement is dropped with its owner
}

void JobStream::Abandon() {
  FILE* file = file_;
  const bool hostFile = kind_ == Kind::kHostFile;
  kind_ = Kind::kNone;
  file_ = nullptr;
  if (hostFile) std::fclose(file);
  if (replacement_) replacement_->Abandon();
  replacement_.reset();
}
