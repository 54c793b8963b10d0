// The plant benchmark's load generator: many plant stations (plant_station.h)
// in one thread, each over a non-blocking socket of its own, all served by
// one wait on a poller; and, in the same style, pairs of a bare UDP
// ping-pong against an echo server, the yardstick the stations are measured
// by. One datagram costs the generator the same receive and send either way.
//
// Blocking calls; one thread each. The server or echo runs elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "node/plant_station.h"
#include "platform/udp_endpoint.h"

namespace node {

struct PlantRunOptions {
  platform::Ipv4Address server = platform::Ipv4Address::Loopback(kDefaultServerPort);
  std::vector<PlantStationOptions> stations;
  int timeoutMs = 600000;  // the whole run; stations still running then fail
};

struct PlantStationResult {
  int station = 0;
  bool done = false;
  std::string failure;  // empty when done
  int64_t elapsedMs = 0;
  uint64_t records = 0;
  uint64_t violations = 0;
  std::vector<std::string> violationTexts;
};

struct PlantRunResult {
  std::string error;  // the run could not start (sockets); nothing ran
  std::vector<PlantStationResult> stations;
  int64_t wallMs = 0;    // from the first station's start to the last one's end
  uint64_t records = 0;  // over every station
  bool AllDone() const;
};

// Starts every station at once and runs until all have finished.
PlantRunResult RunPlant(const PlantRunOptions& options);

struct PingPongOptions {
  platform::Ipv4Address echo;  // answers every datagram with a DACK's length
  int pairs = 1;               // exchanges kept in flight at once
  int durationMs = 2000;
};

struct PingPongResult {
  std::string error;
  uint64_t roundTrips = 0;  // answered within the duration
  uint64_t repeats = 0;     // requests sent again after a loss
  int64_t wallMs = 0;
};

// Each pair sends a DATA frame's length and waits for the answer before its
// next request, as a link does with one record in flight.
PingPongResult RunPingPongPairs(const PingPongOptions& options);

// One turn of a station (or a ping-pong pair) in the generator's loop: the
// datagrams from source already waiting at endpoint when the turn begins,
// at most kTurnDatagrams, each handed to handle once all are taken in.
// Whatever the handling makes the peer send waits for the next turn, even
// when it arrives at once: were it taken in the same turn, a peer that
// answers fast would keep the loop to itself, every other station waiting,
// and finish far ahead of them. Datagrams from elsewhere are dropped.
// Returns how many were handled. REQUIRES: endpoint is non-blocking.
inline constexpr int kTurnDatagrams = 8;  // a station has a handful at most
inline constexpr int kTurnDatagramBytes = 2048;
int ReceiveTurn(platform::UdpEndpoint& endpoint, const platform::Ipv4Address& source,
                const std::function<void(const uint8_t*, int)>& handle);

// The host file of a plant file: made with (Write), or compared with
// (Matches) the content PlantFileBytes gives seed. False with *error (why,
// or where it differs).
bool WritePlantFile(const std::string& path, uint32_t seed, uint64_t bytes, std::string* error);
bool PlantFileMatches(const std::string& path, uint32_t seed, uint64_t bytes, std::string* error);

}  // namespace node
