/*
 * Runs the node's side of file-manager exchanges over a NodeLink. Each public operation takes a
 * job number with StartJob, builds its records in out_ and sends them with SendRecord, then waits
 * for answers in in_ with AwaitRecord, which drops records of other jobs through NoteStray. Block
 * data pass through ReceiveBlocks and SendBlocks, either into a BlockSink (a TempFileSink for Get,
 * a StringSink for listings) or out of a BlockSource (a FileSource for Put). Every failure is
 * stored in failure_ by Fail, and a failure on this side mid-transfer is followed by
 * AbortAfterFailure's 'L'. The bitsets opened_, endedUnclean_ and answerOwed_ persist across
 * exchanges and decide whether a stray record is a late answer or a violation.
 */
#include "node/node_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "server/errors.h"

namespace node {

namespace {

// Largest job number: StartJob wraps nextJob_ from 127 back to 1, and the constructor draws a
// random first job in 1..127.
constexpr int kMaxJob = 127;
// Only the first 20 descriptions are kept; violationCount_ still counts every violation.
constexpr size_t kViolationsKept = 20;
// Mode words carried in the request's param field: List and FreeSpace send these with 'T', and the
// Operation wrappers send the others with 'R'.
constexpr char kDirectoryMode[] = "800E";
constexpr char kLongListingMode[] = "860E";
constexpr char kTreeListingMode[] = "870E";
constexpr char kFreeSpaceMode[] = "800D";
constexpr char kRemoveFileMode[] = "8001";
constexpr char kReadFileTimeMode[] = "8011";
constexpr char kSetFileTimeMode[] = "C011";
constexpr char kMakeDirectoryMode[] = "801A";
constexpr char kRemoveDirectoryMode[] = "801B";
// The name a 'T' gives the node file that receives a listing or report: the
// server only echoes it in its 'A'.
constexpr char kTextFileName[] = "LODEX.LST";

// A time stamp takes six bytes after a chain string: date (2), time (4).
constexpr int kStampBytes = 6;
// Where the 'U' of a file-time read carries the stamp.
constexpr int kStampDateOffset = 15;
// The time follows the two date bytes, so it occupies offsets 17..20.
constexpr int kStampTimeOffset = 17;
// Largest day number a two-byte date can hold; CivilToNodeTime rejects any later day.
constexpr int kMaxStampDay = 0xFFFF;

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year.
  year -= month <= 2 ? 1 : 0;
  // Splits the year into 400-year eras, using floor division so that negative years fall into the
  // era below.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Day of the year counted from 1 March: (153*m+2)/5 sums the 31/30-day pattern, so March (m=0)
  // gives 0 and April (m=1) gives 155/5 = 31.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // Adds the leap days of the era: one every 4 years, none every 100 years, one every 400 years.
  // An era has 146097 days.
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Subtracting 719468 moves the origin from 1 March of year 0 to 1970-01-01.
  return era * 146097 + dayOfEra - 719468;
}

// Inverse of DaysFromCivil: it shifts days to the March-based origin, then recovers the era, the
// year within it, and the month and day.
void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month counted from March (0..11); the next lines map it back to 1..12 and move January and
  // February into the following year.
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  *month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// Day 0 of the node's calendar: 31 December 1983.
constexpr int64_t kNodeEpochDays = DaysFromCivil(1983, 12, 31);

// Expects month in 1..12: CivilToNodeTime checks the month before calling this, and the || chain
// short-circuits.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Writes the low n bytes of value, most significant first: 0x0102 with n = 2 becomes 01 02.
void PutBigEndian(uint8_t* bytes, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// Reads n bytes high byte first, the inverse of PutBigEndian.
uint32_t BigEndian(const uint8_t* bytes, int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Builds a message such as "cannot read <path>: <reason>" from an errno value the caller has
// captured.
std::string ErrnoText(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// A BlockSource over a local file opened in binary mode; the destructor closes it.
class FileSource : public BlockSource {
 public:
  ~FileSource() {
    if (file_) std::fclose(file_);
  }

  // Opens path; *size is its length, or -1 when it is not a regular file.
  bool Open(const std::string& path, int64_t* size, std::string* error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      *error = ErrnoText("cannot read", path, errno);
      return false;
    }
    struct stat info {};
    // fstat runs on the open handle, so it describes the same file fopen opened. A failing fstat
    // leaves the size unknown instead of failing the read.
    const bool known = ::fstat(::fileno(file_), &info) == 0;
    // fopen can succeed on a directory, so the directory is reported as EISDIR here rather than by
    // a failing first read.
    if (known && S_ISDIR(info.st_mode)) {
      *error = ErrnoText("cannot read", path, EISDIR);
      return false;
    }
    *size = known && S_ISREG(info.st_mode) ? info.st_size : -1;
    return true;
  }

  long Read(uint8_t* data, size_t capacity, std::string* error) override {
    const size_t n = std::fread(data, 1, capacity, file_);
    // A short count without an error flag is the end of the file; the next call then returns 0,
    // which ends SendBlocks.
    if (n < capacity && std::ferror(file_)) {
      *error = ErrnoText("cannot read", path_, errno);
      return -1;
    }
    return static_cast<long>(n);
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// A function code as a log shows it: 'B', or 0x04 when it is no character.
std::string CodeText(uint8_t code) {
  // "'x'" needs 3 characters and "0x%02X" needs 4, so 8 bytes hold either with the terminator.
  char text[8];
  if (code >= 0x20 && code < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", code);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", code);
  }
  return text;
}

// Uses the steady clock so that wall-clock changes do not move AwaitRecord's deadlines.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Every field is checked first, so DaysInMonth only sees a month in 1..12.
bool CivilToNodeTime(const CivilTime& f, NodeTime* stamp) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month) ||
      f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59 ||
      f.millisecond < 0 || f.millisecond > 999) {
    return false;
  }
  // Example: 1984-01-01 is one day after the epoch, so day = 1.
  const int64_t day = DaysFromCivil(f.year, f.month, f.day) - kNodeEpochDays;
  // Dates before the epoch or past day 65535 cannot be encoded.
  if (day < 0 || day > kMaxStampDay) return false;
  stamp->date = static_cast<uint16_t>(day);
  // Example: 12:34:56.789 gives ((12*60+34)*60+56)*1000+789 = 45296789. The largest value,
  // 86399999, fits an int.
  stamp->time =
      static_cast<uint32_t>(((f.hour * 60 + f.minute) * 60 + f.second) * 1000 + f.millisecond);
  return true;
}

CivilTime NodeTimeToCivil(NodeTime stamp) {
  CivilTime f;
  CivilFromDays(kNodeEpochDays + stamp.date, &f.year, &f.month, &f.day);
  // Reducing the time modulo a day keeps the hour within 0..23.
  const uint32_t ms = stamp.time % kMsPerDay;
  f.millisecond = static_cast<int>(ms % 1000);
  f.second = static_cast<int>(ms / 1000 % 60);
  f.minute = static_cast<int>(ms / 60000 % 60);
  f.hour = static_cast<int>(ms / 3600000);
  return f;
}

bool NodeTimeFromUnix(int64_t seconds, int milliseconds, NodeTime* stamp) {
  const time_t instant = static_cast<time_t>(seconds);
  struct tm local {};
  // The comparison catches seconds that a narrower time_t cannot hold. localtime_r converts in the
  // zone TZ selects.
  if (instant != seconds || ::localtime_r(&instant, &local) == nullptr) return false;
  CivilTime f;
  f.year = local.tm_year + 1900;
  f.month = local.tm_mon + 1;
  f.day = local.tm_mday;
  f.hour = local.tm_hour;
  f.minute = local.tm_min;
  f.second = std::min(local.tm_sec, 59);  // a leap second keeps its minute
  // milliseconds is not checked here; CivilToNodeTime rejects values outside 0..999.
  f.millisecond = milliseconds;
  return CivilToNodeTime(f, stamp);
}

// Received data go to a fresh file beside the target, which replaces the
// target only once the whole transfer has been checked.
class TempFileSink : public BlockSink {
 public:
  // Removes any uncommitted temporary file, so an early return from Get leaves the target as it
  // was.
  ~TempFileSink() { Discard(); }

  bool Open(const std::string& target, std::string* error) {
    target_ = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The name is target plus ".part", the process id, "-" and the attempt number, e.g.
      // "x.part812-0".
      const std::string name =
          target + ".part" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      // O_EXCL makes open fail rather than reuse an existing file; the mode 0666 is reduced by the
      // umask.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // someone else's: never touched
        *error = ErrnoText("cannot write", target, errno);
        return false;
      }
      temp_ = name;  // ours from here on: removed unless committed
      // temp_ is already set, so if fdopen fails the destructor still unlinks the new file.
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        *error = ErrnoText("cannot write", target, errno);
        ::close(fd);
        return false;
      }
      return true;
    }
    *error = "cannot write " + target + ": too many temporary files beside it";
    return false;
  }

  bool Write(const uint8_t* data, size_t size, std::string* error) override {
    // A zero-size block writes nothing and succeeds.
    if (size == 0 || std::fwrite(data, 1, size, file_) == size) return true;
    *error = ErrnoText("cannot write", temp_, errno);
    return false;
  }

  // Flushes and closes the temporary file.
  bool Finish(std::string* error) {
    // file_ is cleared first, so Discard never closes the file a second time. temp_ stays set, so
    // the file is still removed unless Commit runs.
    std::FILE* file = file_;
    file_ = nullptr;
    // Write errors buffered by stdio show up here or in fclose, before the data are declared safe.
    if (std::fflush(file) != 0 || std::ferror(file)) {
      *error = ErrnoText("cannot write", temp_, errno);
      std::fclose(file);
      return false;
    }
    if (std::fclose(file) != 0) {
      *error = ErrnoText("cannot write", temp_, errno);
      return false;
    }
    return true;
  }

  // Call this only after Finish has succeeded. rename replaces the target in one step, so readers
  // see either the old file or the whole new one.
  bool Commit(std::string* error) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      *error = ErrnoText("cannot rename the received data to", target_, errno);
      return false;
    }
    // With temp_ cleared, Discard no longer unlinks the file that now carries the target's name.
    temp_.clear();
    return true;
  }

  void Discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
};

void NodeClient::SetReadWindow(uint16_t window) {
  options_.readWindow = window;
  // Four uppercase hex digits, e.g. 16 becomes "0010"; readWindowText_ holds the four digits plus
  // the terminator.
  std::snprintf(readWindowText_, sizeof readWindowText_, "%04X", window);
  // As the server paces: by the magnitude of the signed window, 0 as 16.
  const int16_t signedWindow = static_cast<int16_t>(window);
  // Example: 0xFFF0 is -16, which gives a pace of 16; 0x8000 gives 32768, because the negation
  // happens in int.
  readPace_ = signedWindow == 0 ? RECEIVE_WINDOW
                                : static_cast<uint32_t>(signedWindow < 0 ? -signedWindow : signedWindow);
}

NodeClient::NodeClient(NodeLink& link, const NodeClientOptions& options)
    : link_(link), options_(options), station_(link.Options().ownStation) {
  SetReadWindow(options_.readWindow);
  // A firstJob outside 1..127, including the default 0, selects a random start.
  if (options_.firstJob >= 1 && options_.firstJob <= kMaxJob) {
    nextJob_ = options_.firstJob;
  } else {
    // A number an earlier, aborted run is unlikely to have left behind.
    std::random_device source;
    nextJob_ = std::uniform_int_distribution<int>(1, kMaxJob)(source);
  }
}

int NodeClient::StartJob() {
  // If the previous job failed, its late answers are expected, so its number and any server job of
  // a 'T' are marked. NoteStray then drops those answers without counting them.
  if (job_ != 0 && failure_.kind != FailureKind::kNone) {
    endedUnclean_.set(static_cast<size_t>(job_));
    if (serverJob_ >= 0) endedUnclean_.set(static_cast<size_t>(serverJob_));
  }
  job_ = nextJob_;
  // Wraps from 127 to 1; e.g. 5 is followed by 6, and 127 by 1.
  nextJob_ = nextJob_ % kMaxJob + 1;
  serverJob_ = -1;
  // Once opened, later strays for this number are described as belonging to a job that has ended.
  opened_.set(static_cast<size_t>(job_));
  // A reused number starts clean, so earlier late-answer allowances do not cover it.
  endedUnclean_.reset(static_cast<size_t>(job_));
  failure_ = Failure{};
  return job_;
}

void NodeClient::NoteStray(const uint8_t* record) {
  const size_t job = record[REC_JOB];
  // Late answers to a failed exchange are dropped silently.
  if (endedUnclean_.test(job)) return;
  // An 'L' answering the node's last record for a job is tolerated once; clearing the bit makes a
  // second 'L' a violation.
  if (record[REC_CODE] == 'L' && answerOwed_.test(job)) {
    answerOwed_.reset(job);
    return;
  }
  ++violationCount_;
  // Beyond the kept descriptions, violations are only counted.
  if (violations_.size() >= kViolationsKept) return;
  char text[128];
  std::snprintf(text, sizeof text, "record %s for job %zu, which this node %s",
                CodeText(record[REC_CODE]).c_str(), job,
                opened_.test(job) ? "has ended" : "has not opened");
  violations_.emplace_back(text);
}

// Always returns false, so callers can write return Fail(...). It resets errorCode to -1, which
// only FailRefused overrides.
bool NodeClient::Fail(FailureKind kind, std::string message) {
  failure_.kind = kind;
  failure_.errorCode = -1;
  failure_.message = std::move(message);
  return false;
}

bool NodeClient::FailLink(LinkStatus status) {
  // The message is the link's own last error text.
  return Fail(status == LinkStatus::kInterrupted ? FailureKind::kInterrupted : FailureKind::kLink,
              link_.LastError());
}

void NodeClient::AbortAfterFailure(int job) {
  // kLink, kRefused, kUsage and kNone send no 'L': the server is gone, has dropped the job itself,
  // or never saw a request.
  switch (failure_.kind) {
    case FailureKind::kProtocol: Abort(job, ErrorCode::kProtocolError); break;
    case FailureKind::kBlockCount: Abort(job, ErrorCode::kWrongBlocksum); break;
    case FailureKind::kLocal: Abort(job, ErrorCode::kJobAborted); break;
    case FailureKind::kInterrupted:
      // The interrupt is cleared first so that the link will carry this one 'L'.
      link_.ClearInterrupt();
      Abort(job, ErrorCode::kJobAborted);
      break;
    default: break;
  }
}

void NodeClient::Abort(int job, ErrorCode code) {
  char param[8];
  // The error number becomes four hex digits; the mask keeps a negative number within 16 bits.
  std::snprintf(param, sizeof param, "%04X", static_cast<unsigned>(ErrorNumber(code)) & 0xFFFFu);
  ComposeRequest(out_, station_, job, 'L', param, nullptr);
  out_[REC_PARAM + 4] = 0;  // the formatted code ends with its zero byte, as the server writes it
  // The link status is ignored: the failure being reported already stands.
  link_.Send(out_);
}

bool NodeClient::SendRecord() {
  // Marks the job before sending, so an 'L' that answers this record is not counted as a
  // violation.
  answerOwed_.set(out_[REC_JOB]);
  const LinkStatus status = link_.Send(out_);
  // Evaluates to true on kOk; otherwise FailLink records the failure and returns false.
  return status == LinkStatus::kOk || FailLink(status);
}

bool NodeClient::SendRequest(char code, const char* param,
                             std::initializer_list<std::string_view> strings) {
  // Uses the current job_ and adds the priority; the strings are chained after it.
  ComposeRequest(out_, station_, job_, code, param, kPriority);
  // PutStrings fails when the strings do not fit in one record.
  if (!PutStrings(out_, strings.begin(), strings.size())) {
    return Fail(FailureKind::kUsage, "name too long for one record");
  }
  return SendRecord();
}

bool NodeClient::SendSimple(char code, int job, const char* param) {
  // The explicit job lets this answer under the server's job during a 'T' transfer.
  ComposeRequest(out_, station_, job, code, param, nullptr);
  return SendRecord();
}

bool NodeClient::FailRefused(const uint8_t* record) {
  // The server's error code is four hex digits in the param field.
  const int error = ParseHex16Field(record + REC_PARAM, 4);
  char text[ERROR_TEXT_SIZE];
  ErrorText(error, station_, text);
  Fail(FailureKind::kRefused, "server refused: error " + std::to_string(error) + ": " + text);
  // Set after Fail, because Fail resets errorCode to -1.
  failure_.errorCode = error;
  return false;
}

bool NodeClient::FailUnexpected(int job, const char* expected, const uint8_t* record) {
  char text[96];
  std::snprintf(text, sizeof text, "protocol error: record %s for job %d while %s",
                CodeText(record[REC_CODE]).c_str(), job, expected);
  return Fail(FailureKind::kProtocol, text);
}

bool NodeClient::AwaitRecord(int job, const char* codes, uint8_t* record, int errorJob) {
  // One deadline covers the whole wait, so stray records do not extend it.
  const int64_t deadline = NowMs() + options_.replyTimeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    // Once the deadline has passed, the remaining time is clamped to 0.
    const LinkStatus status = link_.Receive(record, left > 0 ? static_cast<int>(left) : 0);
    if (status != LinkStatus::kOk) return FailLink(status);
    const int recordJob = record[REC_JOB];
    const char code = static_cast<char>(record[REC_CODE]);
    // 'L' is checked before the job filter, so a refusal under errorJob also fails a wait for
    // kAnyJob. Record job numbers are never -1, so the default errorJob matches nothing.
    if (code == 'L' && (recordJob == job || recordJob == errorJob)) return FailRefused(record);
    if (job != kAnyJob && recordJob != job) {
      NoteStray(record);
      continue;
    }
    // Any record of the awaited job answers what the node sent last.
    answerOwed_.reset(static_cast<size_t>(recordJob));
    // Code 0 is excluded because strchr would match the terminator of codes.
    if (code != 0 && std::strchr(codes, code)) return true;
    // While waiting for any job, a wrong code is treated as a stray, not a protocol failure.
    if (job == kAnyJob) {
      NoteStray(record);
      continue;
    }
    const std::string expected = std::string("waiting for '") + codes + "'";
    return FailUnexpected(job, expected.c_str(), record);
  }
}

bool NodeClient::CheckForRefusal(int job) {
  // What the link received while it waited for the last block's DACK: a
  // refusal comes as the answer to a block, so it is there by the next one
  // or the one after, without a system call per block to look for it.
  while (link_.TakeReceived(in_)) {
    // Records of other jobs are handled as strays here too.
    if (in_[REC_JOB] != job) {
      NoteStray(in_);
      continue;
    }
    if (in_[REC_CODE] == 'L') return FailRefused(in_);
    // Any other record for the job is unexpected while blocks are still being sent.
    return FailUnexpected(job, "sending blocks", in_);
  }
  return true;
}

void NodeClient::ReportProgress(uint64_t bytes) {
  // Without a callback, progress reporting does nothing.
  if (progress_) progress_(bytes, progressTotal_);
}

bool NodeClient::ReceiveBlocks(int job, BlockSink& sink, const char* endCodes, uint32_t* blocks,
                               uint8_t* endRecord, uint32_t window) {
  // The accepted codes are "B" followed by endCodes; strncat adds at most 14 characters, which
  // keeps the 16 bytes terminated.
  char codes[16] = "B";
  std::strncat(codes, endCodes, sizeof codes - 2);
  uint32_t count = 0;
  uint64_t bytes = 0;
  for (;;) {
    // AwaitRecord accepts only 'B' or an end code, so anything else ends the loop with a failure.
    if (!AwaitRecord(job, codes, in_)) return false;
    if (in_[REC_CODE] != 'B') break;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!DecodeBlock(in_, &data, &size)) {
      return Fail(FailureKind::kProtocol, "protocol error: block " + std::to_string(count + 1) +
                                              " has no valid end offset");
    }
    std::string error;
    if (!sink.Write(data, size, &error)) return Fail(FailureKind::kLocal, error);
    ++count;
    bytes += size;
    ReportProgress(bytes);
    // Acknowledges each full window: with a window of 16, an 'I' follows blocks 16, 32, and so on.
    // window must not be 0.
    if (count % window == 0 && !SendSimple('I', job, kNoCount)) return false;
  }
  // The end record is copied out because in_ is reused by the next exchange.
  std::memcpy(endRecord, in_, RECORD_SIZE);
  *blocks = count;
  return true;
}

bool NodeClient::SendBlocks(int job, int window, BlockSource& source, uint32_t* blocks) {
  uint8_t data[BLOCK_DATA_MAX];
  uint32_t count = 0;
  uint64_t bytes = 0;
  *blocks = 0;
  for (;;) {
    std::string error;
    const long n = source.Read(data, sizeof data, &error);
    if (n < 0) return Fail(FailureKind::kLocal, error);
    // An empty source sends no block at all; the caller's 'C' follows directly.
    if (n == 0) break;
    // A server that refused a block says so at once; stop sending then.
    if (!CheckForRefusal(job)) return false;
    ComposeRequest(out_, station_, job, 'B', nullptr, nullptr);
    EncodeBlock(out_, data, static_cast<size_t>(n));
    if (!SendRecord()) return false;
    *blocks = ++count;
    bytes += static_cast<uint64_t>(n);
    ReportProgress(bytes);
    // Waits for the server's 'I' after every full window. A final partial window is not awaited:
    // 'C' follows it.
    if (count % static_cast<uint32_t>(window) == 0 && !AwaitRecord(job, "I", in_)) return false;
  }
  return true;
}

bool NodeClient::Get(const std::string& nodePath, const std::string& localFile) {
  const int job = StartJob();
  // The size of the node file is not known in advance.
  progressTotal_ = -1;
  const std::string_view path[] = {nodePath};
  // The path is checked before the temporary file is created, so a usage failure leaves nothing
  // behind.
  if (!StringsFit(path, 1)) return Fail(FailureKind::kUsage, "node path too long: " + nodePath);
  TempFileSink sink;
  std::string error;
  if (!sink.Open(localFile, &error)) return Fail(FailureKind::kLocal, error);
  // On failure the sink's destructor removes the temporary file, and AbortAfterFailure sends the
  // matching 'L'.
  if (!ReadFile(job, nodePath, sink)) {
    AbortAfterFailure(job);
    return false;
  }
  // The rename happens only after the server's job has been closed with 'C'.
  if (!sink.Commit(&error)) return Fail(FailureKind::kLocal, error);
  return true;
}

// 'S' -> 'K'; 'D' -> blocks -> 'O' with the server's count; 'C' once the
// counts agree and the data are safely written.
bool NodeClient::ReadFile(int job, const std::string& nodePath, TempFileSink& sink) {
  uint32_t received = 0;
  uint8_t end[RECORD_SIZE];
  // Each step returns false with failure_ already set. readPace_ is the pace at which
  // ReceiveBlocks sends its 'I's.
  if (!SendRequest('S', kReadMode, {nodePath}) || !AwaitRecord(job, "K", in_) ||
      !SendRequest('D', readWindowText_, {nodePath}) ||
      !ReceiveBlocks(job, sink, "O", &received, end, readPace_)) {
    return false;
  }
  uint32_t sent = 0;
  if (!ReadBlockCount(end, &sent)) {
    return Fail(FailureKind::kProtocol, "protocol error: 'O' without a block count");
  }
  // A mismatch fails as kBlockCount; the caller then sends an 'L' instead of 'C'.
  if (sent != received) {
    return Fail(FailureKind::kBlockCount, "block count mismatch: the server sent " +
                                              std::to_string(sent) + " blocks, " +
                                              std::to_string(received) + " arrived");
  }
  std::string error;
  // The data are flushed and closed before 'C', so the server's job ends only once they are on
  // disk.
  if (!sink.Finish(&error)) return Fail(FailureKind::kLocal, error);
  return SendSimple('C', job, kNoCount);
}

bool NodeClient::Put(const std::string& localFile, const std::string& nodePath) {
  const int job = StartJob();
  const std::string_view path[] = {nodePath};
  if (!StringsFit(path, 1)) return Fail(FailureKind::kUsage, "node path too long: " + nodePath);
  FileSource source;
  std::string error;
  // Open sets progressTotal_ to the file's size, or to -1 when the size is unknown.
  if (!source.Open(localFile, &progressTotal_, &error)) return Fail(FailureKind::kLocal, error);

  uint32_t sent = 0;
  if (!WriteFile(job, nodePath, source, &sent)) {
    AbortAfterFailure(job);
    return false;
  }
  // The server's job ended with its 'G': a mismatch is only reported here.
  uint32_t received = 0;
  // in_ still holds the 'G' that WriteFile awaited last.
  if (!ReadBlockCount(in_, &received)) {
    return Fail(FailureKind::kProtocol, "protocol error: 'G' without a block count");
  }
  if (received != sent) {
    return Fail(FailureKind::kBlockCount, "block count mismatch: " + std::to_string(sent) +
                                              " blocks sent, the server counted " +
                                              std::to_string(received));
  }
  return true;
}

// 'A' -> 'J' (window); blocks, an 'I' awaited after each window; 'C' -> 'G'
// (left in in_).
bool NodeClient::WriteFile(int job, const std::string& nodePath, BlockSource& source,
                           uint32_t* sent) {
  if (!SendRequest('A', kWriteMode, {nodePath}) || !AwaitRecord(job, "J", in_)) return false;
  // The window is the param of the server's 'J'.
  const int window = ReadParam16(in_);
  // A window below 1 is rejected, which also keeps SendBlocks from dividing by zero.
  if (window < 1) return Fail(FailureKind::kProtocol, "protocol error: 'J' without a valid window");
  return SendBlocks(job, window, source, sent) && SendSimple('C', job, kNoCount) &&
         AwaitRecord(job, "G", in_);
}

bool NodeClient::ReceiveTransfer(BlockSink& sink, bool closingU, uint8_t* closingRecord) {
  progressTotal_ = -1;
  // The server opens the transfer under a job number of its own; an 'L' for
  // the request still comes under ours.
  if (!AwaitRecord(kAnyJob, "A", in_, job_)) return false;
  // The job number the server picked for the transfer.
  const int serverJob = in_[REC_JOB];
  serverJob_ = serverJob;
  // Marking the server's job as opened lets later strays for it read as a job that has ended.
  opened_.set(static_cast<size_t>(serverJob));
  endedUnclean_.reset(static_cast<size_t>(serverJob));
  char window[9];
  // An eight-character param: kWindowText followed by "0000".
  std::snprintf(window, sizeof window, "%s0000", kWindowText);
  uint32_t received = 0;
  uint8_t end[RECORD_SIZE];
  bool ok = SendSimple('J', serverJob, window) &&
            ReceiveBlocks(serverJob, sink, "C", &received, end);
  if (ok) {
    char count[9];
    // The block count as eight hex digits: 26 blocks give "0000001A".
    std::snprintf(count, sizeof count, "%08X", received);
    ok = SendSimple('G', serverJob, count);
  }
  if (!ok) {
    // The 'L' goes under the server's job, the one that is mid-transfer.
    AbortAfterFailure(serverJob);
    return false;
  }
  if (!closingU) return true;
  // The closing 'U' comes under the node's own job, not the server's.
  if (!AwaitRecord(job_, "U", in_)) return false;
  if (closingRecord) std::memcpy(closingRecord, in_, RECORD_SIZE);
  return true;
}

bool NodeClient::ReceiveText(const char* modeWord, const std::string& nodePath, std::string* text) {
  // The new job_ is the one SendRequest uses below.
  StartJob();
  const std::string_view strings[] = {nodePath, kTextFileName};
  // Both the path and the fixed file name must fit in the chain.
  if (!StringsFit(strings, 2)) return Fail(FailureKind::kUsage, "node path too long: " + nodePath);
  StringSink sink;
  if (!SendRequest('T', modeWord, {nodePath, kTextFileName}) ||
      !ReceiveTransfer(sink, true, nullptr)) {
    return false;
  }
  *text = std::move(sink.text);
  return true;
}

bool NodeClient::List(ListingKind kind, const std::string& nodePath, std::string* text) {
  // Any kind other than kLong or kTree gets the plain directory listing.
  const char* mode = kDirectoryMode;
  if (kind == ListingKind::kLong) mode = kLongListingMode;
  if (kind == ListingKind::kTree) mode = kTreeListingMode;
  return ReceiveText(mode, nodePath, text);
}

bool NodeClient::FreeSpace(const std::string& nodePath, std::string* report) {
  return ReceiveText(kFreeSpaceMode, nodePath, report);
}

bool NodeClient::Operation(const char* modeWord, const std::string& nodePath,
                           const NodeTime* stamp) {
  const int job = StartJob();
  const std::string_view path[] = {nodePath};
  // The record is built here rather than through SendRequest, so the stamp can follow the chained
  // path.
  ComposeRequest(out_, station_, job, 'R', modeWord, kPriority);
  if (!PutStrings(out_, path, 1)) {
    return Fail(FailureKind::kUsage, "node path too long: " + nodePath);
  }
  if (stamp) {
    // The byte at REC_CHAIN gives the offset p after which the stamp goes: date at p+1..p+2, time
    // at p+3..p+6.
    const int p = out_[REC_CHAIN];
    // The six stamp bytes must fit before kLastChainOffset.
    if (p + kStampBytes > kLastChainOffset) {
      return Fail(FailureKind::kUsage, "node path too long: " + nodePath);
    }
    PutBigEndian(out_ + p + 1, stamp->date, 2);
    PutBigEndian(out_ + p + 3, stamp->time, 4);
  }
  return SendRecord() && AwaitRecord(job, "U", in_);
}

bool NodeClient::MakeDirectory(const std::string& nodePath) {
  return Operation(kMakeDirectoryMode, nodePath, nullptr);
}

bool NodeClient::RemoveDirectory(const std::string& nodePath) {
  return Operation(kRemoveDirectoryMode, nodePath, nullptr);
}

bool NodeClient::RemoveFile(const std::string& nodePath) {
  return Operation(kRemoveFileMode, nodePath, nullptr);
}

bool NodeClient::ReadFileTime(const std::string& nodePath, NodeTime* stamp) {
  if (!Operation(kReadFileTimeMode, nodePath, nullptr)) return false;
  // in_ holds the 'U' that Operation awaited.
  stamp->date = static_cast<uint16_t>(BigEndian(in_ + kStampDateOffset, 2));
  stamp->time = BigEndian(in_ + kStampTimeOffset, 4);
  // Rejecting times beyond a day keeps NodeTimeToCivil's requirement.
  if (stamp->time >= kMsPerDay) {
    return Fail(FailureKind::kProtocol, "protocol error: 'U' with a time of day beyond 24 hours");
  }
  return true;
}

bool NodeClient::SetFileTime(const std::string& nodePath, NodeTime stamp) {
  // stamp is a parameter, so its address stays valid for the whole call.
  return Operation(kSetFileTimeMode, nodePath, &stamp);
}

bool NodeClient::SendMessage(const std::string& text) {
  const int job = StartJob();
  const std::string_view strings[] = {text};
  if (!StringsFit(strings, 1)) {
    return Fail(FailureKind::kUsage, "message too long for one record (at most " +
                                         std::to_string(kLastChainOffset - REC_CHAIN - 2) +
                                         " characters)");
  }
  // The text travels as the request's only chained string.
  return SendRequest('M', nullptr, {text}) && AwaitRecord(job, "Q", in_);
}

bool NodeClient::Announce() {
  StartJob();
  // Nothing is awaited, but SendRecord marks the job, so one later 'L' for it is tolerated.
  return SendSimple('F', job_, nullptr);
}

}  // namespace node
