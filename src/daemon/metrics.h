// The service's counters for the plant's monitoring, served over HTTP in the
// Prometheus text format (MetricsListen) by prometheus-cpp's exposer, on
// threads of its own. A scrape copies snapshots the server keeps for any
// thread (the link health, the job totals, counters): it holds no lock of
// the link longer than a copy and never waits for the worker, so scraping
// never holds up a node.
//
// Owner's thread: Start, Stop, Park, destruction. The server must outlive the
// endpoint's serving: Stop or Park before the server goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

class MRUVEvivad;

namespace prometheus {
class Exposer;
}

namespace lodexd {

// The metric families of server as one scrape shows them: per station
// (label station) records in and out, repeats, NACKs, link resets, smoothed
// round trip, seconds since last heard, open jobs, bytes nodes read and
// wrote; jobs ended by result (label result: ok or the error number);
// datagrams received and dropped by AllowFrom; log and journal lines
// dropped; build information. Any thread.
std::vector<prometheus::MetricFamily> CollectServerMetrics(MRUVEvivad& server);

// What keeps an endpoint from listening on address ("IP:PORT") now, in the
// system's words; "" when nothing does, or for a port of 0 or an address
// that is none (the settings check refuses those).
std::string MetricsListenError(const std::string& address);

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Serves server's metrics at http://address/metrics (address "IP:PORT";
  // port 0 picks a free one). An endpoint already serving is stopped first.
  // False with *error when it cannot listen there.
  bool Start(MRUVEvivad& server, const std::string& address, std::string* error);
  // Stops serving; waits for the HTTP server's threads (up to about 2 s).
  void Stop();
  // For the end of the process: scrapes from now on get no metrics and never
  // touch the server, and the HTTP server is left to end with the process
  // instead of being waited for, so a stop stays quick.
  void Park();
  bool IsServing() const { return exposer_ != nullptr; }
  // The port it listens on, or 0.
  int Port() const;

 private:
  std::shared_ptr<class ServerCollectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace lodexd
