// The stream of a job: nothing, the server's console, or an open host file.
// A job owns its stream; the stream is closed in exactly one place (Close),
// which reports the close's error, or else by the destructor when the job
// ends without a report. Current engine's thread only.
#pragma once

#include <cstdio>

class JobStream {
 public:
  JobStream() = default;
  // Closes a host file still open; its error goes unreported.
  ~JobStream();
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  bool IsOpen() const { return kind_ != Kind::kNone; }
  // Data written to a job that holds the console go to the log line by line.
  bool IsConsole() const { return kind_ == Kind::kConsole; }
  bool IsHostFile() const { return kind_ == Kind::kHostFile; }

  // The open host file. REQUIRES: IsHostFile().
  FILE* HostFile() const { return file_; }

  // Makes the stream the console, or the given open host file (taking it
  // over). A host file still open is closed first, unreported.
  void AttachConsole();
  void AttachHostFile(FILE* file);

  // Ends the stream: 0, or the errno of the failed flush or close. The
  // stream is gone either way (a FILE whose close failed is freed all the
  // same and must not be closed twice). Closing the console or nothing is 0.
  int Close();

 private:
  enum class Kind : unsigned char { kNone, kConsole, kHostFile };

  Kind kind_ = Kind::kNone;
  FILE* file_ = nullptr;
};
