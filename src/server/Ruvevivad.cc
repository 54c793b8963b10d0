#include "server/Ruvevivad.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "link/station.h"
#include "log/Log.h"
#include "server/dispatch.h"
#include "server/jobs.h"

namespace {
// The longest the worker sleeps without a wake-up: the pump and the
// transmit service run at least this often.
constexpr std::chrono::milliseconds kWorkerWait{300};
}  // namespace

MRUVEvivad::MRUVEvivad(int port) : socket(this, port) {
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
      const bool took = socket.TakeMessage(message, &linkEpoch) != nullptr;
      if (took) HandleRequest(message + PDV_RECORD_OFFSET, linkEpoch);
      EndIdleJobs(jobIdleTimeout.load());
      Pump();
      while (socket.ServiceTransmit()) {
      }
      PublishOpenJobs();
      if (!took) break;
    }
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

void MRUVEvivad::WakeUp() {
  {
    std::lock_guard<std::mutex> lock(wakeLock);
    if (wakePending) return;
    wakePending = true;
  }
  wakeSignal.notify_one();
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
  openJobsScratch_.clear();
  for (const Auftrag& job : Jobs()) {
    if (IsDeleted(job)) continue;
    const int station = DecodeStationChars(job.station);
    auto it = std::find_if(openJobsScratch_.begin(), openJobsScratch_.end(),
                           [station](const auto& entry) { return entry.first == station; });
    if (it == openJobsScratch_.end()) {
      openJobsScratch_.emplace_back(station, 1);
    } else {
      ++it->second;
    }
  }
  std::lock_guard<std::mutex> lock(healthLock);
  openJobs_.swap(openJobsScratch_);
}

std::vector<StationHealth> MRUVEvivad::GetStationHealth() {
  std::vector<StationHealth> rows;
  socket.GetStationHealth(rows);
  std::lock_guard<std::mutex> lock(healthLock);
  for (StationHealth& row : rows) {
    for (const auto& [station, count] : openJobs_) {
      if (station == row.station) row.openJobs = count;
    }
  }
  return rows;
}

// --- Path map ---

void MRUVEvivad::PublishPathMap() {
  pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
  for (const PathMapEntry* entry = pathSnapshot->next; entry; entry = entry->next) {
    LogPrintf("[RUVEvivad] Path: \"%s\" <-> \"%s\"", entry->rtos_prefix, entry->server_prefix);
  }
}

void MRUVEvivad::AddPath(const char* rtosPrefix, const char* serverPrefix) {
  if (!rtosPrefix || !serverPrefix || !*rtosPrefix || !*serverPrefix) return;
  std::lock_guard<std::mutex> lock(pathLock);
  try {
    rows_.push_back(PathRow{rtosPrefix, serverPrefix});
    pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
  } catch (const std::bad_alloc&) {
    LogLine(LogSeverity::kError, "[RUVEvivad] Cant add path entry, out of memory");
    return;
  }
  const PathMapEntry* added = pathSnapshot.get();
  while (added->next) added = added->next;
  LogPrintf("[RUVEvivad] Path: \"%s\" <-> \"%s\"", added->rtos_prefix, added->server_prefix);
}

void MRUVEvivad::ClearPaths() {
  std::lock_guard<std::mutex> lock(pathLock);
  rows_.clear();
  pathSnapshot = BuildPathMap(rows_, followLinksOutside_);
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
  LogPrintf("[RUVEvivad] Links leading outside the path map are %s",
            follow ? "followed" : "refused");
}

std::shared_ptr<const PathMapEntry> MRUVEvivad::GetPathMap() {
  std::lock_guard<std::mutex> lock(pathLock);
  return pathSnapshot;
}

// --- Lodex_MessageInterface ---

void MRUVEvivad::SendRecord(const uint8_t* record) { socket.QueueReply(record); }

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
