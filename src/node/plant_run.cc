/*
 * Runs the load generator's loops. RunPlant gives each station its own non-blocking socket,
 * registered with one poller under the slot's pointer. It then repeats a poller wait of at most
 * kTickMs, a receive turn for each ready socket and, once per tick, a timer pass over every
 * station that also recounts those still running. RunPingPongPairs uses the same wait-and-turn
 * shape for bare request and answer pairs. WritePlantFile and PlantFileMatches write or check a
 * host file chunk by chunk against PlantFileBytes.
 */
#include "node/plant_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/udp_poller.h"

namespace node {

namespace {

// How often the timers of every station are looked at: far below the
// retry interval, far above the time one pass takes.
constexpr int64_t kTickMs = 10;
// A request is as long as a DATA frame and an answer as long as a control frame, the sizes a
// station's record and its DACK have.
constexpr int kPingRequestLength = PDV_DATA_FRAME_LENGTH;
constexpr int kPingAnswerLength = PDV_CONTROL_FRAME_LENGTH;
// A request unanswered this long is sent again at the first tick at or after this age.
constexpr int64_t kPingRetryMs = 300;
// Bytes generated and written, or read and compared, per step of the file functions.
constexpr size_t kFileChunk = 64 * 1024;

// Milliseconds of the steady clock, which never goes back; this one clock feeds every station's
// Start, OnDatagram and OnTimer.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A non-blocking endpoint on a free port, or false with *error.
bool OpenEndpoint(platform::UdpEndpoint& endpoint, std::string* error) {
  // The steps short-circuit, so *error carries the error of the first step that failed.
  if (endpoint.Create() && endpoint.SetNonBlocking() && endpoint.Bind(0)) return true;
  *error = std::string("cannot open a UDP socket: ") + std::strerror(endpoint.LastError());
  return false;
}

// One station and its socket.
struct PlantSlot final : PlantWire {
  // The slot is both the PlantWire its station sends through and the tag the poller hands back, so
  // it must keep one address; the vector holds unique_ptrs and only moves the pointers.
  explicit PlantSlot(const platform::Ipv4Address& to) : server(to) {}
  void Send(const uint8_t* frame, int length) override {
    // A datagram the socket cannot take is lost; the station repeats it.
    endpoint.SendTo(frame, length, server);
  }
  platform::Ipv4Address server;
  platform::UdpEndpoint endpoint;
  // Made only after the endpoint is open and watched, since the station keeps a reference to this
  // slot as its wire.
  std::unique_ptr<PlantStation> station;
};

}  // namespace

// Takes datagrams into a local array until a receive returns a negative length or kTurnDatagrams
// from source are held, and only then calls handle on each in arrival order. A datagram from
// another address, or not IPv4, leaves count unchanged, so the next receive overwrites its entry.
int ReceiveTurn(platform::UdpEndpoint& endpoint, const platform::Ipv4Address& source,
                const std::function<void(const uint8_t*, int)>& handle) {
  struct Held {
    uint8_t bytes[kTurnDatagramBytes];
    int length;
  };
  // On the stack: 8 entries of 2048 bytes each, 16 KiB plus their lengths.
  Held held[kTurnDatagrams];
  int count = 0;
  while (count < kTurnDatagrams) {
    platform::Ipv4Address from;
    bool fromIpv4 = false;
    Held& next = held[count];
    next.length = endpoint.ReceiveWithin(next.bytes, sizeof next.bytes, 0, &from, &fromIpv4);
    if (next.length < 0) break;
    if (fromIpv4 && from == source) ++count;
  }
  for (int i = 0; i < count; ++i) handle(held[i].bytes, held[i].length);
  return count;
}

// True only when the run started and every station reached kDone; with no error and no stations it
// is true, as all_of over an empty range is.
bool PlantRunResult::AllDone() const {
  return error.empty() && std::all_of(stations.begin(), stations.end(),
                                      [](const PlantStationResult& s) { return s.done; });
}

PlantRunResult RunPlant(const PlantRunOptions& options) {
  PlantRunResult result;
  platform::UdpPoller poller;
  if (!poller.IsOpen()) {
    result.error = "cannot make a poller";
    return result;
  }
  // Any socket failure returns with result.error set and no station rows; slots made so far are
  // destroyed on return.
  std::vector<std::unique_ptr<PlantSlot>> slots;
  for (const PlantStationOptions& stationOptions : options.stations) {
    auto slot = std::make_unique<PlantSlot>(options.server);
    if (!OpenEndpoint(slot->endpoint, &result.error)) return result;
    if (!poller.Add(slot->endpoint, slot.get())) {
      result.error = "cannot watch a socket";
      return result;
    }
    slot->station = std::make_unique<PlantStation>(stationOptions, *slot);
    slots.push_back(std::move(slot));
  }

  // Every station starts with this one timestamp, so each ElapsedMs counts from the same moment.
  const int64_t start = NowMs();
  const int64_t deadline = start + options.timeoutMs;
  for (auto& slot : slots) slot->station->Start(start);
  // running is recounted only at a tick; before the first tick it is the number of stations.
  size_t running = slots.size();
  int64_t nextTick = start + kTickMs;
  std::vector<void*> ready;
  while (running > 0) {
    // The wait is bounded by kTickMs, so timers still advance when no socket is ready.
    if (!poller.Wait(static_cast<int>(kTickMs), &ready)) {
      result.error = "waiting on the sockets failed";
      break;
    }
    // One now per pass is shared by every datagram and timer handled in it.
    int64_t now = NowMs();
    for (void* tag : ready) {
      auto* slot = static_cast<PlantSlot*>(tag);
      ReceiveTurn(slot->endpoint, slot->server, [&](const uint8_t* data, int length) {
        slot->station->OnDatagram(data, length, now);
      });
    }
    // The next tick follows the actual now, not the planned one: a pass at 37 ms when 30 was
    // planned sets the next tick to 47, so late passes do not bunch ticks together.
    if (now >= nextTick) {
      nextTick = now + kTickMs;
      running = 0;
      for (auto& slot : slots) {
        slot->station->OnTimer(now);
        running += slot->station->Finished() ? 0 : 1;
      }
      // The deadline is checked only at a tick, after the timers ran; stations still unfinished
      // are then reported as running at the limit.
      if (now >= deadline) break;
    }
  }

  // A station that never finished keeps finishedMs_ from Start, so its elapsedMs is 0 and it adds
  // nothing to last.
  int64_t last = start;
  for (auto& slot : slots) {
    const PlantStation& station = *slot->station;
    PlantStationResult& row = result.stations.emplace_back();
    row.station = 0;
    row.done = station.GetState() == PlantStation::State::kDone;
    // A done station's Failure is empty, since only Fail sets it and Fail also sets kFailed.
    row.failure = station.Finished() ? station.Failure() : "still running at the run's time limit";
    row.elapsedMs = station.ElapsedMs();
    row.records = station.Records();
    row.violations = station.Violations();
    row.violationTexts = station.ViolationTexts();
    result.records += row.records;
    last = std::max(last, start + row.elapsedMs);
  }
  // Rows line up with options by index: one slot per option entry, in order, and one row per slot.
  for (size_t i = 0; i < result.stations.size(); ++i) {
    result.stations[i].station = options.stations[i].station;
  }
  result.wallMs = last - start;
  return result;
}

// Each pair keeps one request out. An answer of kPingAnswerLength from echo counts a round trip
// and sends the next request at once. At each tick, any request older than kPingRetryMs is sent
// again and counted as a repeat.
PingPongResult RunPingPongPairs(const PingPongOptions& options) {
  struct Pair {
    platform::UdpEndpoint endpoint;
    int64_t sentMs = 0;
  };
  PingPongResult result;
  platform::UdpPoller poller;
  if (!poller.IsOpen()) {
    result.error = "cannot make a poller";
    return result;
  }
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < options.pairs; ++i) {
    auto pair = std::make_unique<Pair>();
    if (!OpenEndpoint(pair->endpoint, &result.error)) return result;
    if (!poller.Add(pair->endpoint, pair.get())) {
      result.error = "cannot watch a socket";
      return result;
    }
    pairs.push_back(std::move(pair));
  }
  uint8_t request[kPingRequestLength];
  // The request body is filler; only an answer's length is checked.
  std::memset(request, 'R', sizeof request);
  const int64_t start = NowMs();
  const int64_t end = start + options.durationMs;
  for (auto& pair : pairs) {
    pair->endpoint.SendTo(request, kPingRequestLength, options.echo);
    pair->sentMs = start;
  }
  int64_t nextTick = start + kTickMs;
  std::vector<void*> ready;
  int64_t now = start;
  // The loop ends at the first pass whose now reaches end, so wallMs can exceed durationMs by
  // about one wait.
  while (now < end) {
    if (!poller.Wait(static_cast<int>(kTickMs), &ready)) {
      result.error = "waiting on the sockets failed";
      break;
    }
    now = NowMs();
    for (void* tag : ready) {
      auto* pair = static_cast<Pair*>(tag);
      ReceiveTurn(pair->endpoint, options.echo, [&](const uint8_t*, int length) {
        // An answer of another length is ignored; the pair keeps waiting until the tick pass
        // resends.
        if (length != kPingAnswerLength) return;
        ++result.roundTrips;
        pair->endpoint.SendTo(request, kPingRequestLength, options.echo);
        pair->sentMs = now;
      });
    }
    if (now >= nextTick) {
      nextTick = now + kTickMs;
      for (auto& pair : pairs) {
        if (now - pair->sentMs < kPingRetryMs) continue;
        ++result.repeats;
        pair->endpoint.SendTo(request, kPingRequestLength, options.echo);
        pair->sentMs = now;
      }
    }
  }
  result.wallMs = now - start;
  return result;
}

// Generates and writes in kFileChunk pieces, the last one shorter: 100000 bytes go as 65536 then
// 34464, and 0 bytes make an empty file. A short fwrite ends the loop, fclose still runs and its
// failure also fails the call. A partial file stays in place.
bool WritePlantFile(const std::string& path, uint32_t seed, uint64_t bytes, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> chunk(kFileChunk);
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
    PlantFileBytes(seed, at, chunk.data(), n);
    ok = std::fwrite(chunk.data(), 1, n, file) == n;
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) *error = "cannot write " + path;
  return ok;
}

// Reads in chunks and compares each with PlantFileBytes at the same offset, reporting the first
// differing byte. Bytes past the expected size are counted in at but not compared, so a file of
// the wrong length fails the length check after the loop. A read error returns 0 from fread and
// ends the loop like end of file.
bool PlantFileMatches(const std::string& path, uint32_t seed, uint64_t bytes, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> expected(kFileChunk);
  std::vector<uint8_t> found(kFileChunk + 1);
  uint64_t at = 0;
  bool same = true;
  for (;;) {
    const size_t n = std::fread(found.data(), 1, found.size() - 1, file);
    if (n == 0) break;
    // compared is n clamped to what is left of bytes; the inner min keeps bytes - at from wrapping
    // once at passes bytes. With bytes 100 and at 65536, compared is 0.
    const size_t compared = static_cast<size_t>(std::min<uint64_t>(n, bytes - std::min(at, bytes)));
    PlantFileBytes(seed, at, expected.data(), compared);
    const auto differ = std::mismatch(found.begin(), found.begin() + static_cast<long>(compared),
                                      expected.begin());
    if (differ.first != found.begin() + static_cast<long>(compared)) {
      *error = path + " differs at byte " + std::to_string(at + (differ.first - found.begin()));
      same = false;
      break;
    }
    at += n;
  }
  std::fclose(file);
  if (same && at != bytes) {
    *error = path + " holds " + std::to_string(at) + " bytes, not " + std::to_string(bytes);
    same = false;
  }
  return same;
}

}  // namespace node
