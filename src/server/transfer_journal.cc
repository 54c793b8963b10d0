#include "server/transfer_journal.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "log/Log.h"
#include "platform/append_file.h"
#include "platform/code_page.h"
#include "server/jobs.h"

namespace {

int Digit(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

const char* JournalKindOfModeWord(const char* word) {
  if (strnlen(word, 4) < 4) return nullptr;
  const int d1 = Digit(word[0]), d3 = Digit(word[2]), d4 = Digit(word[3]);
  if (d1 != 8 && d1 != 12) return nullptr;
  if (d4 == 14) return "listing";
  if (d3 == 0 && d4 == 13) return "free space";
  switch (((d3 & 1) ? 16 : 0) + d4) {
    case 1: return "delete";
    case 8: return "read";
    case 9: return "append";
    case 17: return "file time";
    case 21: return d1 == 12 ? "update" : "write";
    case 26: return "mkdir";
    case 27: return "rmdir";
    default: return nullptr;
  }
}

namespace {

// A JSON string. Host names need not be UTF-8 (a name an older program left
// in the nodes' own bytes); such bytes are read as code page 1252, so that
// every line stays well-formed for the tools that read the journal.
void AppendEscaped(std::string* out, const std::string& text) {
  *out += '"';
  const std::string utf8 = platform::Utf8FromMixedText(text);
  for (size_t at = 0; at < utf8.size();) {
    const size_t start = at;
    const char32_t c = platform::NextCodePoint(utf8, &at);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        // Escaped also where JSON would allow them raw: `tail -f` of the
        // journal must not hand a terminal a control or a reordering mark.
        if (platform::IsHiddenControl(c)) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          *out += escaped;
        } else {
          out->append(utf8, start, at - start);
        }
    }
  }
  *out += '"';
}

void AppendField(std::string* out, const char* name, const std::string& text) {
  *out += ",\"";
  *out += name;
  *out += "\":";
  AppendEscaped(out, text);
}

void AppendNumber(std::string* out, const char* name, long long value) {
  *out += ",\"";
  *out += name;
  *out += "\":" + std::to_string(value);
}

}  // namespace

std::string JournalKind(const Auftrag& job) {
  if (job.journal_kind) return job.journal_kind;
  if (job.stream.IsConsole()) return "message";
  const char* kind = JournalKindOfModeWord(job.mode_word);
  if (job.flags.Has(JobFlag::WRITE_JOB)) {
    return kind && (std::strcmp(kind, "append") == 0 || std::strcmp(kind, "update") == 0) ? kind
                                                                                          : "write";
  }
  return kind ? kind : "read";
}

bool JournalKindWrites(const std::string& kind) {
  return kind == "write" || kind == "append" || kind == "update";
}

std::string JournalLine(const JournalRecord& record) {
  std::string line = "{\"time\":";
  AppendEscaped(&line, platform::Iso8601Utc(record.timeMs));
  AppendNumber(&line, "station", record.station);
  AppendField(&line, "peer", record.peer);
  AppendField(&line, "kind", record.kind);
  AppendField(&line, "node_path", record.nodePath);
  AppendField(&line, "host_path", record.hostPath);
  AppendNumber(&line, "bytes", static_cast<long long>(record.bytes));
  AppendNumber(&line, "blocks", record.blocks);
  AppendNumber(&line, "duration_ms", record.durationMs);
  if (record.error < 0) {
    line += ",\"result\":\"ok\"}\n";
  } else {
    line += ",\"result\":{\"error\":" + std::to_string(record.error);
    AppendField(&line, "text", record.errorText);
    line += "}}\n";
  }
  return line;
}

// Everything the journal's thread touches. The thread holds it as well, so
// that a thread left behind by a stop that could not wait for it (a write
// held by a hung file system) never touches freed memory.
struct TransferJournal::State {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::condition_variable ended;
  std::deque<std::string> lines;  // guarded by lock
  std::string path;               // guarded by lock
  bool reopen = false;            // guarded by lock
  bool busy = false;              // guarded by lock: the thread holds lines
  bool stop = false;              // guarded by lock
  std::atomic<bool> abandoned{false};  // nobody waits for the thread any more
  bool done = false;              // guarded by lock: the thread has ended
  std::atomic<uint64_t> dropped{0};

  // The thread's own.
  platform::AppendFile file;
  std::string filePath;  // the path file was opened with
  bool failing = false;  // lines are lost; logged when it began
  uint64_t lost = 0;     // lines lost since failing began

  // Lines the file did not take.
  void Lose(uint64_t n) {
    dropped.fetch_add(n, std::memory_order_relaxed);
    lost += n;
  }
  // Writes line, or counts it lost; logs when losing begins and ends.
  void Write(const std::string& line) {
    if (!file.IsOpen()) {
      Lose(1);
      return;
    }
    if (file.Write(line)) {
      if (failing) {
        LogPrintf(LogSeverity::kWarning,
                  "[Journal] The transfer journal %s is written again; %llu records were lost",
                  filePath.c_str(), static_cast<unsigned long long>(lost));
      }
      failing = false;
      lost = 0;
      return;
    }
    if (!failing) {
      LogPrintf(LogSeverity::kError,
                "[Journal] Cannot write the transfer journal %s: %s; its records are lost until "
                "it takes them again",
                filePath.c_str(), file.LastErrorText().c_str());
    }
    failing = true;
    Lose(1);
  }
  // Closes the file; a count of what it lost ends a failing spell.
  void Close() {
    if (failing && lost > 0) {
      LogPrintf(LogSeverity::kWarning, "[Journal] The transfer journal %s lost %llu records",
                filePath.c_str(), static_cast<unsigned long long>(lost));
    }
    failing = false;
    lost = 0;
    file.Close();
    filePath.clear();
  }
  void Open(const std::string& path) {
    Close();
    if (path.empty()) return;
    filePath = path;
    if (!file.Open(path)) {
      failing = true;
      LogPrintf(LogSeverity::kError,
                "[Journal] Cannot open the transfer journal %s: %s; its records are lost until "
                "the next reload",
                path.c_str(), file.LastErrorText().c_str());
    }
  }
};

TransferJournal::TransferJournal(std::chrono::milliseconds stopWait)
    : stopWait_(stopWait),
      state_(std::make_shared<State>()),
      thread_([state = state_] { Run(state); }) {}

TransferJournal::~TransferJournal() {
  std::unique_lock<std::mutex> lock(state_->lock);
  state_->stop = true;
  state_->wake.notify_all();
  if (state_->ended.wait_for(lock, stopWait_, [this] { return state_->done; })) {
    lock.unlock();
    thread_.join();
    return;
  }
  // A write or an open that does not return (a hung network file system)
  // must not keep the service from stopping; the thread ends on its own
  // once the call returns, or with the process.
  state_->abandoned = true;
  const size_t queued = state_->lines.size();
  lock.unlock();
  thread_.detach();
  LogPrintf(LogSeverity::kError,
            "[Journal] The transfer journal's file does not answer; stopping without it, the "
            "record being written and %zu queued are lost",
            queued);
}

void TransferJournal::SetFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->path = path;
    state_->reopen = true;
  }
  state_->wake.notify_all();
}

bool TransferJournal::IsOn() {
  std::lock_guard<std::mutex> guard(state_->lock);
  return !state_->path.empty();
}

void TransferJournal::Reopen() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->reopen = true;
  }
  state_->wake.notify_all();
}

void TransferJournal::Add(const JournalRecord& record) {
  std::string line = JournalLine(record);
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->path.empty()) return;
    if (state_->lines.size() >= kQueueLimit) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    state_->lines.push_back(std::move(line));
  }
  state_->wake.notify_all();
}

void TransferJournal::Drain() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.lock);
  s.idle.wait(lock, [&s] { return (s.lines.empty() && !s.reopen && !s.busy) || s.stop; });
}

uint64_t TransferJournal::DroppedCount() {
  return state_->dropped.load(std::memory_order_relaxed);
}

void TransferJournal::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    s.wake.wait(lock, [&s] { return s.stop || s.reopen || !s.lines.empty(); });
    if (s.reopen) {
      s.reopen = false;
      const std::string path = s.path;
      s.busy = true;
      lock.unlock();
      s.Open(path);
      lock.lock();
      s.busy = false;
    }
    std::deque<std::string> batch;
    batch.swap(s.lines);
    if (!batch.empty()) {
      s.busy = true;
      lock.unlock();
      for (const std::string& line : batch) {
        if (s.abandoned.load()) return;
        s.Write(line);
      }
      lock.lock();
      s.busy = false;
    }
    // Left behind by a stop that could not wait: the log and the rest of
    // the process may be going away, so touch nothing more.
    if (s.abandoned.load()) return;
    s.idle.notify_all();
    if (s.stop && s.lines.empty()) break;
  }
  lock.unlock();
  s.Close();
  lock.lock();
  s.done = true;
  s.ended.notify_all();
}
