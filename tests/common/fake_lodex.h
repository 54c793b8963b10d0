// Test helper: stands in for the server so engine operations can be driven
// synchronously. Records every record sent and every line logged through the
// interface, holds an own station number and a path map.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/record.h"

class FakeLodex : public Lodex_MessageInterface {
 public:
  using Record = std::array<uint8_t, RECORD_SIZE>;

  FakeLodex() {
    ResetEngine();
    SetPaths({});
    SetCurrentLodexInterface(this);
  }
  ~FakeLodex() {
    ResetEngine();
    SetCurrentLodexInterface(nullptr);
  }
  FakeLodex(const FakeLodex&) = delete;
  FakeLodex& operator=(const FakeLodex&) = delete;

  void SendRecord(const uint8_t* record) override {
    Record r;
    std::memcpy(r.data(), record, RECORD_SIZE);
    sent.push_back(r);
  }
  void ErrorMessage(const char* text) override { errors.emplace_back(text); }
  void TransactionMessage(const char* text) override { transactions.emplace_back(text); }
  void FQuittung() override { ++fquittungs; }
  void UserMessage(const char* text) override { userMessages.emplace_back(text); }
  void SetOwnStation(int station) override { ownStation = station; }
  int GetOwnStation() override { return ownStation; }
  void Notify() override {}
  std::shared_ptr<const PathMapEntry> GetPathMap() override {
    return std::shared_ptr<const PathMapEntry>(map_, map_->data());
  }

  // Replaces the path map by rows (after the built-in first entry).
  void SetPaths(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto map = std::make_shared<std::vector<PathMapEntry>>(rows.size() + 1);
    std::strcpy((*map)[0].rtos_prefix, "Z");
    std::strcpy((*map)[0].server_prefix, "Dummy");
    for (size_t i = 0; i < rows.size(); ++i) {
      PathMapEntry& e = (*map)[i + 1];
      e.used = 1;
      std::strncpy(e.rtos_prefix, rows[i].first.c_str(), 510);
      std::strncpy(e.server_prefix, rows[i].second.c_str(), 510);
    }
    for (size_t i = 0; i + 1 < map->size(); ++i) (*map)[i].next = &(*map)[i + 1];
    map_ = std::move(map);
  }

  void ClearLog() {
    errors.clear();
    transactions.clear();
    userMessages.clear();
  }

  std::vector<Record> sent;
  std::vector<std::string> errors;
  std::vector<std::string> transactions;
  std::vector<std::string> userMessages;
  int fquittungs = 0;
  int ownStation = -1;

 private:
  std::shared_ptr<std::vector<PathMapEntry>> map_;
};

// Builds a request record as the engine sees it after HandleRequest: the
// station characters at 0..1, job number, code, a 4-character parameter
// (mode word, window, error code), priority, and chained strings from 14.
// Unused bytes are spaces; 255 is the end mark.
inline FakeLodex::Record MakeRequest(const char station[2], uint8_t job, char code,
                                     const char* param = "0000", const char* priority = "0010",
                                     const std::vector<std::string>& strings = {}) {
  FakeLodex::Record r;
  r.fill(' ');
  r[0] = static_cast<uint8_t>(station[0]);
  r[1] = static_cast<uint8_t>(station[1]);
  r[REC_JOB] = job;
  r[REC_CODE] = static_cast<uint8_t>(code);
  std::memcpy(r.data() + REC_PARAM, param, std::min<size_t>(4, std::strlen(param)));
  std::memcpy(r.data() + REC_PRIORITY, priority, std::min<size_t>(4, std::strlen(priority)));
  int p = REC_CHAIN;
  for (const std::string& s : strings) p = PutChainString(r.data(), s.c_str(), p);
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

// Puts a request into the engine's request buffer and dispatches it, as the
// worker does after rewriting the station bytes.
inline void DispatchRequest(const FakeLodex::Record& r) {
  std::memcpy(engine.request, r.data(), RECORD_SIZE);
  Dispatch();
  PurgeAuftraege();
}

// Text of record bytes [from, from + n).
inline std::string Field(const FakeLodex::Record& r, int from, int n) {
  return std::string(reinterpret_cast<const char*>(r.data()) + from, static_cast<size_t>(n));
}
