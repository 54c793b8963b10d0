#include "node/node_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/fake_engine.h"

namespace node {
namespace {

using nodetest::FakeEngine;
using nodetest::Record;

struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

std::string ReadAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

ToolRun RunTool(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"lodex-node"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int code = RunNodeTool(static_cast<int>(argv.size()), argv.data(), out, err);
  return ToolRun{code, ReadAll(out), ReadAll(err)};
}

class NodeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lodex_node_tool_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    localPort_ = nodetest::FreeUdpPort();
    ASSERT_NE(localPort_, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The options that reach engine from a fixed local port.
  std::vector<std::string> Options(const FakeEngine& engine, int station = 1) const {
    return {"--port",       std::to_string(engine.Address().port),
            "--station",    std::to_string(station),
            "--local-port", std::to_string(localPort_),
            "--timeout",    "10"};
  }

  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  uint16_t localPort_ = 0;
};

TEST_F(NodeToolTest, WrongCommandLinesExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"list", "/H0"}, "unknown command list"},
      {{"get", "/H0/X"}, "get needs NODEPATH and LOCALFILE"},
      {{"put", "a", "b", "c"}, "put needs LOCALFILE and NODEPATH"},
      {{"--station", "128", "get", "/H0/X", "x"}, "invalid value for --station: '128'"},
      {{"--port=0", "get", "/H0/X", "x"}, "invalid value for --port: '0'"},
      {{"--timeout", "soon", "get", "/H0/X", "x"}, "invalid value for --timeout: 'soon'"},
      {{"get", "/H0/X", "x", "--server-station"}, "option --server-station needs a value"},
      {{"--verbose", "--fast", "get", "/H0/X", "x"}, "unknown option --fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_EQ(run.err.rfind(std::string("lodex-node: ") + c.message + "\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'lodex-node --help'."), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(NodeToolTest, HelpListsEachCommandWithAnExample) {
  const ToolRun run = RunTool({"--help"});
  EXPECT_EQ(run.exitCode, kExitOk);
  for (const char* part : {"get NODEPATH LOCALFILE", "lodex-node get /H0/CONFIG.TXT config.txt",
                           "put LOCALFILE NODEPATH", "lodex-node --station 5 put",
                           "--local-port", "--timeout SECONDS"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run.err, "");
}

TEST_F(NodeToolTest, GetTwiceInARowWithTheSameStation) {
  const std::string content(5000, 'q');
  struct ServeEach {
    std::string content;
    nodetest::ServeFileScript serve;
    void operator()(const Record& request, FakeEngine& engine) {
      if (request[REC_CODE] == 'S') serve = nodetest::ServeFileScript{content};
      serve(request, engine);
    }
  };
  FakeEngine engine(ServeEach{content, {}});
  for (const char* name : {"first.bin", "second.bin"}) {
    SCOPED_TRACE(name);
    const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/DATA.BIN", Path(name)}));
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(Path(name)), content);
  }
  EXPECT_EQ(engine.Socket().GetPeerCount(), 1);
}

TEST_F(NodeToolTest, GetIntoADirectoryTakesTheNodeFileName) {
  FakeEngine engine(nodetest::ServeFileScript{"abc"});
  const ToolRun run = RunTool(Join(Options(engine), {"-v", "get", "/H0/SUB/NAME.TXT", dir_}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(ReadFile(Path("NAME.TXT")), "abc");
  const std::string report = "lodex-node: copied /H0/SUB/NAME.TXT to " + Path("NAME.TXT");
  EXPECT_NE(run.err.find(report + ": 3 bytes"), std::string::npos)
      << run.err;
}

TEST_F(NodeToolTest, PutCopiesTheLocalFile) {
  const std::string content(1000, 'w');
  std::ofstream(Path("in.txt"), std::ios::binary) << content;
  FakeEngine engine(nodetest::StoreFileScript{});
  const ToolRun run = RunTool(Join(Options(engine, 7), {"put", Path("in.txt"), "/H0/OUT.TXT"}));
  EXPECT_EQ(run.exitCode, kExitOk) << run.err;
  EXPECT_EQ(nodetest::ReceivedData(engine.Requests()), content);
  EXPECT_EQ(engine.Requests().front()[1], '7');
}

TEST_F(NodeToolTest, RefusalIsReportedWithTheServersErrorText) {
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    Record l = nodetest::ServerRecord(request[REC_JOB], 'L', "0032");
    l[10] = 0;
    e.Reply(l);
  });
  const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/NONE", Path("x")}));
  EXPECT_EQ(run.exitCode, kExitFailed);
  EXPECT_EQ(run.err,
            "lodex-node: server refused: error 50: >> #LODEX:SN01/:FILE NOT FOUND (NETWORK)\n");
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(NodeToolTest, SilentServerEndsInATimeOutMessage) {
  platform::UdpEndpoint silent;
  ASSERT_TRUE(silent.Create() && silent.Bind(0));
  const ToolRun run = RunTool({"--port", std::to_string(silent.LocalPort()), "--local-port",
                           std::to_string(localPort_), "--timeout", "0.3", "get", "/H0/X",
                           Path("x")});
  EXPECT_EQ(run.exitCode, kExitFailed);
  const std::string expected = "lodex-node: no answer from server 127.0.0.1:" +
                               std::to_string(silent.LocalPort()) + " (station 48): ";
  EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(NodeToolTest, LocalPortInUseIsReported) {
  platform::UdpEndpoint holder;
  ASSERT_TRUE(holder.Create() && holder.Bind(localPort_));
  const ToolRun run =
      RunTool({"--local-port", std::to_string(localPort_), "get", "/H0/X", Path("x")});
  EXPECT_EQ(run.exitCode, kExitFailed);
  EXPECT_NE(run.err.find("cannot bind local UDP port " + std::to_string(localPort_)),
            std::string::npos)
      << run.err;
}

TEST_F(NodeToolTest, InterruptAbortsTheServersJobAndLeavesNoFile) {
  // A test run in the background starts with SIGINT ignored.
  struct sigaction original {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGINT, &byDefault, &original);
  // The server starts sending, then the operator presses Ctrl-C.
  FakeEngine engine([](const Record& request, FakeEngine& e) {
    const int job = request[REC_JOB];
    if (request[REC_CODE] == 'S') e.Reply(nodetest::CountRecord(job, 'K', 0));
    if (request[REC_CODE] == 'D') ::raise(SIGINT);
  });
  const ToolRun run = RunTool(Join(Options(engine), {"get", "/H0/BIG", Path("big.bin")}));
  EXPECT_EQ(run.exitCode, kExitInterrupted);
  EXPECT_EQ(run.err, "lodex-node: interrupted\n");
  EXPECT_TRUE(DirEntries().empty());
  ASSERT_TRUE(engine.WaitForRequests(3));
  const Record abort = engine.Requests()[2];
  EXPECT_EQ(abort[REC_CODE], 'L');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(abort.data() + 6), 4), "000E");
  // The handler is gone again.
  struct sigaction now {};
  sigaction(SIGINT, &original, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace node
