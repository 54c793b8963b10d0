/*
 * Implements the event-driven station. Start queues the opening requests, and every later event
 * updates state, then ends the station or sends the next frame through CheckFinished and Pump. The
 * transmit side keeps one frame in flight: Pump sends a SYNC when unsynchronised or the next
 * record when idle. NextRecord takes queued records first and otherwise makes the next write
 * block; OnDack frees the link and a matching SREQ or NACK resets it. Incoming DATA gets its
 * verdict from ReceiveSide, and new records go by job to the read or write handler.
 */
#include "node/plant_station.h"

#include <cstdio>
#include <cstring>

#include "node/node_records.h"

namespace node {

namespace {

// Only this many violation texts are kept; violationCount_ still counts every one.
constexpr size_t kViolationsKept = 8;

uint64_t Mix(uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Upper-case letters print quoted and anything else as two hex digits: 'B' gives 'B' in quotes,
// byte 7 gives 0x07.
std::string CodeText(uint8_t code) {
  char text[16];
  if (code >= 'A' && code <= 'Z') {
    std::snprintf(text, sizeof text, "'%c'", code);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", code);
  }
  return text;
}

// Rounds up to whole blocks: BLOCK_DATA_MAX + 1 bytes take two blocks, and 0 bytes take none.
uint32_t BlocksOf(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + BLOCK_DATA_MAX - 1) / BLOCK_DATA_MAX);
}

}  // namespace

// Byte k of the file is byte k mod 8, least significant first, of the mixed value of word k / 8.
// Any range can therefore be made without the bytes before it. Offset 13, for example, is word 1
// shifted right by 40.
void PlantFileBytes(uint32_t seed, uint64_t offset, uint8_t* out, size_t n) {
  uint64_t word = offset / 8;
  // The seed sits from bit 40 up and the word index below it, so for offsets under 2^43 bytes the
  // two never share bits.
  uint64_t value = Mix((uint64_t{seed} << 40) ^ word);
  for (size_t i = 0; i < n; ++i, ++offset) {
    if (offset / 8 != word) {
      word = offset / 8;
      value = Mix((uint64_t{seed} << 40) ^ word);
    }
    out[i] = static_cast<uint8_t>(value >> (8 * (offset % 8)));
  }
}

// Clamps both retry options to at least 1: a limit of 1 allows the first transmission only and
// fails at the first repeat due. The first SYNC carries initialSequence, as Pump copies txSeq_
// into syncSeq_.
PlantStation::PlantStation(const PlantStationOptions& options, PlantWire& wire)
    : options_(options), wire_(wire) {
  if (options_.retryIntervalMs < 1) options_.retryIntervalMs = 1;
  if (options_.retryLimit < 1) options_.retryLimit = 1;
  txSeq_ = options_.initialSequence;
}

// The read's 'S' is queued before the write's 'A', so with both paths it goes out first. With
// neither path, CheckFinished ends the station as done before any frame is sent. Silence is
// measured from this moment.
void PlantStation::Start(int64_t nowMs) {
  nowMs_ = nowMs;
  state_ = State::kRunning;
  startedMs_ = finishedMs_ = lastHeardMs_ = nowMs;
  if (!options_.read.nodePath.empty()) {
    read_ = Job::kOpening;
    Queue(options_.readJob, 'S', kReadMode, options_.read.nodePath);
  }
  if (!options_.write.nodePath.empty()) {
    write_ = Job::kOpening;
    Queue(options_.writeJob, 'A', kWriteMode, options_.write.nodePath);
  }
  CheckFinished(nowMs);
  Pump(nowMs);
}

// Builds the record in place at the back of queue_; an empty path composes it without the priority
// parameter and with no strings.
void PlantStation::Queue(int job, char code, const char* param, const std::string& path) {
  Record& record = queue_.emplace_back();
  ComposeRequest(record.bytes, options_.station, job, code, param, path.empty() ? nullptr : kPriority);
  if (!path.empty()) {
    const std::string_view strings[] = {path};
    if (!PutStrings(record.bytes, strings, 1)) Fail("node path too long: " + path);
  }
}

// --- Sending. ---

void PlantStation::SendControl(int type, uint32_t sequence) {
  const int length =
      EncodePdvHeader(control_, type, sequence, options_.serverStation, options_.station);
  wire_.Send(control_, length);
}

void PlantStation::SendInFlight(int type) {
  // Only the header is rewritten around the record already in inFlight_, so a REPT or a resend
  // after NACK carries the same record bytes under the type and number given.
  EncodePdvHeader(inFlight_, type, inFlightSeq_, options_.serverStation, options_.station);
  wire_.Send(inFlight_, PDV_DATA_FRAME_LENGTH);
}

// Queued records such as 'D', 'I' and 'C' go before write blocks. A block is made only while the
// write is moving and blocks remain; the last block carries the remainder.
bool PlantStation::NextRecord(uint8_t* record) {
  if (!queue_.empty()) {
    std::memcpy(record, queue_.front().bytes, RECORD_SIZE);
    queue_.pop_front();
    return true;
  }
  if (write_ != Job::kMoving || writeBlocks_ >= BlocksOf(options_.write.bytes)) return false;
  uint8_t data[BLOCK_DATA_MAX];
  const uint64_t left = options_.write.bytes - writeBytes_;
  const size_t n = left < BLOCK_DATA_MAX ? static_cast<size_t>(left) : BLOCK_DATA_MAX;
  PlantFileBytes(options_.write.seed, writeBytes_, data, n);
  ComposeRequest(record, options_.station, options_.writeJob, 'B', nullptr, nullptr);
  EncodeBlock(record, data, n);
  writeBytes_ += n;
  ++writeBlocks_;
  // The window check comes first: when the final block also ends a window, 'C' waits for the
  // server's 'I'. With window 4 and 8 blocks, block 8 waits for 'I'; with 6 blocks, block 6 queues
  // 'C' at once.
  if (writeBlocks_ % writeWindow_ == 0) {
    write_ = Job::kWaitingForI;
  } else if (writeBlocks_ == BlocksOf(options_.write.bytes)) {
    write_ = Job::kClosing;
    Queue(options_.writeJob, 'C', kNoCount, "");
  }
  return true;
}

// Does nothing while a SYNC or DATA awaits its answer. When unsynchronised it sends a SYNC only if
// there is work, numbered txSeq_, so the following DATA carries nextSeq of it. attempts_ and
// lastSentMs_ restart for whichever frame was just sent.
void PlantStation::Pump(int64_t nowMs) {
  if (state_ != State::kRunning) return;
  if (tx_ == Tx::kUnsynchronised) {
    const bool work = inFlightCode_ != 0 || !queue_.empty() || write_ == Job::kMoving;
    if (!work) return;
    syncSeq_ = txSeq_;
    SendControl(PDV_SYNC, syncSeq_);
    tx_ = Tx::kAwaitSack;
  } else if (tx_ == Tx::kIdle) {
    // A record refused by NACK or SREQ goes again under the next number.
    if (inFlightCode_ == 0) {
      if (!NextRecord(inFlight_ + PDV_RECORD_OFFSET)) return;
      // Code and job are read back from the composed record so OnDack can recognise the read's
      // 'C'.
      inFlightCode_ = static_cast<char>(inFlight_[PDV_RECORD_OFFSET + REC_CODE]);
      inFlightJob_ = inFlight_[PDV_RECORD_OFFSET + REC_JOB];
    }
    inFlightSeq_ = nextSeq(txSeq_);
    SendInFlight(PDV_DATA);
    tx_ = Tx::kAwaitDack;
  } else {
    return;
  }
  attempts_ = 1;
  lastSentMs_ = nowMs;
}

void PlantStation::OnDack(int64_t nowMs) {
  // The acknowledged number becomes the base for the next DATA and for any later SYNC; clearing
  // inFlightCode_ below lets Pump take a fresh record.
  txSeq_ = inFlightSeq_;
  ++recordsSent_;
  tx_ = Tx::kIdle;
  // The read ends once the server has taken its 'C'.
  if (inFlightJob_ == options_.readJob && inFlightCode_ == 'C' && read_ == Job::kClosing) {
    read_ = Job::kDone;
  }
  inFlightCode_ = 0;
  inFlightJob_ = -1;
  CheckFinished(nowMs);
}

// --- Receiving. ---

void PlantStation::OnDatagram(const uint8_t* data, int length, int64_t nowMs) {
  if (state_ != State::kRunning) return;
  nowMs_ = nowMs;
  if (length < PDV_CONTROL_FRAME_LENGTH || !HasPdvMagic(data)) return;
  // Frames for another station (compared on its low 8 bits), or without the magic, are dropped and
  // do not reset the silence timer.
  if (DecodePdvNode(data[PDV_DEST_OFFSET]) != (options_.station & 0xFF)) return;
  lastHeardMs_ = nowMs;
  const uint32_t n = DecodePdvSequence(data);
  switch (ClassifyFrame(data)) {
    case PDV_SYNC:
      // The SACK goes out before ReceiveSide decides, so even a SYNC it declines to follow is
      // answered.
      SendControl(PDV_SACK, n);
      rx_.OnSync(n);
      break;
    case PDV_SACK:
      // Only a SACK of the current SYNC's number counts; a late SACK of an earlier SYNC is
      // ignored.
      if (tx_ == Tx::kAwaitSack && n == syncSeq_) {
        tx_ = Tx::kIdle;
        serverKnowsRun_ = true;
      }
      break;
    case PDV_DATA:
    case PDV_REPT:
      if (length < PDV_DATA_FRAME_LENGTH) break;
      switch (rx_.OnData(n)) {
        case ReceiveSide::Verdict::kUnsynchronised:
          // Before this run's SACK, an unsynchronised DATA is only answered with SREQ; after it,
          // the same frame is a violation.
          if (serverKnowsRun_) {
            Violation("DATA(" + std::to_string(n) + ") before the server synchronised the node");
          }
          SendControl(PDV_SREQ, n);
          break;
        case ReceiveSide::Verdict::kAhead: SendControl(PDV_NACK, n); break;
        case ReceiveSide::Verdict::kRepeatOfLast: SendControl(PDV_DACK, n); break;
        case ReceiveSide::Verdict::kStale: break;
        case ReceiveSide::Verdict::kNew:
          SendControl(PDV_DACK, n);
          ++recordsReceived_;
          OnRecord(data + PDV_RECORD_OFFSET);
          break;
      }
      break;
    case PDV_DACK:
      if (tx_ == Tx::kAwaitDack && n == inFlightSeq_) OnDack(nowMs);
      break;
    case PDV_SREQ:
    case PDV_NACK:
      // Only an answer to the DATA in flight counts: synchronise again and
      // send the same record once more.
      if (tx_ == Tx::kAwaitDack && n == inFlightSeq_) tx_ = Tx::kUnsynchronised;
      break;
    default: break;
  }
  // CheckFinished runs before Pump, so a station that has just finished sends nothing more.
  CheckFinished(nowMs);
  Pump(nowMs);
}

// A record goes to the handler of its job while that job is open; if readJob equals writeJob, the
// read handler takes it. Otherwise it is a violation, worded by whether the job was ever opened.
void PlantStation::OnRecord(const uint8_t* record) {
  const int job = record[REC_JOB];
  if (job == options_.readJob && read_ != Job::kNone && read_ != Job::kDone) {
    OnReadRecord(record);
  } else if (job == options_.writeJob && write_ != Job::kNone && write_ != Job::kDone) {
    OnWriteRecord(record);
  } else {
    const bool opened = (job == options_.readJob && read_ != Job::kNone) ||
                        (job == options_.writeJob && write_ != Job::kNone);
    Violation("record " + CodeText(record[REC_CODE]) + " for job " + std::to_string(job) +
              ", which this node " + (opened ? "has ended" : "has not opened"));
  }
}

// Follows the read: 'K' asks for data with 'D'. Each 'B' is checked against the content at
// readBytes_ before it counts. 'O' must match both the block count and the full size before 'C' is
// queued. An 'L' fails the read in any state.
void PlantStation::OnReadRecord(const uint8_t* record) {
  const char code = static_cast<char>(record[REC_CODE]);
  if (code == 'L') {
    Fail("read of " + options_.read.nodePath + " refused: error " +
         std::to_string(ReadParam16(record)));
  } else if (read_ == Job::kOpening && code == 'K') {
    read_ = Job::kMoving;
    Queue(options_.readJob, 'D', kWindowText, options_.read.nodePath);
  } else if (read_ == Job::kMoving && code == 'B') {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!DecodeBlock(record, &data, &size)) {
      Fail("read block " + std::to_string(readBlocks_ + 1) + " has no valid end offset");
      return;
    }
    // The size check comes before the expected bytes are generated, keeping the comparison within
    // the file's bytes.
    if (readBytes_ + size > options_.read.bytes) {
      Fail("read: more than the file's " + std::to_string(options_.read.bytes) + " bytes arrived");
      return;
    }
    uint8_t expected[BLOCK_DATA_MAX + 1];
    PlantFileBytes(options_.read.seed, readBytes_, expected, size);
    if (std::memcmp(data, expected, size) != 0) {
      Fail("read block " + std::to_string(readBlocks_ + 1) + " differs from the file at byte " +
           std::to_string(readBytes_));
      return;
    }
    readBytes_ += size;
    // An 'I' is queued after every RECEIVE_WINDOW blocks, so with 16 it follows blocks 16, 32 and
    // so on.
    if (++readBlocks_ % RECEIVE_WINDOW == 0) Queue(options_.readJob, 'I', kNoCount, "");
  } else if (read_ == Job::kMoving && code == 'O') {
    uint32_t count = 0;
    if (!ReadBlockCount(record, &count) || count != readBlocks_) {
      Fail("read: the server counted " + std::to_string(count) + " blocks, " +
           std::to_string(readBlocks_) + " arrived");
    } else if (readBytes_ != options_.read.bytes) {
      Fail("read: " + std::to_string(readBytes_) + " bytes of " +
           std::to_string(options_.read.bytes) + " arrived");
    } else {
      read_ = Job::kClosing;
      Queue(options_.readJob, 'C', kNoCount, "");
    }
  } else {
    Fail("read: record " + CodeText(record[REC_CODE]) + " not expected now");
  }
}

void PlantStation::OnWriteRecord(const uint8_t* record) {
  const char code = static_cast<char>(record[REC_CODE]);
  if (code == 'L') {
    Fail("write of " + options_.write.nodePath + " refused: error " +
         std::to_string(ReadParam16(record)));
  } else if (write_ == Job::kOpening && code == 'J') {
    const int window = ReadParam16(record);
    if (window < 1) {
      Fail("write: 'J' without a valid window");
      return;
    }
    writeWindow_ = static_cast<uint32_t>(window);
    write_ = Job::kMoving;
    if (options_.write.bytes == 0) {
      write_ = Job::kClosing;
      Queue(options_.writeJob, 'C', kNoCount, "");
    }
  } else if (write_ == Job::kWaitingForI && code == 'I') {
    if (writeBlocks_ == BlocksOf(options_.write.bytes)) {
      write_ = Job::kClosing;
      Queue(options_.writeJob, 'C', kNoCount, "");
    } else {
      write_ = Job::kMoving;
    }
  } else if (write_ == Job::kClosing && code == 'G') {
    uint32_t count = 0;
    if (!ReadBlockCount(record, &count) || count != writeBlocks_) {
      Fail("write: the server counted " + std::to_string(count) + " blocks, " +
           std::to_string(writeBlocks_) + " were sent");
      return;
    }
    write_ = Job::kDone;
  } else {
    Fail("write: record " + CodeText(record[REC_CODE]) + " not expected now");
  }
}

// --- Time and the end. ---

void PlantStation::OnTimer(int64_t nowMs) {
  if (state_ != State::kRunning) return;
  nowMs_ = nowMs;
  // Silence is checked before retries, so it fails the station even when no frame is in flight.
  if (nowMs - lastHeardMs_ >= options_.silenceLimitMs) {
    Fail("the server was silent for " + std::to_string(nowMs - lastHeardMs_) + " ms");
    return;
  }
  if (tx_ != Tx::kAwaitSack && tx_ != Tx::kAwaitDack) return;
  // With interval 300 and limit 20, repeats go at the first timers at or after 300, 600 and so on.
  // The failure comes at the first timer 300 ms after the twentieth transmission.
  if (nowMs - lastSentMs_ < options_.retryIntervalMs) return;
  if (attempts_ >= options_.retryLimit) {
    Fail(std::string("no ") + (tx_ == Tx::kAwaitSack ? "SACK" : "DACK") + " after " +
         std::to_string(attempts_) + " transmissions");
    return;
  }
  ++attempts_;
  lastSentMs_ = nowMs;
  if (tx_ == Tx::kAwaitSack) {
    // A repeated SYNC keeps its number; a repeated record goes as REPT with the same number.
    SendControl(PDV_SYNC, syncSeq_);
  } else {
    SendInFlight(PDV_REPT);
  }
}

void PlantStation::CheckFinished(int64_t nowMs) {
  if (state_ != State::kRunning) return;
  const bool readOver = read_ == Job::kNone || read_ == Job::kDone;
  const bool writeOver = write_ == Job::kNone || write_ == Job::kDone;
  if (!readOver || !writeOver) return;
  state_ = State::kDone;
  // finishedMs_ is the now of the event that finished the station, which ElapsedMs measures
  // against Start.
  finishedMs_ = nowMs;
}

void PlantStation::Fail(const std::string& why) {
  // Later failures are ignored, so the first reason stays. finishedMs_ takes nowMs_, the time of
  // the event being handled, since Fail has no time argument.
  if (state_ == State::kFailed) return;
  finishedMs_ = nowMs_;
  state_ = State::kFailed;
  failure_ = "station " + std::to_string(options_.station) + ": " + why;
}

// Counts the violation and keeps its text while fewer than kViolationsKept are held, then fails
// the station with the same text.
void PlantStation::Violation(const std::string& what) {
  ++violationCount_;
  if (violations_.size() < kViolationsKept) violations_.push_back(what);
  Fail(what);
}

}  // namespace node
