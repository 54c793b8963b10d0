// Files end to end: a real server on loopback and the node library reading
// and writing host files, record by record where the order of the records
// is what counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "integration/server_fixture.h"

extern char** environ;

namespace {

using testfiles::RandomBytes;
using testfiles::ReadWhole;
using testfiles::TempDir;
using testfiles::WriteWhole;

using lodextest::TestNode;
using lodextest::StringSource;
using lodextest::TestServer;
using testutil::ToolRun;

constexpr int kStation = 5;
constexpr int kOtherStation = 6;
constexpr int kFirstJob = 40;
constexpr int kProbeJob = 126;  // a job number no exchange here uses
constexpr int kBlock = 248;     // data bytes of a full block from the node
constexpr int kWindowBlocks = 16;

constexpr char kReadMode[] = "8008";
constexpr char kWriteMode[] = "8015";
constexpr char kWindow[] = "0010";
constexpr char kNoCount[] = "00000000";

std::string Code(const uint8_t* record) { return std::string(1, static_cast<char>(record[5])); }

std::string Field(const uint8_t* record, int offset, int length) {
  return std::string(reinterpret_cast<const char*>(record) + offset, static_cast<size_t>(length));
}

// String 1 of a record's chain at 14: its length byte counts itself, the
// text, a space and a zero byte.
std::string ChainString(const uint8_t* record) {
  const int length = record[14] - 14 - 2;
  if (length < 0 || 15 + length > 255) return "<no chain string>";
  return Field(record, 15, length);
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = server_.Connect(kStation);
    ASSERT_NE(node_, nullptr);
    node::NodeClientOptions options;
    options.firstJob = kFirstJob;
    client_ = std::make_unique<node::NodeClient>(node_->link, options);
    ASSERT_TRUE(local_.ok());
  }
  void TearDown() override {
    client_.reset();
    node_.reset();
  }

  std::string Local(const std::string& name) const { return local_.File(name); }

  // The codes of every record that reaches the node before the answer to a
  // probe sent now: an 'E' under kProbeJob, which the server always answers
  // with error 9. Records go out in order, so whatever the server still
  // had to send for earlier requests comes first.
  std::string RecordsBeforeProbe() {
    uint8_t probe[RECORD_SIZE];
    node::ComposeRequest(probe, kStation, kProbeJob, 'E', nullptr, nullptr);
    EXPECT_EQ(node_->link.Send(probe), node::LinkStatus::kOk);
    std::string codes;
    uint8_t record[RECORD_SIZE];
    while (node_->link.Receive(record, 10000) == node::LinkStatus::kOk) {
      if (record[4] == kProbeJob && record[5] == 'L') return codes;
      codes += Code(record);
    }
    ADD_FAILURE() << "no answer to the probe: " << node_->link.LastError();
    return codes;
  }

  TestServer server_;
  std::unique_ptr<TestNode> node_;
  std::unique_ptr<node::NodeClient> client_;
  TempDir local_{"transfer_local"};  // the node's own files
};

TEST_F(TransferTest, FilesOfEverySizeArriveByteIdenticalBothWays) {
  // Around one block (247 and 248 end the server's and the node's full
  // blocks), a window and more, and a file of 4000 windows.
  const size_t kSizes[] = {0, 1, 247, 248, 249, 4096, 1000000};
  for (size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string name = "file" + std::to_string(size);

    const std::string written = RandomBytes(size, static_cast<uint32_t>(size) * 2 + 1);
    WriteWhole(Local(name + ".out"), written);
    ASSERT_TRUE(client_->Put(Local(name + ".out"), "/ED/" + name + ".put"))
        << client_->LastFailure().message;
    EXPECT_TRUE(server_.ReadFile(name + ".put") == written) << "the host file differs";

    const std::string hosted = RandomBytes(size, static_cast<uint32_t>(size) * 2 + 2);
    server_.WriteFile(name + ".get", hosted);
    ASSERT_TRUE(client_->Get("/ED/" + name + ".get", Local(name + ".in")))
        << client_->LastFailure().message;
    EXPECT_TRUE(ReadWhole(Local(name + ".in")) == hosted) << "the received file differs";
  }
  EXPECT_EQ(RecordsBeforeProbe(), "") << "records left over after the transfers";
}

// Blocks of a write only need storing until the last of a window, which the
// node waits to have acknowledged: only that one needs the worker. Waking it
// for every block costs a thread switch each.
TEST_F(TransferTest, AWriteWakesTheWorkerAboutOncePerWindowNotForEveryBlock) {
  constexpr int kWindows = 20;
  const std::string written = RandomBytes(kWindows * kWindowBlocks * kBlock, 77);
  WriteWhole(Local("windows.out"), written);
  const uint64_t before = server_.Server().GetWorkerWakeUps();
  ASSERT_TRUE(client_->Put(Local("windows.out"), "/ED/windows.put"))
      << client_->LastFailure().message;
  const uint64_t wakeUps = server_.Server().GetWorkerWakeUps() - before;
  EXPECT_TRUE(server_.ReadFile("windows.put") == written);
  // The window's last block; the next window's first when it comes before
  // the worker has counted what it stored; the opening and the close.
  EXPECT_LE(wakeUps, 2u * kWindows + 2) << "of " << kWindows * kWindowBlocks << " blocks";
}

// 'K' asks for the opening record of a job again: 'A' for a write job, 'D'
// for a read job. A job opened by 'S' is neither until its 'D'.
TEST_F(TransferTest, RepeatedOpeningRecordFollowsTheJobsDirection) {
  const std::string hosted = RandomBytes(1000, 7);
  server_.WriteFile("read.bin", hosted);
  uint8_t record[RECORD_SIZE];

  // Read job: 'S' -> 'K'; 'K' before the 'D' is refused and the job stays.
  const int readJob = client_->StartJob();
  ASSERT_TRUE(client_->SendRequest('S', kReadMode, {"/ED/read.bin"}));
  ASSERT_TRUE(client_->AwaitRecord(readJob, "K", record)) << client_->LastFailure().message;
  ASSERT_TRUE(client_->SendSimple('K', readJob, nullptr));
  EXPECT_FALSE(client_->AwaitRecord(readJob, "AD", record));
  EXPECT_EQ(client_->LastFailure().errorCode, 6);
  EXPECT_TRUE(server_.WaitForLog("K_in: Fehler, kein gueltiges Flag gesetzt"));

  node::StringSink received;
  uint32_t blocks = 0;
  ASSERT_TRUE(client_->SendRequest('D', kWindow, {"/ED/read.bin"}));
  ASSERT_TRUE(client_->ReceiveBlocks(readJob, received, "O", &blocks, record))
      << client_->LastFailure().message;
  EXPECT_TRUE(received.text == hosted);
  // Now a read job: 'K' brings its 'D' (window 16) again.
  ASSERT_TRUE(client_->SendSimple('K', readJob, nullptr));
  ASSERT_TRUE(client_->AwaitRecord(readJob, "D", record)) << client_->LastFailure().message;
  EXPECT_EQ(Field(record, 6, 4), kWindow);
  ASSERT_TRUE(client_->SendSimple('C', readJob, kNoCount));

  // Write job: 'A' -> 'J'; 'K' brings 'A' again and the write goes on.
  const std::string written = RandomBytes(3 * kBlock, 8);
  const int writeJob = client_->StartJob();
  ASSERT_TRUE(client_->SendRequest('A', kWriteMode, {"/ED/write.bin"}));
  ASSERT_TRUE(client_->AwaitRecord(writeJob, "J", record)) << client_->LastFailure().message;
  ASSERT_TRUE(client_->SendSimple('K', writeJob, nullptr));
  ASSERT_TRUE(client_->AwaitRecord(writeJob, "A", record)) << client_->LastFailure().message;
  EXPECT_EQ(Field(record, 6, 4), "0000");
  StringSource source(written);
  ASSERT_TRUE(client_->SendBlocks(writeJob, kWindowBlocks, source, &blocks));
  ASSERT_TRUE(client_->SendSimple('C', writeJob, kNoCount));
  ASSERT_TRUE(client_->AwaitRecord(writeJob, "G", record)) << client_->LastFailure().message;
  EXPECT_EQ(Field(record, 6, 8), "00000003");
  EXPECT_TRUE(server_.ReadFile("write.bin") == written);

  // The read job ended with its 'C', the write job with its 'G'.
  EXPECT_EQ(RecordsBeforeProbe(), "");
  ASSERT_TRUE(client_->SendSimple('K', readJob, nullptr));
  EXPECT_FALSE(client_->AwaitRecord(readJob, "D", record));
  EXPECT_EQ(client_->LastFailure().errorCode, 4);
}

// The same 'A' again before any data asks for the 'J' again and reopens
// nothing. After data it is a node that starts the file anew (its program
// restarted the copy): the blocks it sent before are dropped rather than
// mixed into the file, which then holds exactly what the node sent after.
TEST_F(TransferTest, RepeatedOpenOfAWriteJobBeforeDataAnswersAgainAfterDataStartsAfresh) {
  const std::string written = RandomBytes(3 * kWindowBlocks * kBlock + 100, 9);
  for (const bool dataBefore : {false, true}) {
    SCOPED_TRACE(dataBefore ? "after a window of data" : "before any data");
    server_.Log().Clear();
    uint8_t record[RECORD_SIZE];
    uint32_t blocks = 0;
    const int job = client_->StartJob();
    ASSERT_TRUE(client_->SendRequest('A', kWriteMode, {"/ED/twice.bin"}));
    ASSERT_TRUE(client_->AwaitRecord(job, "J", record)) << client_->LastFailure().message;
    if (dataBefore) {
      StringSource window(RandomBytes(kWindowBlocks * kBlock, 10));
      ASSERT_TRUE(client_->SendBlocks(job, kWindowBlocks, window, &blocks));  // ends with the 'I'
    }
    ASSERT_TRUE(client_->SendRequest('A', kWriteMode, {"/ED/twice.bin"}));
    ASSERT_TRUE(client_->AwaitRecord(job, "J", record)) << client_->LastFailure().message;
    EXPECT_EQ(Field(record, 6, 8), "00100000");

    StringSource all(written);
    blocks = 0;
    ASSERT_TRUE(client_->SendBlocks(job, kWindowBlocks, all, &blocks));
    ASSERT_TRUE(client_->SendSimple('C', job, kNoCount));
    ASSERT_TRUE(client_->AwaitRecord(job, "G", record)) << client_->LastFailure().message;
    EXPECT_EQ(Field(record, 6, 8), "00000031");  // 49 blocks, counted from the last 'A'
    EXPECT_TRUE(server_.ReadFile("twice.bin") == written);
    EXPECT_EQ(server_.Log().Count("[Lodex] >> Copy /SN05 > /ED/twice.bin ( SERVER )"),
              dataBefore ? 2 : 1);
  }
}

TEST_F(TransferTest, PathsOutsideThePathMapAreRefused) {
  server_.WriteFile("exists.bin", "data");
  struct Case {
    const char* name;
    char code;
    const char* param;
    std::vector<std::string> strings;
    bool openFirst;  // 'S' of a mapped file first, so that the job exists
    int error;
  };
  const Case kCases[] = {
      {"S", 'S', kReadMode, {"/NOWHERE/a.bin"}, false, 50},
      {"A", 'A', kWriteMode, {"/NOWHERE/a.bin"}, false, 50},
      {"D", 'D', kWindow, {"/NOWHERE/a.bin"}, true, 50},
      {"R", 'R', "8001", {"/NOWHERE/a.bin"}, false, 49},
      {"T", 'T', kReadMode, {"/NOWHERE/a.bin", "/H0/A.BIN"}, false, 49},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t record[RECORD_SIZE];
    const int job = client_->StartJob();
    if (c.openFirst) {
      ASSERT_TRUE(client_->SendRequest('S', kReadMode, {"/ED/exists.bin"}));
      ASSERT_TRUE(client_->AwaitRecord(job, "K", record)) << client_->LastFailure().message;
    }
    std::vector<std::string_view> strings(c.strings.begin(), c.strings.end());
    bool sent = false;
    if (strings.size() == 1) {
      sent = client_->SendRequest(c.code, c.param, {strings[0]});
    } else {
      sent = client_->SendRequest(c.code, c.param, {strings[0], strings[1]});
    }
    ASSERT_TRUE(sent);
    EXPECT_FALSE(client_->AwaitRecord(job, "AJKU", record));
    EXPECT_EQ(client_->LastFailure().kind, node::FailureKind::kRefused);
    EXPECT_EQ(client_->LastFailure().errorCode, c.error);
  }
  EXPECT_EQ(RecordsBeforeProbe(), "");
  EXPECT_FALSE(std::filesystem::exists(server_.ShareDir() + "/NOWHERE"));
}

// 'T' of a host file: the server opens the transfer under a job number of
// its own and leads it ('A' -> 'J', blocks, 'C' -> 'G'). Only a listing or
// report sent this way ends with a 'U' under the node's job number.
TEST_F(TransferTest, HostFileIntoNodeFileRunsTheServerLedSequence) {
  const std::string hosted = RandomBytes(40 * kBlock, 10);  // windows with an 'I' between
  server_.WriteFile("src.bin", hosted);
  uint8_t record[RECORD_SIZE];

  const int nodeJob = client_->StartJob();
  ASSERT_TRUE(client_->SendRequest('T', kReadMode, {"/ED/src.bin", "/H0/DEST.BIN"}));
  ASSERT_TRUE(client_->AwaitRecord(node::NodeClient::kAnyJob, "A", record, nodeJob))
      << client_->LastFailure().message;
  const int serverJob = record[4];
  EXPECT_NE(serverJob, nodeJob);
  EXPECT_EQ(ChainString(record), "/H0/DEST.BIN");

  ASSERT_TRUE(client_->SendSimple('J', serverJob, "00100000"));
  node::StringSink received;
  uint32_t blocks = 0;
  ASSERT_TRUE(client_->ReceiveBlocks(serverJob, received, "C", &blocks, record))
      << client_->LastFailure().message;
  EXPECT_EQ(Code(record), "C");
  EXPECT_TRUE(received.text == hosted);
  char count[16];
  std::snprintf(count, sizeof count, "%08X", blocks);
  ASSERT_TRUE(client_->SendSimple('G', serverJob, count));

  EXPECT_EQ(RecordsBeforeProbe(), "") << "a host-file source ends with the 'G'";
  EXPECT_TRUE(server_.WaitForLog("[Lodex] >> Write: COPY TERMI"));
}

// The node is told of a write that did not reach the disk, and never that
// it did: no 'I' for a window that failed, no 'G' at the end.
TEST_F(TransferTest, WriteOntoAFullDiskIsRefusedWithoutAnAcknowledgement) {
  server_.Server().SetPaths({{"/ED", server_.ShareDir()}, {"/FULL", "/dev"}});
  struct Case {
    const char* name;
    size_t size;
  };
  const Case kCases[] = {
      {"refused at the end", kBlock},
      {"refused at the first window", 2 * kWindowBlocks * kBlock},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteWhole(Local("full.out"), RandomBytes(c.size, 11));
    EXPECT_FALSE(client_->Put(Local("full.out"), "/FULL/full"));
    EXPECT_EQ(client_->LastFailure().kind, node::FailureKind::kRefused)
        << client_->LastFailure().message;
    EXPECT_EQ(client_->LastFailure().errorCode, 51);
    EXPECT_EQ(RecordsBeforeProbe(), "");
  }
}

// Another station reading a file that one station replaces gets the old
// content until the writer's transfer ends, then the new, never a mix.
TEST_F(TransferTest, FileReadWhileAnotherStationReplacesItIsWholeOldOrNew) {
  const std::string old = RandomBytes(3 * kWindowBlocks * kBlock + 5, 11);
  const std::string written = RandomBytes(5 * kWindowBlocks * kBlock + 17, 12);
  const std::string twoWindows = written.substr(0, 2 * kWindowBlocks * kBlock);
  server_.WriteFile("growing.bin", old);
  std::unique_ptr<TestNode> reader = server_.Connect(kOtherStation);
  ASSERT_NE(reader, nullptr);
  uint8_t record[RECORD_SIZE];
  uint32_t blocks = 0;

  const int job = client_->StartJob();
  ASSERT_TRUE(client_->SendRequest('A', kWriteMode, {"/ED/growing.bin"}));
  ASSERT_TRUE(client_->AwaitRecord(job, "J", record)) << client_->LastFailure().message;
  StringSource head(twoWindows);
  ASSERT_TRUE(client_->SendBlocks(job, kWindowBlocks, head, &blocks));

  // Two windows of the new content are on the disk, yet not under the name.
  ASSERT_TRUE(reader->client.Get("/ED/growing.bin", Local("early.in")))
      << reader->client.LastFailure().message;
  EXPECT_TRUE(ReadWhole(Local("early.in")) == old);

  StringSource rest(written.substr(twoWindows.size()));
  ASSERT_TRUE(client_->SendBlocks(job, kWindowBlocks, rest, &blocks));
  ASSERT_TRUE(client_->SendSimple('C', job, kNoCount));
  ASSERT_TRUE(client_->AwaitRecord(job, "G", record)) << client_->LastFailure().message;

  ASSERT_TRUE(reader->client.Get("/ED/growing.bin", Local("late.in")))
      << reader->client.LastFailure().message;
  EXPECT_TRUE(ReadWhole(Local("late.in")) == written);
}

// The lodex-node program, started twice for each direction with the same
// station: every run synchronises a new link with a server that still
// knows the station from the run before.
class NodeToolTwiceTest : public ::testing::Test {
 protected:
  // The built program when ctest says where it is (and it is built), else
  // the same code in this process.
  ToolRun Run(const std::vector<std::string>& args) {
    const char* toolDir = std::getenv("LODEX_TOOL_DIR");
    const std::string program = std::string(toolDir ? toolDir : "") + "/lodex-node";
    if (!toolDir || !*toolDir || ::access(program.c_str(), X_OK) != 0) {
      return server_.RunTool(kStation, args);
    }
    std::vector<std::string> words = {program,
                                      "--port",
                                      std::to_string(server_.Port()),
                                      "--station",
                                      std::to_string(kStation),
                                      "--local-port",
                                      std::to_string(server_.StationPort(kStation)),
                                      "--timeout",
                                      "10"};
    words.insert(words.end(), args.begin(), args.end());
    return Spawn(words);
  }

  ToolRun Spawn(const std::vector<std::string>& words) {
    // Inside the share, which the fixture removes whatever the outcome.
    const std::string outPath = server_.HostPath(".tool.out");
    const std::string errPath = server_.HostPath(".tool.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      return run;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
  }

  TestServer server_;
};

TEST_F(NodeToolTwiceTest, GetAndPutRunTwiceInARowWithTheSameStation) {
  const TempDir localDir("tool_local");
  ASSERT_TRUE(localDir.ok());
  const std::string& local = localDir.Path();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::string sent = RandomBytes(20000 + 1000 * run, 20 + run);
    WriteWhole(local + "/put.bin", sent);
    const ToolRun put = Run({"put", local + "/put.bin", "/ED/tool.bin"});
    EXPECT_EQ(put.exitCode, 0) << put.err;
    EXPECT_TRUE(server_.ReadFile("tool.bin") == sent);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::string hosted = RandomBytes(30000 + 1000 * run, 30 + run);
    server_.WriteFile("hosted.bin", hosted);
    const ToolRun get = Run({"get", "/ED/hosted.bin", local + "/got.bin"});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_TRUE(ReadWhole(local + "/got.bin") == hosted);
  }
}

}  // namespace
