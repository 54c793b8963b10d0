// The stream of a job: nothing, the server's console, or an open host file.
// A job owns its stream; it ends in one of two places: Close, the successful
// end, which reports the close's error, or Abandon, the end of a job that did
// not succeed (also run by the destructor). Current engine's thread only.
#pragma once

#include <cstdio>

class JobStream {
 public:
  JobStream() = default;
  // Abandons a stream still open.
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

  // Ends the stream of a job that did not succeed; nothing is reported. What
  // such a job leaves behind is dealt with here and only here.
  void Abandon();

 private:
  enum class Kind : unsigned char { kNone, kConsole, kHostFile };

  Kind kind_ = Kind::kNone;
  FILE* file_ = nullptr;
};
