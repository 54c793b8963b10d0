// Test helper: stands in for the server so engine operations can be driven
// synchronously on the test's thread. Owns an engine and makes it the
// thread's current engine while it lives; records every record sent and
// every line logged through the interface, holds an own station number and
// a path map.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/Lodex_api.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

class FakeLodex : public Lodex_MessageInterface {
 public:
  using Record = std::array<uint8_t, RECORD_SIZE>;

  FakeLodex() : map_(BuildPathMap({})) {}
  FakeLodex(const FakeLodex&) = delete;
  FakeLodex& operator=(const FakeLodex&) = delete;

  void SendRecord(const uint8_t* record, uint32_t linkEpoch) override {
    Record r;
    std::memcpy(r.data(), record, RECORD_SIZE);
    sent.push_back(r);
    sentEpochs.push_back(linkEpoch);
  }
  int ReplyRoom(int) override { return replyRoom; }
  void ErrorMessage(const char* text) override { errors.emplace_back(text); }
  void TransactionMessage(const char* text) override { transactions.emplace_back(text); }
  void FQuittung() override { ++fquittungs; }
  void UserMessage(const char* text) override { userMessages.emplace_back(text); }
  void SetOwnStation(int station) override { ownStation = station; }
  int GetOwnStation() override { return ownStation; }
  void Notify() override {}
  std::shared_ptr<const PathMapEntry> GetPathMap() override { return map_; }

  // Replaces the path map.
  void SetPaths(const std::vector<PathRow>& rows, bool followLinksOutside = false) {
    map_ = BuildPathMap(rows, followLinksOutside);
  }

  void ClearLog() {
    errors.clear();
    transactions.clear();
    userMessages.clear();
  }

  std::vector<Record> sent;
  std::vector<uint32_t> sentEpochs;  // the link epoch each record was sent for
  int replyRoom = INT_MAX;           // what ReplyRoom answers for every station
  std::vector<std::string> errors;
  std::vector<std::string> transactions;
  std::vector<std::string> userMessages;
  int fquittungs = 0;
  int ownStation = -1;

 private:
  std::shared_ptr<const PathMapEntry> map_;
  Engine engine_{this};
  CurrentEngineScope current_{engine_};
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
  std::memcpy(Request(), r.data(), RECORD_SIZE);
  Dispatch();
  PurgeAuftraege();
}

// Sets the job's translated path as TranslatePath leaves it: hostPath, whose
// first part, up to the end of prefix, is the path map row's host prefix
// (all of it when hostPath does not begin with prefix).
inline void SetJobHostPath(Auftrag* job, const std::string& hostPath, const std::string& prefix) {
  std::snprintf(job->host_path, sizeof job->host_path, "%s", hostPath.c_str());
  const bool below = !prefix.empty() && hostPath.compare(0, prefix.size(), prefix) == 0;
  job->host_prefix_length =
      static_cast<int>(below ? prefix.size() : strnlen(job->host_path, sizeof job->host_path));
}

// Text of record bytes [from, from + n).
inline std::string Field(const FakeLodex::Record& r, int from, int n) {
  return std::string(reinterpret_cast<const char*>(r.data()) + from, static_cast<size_t>(n));
}
