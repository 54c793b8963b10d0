// The winlodexd program end to end: started on a free port with a temporary
// settings file, it reports readiness, serves a node, takes a changed path
// map on SIGHUP (and keeps the map in force when the new one has a bad row),
// writes the journal's priorities, logs the stations' link health on SIGUSR1,
// refuses bad settings, and ends with status 0 on SIGTERM and SIGINT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "common/wait.h"
#include "daemon/daemon.h"
#include "daemon_process.h"
#include "common/strict_node.h"
#include "node/node_client.h"
#include "node/node_link.h"
#include "platform/udp_endpoint.h"

namespace {

using daemontest::DaemonProcess;
using daemontest::NotifySocket;

constexpr char kListening[] = "[Socket] Listening on UDP port ";
constexpr int kStation = 9;

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_.File("ed"));
    std::filesystem::create_directories(dir_.File("h0"));
    ASSERT_TRUE(testfiles::WriteWhole(dir_.File("ed/a.txt"), "file of /ED\n"));
    ASSERT_TRUE(testfiles::WriteWhole(dir_.File("h0/b.txt"), "file of /H0\n"));
    platform::UdpEndpoint probe;
    ASSERT_TRUE(probe.Create() && probe.Bind(0));
    nodePort_ = probe.LocalPort();
  }

  void WriteSettings(const std::string& text) { ASSERT_TRUE(testfiles::WriteWhole(config_, text)); }
  std::string Row(int n, const char* rtos, const char* hostDir) const {
    return "RTOSPath" + std::to_string(n) + "=" + rtos + "\nServerPath" + std::to_string(n) + "=" +
           dir_.File(hostDir) + "\n";
  }

  std::vector<std::string> Args() const { return {"--config", config_, "--port", "0"}; }

  // The port the daemon reports in its listening line; 0 when it does not.
  static uint16_t PortOf(DaemonProcess& daemon, std::string* listeningLine = nullptr) {
    const std::string line = daemon.WaitForLine(kListening);
    if (listeningLine) *listeningLine = line;
    const size_t at = line.find(kListening);
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(at + sizeof kListening - 1)));
  }

  // Fetches nodePath through the daemon at port as a node would; the file's
  // contents, or "refused" when the server answers with an error.
  std::string Fetch(uint16_t port, const std::string& nodePath) {
    node::NodeLink link(LinkOptions(port));
    if (link.Open(nodePort_) != node::LinkStatus::kOk) return "cannot open " + link.LastError();
    node::NodeClient client(link, {});
    return Fetch(link, client, nodePath);
  }
  // The same over a link that stays open: the exchange's last record has
  // been taken by the server's link, not necessarily served yet, when it
  // returns; a link opened afresh after it could make the server drop it.
  std::string Fetch(node::NodeLink& link, node::NodeClient& client, const std::string& nodePath) {
    const std::string local = dir_.File("fetched");
    std::filesystem::remove(local);
    const bool fetched = client.Get(nodePath, local);
    nodetest::ExpectNoViolations(link, client);
    if (!fetched) {
      return client.LastFailure().kind == node::FailureKind::kRefused
                 ? "refused"
                 : "failed: " + client.LastFailure().message;
    }
    return testfiles::ReadWhole(local);
  }
  static node::NodeLinkOptions LinkOptions(uint16_t port) {
    node::NodeLinkOptions options;
    options.ownStation = kStation;
    options.server = platform::Ipv4Address::Loopback(port);
    options.retryIntervalMs = 100;
    options.retryLimit = 50;
    return options;
  }

  testfiles::TempDir dir_{"daemon"};
  std::string config_ = dir_.File("winlodexd.ini");
  uint16_t nodePort_ = 0;
};

TEST_F(DaemonProcessTest, ServesReloadsTheMapOnHupAndEndsOnTerm) {
  const std::string logFile = dir_.File("winlodexd.log");
  WriteSettings(Row(1, "/ED", "ed") + "LogToFile=1\nLogFile=" + logFile + "\n");
  NotifySocket notify(dir_.File("notify"));
  DaemonProcess daemon(Args(), {notify.Environment()});
  ASSERT_TRUE(daemon.Started());
  const uint16_t port = PortOf(daemon);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(notify.WaitFor("READY=1")) << "readiness once the socket is bound";
  daemon.WaitForLine("[RUVEvivad] Path: \"/ED\" <-> \"" + dir_.File("ed") + "\"");

  EXPECT_EQ(Fetch(port, "/ED/a.txt"), "file of /ED\n");
  EXPECT_EQ(Fetch(port, "/H0/b.txt"), "refused");

  WriteSettings(Row(1, "/H0", "h0") + "LogMask=3\nLogToFile=1\nLogFile=" + logFile + "\n");
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(notify.WaitFor("RELOADING=1"));
  EXPECT_TRUE(notify.WaitFor("READY=1")) << "the reload is done";
  daemon.WaitForLine("[Main] LogMask: 1 -> 3");
  daemon.WaitForLine("[Main] Path map changed, rows in use: 1");
  daemon.WaitForLine("[RUVEvivad] Path: \"/H0\" <-> \"" + dir_.File("h0") + "\"");

  EXPECT_EQ(Fetch(port, "/H0/b.txt"), "file of /H0\n") << "the new map serves";
  EXPECT_EQ(Fetch(port, "/ED/a.txt"), "refused") << "the old one no longer";
  daemon.WaitForLine("[Lodex] ");  // transactions are logged since the reload

  EXPECT_TRUE(testutil::WaitUntil([&] {
    return testfiles::ReadWhole(logFile).find("[Main] LogMask: 1 -> 3") != std::string::npos;
  })) << "the log file gets the lines too";

  daemon.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
  daemon.WaitForLine("[Main] SIGTERM: stopping");
  daemon.WaitForLine("[RUVEvivad] Shutdown...");
}

TEST_F(DaemonProcessTest, Usr1LogsTheLinkHealthOfEveryStationAndServesOn) {
  WriteSettings(Row(1, "/ED", "ed"));
  DaemonProcess daemon(Args());
  ASSERT_TRUE(daemon.Started());
  const uint16_t port = PortOf(daemon);
  ASSERT_NE(port, 0);

  daemon.Signal(SIGUSR1);  // nobody heard yet: the heading alone
  daemon.WaitForLine("[Main] Station health, 0 station(s):");
  daemon.WaitForLine(
      "[Main] Station  Address                Last heard  RTT ms  Records in  "
      "Records out  Repeats  NACKs  Resets  Open jobs");

  EXPECT_EQ(Fetch(port, "/ED/a.txt"), "file of /ED\n");
  daemon.Signal(SIGUSR1);
  daemon.WaitForLine("[Main] Station health, 1 station(s):");
  const std::string row = daemon.WaitForLine("[Main] SN" + std::to_string(kStation) + " ");
  std::istringstream cells(row.substr(row.find("[Main] ") + 7));
  std::string station, address, lastHeard, rtt;
  uint64_t in = 0, out = 0, repeats = 0, nacks = 0, resets = 0;
  int openJobs = -1;
  cells >> station >> address >> lastHeard >> rtt >> in >> out >> repeats >> nacks >> resets >>
      openJobs;
  ASSERT_FALSE(cells.fail()) << row;
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(nodePort_));
  // The node asked for the file and acknowledged what the server sent: both
  // directions carried records, and a record sent once gave a round trip.
  EXPECT_GT(in, 0u) << row;
  EXPECT_GT(out, 0u) << row;
  EXPECT_NE(rtt, "-") << row;
  EXPECT_EQ(resets, 0u) << row;

  EXPECT_EQ(Fetch(port, "/ED/a.txt"), "file of /ED\n") << "still serving after the report";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
}

// A file the service would refuse is not taken in part: every setting in
// force stays. A reload logs the warnings that are new, not those it logged
// before.
TEST_F(DaemonProcessTest, AReloadOfARefusedFileKeepsEverySettingAndRepeatsNoWarning) {
  const std::string unknownKey = "unknown key AllowFrm (did you mean AllowFrom?)";
  WriteSettings(Row(1, "/ED", "ed") + "AllowFrm=10.1.2.3\n");
  DaemonProcess daemon(Args());
  const uint16_t port = PortOf(daemon);
  ASSERT_NE(port, 0);
  daemon.WaitForLine("[RUVEvivad] Path: \"/ED\"");
  EXPECT_NE(daemon.AllText().find(unknownKey), std::string::npos) << daemon.AllText();

  const struct {
    std::string settings;
    std::string error;
  } refused[] = {
      {"RTOSPath1=/H0\nLogMask=7\n", "path map row 1: RTOSPath1=/H0 has no ServerPath1"},
      {Row(1, "/H0", "h0") + "LogMask=oops\n", "'oops' is not a valid integer value for LogMask"},
      {Row(1, "/H0", "h0") + "ListenAddress=10.1.2\n", "ListenAddress=10.1.2 is no IPv4 address"},
  };
  for (const auto& c : refused) {
    WriteSettings(c.settings);
    daemon.Signal(SIGHUP);
    daemon.WaitForLine("[Main] Error: " + c.error);
    daemon.WaitForLine("[Main] The settings file is refused; the settings in force stay");
    EXPECT_EQ(Fetch(port, "/ED/a.txt"), "file of /ED\n") << c.error;
  }

  // The same warning again is not logged again; a new one is.
  WriteSettings(Row(1, "/ED", "ed") + "AllowFrm=10.1.2.3\nLogMask=7\nJournalFlie=x\n");
  daemon.Signal(SIGHUP);
  daemon.WaitForLine("[Main] LogMask: 1 -> 7");
  daemon.WaitForLine("unknown key JournalFlie (did you mean JournalFile?)");
  daemon.Signal(SIGHUP);
  daemon.WaitForLine("[Main] Nothing changed");
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
  daemon.WaitForLine("[Main] SIGINT: stopping");
  size_t unknownKeyLines = 0;
  for (const std::string& line : daemon.Lines()) unknownKeyLines += line.find(unknownKey) != std::string::npos;
  EXPECT_EQ(unknownKeyLines, 1u) << daemon.AllText();
}

// A scrape of the running service, parsed by the Prometheus client's own
// parser: per station records and bytes, jobs by result, build information.
TEST_F(DaemonProcessTest, MetricsAreScrapedInThePrometheusTextFormat) {
  ASSERT_TRUE(testfiles::WriteWhole(dir_.File("up.txt"), std::string(300, 'u')));
  WriteSettings(Row(1, "/ED", "ed") + "MetricsListen=127.0.0.1:0\n");
  DaemonProcess daemon(Args());
  const uint16_t port = PortOf(daemon);
  ASSERT_NE(port, 0);
  const std::string served = daemon.WaitForLine("[Main] Metrics served on http://127.0.0.1:");
  const std::string url = served.substr(served.find("http://"));

  {
    // One link for the three exchanges: each job ends before the next starts.
    node::NodeLink link(LinkOptions(port));
    ASSERT_EQ(link.Open(nodePort_), node::LinkStatus::kOk);
    node::NodeClient client(link, {});
    EXPECT_EQ(Fetch(link, client, "/ED/a.txt"), "file of /ED\n");  // 12 bytes read
    EXPECT_EQ(Fetch(link, client, "/ED/missing.txt"), "refused");   // error 50
    ASSERT_TRUE(client.Put(dir_.File("up.txt"), "/ED/up.txt")) << client.LastFailure().message;
  }

  std::map<std::string, double> samples;  // "name{label=value}" -> value
  std::string types;
  FILE* scrape = ::popen((LODEX_PYTHON " " LODEX_TEST_SOURCE_DIR "/daemon/scrape_metrics.py " + url).c_str(), "r");
  ASSERT_NE(scrape, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, scrape) != nullptr) {
    const nlohmann::json sample = nlohmann::json::parse(line);
    std::string key = sample["name"];
    for (const auto& [name, value] : sample["labels"].items()) {
      key += "{" + name + "=" + value.get<std::string>() + "}";
    }
    samples[key] = sample["value"];
  }
  ASSERT_EQ(::pclose(scrape), 0) << "the answer could not be parsed";
  const std::string station = "{station=" + std::to_string(kStation) + "}";
  EXPECT_GT(samples["lodex_station_records_in_total" + station], 0);
  EXPECT_GT(samples["lodex_station_records_out_total" + station], 0);
  EXPECT_EQ(samples.count("lodex_station_resets_total" + station), 1u);
  EXPECT_EQ(samples.count("lodex_station_last_heard_seconds" + station), 1u);
  EXPECT_EQ(samples.count("lodex_station_rtt_seconds" + station), 1u);
  EXPECT_EQ(samples["lodex_station_bytes_read_total" + station], 12);
  EXPECT_EQ(samples["lodex_station_bytes_written_total" + station], 300);
  EXPECT_EQ(samples["lodex_jobs_ended_total{result=ok}"], 2);
  EXPECT_EQ(samples["lodex_jobs_ended_total{result=50}"], 1);
  EXPECT_EQ(samples["lodex_allowfrom_dropped_total"], 0);
  EXPECT_EQ(samples["lodex_log_lines_dropped_total"], 0);
  EXPECT_EQ(samples["lodex_journal_lines_dropped_total"], 0);
  EXPECT_GT(samples["lodex_datagrams_received_total"], 0);
  EXPECT_EQ(samples[std::string("lodex_build_info{version=") + LODEX_VERSION + "}"], 1);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
}

// ListenAddress binds one address of the host: a node that sends to another
// one is not heard.
TEST_F(DaemonProcessTest, ListenAddressServesThatAddressOnly) {
  WriteSettings(Row(1, "/ED", "ed") + "ListenAddress=127.0.0.2\n");
  DaemonProcess daemon(Args());
  std::string listening;
  const uint16_t port = PortOf(daemon, &listening);
  ASSERT_NE(port, 0);
  EXPECT_NE(listening.find("of 127.0.0.2"), std::string::npos) << listening;

  node::NodeLinkOptions options;
  options.ownStation = kStation;
  options.server = platform::Ipv4Address{0x7F000002u, port};
  node::NodeLink link(options);
  ASSERT_EQ(link.Open(nodePort_), node::LinkStatus::kOk) << link.LastError();
  node::NodeClient client(link, {});
  const std::string local = dir_.File("fetched");
  ASSERT_TRUE(client.Get("/ED/a.txt", local)) << client.LastFailure().message;
  EXPECT_EQ(testfiles::ReadWhole(local), "file of /ED\n");
  EXPECT_NE(Fetch(port, "/ED/a.txt"), "file of /ED\n") << "127.0.0.1 is not served";

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
}

// A reload warns that ListenAddress and Port wait for a restart only while
// they differ from what is served: going back to them needs nothing.
TEST_F(DaemonProcessTest, AReloadBackToThePortServedWarnsOfNothing) {
  platform::UdpEndpoint probe;
  ASSERT_TRUE(probe.Create() && probe.Bind(0));
  const uint16_t served = probe.LocalPort();
  probe.Close();
  const std::string map = Row(1, "/ED", "ed");
  WriteSettings(map + "Port=" + std::to_string(served) + "\n");
  DaemonProcess daemon({"--config", config_});
  ASSERT_EQ(PortOf(daemon), served);
  const std::string waits = "[Main] Warning: ListenAddress and Port take effect at the next start";

  const struct {
    std::string keys;
    const char* logged;  // the reload's own line, to wait for
    bool warned;
  } reloads[] = {
      {"Port=" + std::to_string(served == 65535 ? 65534 : served + 1) + "\nLogMask=3\n",
       "[Main] LogMask: 1 -> 3", true},
      {"Port=" + std::to_string(served) + "\nLogMask=1\n", "[Main] LogMask: 3 -> 1", false},
      {"Port=" + std::to_string(served) + "\nListenAddress=127.0.0.1\nLogMask=3\n",
       "[Main] LogMask: 1 -> 3", true},
      {"Port=" + std::to_string(served) + "\nListenAddress=0.0.0.0\nLogMask=1\n",
       "[Main] LogMask: 3 -> 1", false},
  };
  for (const auto& c : reloads) {
    SCOPED_TRACE(c.keys);
    WriteSettings(map + c.keys);
    const size_t before = daemon.Lines().size();
    daemon.Signal(SIGHUP);
    daemon.WaitForLine(c.logged);
    daemon.Signal(SIGUSR1);  // its line comes after everything of the reload
    daemon.WaitForLine("[Main] Station health");
    size_t warnings = 0;
    for (size_t i = before; i < daemon.Lines().size(); ++i) {
      warnings += daemon.Lines()[i].find(waits) != std::string::npos;
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u) << daemon.AllText();
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
}

// Metrics that could not listen (a busy port) are tried again by the next
// reload, though the file did not change, and the failure names its reason.
TEST_F(DaemonProcessTest, MetricsThatCouldNotListenAreTriedAgainByAReload) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  WriteSettings(Row(1, "/ED", "ed") + "MetricsListen=" + endpoint + "\n");
  DaemonProcess daemon(Args());
  ASSERT_NE(PortOf(daemon), 0);
  daemon.WaitForLine("[Main] cannot serve metrics on " + endpoint + ": Address already in use");
  ::close(busy);
  daemon.Signal(SIGHUP);
  daemon.WaitForLine("[Main] Metrics: trying " + endpoint + " again");
  daemon.WaitForLine("[Main] Metrics served on http://" + endpoint + "/metrics");
  daemon.Signal(SIGHUP);
  daemon.WaitForLine("[Main] Nothing changed");  // serving now: nothing to try again

  // Moving to a busy port keeps the endpoint that works.
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  address.sin_port = 0;
  length = sizeof address;
  ASSERT_EQ(::bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(second, 1), 0);
  ASSERT_EQ(::getsockname(second, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string busyNow = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  WriteSettings(Row(1, "/ED", "ed") + "MetricsListen=" + busyNow + "\n");
  daemon.Signal(SIGHUP);
  daemon.WaitForLine("[Main] Metrics stay on " + endpoint + ": " + busyNow +
                     " cannot be listened on now");
  ::close(second);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitOk);
}

// A journal or pipe that takes nothing more (its buffer full) must not keep
// the service from SIGTERM: the main loop never waits on stderr. What it
// never took is said in the log file.
TEST_F(DaemonProcessTest, AStalledStderrDoesNotKeepItFromStopping) {
  ASSERT_TRUE(testfiles::WriteWhole(dir_.File("ed/big.txt"), std::string(300000, 'b')));
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal's stream" : "a pipe");
    platform::UdpEndpoint probe;
    ASSERT_TRUE(probe.Create() && probe.Bind(0));
    const uint16_t port = probe.LocalPort();
    probe.Close();
    const std::string logFile = dir_.File(journal ? "journal.log" : "pipe.log");
    // Packets logged: far more lines than the stream's buffer holds.
    WriteSettings(Row(1, "/ED", "ed") + "Port=" + std::to_string(port) +
                  "\nLogMask=7\nLogToFile=1\nLogFile=" + logFile + "\n");
    DaemonProcess daemon({"--config", config_}, {}, journal);
    ASSERT_EQ(PortOf(daemon), port);
    EXPECT_EQ(Fetch(port, "/ED/big.txt").size(), 300000u);  // nobody reads stderr meanwhile
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExitWithoutReading(), lodexd::kExitOk);
    EXPECT_NE(testfiles::ReadWhole(logFile).find("[Log] stderr took nothing for 2 s at the stop: "),
              std::string::npos);
  }
}

TEST_F(DaemonProcessTest, OnTheJournalEveryLineCarriesItsPriority) {
  WriteSettings(Row(1, "/ED", "ed"));
  DaemonProcess serving(Args(), {}, /*journal=*/true);
  std::string listening;
  const uint16_t port = PortOf(serving, &listening);
  ASSERT_NE(port, 0);
  EXPECT_EQ(listening.rfind(std::string("<6>") + kListening, 0), 0u) << listening;

  // A second daemon on the same port cannot bind it: errors are "<3>",
  // and they say why; warnings (an unknown key) are "<4>".
  WriteSettings(Row(1, "/ED", "ed") + "Colour=blue\n");
  DaemonProcess second({"--config", config_, "--port", std::to_string(port)}, {}, true);
  second.WaitForLine("<4>[Main] Warning: line 3: unknown key Colour; ignored");
  second.WaitForLine("<3>[Socket] Cannot listen on every address, UDP port " +
                     std::to_string(port) + ": Address already in use");
  second.WaitForLine("<3>[Main] Cannot serve: every address, UDP port " + std::to_string(port) +
                     " cannot be bound: Address already in use (another server listens on "
                     "this port: servers share a port only when each listens on an address of "
                     "its own)");
  EXPECT_EQ(second.WaitForExit(), lodexd::kExitFailed);

  serving.Signal(SIGTERM);
  EXPECT_EQ(serving.WaitForExit(), lodexd::kExitOk);
  for (const std::string& line : serving.Lines()) {
    EXPECT_TRUE(line.rfind("<6>", 0) == 0) << line;  // the map /ED warns of nothing
  }
  for (const std::string& line : second.Lines()) {
    EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<4>", 0) == 0 ||
                line.rfind("<3>", 0) == 0)
        << line;
  }
}

TEST_F(DaemonProcessTest, SettingsItCannotTakeStopItBeforeItServes) {
  const struct {
    std::string settings;  // empty: no file at all
    std::string message;
  } cases[] = {
      {"", "cannot read " + config_},
      {"LogMask=abc\n", "'abc' is not a valid integer value for LogMask"},
      {"RTOSPath2=/ED\n", "path map row 2: RTOSPath2=/ED has no ServerPath2"},
      {"LearnSNfromNetwork=0\nOwnStation=300\n", "OwnStation=300 is no station number"},
      {"MetricsListen=localhost\n", "MetricsListen=localhost is not ADDRESS:PORT"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(config_);
    if (!c.settings.empty()) WriteSettings(c.settings);
    DaemonProcess daemon(Args());
    EXPECT_EQ(daemon.WaitForExit(), lodexd::kExitConfig) << c.message;
    EXPECT_NE(daemon.AllText().find(c.message), std::string::npos) << daemon.AllText();
    EXPECT_EQ(daemon.AllText().find(kListening), std::string::npos) << daemon.AllText();
  }
}

}  // namespace
