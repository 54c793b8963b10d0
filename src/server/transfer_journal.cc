#include "server/transfer_journal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log/Log.h"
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
  for (const char c : platform::Utf8FromMixedText(text)) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          *out += escaped;
        } else {
          *out += c;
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

TransferJournal::TransferJournal() : thread_([this] { Run(); }) {}

TransferJournal::~TransferJournal() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TransferJournal::SetFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    path_ = path;
    reopen_ = true;
  }
  wake_.notify_all();
}

bool TransferJournal::IsOn() {
  std::lock_guard<std::mutex> guard(lock_);
  return !path_.empty();
}

void TransferJournal::Reopen() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    reopen_ = true;
  }
  wake_.notify_all();
}

void TransferJournal::Add(const JournalRecord& record) {
  std::string line = JournalLine(record);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (path_.empty()) return;
    if (lines_.size() >= kQueueLimit) {
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
  }
  wake_.notify_all();
}

void TransferJournal::Drain() {
  std::unique_lock<std::mutex> lock(lock_);
  idle_.wait(lock, [this] { return (lines_.empty() && !reopen_ && !busy_) || stop_; });
}

int TransferJournal::DroppedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

void TransferJournal::Run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || reopen_ || !lines_.empty(); });
    if (reopen_) {
      reopen_ = false;
      const std::string path = path_;
      busy_ = true;
      lock.unlock();
      file_.Close();
      failed_ = false;
      if (!path.empty() && !file_.Open(path)) {
        failed_ = true;
        LogPrintf(LogSeverity::kError,
                  "[Journal] Cannot open the transfer journal %s: %s; its records are skipped",
                  path.c_str(), std::strerror(file_.LastError()));
      }
      lock.lock();
      busy_ = false;
    }
    std::deque<std::string> batch;
    batch.swap(lines_);
    if (!batch.empty()) {
      busy_ = true;
      lock.unlock();
      for (const std::string& line : batch) {
        if (failed_ || !file_.IsOpen()) break;
        if (!file_.Write(line)) {
          failed_ = true;
          LogPrintf(LogSeverity::kError,
                    "[Journal] Cannot write the transfer journal: %s; its records are skipped",
                    std::strerror(file_.LastError()));
        }
      }
      lock.lock();
      busy_ = false;
    }
    idle_.notify_all();
    if (stop_ && lines_.empty()) break;
  }
  file_.Close();
}
