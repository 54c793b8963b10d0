// End-to-end test fixture: a real MRUVEvivad on a free UDP port in this
// process, with a temporary directory mapped as the node path "/ED", and
// nodes that talk to it over loopback UDP, in-process (Connect) or through
// the lodex-node command line (RunTool).
//
// Each station uses one local UDP port for the fixture's whole life: the
// server answers a station at the address it first heard it from. A link
// from Connect and a RunTool of the same station must therefore not be open
// at the same time.
//
// Construct, use and destroy a TestServer on the test's thread, which also
// plays the window's part of draining the log (Log, WaitForLog).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/strict_node.h"
#include "common/temp_files.h"
#include "common/time_zone.h"
#include "common/tool_run.h"
#include "common/wait.h"
#include "log/Log.h"
#include "node/node_client.h"
#include "node/node_link.h"
#include "node/node_tool.h"
#include "platform/udp_endpoint.h"
#include "server/Ruvevivad.h"
#include "server/engine.h"

namespace lodextest {

struct TestServerOptions {
  // The TZ the server's local times use while it runs (a POSIX rule such as
  // "CET-1CEST,M3.5.0,M10.5.0/3"); empty leaves TZ as it is.
  std::string timeZone;
  uint32_t logMask = LOG_USER_MESSAGES | LOG_TRANSACTIONS;
};

// Supplies the bytes of a string as blocks.
class StringSource : public node::BlockSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  long Read(uint8_t* data, size_t capacity, std::string*) override {
    const size_t n = std::min(capacity, bytes_.size() - offset_);
    std::memcpy(data, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

// A node in this process: a link to the server, opened on construction, and
// its client. As strict as a real node: the test fails on anything it
// received that a real node would not accept.
struct TestNode {
  TestNode(const node::NodeLinkOptions& options, uint16_t localPort)
      : link(options), openStatus(link.Open(localPort)), client(link, {}) {}
  ~TestNode() { nodetest::ExpectNoViolations(link, client); }
  node::NodeLink link;
  node::LinkStatus openStatus;
  node::NodeClient client;
};

class TestServer {
 public:
  static constexpr char kShare[] = "/ED";  // node path of the temporary directory

  explicit TestServer(const TestServerOptions& options = {}) : logMask_(options.logMask) {
    EXPECT_TRUE(share_.ok()) << "cannot create a temporary directory";
    // Before the server's threads exist: nothing reads TZ meanwhile.
    if (!options.timeZone.empty()) zone_.emplace(options.timeZone);
    server_ = std::make_unique<MRUVEvivad>(0);
    server_->SetPaths({{kShare, share_.Path()}});
  }

  ~TestServer() {
    server_.reset();  // the worker and the receive thread end here, the jobs with them
    log_.Lines();  // takes the server's last lines off the process queue
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  MRUVEvivad& Server() { return *server_; }
  uint16_t Port() const { return static_cast<uint16_t>(server_->GetPort()); }

  // The host directory behind kShare, and host paths below it.
  const std::string& ShareDir() const { return share_.Path(); }
  std::string HostPath(const std::string& relative) const { return share_.File(relative); }

  // Writes a file below the share, creating its directories.
  void WriteFile(const std::string& relative, const std::string& contents) const {
    std::filesystem::create_directories(std::filesystem::path(HostPath(relative)).parent_path());
    EXPECT_TRUE(testfiles::WriteWhole(HostPath(relative), contents)) << relative;
  }
  std::string ReadFile(const std::string& relative) const {
    return testfiles::ReadWhole(HostPath(relative));
  }

  // The local UDP port of station, the same on every call.
  uint16_t StationPort(int station) {
    uint16_t& port = stationPorts_[station];
    if (port == 0) port = FreeUdpPort();
    return port;
  }

  // Options that reach this server as station, from the station's port.
  node::NodeLinkOptions LinkOptions(int station,
                                    int serverStation = node::kDefaultServerStation) const {
    node::NodeLinkOptions options;
    options.ownStation = station;
    options.serverStation = serverStation;
    options.server = platform::Ipv4Address::Loopback(Port());
    options.retryIntervalMs = 100;
    options.retryLimit = 50;
    return options;
  }

  // An in-process node, its link open on the station's port. Null (with a
  // test failure) when the port cannot be bound.
  std::unique_ptr<TestNode> Connect(int station, int serverStation = node::kDefaultServerStation) {
    auto testNode =
        std::make_unique<TestNode>(LinkOptions(station, serverStation), StationPort(station));
    if (testNode->openStatus != node::LinkStatus::kOk) {
      ADD_FAILURE() << testNode->link.LastError();
      return nullptr;
    }
    return testNode;
  }

  // Runs "lodex-node --port P --station S --local-port L --timeout 10 args..."
  // in this process. args may override any of these options.
  testutil::ToolRun RunTool(int station, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--port",       std::to_string(Port()),
                                      "--station",    std::to_string(station),
                                      "--local-port", std::to_string(StationPort(station)),
                                      "--timeout",    "10"};
    words.insert(words.end(), args.begin(), args.end());
    return testutil::RunTool(words);
  }

  // Every log line since the server started (drains the process queue).
  LogCapture& Log() { return log_; }

  // Waits up to timeout for a log line that contains part.
  bool WaitForLog(const std::string& part,
                  std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    return testutil::WaitUntil([&] { return log_.Contains(part); }, timeout);
  }

 private:
  static uint16_t FreeUdpPort() {
    platform::UdpEndpoint probe;
    if (!probe.Create() || !probe.Bind(0)) {
      ADD_FAILURE() << "no free UDP port";
      return 0;
    }
    return probe.LocalPort();
  }

  LogCapture log_;  // first: catches the server's lines from its start
  testutil::ScopedLogMask logMask_;
  std::optional<testutil::ScopedTimeZone> zone_;  // restored after the server's threads end
  testfiles::TempDir share_{"e2e"};
  std::map<int, uint16_t> stationPorts_;
  std::unique_ptr<MRUVEvivad> server_;
};

}  // namespace lodextest
