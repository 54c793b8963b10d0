#include "server/Ruvevivad.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>

#include "log/Log.h"
#include "server/engine.h"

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
  // The engine must find its interface before the worker takes a first record.
  SetCurrentLodexInterface(this);
  worker = std::thread(&MRUVEvivad::WorkerLoop, this);
}

MRUVEvivad::~MRUVEvivad() {
  Shutdown();
  if (CurrentLodexInterface() == this) SetCurrentLodexInterface(nullptr);
}

void MRUVEvivad::WorkerLoop() {
  workerThreadId = static_cast<int>(::syscall(SYS_gettid));
  LogPrintf("[RUVEvivad] Thread %d started. Waiting for data.", workerThreadId.load());
  uint8_t message[PDV_DATA_FRAME_LENGTH];
  while (!stopRequested.load()) {
    for (;;) {
      const bool took = socket.TakeMessage(message) != nullptr;
      if (took) HandleRequest(message + PDV_RECORD_OFFSET);
      Pump();
      while (socket.ServiceTransmit()) {
      }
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

// --- Path map ---

bool MRUVEvivad::AppendPath(const char* rtosPrefix, const char* serverPrefix) {
  if (!rtosPrefix || !serverPrefix || !*rtosPrefix || !*serverPrefix) return false;
  try {
    PathMapEntry entry;
    entry.used = 1;
    std::strncpy(entry.rtos_prefix, rtosPrefix, sizeof entry.rtos_prefix - 2);
    std::strncpy(entry.server_prefix, serverPrefix, sizeof entry.server_prefix - 2);
    addedPaths.push_back(entry);
  } catch (const std::bad_alloc&) {
    LogLine("[RUVEvivad] Cant add path entry, out of memory");
    return false;
  }
  const PathMapEntry& added = addedPaths.back();
  LogPrintf("[RUVEvivad] Path: \"%s\" <-> \"%s\"", added.rtos_prefix, added.server_prefix);
  return true;
}

void MRUVEvivad::PublishPathMap() {
  auto map = std::make_shared<std::vector<PathMapEntry>>();
  map->reserve(addedPaths.size() + 1);
  PathMapEntry builtIn;  // never matches: used is 0
  std::strcpy(builtIn.rtos_prefix, "Z");
  std::strcpy(builtIn.server_prefix, "Dummy");
  map->push_back(builtIn);
  map->insert(map->end(), addedPaths.begin(), addedPaths.end());
  for (size_t i = 0; i + 1 < map->size(); ++i) (*map)[i].next = &(*map)[i + 1];
  pathSnapshot = std::move(map);
}

void MRUVEvivad::AddPath(const char* rtosPrefix, const char* serverPrefix) {
  std::lock_guard<std::mutex> lock(pathLock);
  if (AppendPath(rtosPrefix, serverPrefix)) PublishPathMap();
}

void MRUVEvivad::ClearPaths() {
  std::lock_guard<std::mutex> lock(pathLock);
  addedPaths.clear();
  PublishPathMap();
}

void MRUVEvivad::SetPaths(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::lock_guard<std::mutex> lock(pathLock);
  addedPaths.clear();
  for (const auto& [rtos, server] : rows) AppendPath(rtos.c_str(), server.c_str());
  PublishPathMap();
}

std::shared_ptr<const PathMapEntry> MRUVEvivad::GetPathMap() {
  std::lock_guard<std::mutex> lock(pathLock);
  // Aliasing pointer: the first entry, keeping the whole snapshot alive.
  return std::shared_ptr<const PathMapEntry>(pathSnapshot, pathSnapshot->data());
}

// --- Lodex_MessageInterface ---

void MRUVEvivad::SendRecord(const uint8_t* record) { socket.QueueReply(record); }

void MRUVEvivad::ErrorMessage(const char* text) { LogPrintf("[Lodex] Error/Warning: %s\n", text); }

void MRUVEvivad::TransactionMessage(const char* text) {
  if (LogCategoryOn(LOG_TRANSACTIONS)) LogPrintf("[Lodex] %s\n", text);
}

void MRUVEvivad::FQuittung() { LogLine("[RUVEvivad] Warning, FQuittung n/i"); }

void MRUVEvivad::UserMessage(const char* text) {
  if (LogCategoryOn(LOG_USER_MESSAGES)) LogLine(text);
}

void MRUVEvivad::SetOwnStation(int station) { socket.SetOwnStation(station); }

int MRUVEvivad::GetOwnStation() { return socket.GetOwnStation(); }

void MRUVEvivad::Notify() {}
