// Test helper: drains the process log into a vector, as the window would.
#pragma once

#include <string>
#include <vector>

#include "log/Log.h"

class LogCapture : public LogConsoleSink {
 public:
  LogCapture() {
    LogFlushQueue();  // drop what earlier tests left behind
    lines_.clear();
    previous_ = LogConsole.exchange(this);
  }
  ~LogCapture() { LogConsole.store(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void AppendLogLine(const std::string& line) override { lines_.push_back(line); }

  // Drains the queue and returns every line captured so far.
  const std::vector<std::string>& Lines() {
    LogFlushQueue();
    return lines_;
  }
  // Drains and forgets what was captured.
  void Clear() {
    LogFlushQueue();
    lines_.clear();
  }
  // Number of captured lines equal to text.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += (l == text);
    return n;
  }
  // True when some captured line contains part.
  bool Contains(const std::string& part) {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
  LogConsoleSink* previous_ = nullptr;
};
