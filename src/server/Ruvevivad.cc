#include "server/Ruvevivad.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "fileservices/map_reload.h"
#include "link/station.h"
#include "log/Log.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/host_files.h"
#include "server/dispatch.h"
#include "server/errors.h"
#include "server/jobs.h"
#include "server/record.h"

namespace {
// The longest the worker sleeps without a wake-up: the pump and the
// transmit service run at least this often.
constexpr std::chrono::milliseconds kWorkerWait{300};
}  // namespace

MRUVEvivad::MRUVEvivad(int port, uint32_t listenIp) : socket(this, port, listenIp) {
  {
    std::lock_guard<std::mutex> lock(pathLock);
    PublishPathMap();
  }
  worker = std::thread(&MRUVEvivad::WorkerLoop, this);
}

MRUVEvivad::~MRUVEvivad() { Shutdown(); }

void MRUVEvivad::WorkerLoop() {
  CurrentEngineScope current(engine_);
  workerThreadId = static_cast<int>(::syscall(SYS_gettid));
  LogPrintf("[RUVEvivad] Thread %d started. Waiting for data.", workerThreadId.load());
  uint8_t message[PDV_DATA_FRAME_LENGTH];
  while (!stopRequested.load()) {
    // The stop request is looked at between records: a station that keeps
    // sending must not hold the shutdown up.
    while (!stopRequested.load()) {
      uint32_t linkEpoch = 0;
      bool took = socket.TakeMessage(message, &linkEpoch) != nullptr;
      if (!took) {
        // The queue is empty: what the jobs now owe is exact. Published, then
        // looked at once more, so no record that was let wait stays behind.
        PublishQuietBlocks();
        took = socket.TakeMessage(message, &linkEpoch) != nullptr;
      }
      const bool madeReady = took && HandleRequest(message + PDV_RECORD_OFFSET, linkEpoch);
      ApplyPathMapToRunningWrites();
      EndLeftOverJobs();
      // Only a request makes a job ready, and only room makes a ready job
      // composable: without either the pump has nothing to find.
      if (madeReady || pumpHeldBack_) pumpHeldBack_ = Pump();
      socket.ServiceQueued();
      PublishOpenJobs();
      if (!took) break;
    }
    // Nothing waits: a listing that streams writes ahead, a piece at a time,
    // with a look for records between pieces, while the link carries blocks.
    if (!stopRequested.load() && AdvanceStreams()) continue;
    // A wake-up that came during the drain ends the wait at once; its record
    // may already have been taken, which costs one empty pass.
    std::unique_lock<std::mutex> lock(wakeLock);
    wakeSignal.wait_for(lock, kWorkerWait, [this] { return wakePending; });
    wakePending = false;
  }
  std::lock_guard<std::mutex> lock(workerExitLock);
  workerEnded = true;
  workerExit.notify_all();
}

void MRUVEvivad::EndLeftOverJobs() {
  const uint64_t changes = socket.LifeChanges();
  const uint64_t now = platform::MonotonicMilliseconds();
  const bool livesChanged = changes != lifeChangesSeen_ || endedLifeWaits_;
  const bool idleCheckDue = now - lastIdleCheckMs_ >= kIdleCheckIntervalMs;
  if (!livesChanged && !idleCheckDue) return;
  endedLifeWaits_ = socket.GetStationLives(lives_);
  if (livesChanged) {
    lifeChangesSeen_ = changes;
    EndJobsOfEndedLives(lives_);
  }
  if (idleCheckDue) {
    lastIdleCheckMs_ = now;
    EndIdleJobs(uint64_t{jobIdleTimeout.load()} * 1000, lives_);
  }
}

void MRUVEvivad::WakeUp() {
  {
    std::lock_guard<std::mutex> lock(wakeLock);
    if (wakePending) return;
    wakePending = true;
  }
  workerWakeUps.fetch_add(1, std::memory_order_relaxed);
  wakeSignal.notify_one();
}

void MRUVEvivad::PublishQuietBlocks() {
  std::lock_guard<std::mutex> lock(quietLock);
  for (const QuietBlocks& row : quietBlocks) quietFirst_[row.station] = 0;
  quietBlocks.clear();
  for (const Auftrag& job : Jobs()) {
    if (IsDeleted(job) || !job.flags.Has(JobFlag::WRITE_JOB)) continue;
    // A job knows its station by the two characters the engine makes of the
    // record's station byte: for a station that has them, the same number.
    const int station = DecodeStationChars(job.station);
    if (!IsStation(station)) continue;
    const int owed = static_cast<int>(static_cast<uint32_t>(job.block_count) % RECEIVE_WINDOW);
    try {
      quietBlocks.push_back({static_cast<uint8_t>(station), static_cast<uint8_t>(job.atragnr),
                             RECEIVE_WINDOW - 1 - owed, quietFirst_[station]});
    } catch (const std::bad_alloc&) {
      return;  // without a row every block wakes the worker, as it always may
    }
    quietFirst_[station] = static_cast<int16_t>(quietBlocks.size());
  }
}

bool MRUVEvivad::CanWait(const uint8_t* record) {
  if (record[REC_CODE] != 'B') return false;
  std::lock_guard<std::mutex> lock(quietLock);
  for (int n = quietFirst_[record[REC_STATION + 1]]; n > 0;) {
    QuietBlocks& row = quietBlocks[static_cast<size_t>(n - 1)];
    n = row.next;
    if (row.job != record[REC_JOB]) continue;
    if (row.left <= 0) return false;
    --row.left;
    return true;
  }
  return false;
}

void MRUVEvivad::Shutdown() {
  std::lock_guard<std::mutex> guard(shutdownLock);
  if (shutDown) return;
  shutDown = true;
  LogLine("[RUVEvivad] Shutdown...");
  stopRequested = true;
  WakeUp();
  if (worker.joinable()) {
    {
      std::unique_lock<std::mutex> lock(workerExitLock);
      workerExit.wait_for(lock, std::chrono::milliseconds(500), [this] { return workerEnded; });
    }
    // A worker inside a long file operation still uses the engine and the
    // socket: wait for it to finish before the socket goes.
    worker.join();
  }
  socket.Close();
}

// --- Link health ---

void MRUVEvivad::PublishOpenJobs() {
  const uint64_t changes = State().jobChanges;
  if (changes == openJobsVersion_) return;  // no job made or ended since
  openJobsVersion_ = changes;
  int counts[kStationCount] = {};
  for (const Auftrag& job : Jobs()) {
    if (IsDeleted(job)) continue;
    const int station = DecodeStationChars(job.station);
    if (IsStation(station)) ++counts[station];
  }
  std::lock_guard<std::mutex> lock(healthLock);
  std::copy(std::begin(counts), std::end(counts), std::begin(openJobs_));
}

std::vector<StationHealth> MRUVEvivad::GetStationHealth() {
  std::vector<StationHealth> rows;
  socket.GetStationHealth(rows);
  std::lock_guard<std::mutex> lock(healthLock);
  for (StationHealth& row : rows) {
    if (IsStation(row.station)) row.openJobs = openJobs_[row.station];
  }
  return rows;
}

// --- Path map ---

void MRUVEvivad::ApplyPathMapToRunningWrites() {
  const uint64_t generation = pathGeneration_.load();
  if (generation == appliedPathGeneration_) return;
  appliedPathGeneration_ = generation;
  EndWritesTheMapNoLongerAllows(GetPathMap().get());
}

void MRUVEvivad::PublishPathMap() {
  pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
  pathGeneration_.fetch_add(1);
  for (const PathMapEntry* entry = pathSnapshot->next; entry; entry = entry->next) {
    LogPrintf("[RUVEvivad] Path: \"%s\" <-> \"%s\"%s",
              platform::Utf8FromCodePage(entry->rtos_prefix).c_str(), entry->server_prefix,
              entry->read_only ? " read-only" : "");
  }
}

void MRUVEvivad::AddPath(const char* rtosPrefix, const char* serverPrefix) {
  if (!rtosPrefix || !serverPrefix || !*rtosPrefix || !*serverPrefix) return;
  std::lock_guard<std::mutex> lock(pathLock);
  try {
    rows_.push_back(PathRow{rtosPrefix, serverPrefix});
    pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
    pathGeneration_.fetch_add(1);
  } catch (const std::bad_alloc&) {
    LogLine(LogSeverity::kError, "[RUVEvivad] Cant add path entry, out of memory");
    return;
  }
  const PathMapEntry* added = pathSnapshot.get();
  while (added->next) added = added->next;
  LogPrintf("[RUVEvivad] Path: \"%s\" <-> \"%s\"",
            platform::Utf8FromCodePage(added->rtos_prefix).c_str(), added->server_prefix);
}

void MRUVEvivad::ClearPaths() {
  std::lock_guard<std::mutex> lock(pathLock);
  rows_.clear();
  pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
  pathGeneration_.fetch_add(1);
}

void MRUVEvivad::SetPaths(const std::vector<PathRow>& rows) {
  std::lock_guard<std::mutex> lock(pathLock);
  rows_ = rows;
  PublishPathMap();
}

void MRUVEvivad::SetFollowLinksOutside(bool follow) {
  std::lock_guard<std::mutex> lock(pathLock);
  if (follow == followLinksOutside_) return;
  followLinksOutside_ = follow;
  pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
  pathGeneration_.fetch_add(1);
  LogPrintf("[RUVEvivad] Links leading outside the path map are %s",
            follow ? "followed" : "refused");
}

void MRUVEvivad::SetAllowFrom(const std::string& text) {
  std::vector<std::string> rejected;
  std::vector<Ipv4Network> networks = ParseAllowFrom(text, &rejected);
  for (const std::string& entry : rejected) {
    LogPrintf(LogSeverity::kWarning,
              "[RUVEvivad] AllowFrom: \"%s\" is no IPv4 address or network; ignored",
              entry.c_str());
  }
  if (networks.empty() && !rejected.empty()) {
    // A list meant to restrict must not open the server to everyone because
    // each of its entries is mistyped; no datagram comes from 0.0.0.0.
    networks.push_back(Ipv4Network{0, 32});
    LogLine(LogSeverity::kWarning, "[RUVEvivad] AllowFrom names no source: nothing is served");
  } else if (networks.empty()) {
    LogLine("[RUVEvivad] Datagrams from every source are served");
  } else {
    LogPrintf("[RUVEvivad] Datagrams are served only from: %s", FormatAllowFrom(networks).c_str());
  }
  socket.SetAllowFrom(std::move(networks));
}

JobTotals MRUVEvivad::GetJobTotals() {
  std::lock_guard<std::mutex> lock(totalsLock_);
  return totals_;
}

void MRUVEvivad::JobFinished(const Auftrag& job) {
  const int station = DecodeStationChars(job.station);
  const std::string kind = JournalKind(job);
  {
    std::lock_guard<std::mutex> lock(totalsLock_);
    JobTotals::Station& traffic = totals_.stations[station];
    (JournalKindWrites(kind) ? traffic.bytesWritten : traffic.bytesRead) += job.bytes;
    ++totals_.endedByResult[job.error];
  }
  if (!journal_.IsOn()) return;  // nothing to look up or format for
  JournalRecord record;
  record.timeMs = platform::UtcMilliseconds();
  record.station = station;
  const int peers = socket.GetPeerCount();
  for (int i = 0; i < peers; ++i) {
    MPDVPeerState peer;
    if (socket.GetPeerState(i, &peer) && peer.station == record.station) {
      record.peer = platform::DottedQuad(peer.address.ip);
      break;
    }
  }
  record.kind = kind;
  record.nodePath = platform::Utf8FromCodePage(
      std::string_view(job.node_path, strnlen(job.node_path, sizeof job.node_path)));
  // The file that changed, as it is named on disk; else the node's spelling.
  if (!job.found_path.empty()) {
    record.hostPath = job.found_path;
  } else if (job.host_path[0] != '\0') {
    record.hostPath = ShownHostPath(job);
  }
  record.bytes = job.bytes;
  record.blocks = static_cast<uint32_t>(job.block_count);
  record.durationMs = platform::MonotonicMilliseconds() - job.started_ms;
  record.error = job.error;
  if (job.error >= 0) {
    char text[ERROR_TEXT_SIZE];
    ErrorText(job.error, record.station, text);
    // The text after the station's address ("... SN07/:ACCESS NOT ALLOWED").
    const char* colon = std::strstr(text, "/:");
    record.errorText = colon ? colon + 2 : text;
  }
  journal_.Add(record);
}

std::shared_ptr<const PathMapEntry> MRUVEvivad::GetPathMap() {
  std::lock_guard<std::mutex> lock(pathLock);
  return pathSnapshot;
}

// --- Lodex_MessageInterface ---

void MRUVEvivad::SendRecord(const uint8_t* record, uint32_t linkEpoch) {
  socket.QueueReply(record, linkEpoch);
}

void MRUVEvivad::ErrorMessage(const char* text) {
  LogPrintf(LogSeverity::kError, "[Lodex] Error/Warning: %s\n", text);
}

void MRUVEvivad::TransactionMessage(const char* text) {
  if (LogCategoryOn(LOG_TRANSACTIONS)) LogPrintf("[Lodex] %s\n", text);
}

void MRUVEvivad::FQuittung() {
  LogLine(LogSeverity::kWarning, "[RUVEvivad] Warning, FQuittung n/i");
}

void MRUVEvivad::UserMessage(const char* text) {
  if (LogCategoryOn(LOG_USER_MESSAGES)) LogLine(text);
}

void MRUVEvivad::SetOwnStation(int station) { socket.SetOwnStation(station); }

int MRUVEvivad::GetOwnStation() { return socket.GetOwnStation(); }

void MRUVEvivad::Notify() {}
