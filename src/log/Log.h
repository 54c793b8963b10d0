// The process-wide log: every thread queues lines, the user-interface thread
// drains them to the console pane and the optional log file.
//
// Producers never do I/O: LogLine/LogPrintf copy the text into the queue under
// LogLock and return. LogFlushQueue, LogOpenFile, LogCloseFile and every change
// of LogConsole belong to the user-interface thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// Category bits of LogMask. Callers test their bit before formatting anything.
inline constexpr uint32_t LOG_USER_MESSAGES = 1;
inline constexpr uint32_t LOG_TRANSACTIONS = 2;
inline constexpr uint32_t LOG_PACKETS = 4;

// The category mask; initially LOG_USER_MESSAGES. Written by the user-interface
// thread, read by every producer.
extern std::atomic<uint32_t> LogMask;

inline bool LogCategoryOn(uint32_t bit) {
  return (LogMask.load(std::memory_order_relaxed) & bit) != 0;
}

// Guards the line queue only; a leaf lock (nothing else is taken under it).
extern std::mutex LogLock;

// How much a line matters to whoever reads the log. Lines carry no level in
// their text; a destination that can show one (the service journal) takes it
// from here. Categorised lines and state changes are kInfo.
enum class LogSeverity : uint8_t {
  kInfo,
  kWarning,  // something went wrong and the server carries on
  kError,    // a request or the server itself failed
};

// One queued line, its severity and when it was queued (ms since 1970 UTC).
struct LogEntry {
  std::string text;
  LogSeverity severity;
  int64_t timeMs = 0;
};

// The console destination. The window implements it; it receives one line
// (already trimmed, no line end) at a time, on the user-interface thread.
class LogConsoleSink {
 public:
  // The lines of one drain, in order; by default one at a time. A console
  // that can take many lines in one operation should.
  virtual void AppendLogEntries(const std::vector<LogEntry>& entries) {
    for (const LogEntry& entry : entries) AppendLogEntry(entry.text, entry.severity);
  }
  virtual void AppendLogLine(const std::string& line) = 0;
  // The same with the line's severity, for destinations that show it; by
  // default the severity is dropped.
  virtual void AppendLogEntry(const std::string& line, LogSeverity severity) {
    static_cast<void>(severity);
    AppendLogLine(line);
  }

 protected:
  ~LogConsoleSink() = default;
};

// The current console destination, or null for none.
extern std::atomic<LogConsoleSink*> LogConsole;

// Queues a copy of text, severity kInfo. Any thread.
void LogLine(const char* text);
void LogLine(const std::string& text);
// Queues a copy of text with the given severity. Any thread.
void LogLine(LogSeverity severity, const char* text);

// Formats into at most 4095 characters, then queues like LogLine. Any thread.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPrintf(LogSeverity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines the queue holds at most. A line queued while it is full is dropped
// and counted; once the drain has made room, the count is queued as one line
// "%d log lines dropped" where the lines are missing.
inline constexpr size_t kLogQueueLimit = 100000;

// Writes out and removes every queued line, including lines queued while the
// drain runs. Trailing characters up to 0x20 are trimmed from each line.
// User-interface thread only.
void LogFlushQueue();

// Writes out and removes at most maxLines of the oldest queued lines, handing
// them to the console in one call; true when lines remain queued. Trimmed
// like LogFlushQueue. User-interface thread only.
bool LogFlushBatch(size_t maxLines);

// Lines the queue refused since the process started (log lines dropped),
// with those a destination lost (LogCountDropped). Any thread.
uint64_t LogDroppedTotal();
// Counts lines a destination could not take (a stalled console stream).
// Any thread.
void LogCountDropped(uint64_t lines);

// How the log file is written: the window empties it when it opens it and
// writes the lines alone; the service appends to it (a restart or an
// upgrade keeps what was logged), each line led by its time in ISO 8601
// ("2026-12-13T05:16:45.123Z ").
enum class LogFileStyle { kEmptiedBare, kAppendedTimed };

// Opens path as style says, closing an earlier log file first. Never waits:
// a pipe, a socket or a directory is refused. False, with *why in words
// (may be null), when it cannot be opened: file logging is off then. Lines
// the file does not take later (a full disk) count as dropped
// (LogDroppedTotal), and the log says when that begins and ends.
// User-interface thread only.
bool LogOpenFile(const std::string& path, LogFileStyle style = LogFileStyle::kEmptiedBare,
                 std::string* why = nullptr);
void LogCloseFile();
bool LogFileIsOpen();

// Stream front end over LogLine: LF ends a line, CR is dropped, and a line is
// submitted when it reaches 4095 characters.
class MLogStreamBuffer : public std::stringbuf {
 public:
  MLogStreamBuffer();
  ~MLogStreamBuffer() override;
  MLogStreamBuffer(const MLogStreamBuffer&) = delete;
  MLogStreamBuffer& operator=(const MLogStreamBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  static constexpr int kLineCapacity = 4096;
  static constexpr int kMaxLine = kLineCapacity - 1;
  static constexpr int kPutArea = 256;

  void Append(char c);
  void Submit();

  char putArea_[kPutArea];
  char line_[kLineCapacity];
  int lineLength_ = 0;
};

class MLogStream : public std::ostream {
 public:
  MLogStream();
  ~MLogStream() override;

 private:
  MLogStreamBuffer buffer_;
};

// The one process-wide stream, for code that prefers stream output. Its buffer
// is not locked: use it from one thread at a time.
extern MLogStream LogStream;
