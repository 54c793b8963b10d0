#include "log/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/file_replacement.h"

std::atomic<uint32_t> LogMask{LOG_USER_MESSAGES};
std::mutex LogLock;
std::atomic<LogConsoleSink*> LogConsole{nullptr};

namespace {

// Never destroyed: lines may still be queued from static destructors.
std::list<LogEntry>& Queue() {
  static auto* queue = new std::list<LogEntry>;
  return *queue;
}

// Lines refused since the last notice; guarded by LogLock like the queue.
size_t g_dropped = 0;
std::atomic<uint64_t> g_droppedTotal{0};

// Only the user-interface thread touches the file and its style.
FILE* g_logFile = nullptr;
LogFileStyle g_logFileStyle = LogFileStyle::kEmptiedBare;
std::string g_logFilePath;
size_t g_fileLinesUnflushed = 0;  // written to the stream since the last flush
size_t g_fileLinesLost = 0;       // since writing began to fail
bool g_fileFailing = false;

void Enqueue(std::string line, LogSeverity severity) {
  const int64_t now = platform::UtcMilliseconds();
  std::lock_guard<std::mutex> lock(LogLock);
  if (Queue().size() >= kLogQueueLimit) {
    ++g_dropped;
    g_droppedTotal.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Queue().push_back(LogEntry{std::move(line), severity, now});
}

// After the drain has made room: the count of the missing lines takes
// their place. REQUIRES: LogLock held.
void QueueDroppedNotice() {
  if (g_dropped == 0 || Queue().size() >= kLogQueueLimit) return;
  char text[64];
  std::snprintf(text, sizeof text, "%zu log lines dropped", g_dropped);
  g_dropped = 0;
  Queue().push_back(LogEntry{text, LogSeverity::kWarning, platform::UtcMilliseconds()});
}

void EnqueueFormatted(LogSeverity severity, const char* format, va_list args) {
  char buffer[4096];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) buffer[0] = '\0';
  Enqueue(std::string(buffer), severity);
}

void TrimTrailing(std::string& text) {
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  text.resize(end);
}

}  // namespace

void LogLine(const char* text) { LogLine(LogSeverity::kInfo, text); }

void LogLine(const std::string& text) { LogLine(text.c_str()); }

void LogLine(LogSeverity severity, const char* text) {
  Enqueue(std::string(text ? text : ""), severity);
}

void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  EnqueueFormatted(LogSeverity::kInfo, format, args);
  va_end(args);
}

void LogPrintf(LogSeverity severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EnqueueFormatted(severity, format, args);
  va_end(args);
}

namespace {

// Takes at most maxLines of the oldest lines off the queue.
std::vector<LogEntry> TakeBatch(size_t maxLines, bool* more) {
  std::vector<LogEntry> batch;
  std::list<LogEntry> taken;
  {
    std::lock_guard<std::mutex> lock(LogLock);
    std::list<LogEntry>& queue = Queue();
    if (queue.size() <= maxLines) {
      taken.swap(queue);
    } else {
      auto end = queue.begin();
      std::advance(end, static_cast<std::ptrdiff_t>(maxLines));
      taken.splice(taken.end(), queue, queue.begin(), end);
    }
    QueueDroppedNotice();
    *more = !queue.empty();
  }
  // Moved out of the list after the lock: producers wait for nothing of it.
  batch.reserve(taken.size());
  for (LogEntry& entry : taken) batch.push_back(std::move(entry));
  return batch;
}

// text as lines of the service's log file: split at CR LF, CR or LF, every
// other control character (platform::EscapedControls) shown escaped.
std::vector<std::string> TimedFileLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("\r\n", start);
    lines.push_back(platform::EscapedControls(std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    if (start == text.size()) break;  // a trailing break adds no line
  }
  return lines;
}

void WriteOut(std::vector<LogEntry>& batch) {
  if (batch.empty()) return;
  for (LogEntry& entry : batch) {
    TrimTrailing(entry.text);
    if (g_logFile && g_logFileStyle == LogFileStyle::kAppendedTimed) {
      // Every line of the file is led by its time, a node's text with line
      // breaks included; no control character reaches it raw.
      const std::string time = platform::Iso8601Utc(entry.timeMs) + " ";
      for (const std::string& line : TimedFileLines(entry.text)) {
        std::fwrite(time.data(), 1, time.size(), g_logFile);
        std::fwrite(line.data(), 1, line.size(), g_logFile);
        std::fputc('\n', g_logFile);
        ++g_fileLinesUnflushed;
      }
    } else if (g_logFile) {
      std::fwrite(entry.text.data(), 1, entry.text.size(), g_logFile);
      std::fputc('\n', g_logFile);
      ++g_fileLinesUnflushed;
    }
  }
  if (LogConsoleSink* console = LogConsole.load()) console->AppendLogEntries(batch);
}

// Flushes the log file. Lines that cannot be written (a full disk, a
// device error) are counted as dropped, and the log says so once when it
// begins and once, with the count, when the file takes lines again.
void FlushLogFile() {
  if (!g_logFile) return;
  const bool failed = std::fflush(g_logFile) != 0 || std::ferror(g_logFile) != 0;
  const int error = errno;
  const size_t lines = g_fileLinesUnflushed;
  g_fileLinesUnflushed = 0;
  if (failed) {
    std::clearerr(g_logFile);
    g_fileLinesLost += lines;
    g_droppedTotal.fetch_add(lines, std::memory_order_relaxed);
    if (!g_fileFailing) {
      g_fileFailing = true;
      LogPrintf(LogSeverity::kError,
                "[Log] Cannot write the log file %s: %s; its lines are lost until it takes them "
                "again",
                g_logFilePath.c_str(), std::strerror(error));
    }
  } else if (g_fileFailing && lines > 0) {
    g_fileFailing = false;
    LogPrintf(LogSeverity::kWarning, "[Log] The log file %s is written again; %zu lines were lost",
              g_logFilePath.c_str(), g_fileLinesLost);
    g_fileLinesLost = 0;
  }
}

}  // namespace

void LogFlushQueue() {
  // Take the queue in batches so producers are never blocked by a slow
  // destination; lines queued meanwhile are picked up by the next batch.
  for (;;) {
    bool more = false;
    std::vector<LogEntry> batch = TakeBatch(kLogQueueLimit, &more);
    if (batch.empty()) break;
    WriteOut(batch);
  }
  FlushLogFile();
}

bool LogFlushBatch(size_t maxLines) {
  bool more = false;
  std::vector<LogEntry> batch = TakeBatch(maxLines, &more);
  WriteOut(batch);
  FlushLogFile();
  return more;
}

uint64_t LogDroppedTotal() { return g_droppedTotal.load(std::memory_order_relaxed); }

void LogCountDropped(uint64_t lines) { g_droppedTotal.fetch_add(lines, std::memory_order_relaxed); }

bool LogOpenFile(const std::string& path, LogFileStyle style, std::string* why) {
  LogCloseFile();
  g_logFileStyle = style;
  std::string reason;
  g_logFile =
      platform::OpenOwnFileForLines(path, style == LogFileStyle::kAppendedTimed, &reason);
  if (!g_logFile) {
    if (why) *why = reason;
    return false;
  }
  g_logFilePath = path;
  g_fileLinesUnflushed = 0;
  g_fileLinesLost = 0;
  g_fileFailing = false;
  return true;
}

void LogCloseFile() {
  if (!g_logFile) return;
  FlushLogFile();
  std::fclose(g_logFile);
  g_logFile = nullptr;
  // A file closed while it refused lines (a reload that moves the log)
  // still owes its count; the lines go to the console and the next file.
  if (g_fileLinesLost > 0) {
    LogPrintf(LogSeverity::kWarning, "[Log] The log file %s is closed; lines it lost: %zu",
              g_logFilePath.c_str(), g_fileLinesLost);
  }
  g_fileLinesLost = 0;
  g_fileFailing = false;
}

bool LogFileIsOpen() { return g_logFile != nullptr; }

MLogStreamBuffer::MLogStreamBuffer()
    : std::stringbuf(std::ios_base::in | std::ios_base::out) {
  setp(putArea_, putArea_ + kPutArea);
}

MLogStreamBuffer::~MLogStreamBuffer() { sync(); }

void MLogStreamBuffer::Submit() {
  line_[lineLength_] = '\0';
  LogLine(line_);
  lineLength_ = 0;
}

void MLogStreamBuffer::Append(char c) {
  line_[lineLength_++] = c;
  if (lineLength_ >= kMaxLine) Submit();
}

MLogStreamBuffer::int_type MLogStreamBuffer::overflow(int_type c) {
  for (char* p = pbase(); p < pptr(); ++p) {
    if (*p == '\n') {
      Submit();
    } else if (*p != '\r') {
      Append(*p);
    }
  }
  // The passed character joins the line as it is, without the LF/CR test.
  if (!traits_type::eq_int_type(c, traits_type::eof())) Append(traits_type::to_char_type(c));
  setp(putArea_, putArea_ + kPutArea);
  return 0;
}

int MLogStreamBuffer::sync() {
  overflow(traits_type::eof());
  if (lineLength_ > 0) Submit();
  return 0;
}

MLogStream::MLogStream() : std::ostream(&buffer_) {}

MLogStream::~MLogStream() = default;

MLogStream LogStream;
