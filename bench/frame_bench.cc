// Cost of processing one received frame on the receive thread (packet trace
// off): an in-sequence DATA frame, and the DACK that ends a job in flight.
#include <benchmark/benchmark.h>

#include <cstring>

#include "link/Sockets.h"
#include "log/Log.h"

namespace {

constexpr int kOwn = 48;
constexpr int kNode = 5;
const platform::Ipv4Address kNodeAddress{0x0A000005u, 4711};

// A socket without endpoint whose sends go nowhere.
class DiscardingSocket : public MPDVSocket {
 public:
  DiscardingSocket() : MPDVSocket(nullptr, -1) { SetOwnStation(kOwn); }

  void Feed(int type, uint32_t seq) {
    uint8_t frame[PDV_DATA_FRAME_LENGTH] = {};
    const int length = EncodePdvHeader(frame, type, seq, kOwn, kNode);
    ProcessDatagram(frame, length, kNodeAddress);
  }

 protected:
  int SendDatagram(const uint8_t*, int length, const platform::Ipv4Address&) override {
    return length;
  }
};

// Keeps the packet trace off for one benchmark.
class TraceOff {
 public:
  TraceOff() : saved_(LogMask.load()) { LogMask = LOG_USER_MESSAGES; }
  ~TraceOff() {
    LogMask = saved_;
    LogFlushQueue();  // nothing should be queued; drop it if it was
  }

 private:
  uint32_t saved_;
};

void BM_ProcessDataInSequence(benchmark::State& state) {
  TraceOff traceOff;
  DiscardingSocket socket;
  uint32_t seq = 1;
  socket.Feed(PDV_SYNC, seq);

  uint8_t frame[PDV_DATA_FRAME_LENGTH];
  for (int i = 0; i < PDV_DATA_FRAME_LENGTH; ++i) frame[i] = static_cast<uint8_t>(i * 13);
  uint8_t message[PDV_DATA_FRAME_LENGTH];
  for (auto _ : state) {
    seq = nextSeq(seq);
    EncodePdvHeader(frame, PDV_DATA, seq, kOwn, kNode);
    socket.ProcessDatagram(frame, PDV_DATA_FRAME_LENGTH, kNodeAddress);
    // The server takes each message, so the queue never grows.
    if (socket.TakeMessage(message) == nullptr) {
      state.SkipWithError("DATA frame was not accepted");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessDataInSequence);

void BM_ProcessExpectedDack(benchmark::State& state) {
  TraceOff traceOff;
  DiscardingSocket socket;
  uint8_t record[PDV_RECORD_LENGTH];
  for (int i = 0; i < PDV_RECORD_LENGTH; ++i) record[i] = static_cast<uint8_t>(i * 7);
  EncodeStationChars(kNode, record);

  // Synchronise and put DATA(2) in flight.
  socket.Feed(PDV_SYNC, 1);
  socket.QueueReply(record);
  socket.ServiceTransmit();
  socket.Feed(PDV_SACK, 1);
  uint32_t inFlight = 2;
  for (auto _ : state) {
    // One job waits behind the one in flight: the DACK ends the first and
    // the same processing sends the next as DATA.
    socket.QueueReply(record);
    socket.Feed(PDV_DACK, inFlight);
    inFlight = nextSeq(inFlight);
  }
  MPDVPeerState peer{};
  socket.GetPeerState(0, &peer);
  if (peer.state != DACK_WAIT || peer.jobCount != 1 || peer.txSeq != inFlight) {
    state.SkipWithError("DACK was not the expected one");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessExpectedDack);

void BM_ClassifyFrame(benchmark::State& state) {
  uint8_t frames[7][PDV_DATA_FRAME_LENGTH];
  for (int type = 0; type < 7; ++type) EncodePdvHeader(frames[type], type, 1, 1, 1);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ClassifyFrame(frames[i]));
    i = (i + 1) % 7;
  }
}
BENCHMARK(BM_ClassifyFrame);

}  // namespace

BENCHMARK_MAIN();
