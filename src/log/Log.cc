#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <list>

std::atomic<uint32_t> LogMask{LOG_USER_MESSAGES};
std::mutex LogLock;
std::atomic<LogConsoleSink*> LogConsole{nullptr};

namespace {

struct QueuedLine {
  std::string text;
  LogSeverity severity;
};

// Never destroyed: lines may still be queued from static destructors.
std::list<QueuedLine>& Queue() {
  static auto* queue = new std::list<QueuedLine>;
  return *queue;
}

// Only the user-interface thread touches the file.
FILE* g_logFile = nullptr;

void Enqueue(std::string line, LogSeverity severity) {
  std::lock_guard<std::mutex> lock(LogLock);
  Queue().push_back(QueuedLine{std::move(line), severity});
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

void LogFlushQueue() {
  // Take the queue in batches so producers are never blocked by a slow
  // destination; lines queued meanwhile are picked up by the next batch.
  for (;;) {
    std::list<QueuedLine> batch;
    {
      std::lock_guard<std::mutex> lock(LogLock);
      if (Queue().empty()) break;
      batch.swap(Queue());
    }
    LogConsoleSink* console = LogConsole.load();
    for (QueuedLine& entry : batch) {
      std::string& line = entry.text;
      TrimTrailing(line);
      if (g_logFile) {
        std::fwrite(line.data(), 1, line.size(), g_logFile);
        std::fputc('\n', g_logFile);
      }
      if (console) console->AppendLogEntry(line, entry.severity);
    }
  }
  if (g_logFile) std::fflush(g_logFile);
}

void LogOpenFile(const std::string& path) {
  LogCloseFile();
  g_logFile = std::fopen(path.c_str(), "w+");
}

void LogCloseFile() {
  if (g_logFile) {
    std::fclose(g_logFile);
    g_logFile = nullptr;
  }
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
