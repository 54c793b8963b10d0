/*
 * Serves the server's counters over HTTP in the Prometheus text format through prometheus-cpp. A
 * MetricsEndpoint owns one Exposer and one ServerCollectable. Start builds both, and on each
 * scrape the exposer's worker threads call Collect, which turns the server's station health and
 * job totals into metric families through CollectServerMetrics. Stop and Park first Detach the
 * collectable, so that Collect reads no server afterwards. Stop then destroys the exposer, while
 * Park keeps it until the process ends. MetricsListenError probes an address before a reload gives
 * up a working endpoint.
 */
#include "daemon/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "log/Log.h"
#include "platform/udp_endpoint.h"
#include "server/Ruvevivad.h"

namespace lodexd {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Creates an empty family of the given type; Add fills its samples.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  return MetricFamily{name, help, type, {}};
}

// An empty label name yields an unlabelled sample; the process-wide totals use this through {}.
// The value goes into the counter or the gauge slot according to the family's type, so every
// sample in a family has that one type.
void Add(MetricFamily* family, ClientMetric::Label label, double value) {
  ClientMetric metric;
  if (!label.name.empty()) metric.label.push_back(std::move(label));
  (family->type == MetricType::Counter ? metric.counter.value : metric.gauge.value) = value;
  family->metric.push_back(std::move(metric));
}

// Station 12 gives the label station="12".
ClientMetric::Label Station(int station) { return {"station", std::to_string(station)}; }

}  // namespace

// Holds the server until Detach; a scrape that comes later gets nothing.
// Thread-safe: the exposer's threads collect, the owner detaches.
class ServerCollectable final : public prometheus::Collectable {
 public:
  // Keeps a pointer and does not own the server.
  explicit ServerCollectable(MRUVEvivad& server) : server_(&server) {}
  std::vector<MetricFamily> Collect() const override {
    std::lock_guard<std::mutex> guard(lock_);
    // After Detach, a scrape receives no families at all.
    if (server_ == nullptr) return {};
    return CollectServerMetrics(*server_);
  }
  // Waits for a scrape in progress (a copy of counters), then lets go.
  void Detach() {
    // Taking the lock waits for any Collect in progress. Once Detach returns, no later Collect
    // reads the server.
    std::lock_guard<std::mutex> guard(lock_);
    server_ = nullptr;
  }

 private:
  mutable std::mutex lock_;
  MRUVEvivad* server_;  // guarded by lock_
};

namespace {
// Exposers left to end with the process (Park): still reachable, so that
// nobody takes them for a leak.
std::vector<std::unique_ptr<prometheus::Exposer>>& Parked() {
  // Allocated once and never freed, so parked exposers are not destroyed even by static
  // destruction at exit.
  static auto* parked = new std::vector<std::unique_ptr<prometheus::Exposer>>;
  return *parked;
}
}  // namespace

// Takes the health and totals snapshots once, at the start, and converts every count to double.
// The families are always returned in the order listed at the end.
std::vector<MetricFamily> CollectServerMetrics(MRUVEvivad& server) {
  const std::vector<StationHealth> health = server.GetStationHealth();
  const JobTotals totals = server.GetJobTotals();

  MetricFamily recordsIn = Family("lodex_station_records_in_total",
                                  "Records (DATA) accepted from the station.", MetricType::Counter);
  MetricFamily recordsOut = Family("lodex_station_records_out_total",
                                   "Records sent to the station and acknowledged.",
                                   MetricType::Counter);
  MetricFamily repeats =
      Family("lodex_station_repeats_total", "Records sent again to the station.",
             MetricType::Counter);
  MetricFamily nacks = Family("lodex_station_nacks_total", "NACKs received from the station.",
                              MetricType::Counter);
  MetricFamily resets = Family("lodex_station_resets_total",
                               "Link resets after unanswered repetitions.", MetricType::Counter);
  MetricFamily rtt = Family("lodex_station_rtt_seconds",
                            "Smoothed round trip from a DATA to its DACK (once measured).",
                            MetricType::Gauge);
  MetricFamily lastHeard = Family("lodex_station_last_heard_seconds",
                                  "Seconds since the station's last frame.", MetricType::Gauge);
  MetricFamily openJobs =
      Family("lodex_station_open_jobs", "Jobs the station has open.", MetricType::Gauge);
  // Each station in the health list adds one sample to each of these families, except rtt.
  for (const StationHealth& row : health) {
    Add(&recordsIn, Station(row.station), static_cast<double>(row.recordsIn));
    Add(&recordsOut, Station(row.station), static_cast<double>(row.recordsOut));
    Add(&repeats, Station(row.station), static_cast<double>(row.repeatsSent));
    Add(&nacks, Station(row.station), static_cast<double>(row.nacksReceived));
    Add(&resets, Station(row.station), static_cast<double>(row.resets));
    // A negative rttMs means no round trip has been measured yet, so that station has no rtt
    // sample. Otherwise milliseconds become seconds: 250 ms gives 0.25.
    if (row.rttMs >= 0) Add(&rtt, Station(row.station), row.rttMs / 1000.0);
    Add(&lastHeard, Station(row.station), static_cast<double>(row.lastHeardSecondsAgo));
    Add(&openJobs, Station(row.station), static_cast<double>(row.openJobs));
  }

  MetricFamily bytesRead = Family("lodex_station_bytes_read_total",
                                  "Data bytes the station read (files, listings, reports), "
                                  "counted when its job ends.",
                                  MetricType::Counter);
  MetricFamily bytesWritten = Family("lodex_station_bytes_written_total",
                                     "Data bytes the station wrote, counted when its job ends.",
                                     MetricType::Counter);
  for (const auto& [station, traffic] : totals.stations) {
    Add(&bytesRead, Station(station), static_cast<double>(traffic.bytesRead));
    Add(&bytesWritten, Station(station), static_cast<double>(traffic.bytesWritten));
  }
  MetricFamily jobs = Family("lodex_jobs_ended_total",
                             "Jobs ended, by result: ok or the error number sent to the node.",
                             MetricType::Counter);
  // A negative result code is labelled "ok"; any other code is labelled by its number, so 5 gives
  // result="5".
  for (const auto& [error, count] : totals.endedByResult) {
    Add(&jobs, {"result", error < 0 ? "ok" : std::to_string(error)}, static_cast<double>(count));
  }

  MetricFamily received = Family("lodex_datagrams_received_total",
                                 "UDP datagrams received.", MetricType::Counter);
  Add(&received, {}, static_cast<double>(server.GetPacketCount()));
  MetricFamily dropped = Family("lodex_allowfrom_dropped_total",
                                "Datagrams dropped because their source is not in AllowFrom.",
                                MetricType::Counter);
  Add(&dropped, {},
      static_cast<double>(static_cast<uint64_t>(server.Socket().GetDroppedCount())));
  MetricFamily logDropped = Family("lodex_log_lines_dropped_total",
                                   "Log lines lost: dropped because the log queue was full, or "
                                   "not taken by the log file (a full disk).",
                                   MetricType::Counter);
  Add(&logDropped, {}, static_cast<double>(LogDroppedTotal()));
  MetricFamily journalDropped =
      Family("lodex_journal_lines_dropped_total",
             "Transfer journal lines lost: dropped because its queue was full, or not taken by "
             "its file (a full disk, a file that cannot be opened).",
             MetricType::Counter);
  Add(&journalDropped, {}, static_cast<double>(server.GetJournalDropped()));
  MetricFamily build = Family("lodex_build_info", "The server's version.", MetricType::Gauge);
  // A constant gauge of 1 whose only information is the version label.
  Add(&build, {"version", LODEX_VERSION}, 1);

  return {std::move(recordsIn), std::move(recordsOut), std::move(repeats),
          std::move(nacks),     std::move(resets),     std::move(rtt),
          std::move(lastHeard), std::move(openJobs),   std::move(bytesRead),
          std::move(bytesWritten), std::move(jobs),    std::move(received),
          std::move(dropped),   std::move(logDropped), std::move(journalDropped),
          std::move(build)};
}

namespace {

// HTTP workers, and how long one waits for a client's request.
constexpr int kHttpWorkers = 4;
// 5 s keeps the worker time-out below the 10 s scrape time-out mentioned above.
constexpr int kHttpRequestTimeoutMs = 5000;

// The HTTP server's settings. A worker serves one connection at a time, so
// an idle or slow client holds one until the request time-out: several
// workers, a time-out well inside a scraper's own (10 s by default) and no
// keep-alive keep such a client from leaving the endpoint dark.
std::vector<std::string> ExposerOptions(const std::string& address) {
  // prometheus-cpp reads this list as alternating option names and values.
  return {"listening_ports",    address,
          "num_threads",        std::to_string(kHttpWorkers),
          "request_timeout_ms", std::to_string(kHttpRequestTimeoutMs),
          "enable_keep_alive",  "no"};
}

}  // namespace

// Returns the strerror text when a TCP listen on ip:port fails right now, and "" when the port is
// free. It also returns "" for anything it cannot parse: a host name, no colon, or a port of 0 or
// above 65535. For example, "localhost:9100" yields "" because ParseIpv4 rejects the host name.
std::string MetricsListenError(const std::string& address) {
  const size_t colon = address.rfind(':');
  uint32_t ip = 0;
  int port = 0;
  if (colon == std::string::npos || !platform::ParseIpv4(address.substr(0, colon), &ip)) return "";
  const std::string digits = address.substr(colon + 1);
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (parsed != std::errc() || port <= 0 || port > 65535) return "";
  const int error = platform::TcpListenError(ip, port);
  return error == 0 ? "" : std::strerror(error);
}

MetricsEndpoint::MetricsEndpoint() = default;

// Stopping here joins the exposer's threads before the collectable goes away.
MetricsEndpoint::~MetricsEndpoint() { Stop(); }

// Calls Stop first, so a failed Start leaves no endpoint at all. The error text prefers the
// probe's reason over the exception message.
bool MetricsEndpoint::Start(MRUVEvivad& server, const std::string& address, std::string* error) {
  Stop();
  try {
    auto exposer = std::make_unique<prometheus::Exposer>(ExposerOptions(address));
    collectable_ = std::make_shared<ServerCollectable>(server);
    exposer->RegisterCollectable(collectable_);
    // exposer_ is set only after registration succeeds; on an exception, the local exposer is
    // destroyed when the block unwinds.
    exposer_ = std::move(exposer);
  } catch (const std::exception& failure) {
    collectable_.reset();
    const std::string reason = MetricsListenError(address);
    *error = "cannot serve metrics on " + address + ": " + (reason.empty() ? failure.what() : reason);
    return false;
  }
  return true;
}

void MetricsEndpoint::Stop() {
  // Detach runs before the reset, so no thread still running can collect from the server.
  if (collectable_) collectable_->Detach();
  exposer_.reset();  // joins the exposer's threads
  // Released only after the threads that used it have been joined.
  collectable_.reset();
}

void MetricsEndpoint::Park() {
  if (collectable_) collectable_->Detach();
  // The exposer is handed to Parked(), so it is never destroyed and its threads are never joined.
  if (exposer_) Parked().push_back(std::move(exposer_));
  collectable_.reset();
}

// Returns the port the exposer actually listens on, or 0 when nothing is served.
int MetricsEndpoint::Port() const {
  if (!exposer_) return 0;
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace lodexd
