// Cost of the engine's per-record work: handling a request and pumping.
#include <benchmark/benchmark.h>

#include <cstring>

#include "server/dispatch.h"
#include "server/engine.h"
#include "server/quiet_lodex.h"

namespace {

// 'E' is always refused: the request is answered with one error record.
void BM_HandleRequestAndPump_ErrorAnswer(benchmark::State& state) {
  QuietLodex lodex;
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
