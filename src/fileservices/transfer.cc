#include "fileservices/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileservices/modes.h"
#include "fileservices/ramfile.h"
#include "platform/code_page.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

namespace {

constexpr int kBlockData = BLOCK_DATA_OFFSET;
constexpr int kFullBlockEnd = BLOCK_FULL_MARK_OFFSET;  // end offset of a full block
constexpr int kLargestBlockEnd = REC_END_MARK;         // "FF": bytes 6..254 are data
constexpr uint8_t kCarriageReturn = '\r';
constexpr int kConsoleLineMax = CONSOLE_LINE_SIZE - 2;  // room left for the terminator

constexpr const char* kNoCount = "00000000";

void PutText(int offset, const char* text) {
  std::memcpy(Reply() + offset, text, std::strlen(text));
}

// The block count field: eight upper-case hex digits at 6..13.
void PutBlockCount(int32_t count) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<uint32_t>(count));
  std::memcpy(Reply() + REC_PARAM, digits, 8);
}

void PutBlockEnd(int end) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(end) & 0xFFu);
  std::memcpy(Reply() + REC_BLOCK_END, digits, 2);
}

// Copies up to four characters of a job field that may be shorter.
void PutField(int offset, const char* field) {
  for (int i = 0; i < 4 && field[i] != '\0'; ++i) {
    Reply()[offset + i] = static_cast<uint8_t>(field[i]);
  }
}

// Counters run modulo 2^32 like the node's: a long transfer wraps instead of
// overflowing.
void CountBlock(Auftrag* job) {
  job->block_count = static_cast<int32_t>(static_cast<uint32_t>(job->block_count) + 1u);
}

// Blocks sent before waiting for an 'I'. A window of 0 would leave the pacing
// undefined (a division by zero); it paces like the window we announce.
// Negative windows pace like their magnitude.
uint32_t PacingWindow(int window) {
  if (window == 0) return RECEIVE_WINDOW;
  return window < 0 ? 0u - static_cast<uint32_t>(window) : static_cast<uint32_t>(window);
}

void RamfileBlock(Auftrag* job) {
  uint8_t* data = Reply() + kBlockData;
  int n = 0;
  while (n < RAM_BLOCK_DATA) {
    const int c = job->ramfile.ReadTextByte();
    if (c == RAMFILE_END) {
      job->flags.Set(JobFlag::SOURCE_EXHAUSTED);
      break;
    }
    data[n++] = static_cast<uint8_t>(c);
  }
  job->bytes += static_cast<uint64_t>(n);
  // Never "G": a full ramfile block carries 247 bytes and "FD".
  PutBlockEnd(kBlockData + n);
}

// The next record of a transfer the server sends: a block, or the end record
// once the source is exhausted.
void BlockOrEnd(Auftrag* job) {
  if (job->flags.Has(JobFlag::SOURCE_EXHAUSTED)) {
    if (!job->flags.Has(JobFlag::RAMFILE_SOURCE) && job->flags.Has(JobFlag::READ_JOB)) {
      PutBlockCount(job->block_count);
      job->code = 'O';
      job->flags.Clear(JobFlag::SEND_PENDING);
    } else {
      PutText(REC_PARAM, kNoCount);
      job->code = 'C';
      job->flags.Clear(JobFlag::SEND_PENDING, JobFlag::READ_JOB);
    }
    return;
  }
  if (job->flags.Has(JobFlag::RAMFILE_SOURCE)) {
    RamfileBlock(job);
  } else {
    b_quittung(job);
  }
  CountBlock(job);
  if (static_cast<uint32_t>(job->block_count) % PacingWindow(job->window) == 0) {
    job->flags.Clear(JobFlag::SEND_PENDING);  // wait for the node's 'I'
  }
}

void UnitRecord(Auftrag* job) {
  PutField(REC_PARAM, job->mode_word);
  PutField(REC_PRIORITY, job->priority);
  uint8_t* r = Reply();
  r[REC_CHAIN] = 21;
  r[15] = static_cast<uint8_t>(job->file_date >> 8);
  r[16] = static_cast<uint8_t>(job->file_date);
  r[17] = static_cast<uint8_t>(job->file_time >> 24);
  r[18] = static_cast<uint8_t>(job->file_time >> 16);
  r[19] = static_cast<uint8_t>(job->file_time >> 8);
  r[20] = static_cast<uint8_t>(job->file_time);
  r[21] = 0;
  r[22] = ' ';
}

// Received data of a job other than the console job go from the ramfile to
// the host stream; the ramfile is dropped either way. 0 or the errno of the
// failed write. A ramfile that is the job's own text source is not received
// data and stays.
int StoreReceived(Auftrag* job) {
  if (job->ramfile.Empty() || job->flags.Has(JobFlag::RAMFILE_SOURCE)) return 0;
  CloseReceived(job);
  const int error = WriteRamfile(job);  // nothing is written without a destination
  job->ramfile.Clear();
  return error;
}

// A window written out must be on the disk before the 'I' tells the node so.
int StoreWindow(Auftrag* job) {
  int error = StoreReceived(job);
  if (error == 0 && job->stream.IsHostFile()) {
    errno = 0;
    if (std::fflush(job->stream.HostFile()) != 0) error = errno ? errno : EIO;
  }
  return error;
}

// End of received data: the rest written out, the stream closed.
int StoreLast(Auftrag* job) {
  const int error = StoreReceived(job);
  const int closeError = job->stream.Commit(&job->found_path);
  return error ? error : closeError;
}

// Received data that could not be stored: the node must not be told
// otherwise, so the job ends here with an error record instead of its reply.
void FailReceived(Auftrag* job, int error) {
  LogErrorf("cant write %s, errcode=%d", ShownHostPath(*job).c_str(), error);
  ReportError(HostErrorCode(HostRequest::kWrite, error));
  DeleteAuftrag(job);
}

// Whether received data can still reach a destination: the console, or an
// open host file of a job that is not sending a text of its own. A write
// job's stream may be gone (closed by name, by a listing mode word, by a
// stray 'J'); its data must then not be acknowledged as stored.
bool CanStore(const Auftrag& job) {
  if (job.stream.IsConsole()) return true;
  return job.stream.IsHostFile() && !job.flags.Has(JobFlag::RAMFILE_SOURCE);
}

// Received data with nowhere to go: an error record instead of 'I' or 'G'.
void RefuseReceived(Auftrag* job) {
  LogErrorf("Job %d of SN%c%c: data received without a destination", job->atragnr & 0xFF,
            job->station[0], job->station[1]);
  ReportError(ErrorCode::kWrongIo);
  DeleteAuftrag(job);
}

void AppendConsoleByte(uint8_t c) {
  if (c == kCarriageReturn) {
    EmitConsoleLine();
    return;
  }
  EngineState& state = State();
  if (state.consoleLength >= kConsoleLineMax) EmitConsoleLine();
  state.consoleLine[state.consoleLength++] = static_cast<char>(c);
}

// The data of the received 'B' in the request buffer: [*data, *data + length).
int ReceivedBlock(const uint8_t** data) {
  const uint8_t* r = Request();
  const int end =
      r[kFullBlockEnd] == BLOCK_FULL_MARK ? kFullBlockEnd : ParseHex16Field(r + REC_BLOCK_END, 2);
  *data = r + kBlockData;
  // Below 6 no data; beyond "FF" the offset is garbage and carries none either.
  if (end < kBlockData || end > kLargestBlockEnd) return 0;
  return end - kBlockData;
}

}  // namespace

void file_send(Auftrag* job) {
  if (job->code == 'U') {
    // Closed before composing: a failed close sends its own error record
    // through the same reply buffer.
    if (job->stream.IsHostFile()) CloseJobStream(job);
  }
  ClearReply();
  switch (job->code) {
    case 'A':
      PutText(REC_PARAM, "0000");
      PutChainString(Reply(), job->second_name, REC_CHAIN);
      job->flags.Clear(JobFlag::SEND_PENDING);
      break;
    case 'B': BlockOrEnd(job); break;
    case 'C':
    case 'I':
    case 'K':
      PutText(REC_PARAM, kNoCount);
      job->flags.Clear(JobFlag::SEND_PENDING);
      break;
    case 'D': {
      // "%04X" of the window leaves its zero byte at 10, which the header's
      // priority copy overwrites.
      char window[8];
      std::snprintf(window, sizeof window, "%04X", static_cast<unsigned>(RECEIVE_WINDOW));
      std::memcpy(Reply() + REC_PARAM, window, 5);
      PutChainString(Reply(), job->second_name, REC_CHAIN);
      job->flags.Clear(JobFlag::SEND_PENDING);
      break;
    }
    case 'G': PutBlockCount(job->block_count); break;
    case 'J':
      PutText(REC_PARAM, "0010");  // the receive window
      PutText(REC_PRIORITY, "0000");
      PutChainString(Reply(), "-", REC_CHAIN);
      job->flags.Clear(JobFlag::SEND_PENDING);
      break;
    case 'Q':
      PutText(REC_PARAM, "0000");
      job->flags.Clear(JobFlag::SEND_PENDING);
      break;
    case 'U': UnitRecord(job); break;
    default:
      LogError("file_send, unbekannter Buchstabe");
      job->flags.Clear(JobFlag::SEND_PENDING);
      return;
  }
  ComposeHeader(job, job->code);
  if (job->flags.Has(JobFlag::DELETE_AFTER_SEND)) DeleteAuftrag(job);
  SendReply();
}

void b_quittung(Auftrag* job) {
  uint8_t block[BLOCK_DATA_MAX];
  size_t n = 0;
  bool full = false;
  bool exhausted = false;
  FILE* stream = job->stream.IsHostFile() ? job->stream.HostFile() : nullptr;
  if (!stream) {
    exhausted = true;  // nothing to read from: an empty last block
  } else {
    n = std::fread(block, 1, RAM_BLOCK_DATA, stream);
    if (n > static_cast<size_t>(RAM_BLOCK_DATA)) {
      LogError("b_quittung(): error in fread");
      n = RAM_BLOCK_DATA;
    }
    if (std::feof(stream)) {
      exhausted = true;
    } else if (std::fread(block + n, 1, 1, stream) == 1) {
      // Byte 253 holds data too when the block is full; after a short read
      // (a read error) the byte simply follows the others.
      if (n == static_cast<size_t>(RAM_BLOCK_DATA)) {
        full = true;
      } else {
        ++n;
      }
    } else {
      // Also at an ordinary end of file of a 247-byte remainder.
      LogError("b_quittung(): error in feof/fread");
      exhausted = true;
    }
  }
  if (exhausted) {
    job->flags.Set(JobFlag::SOURCE_EXHAUSTED);
    if (stream) CloseJobStream(job);
  }
  // Written after the close, whose error record shares the reply buffer.
  uint8_t* r = Reply();
  std::memset(r + kBlockData, ' ', REC_BLOCK_END - kBlockData);
  if (full) {
    std::memcpy(r + kBlockData, block, BLOCK_DATA_MAX);
    r[kFullBlockEnd] = BLOCK_FULL_MARK;
    job->bytes += BLOCK_DATA_MAX;
  } else {
    std::memcpy(r + kBlockData, block, n);
    PutBlockEnd(kBlockData + static_cast<int>(n));
    job->bytes += n;
  }
}

void b_in(Auftrag* job) {
  if (!CanStore(*job)) {
    if (!job->flags.Has(JobFlag::RAMFILE_SOURCE)) {
      RefuseReceived(job);  // a write job that lost its file cannot go on
      return;
    }
    // A job sending its own text has nowhere to put blocks; it goes on, but
    // where an 'I' would say "stored" the node hears the truth.
    CountBlock(job);
    if (static_cast<uint32_t>(job->block_count) % RECEIVE_WINDOW == 0) {
      ReportError(ErrorCode::kWrongIo);
    }
    return;
  }
  const uint8_t* data;
  const int length = ReceivedBlock(&data);
  CountBlock(job);
  if (length > 0) job->bytes += static_cast<uint64_t>(length);

  if (job->stream.IsConsole()) {
    for (int i = 0; i < length; ++i) AppendConsoleByte(data[i]);
  } else if (!job->flags.Has(JobFlag::RAMFILE_SOURCE)) {
    const bool hadRamfile = !job->ramfile.Empty();
    if (!AppendReceived(job, data, length)) {
      // A failing get_fstr has logged its own line.
      if (!hadRamfile && job->ramfile.Empty()) LogErrorf("b_in:%s.", "MEMORY OVERFLOW.");
      ReportError(ErrorCode::kMemoryOverflow);
      DeleteAuftrag(job);
      return;
    }
  }
  if (static_cast<uint32_t>(job->block_count) % RECEIVE_WINDOW != 0) return;
  if (!job->stream.IsConsole()) {
    if (const int error = StoreWindow(job)) {
      FailReceived(job, error);
      return;
    }
  }
  job->code = 'I';
  job->flags.Set(JobFlag::SEND_PENDING);
}

void EmitConsoleLine() {
  EngineState& state = State();
  state.consoleLine[state.consoleLength] = '\0';
  LogError(platform::Utf8FromCodePage(state.consoleLine).c_str());
  state.consoleLength = 0;
}

void B_in() {
  Auftrag* job = FindAuftragFor("B_in");
  if (!job) return;
  b_in(job);
}

void C_in() {
  Auftrag* job = FindAuftragFor("C_in");
  if (!job) return;
  if (job->flags.Has(JobFlag::WRITE_JOB) && !job->flags.Has(JobFlag::READ_JOB) && !CanStore(*job)) {
    RefuseReceived(job);
    return;
  }
  if (job->stream.IsConsole()) {
    EmitConsoleLine();
  } else if (const int error = StoreLast(job)) {
    FailReceived(job, error);
    return;
  }
  if (job->flags.Has(JobFlag::READ_JOB)) {
    DeleteAuftrag(job);  // the node's answer to our 'O'
    return;
  }
  job->code = 'G';
  job->flags.Set(JobFlag::DELETE_AFTER_SEND, JobFlag::SEND_PENDING);
}

void G_in() {
  Auftrag* job = FindAuftragFor("G_in");
  if (!job) return;
  const uint32_t count = ParseHex32Field(Request() + REC_PARAM);
  if (count != static_cast<uint32_t>(job->block_count)) {
    LogError(">> Write: WRONG BLOCKSUM =>ERROR");
    LogTransaction(">> Write: WRONG BLOCKSUM =>ERROR");
    LogErrorf("PDV_Bus: %d Blockcounter: %d", static_cast<int32_t>(count), job->block_count);
    return;
  }
  if (!job->flags.Has(JobFlag::RAMFILE_SOURCE)) {
    LogTransaction(">> Write: COPY TERMI");
    DeleteAuftrag(job);
    return;
  }
  // A listing or report was sent: the closing 'U' goes out under the node's
  // own job number.
  job->atragnr = job->node_atragnr;
  job->code = 'U';
  job->flags.Set(JobFlag::DELETE_AFTER_SEND, JobFlag::SEND_PENDING);
}

void I_in() {
  Auftrag* job = FindAuftragFor("I_in");
  if (!job) return;
  job->flags.Set(JobFlag::SEND_PENDING);
}

void J_in() {
  Auftrag* job = FindAuftragFor("J_in");
  if (!job) return;
  job->window = ParseHex16Field(Request() + REC_PARAM, 4);
  job->block_count = 0;
  job->flags.Set(JobFlag::SEND_PENDING);
  job->code = 'B';
}

void O_in() {
  Auftrag* job = FindAuftragFor("O_in");
  if (!job) return;
  const uint32_t count = ParseHex32Field(Request() + REC_PARAM);
  if (count != static_cast<uint32_t>(job->block_count)) {
    LogTransaction(">> Read: WRONG BLOCKSUM =>ERROR");
    LogError(">> Read: WRONG BLOCKSUM =>ERROR");
    LogErrorf("PDV_Bus: %d    Blockcounter: %d, ", static_cast<int32_t>(count), job->block_count);
    ReportError(ErrorCode::kWrongBlocksum);
    DeleteAuftrag(job);
    return;
  }
  if (job->stream.IsConsole()) {
    EmitConsoleLine();
  } else if (const int error = StoreLast(job)) {
    FailReceived(job, error);
    return;
  }
  LogError(">> Read: COPY TERMI");
  job->code = 'C';
  job->flags.Set(JobFlag::DELETE_AFTER_SEND, JobFlag::SEND_PENDING);
}
