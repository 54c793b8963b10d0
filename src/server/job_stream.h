// The stream of a job: nothing, the server's console, or an open host file.
// A job owns its stream. A host file stream ends in one of two ways: Commit,
// when the node ended its work with it successfully, or Abandon, on every
// other end (an error, the node's 'L', a replaced or idle job, a shutdown).
// Destroying the stream abandons it. A file that replaces another is written
// aside and takes its name only on Commit (platform::FileReplacement), so
// Abandon leaves the old file as it was. Current engine's thread only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/host_files.h"

class JobStream {
 public:
  JobStream() = default;
  ~JobStream();  // Abandon
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  bool IsOpen() const { return kind_ != Kind::kNone; }
  // Data written to a job that holds the console go to the log line by line.
  bool IsConsole() const { return kind_ == Kind::kConsole; }
  bool IsHostFile() const { return kind_ == Kind::kHostFile; }

  // The open host file. REQUIRES: IsHostFile().
  FILE* HostFile() const { return file_; }

  // Makes the stream the console, or the given open host file (taking it
  // over, with the replacement it writes for, if any). A host file still
  // open is abandoned first.
  void AttachConsole();
  void AttachHostFile(FILE* file, std::unique_ptr<platform::FileReplacement> replacement = nullptr);

  // The successful end: the data flushed and, for a replacement, on the
  // disk under the target's name. 0, or the errno of the failed flush, sync,
  // rename or close; the old file is then as it was. The stream is gone
  // either way. Ending the console or nothing is 0. *namedAt (when given)
  // becomes where a replacement's content lies on disk once named there.
  int Commit(std::string* namedAt = nullptr);
  // Any other end: the stream closed without a report, a replacement's new
  // content dropped.
  void Abandon();

 private:
  enum class Kind : unsigned char { kNone, kConsole, kHostFile };

  Kind kind_ = Kind::kNone;
  FILE* file_ = nullptr;
  std::unique_ptr<platform::FileReplacement> replacement_;
};
