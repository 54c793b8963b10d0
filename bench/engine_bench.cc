// Cost of the engine's per-record work: handling a request and pumping.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "server/Lodex_api.h"
#include "server/dispatch.h"
#include "server/engine.h"

namespace {

// Discards everything; holds an empty path map.
class NullLodex : public Lodex_MessageInterface {
 public:
  NullLodex() : map_(std::make_shared<PathMapEntry>()) {}
  void SendRecord(const uint8_t* record) override { benchmark::DoNotOptimize(record[5]); }
  void ErrorMessage(const char*) override {}
  void TransactionMessage(const char*) override {}
  void FQuittung() override {}
  void UserMessage(const char*) override {}
  void SetOwnStation(int) override {}
  int GetOwnStation() override { return 48; }
  void Notify() override {}
  std::shared_ptr<const PathMapEntry> GetPathMap() override { return map_; }

 private:
  std::shared_ptr<PathMapEntry> map_;
};

// 'E' is always refused: the request is answered with one error record.
void BM_HandleRequestAndPump_ErrorAnswer(benchmark::State& state) {
  NullLodex lodex;
  Engine engine(&lodex);
  CurrentEngineScope current(engine);
  uint8_t record[256];
  std::memset(record, ' ', sizeof record);
  record[0] = 48;
  record[1] = 7;
  record[4] = 3;
  record[5] = 'E';
  record[255] = 0x04;
  for (auto _ : state) {
    HandleRequest(record);
    Pump();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRequestAndPump_ErrorAnswer);

}  // namespace

BENCHMARK_MAIN();
