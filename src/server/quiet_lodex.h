// An engine interface that sends nowhere and reports nothing, holding a fixed
// path map: for an engine run on the side, to translate a path the operator
// asks about, and for benchmarks that drive the engine alone.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "server/Lodex_api.h"

class QuietLodex : public Lodex_MessageInterface {
 public:
  QuietLodex() : QuietLodex(std::make_shared<const PathMapEntry>()) {}
  explicit QuietLodex(std::shared_ptr<const PathMapEntry> map) : map_(std::move(map)) {}

  void SendRecord(const uint8_t*, uint32_t) override {}
  void ErrorMessage(const char*) override {}
  void TransactionMessage(const char*) override {}
  void FQuittung() override {}
  void UserMessage(const char*) override {}
  void SetOwnStation(int) override {}
  int GetOwnStation() override { return -1; }
  void Notify() override {}
  std::shared_ptr<const PathMapEntry> GetPathMap() override { return map_; }

 private:
  std::shared_ptr<const PathMapEntry> map_;
};
