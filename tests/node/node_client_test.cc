/*
 * Drives NodeClient over a real NodeLink against a FakeEngine on loopback and checks what each
 * exchange leaves behind: the call's result, LastFailure(), the files in a fresh temporary
 * directory, and every record the engine received (function codes, job numbers, hex fields, chain
 * strings). Start builds a new engine with a script, a link to it and a client for each case, so
 * Requests() and Codes() begin empty. The scripts run on the engine's thread and answer through
 * Reply, while the test thread blocks inside the client call. Where the node sends a last record
 * it does not wait for, the test waits for it with CodesAfter before reading the codes.
 */
#include "node/node_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "node/fake_engine.h"

namespace node {
namespace {

using nodetest::CountRecord;
using nodetest::FakeEngine;
using nodetest::Record;
using nodetest::ServerRecord;
using testfiles::ReadWhole;
using testfiles::WriteWhole;

// The node's own station; it appears as "05" in the first two characters of every record the
// engine receives from it.
constexpr int kStation = 5;
// First job number the client hands out; a second exchange on the same client uses 18, and failure
// texts name "job 17".
constexpr int kJob = 17;

// Deterministic bytes that differ between seeds; each value is cut to its low 8 bits by the char
// cast, e.g. seed 1 gives (0+7)>>1 = 3 at i=0 and (131+7)>>1 = 69 at i=1.
std::string Content(size_t size, int seed = 1) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 1);
  return s;
}

// Raw bytes of a record slice, used to compare the hex text fields, e.g. the eight-character mode
// word at 6..13.
std::string Field(const Record& r, int offset, int length) {
  return std::string(reinterpret_cast<const char*>(r.data() + offset), static_cast<size_t>(length));
}

// An 'L' refusal as the server would send it: the error as four upper-case hex digits (50 gives
// "0032"), which is how the node reads the server's code.
Record ErrorRecord(int job, int code) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", code);
  Record r = ServerRecord(job, 'L', text);
  // Byte 10 is set to zero instead of the space ServerRecord left right after the four digits.
  r[10] = 0;
  return r;
}

class NodeClientTest : public ::testing::Test {
 protected:
  // Every test uses the temporary directory, so a failed creation stops the test at once.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override {
    // The client holds a reference to the link and the link sends to the engine's socket, so they
    // are released client first, then link, then engine.
    client_.reset();
    link_.reset();
    engine_.reset();
  }

  // A fresh engine with script, a link to it and a client whose first job is kJob.
  void Start(FakeEngine::Script script, int replyTimeoutMs = 10000) {
    // The old client and link go before engine_ is replaced, because replacing it destroys the old
    // engine that the old link still talks to.
    client_.reset();
    link_.reset();
    engine_ = std::make_unique<FakeEngine>(std::move(script));
    NodeLinkOptions options;
    options.ownStation = kStation;
    options.server = engine_->Address();
    // A short retry interval keeps the link's resends quick in these loopback tests.
    options.retryIntervalMs = 100;
    link_ = std::make_unique<NodeLink>(options);
    // The client is built only on an open link; a failed open ends the test here.
    ASSERT_EQ(link_->Open(0), LinkStatus::kOk);
    NodeClientOptions clientOptions;
    clientOptions.firstJob = kJob;
    // 10000 ms by default; tests whose server stays silent pass 300 so the client's wait for an
    // answer fails quickly with kLink.
    clientOptions.replyTimeoutMs = replyTimeoutMs;
    client_ = std::make_unique<NodeClient>(*link_, clientOptions);
  }

  // A file name inside this test's temporary directory.
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Waits until the engine has seen the node's last record (the node does
  // not wait for an answer to it).
  std::string CodesAfter(size_t count) {
    // EXPECT rather than ASSERT: after a timeout the codes received so far are still returned, so
    // the caller's comparison shows what went missing.
    EXPECT_TRUE(engine_->WaitForRequests(count));
    return engine_->Codes();
  }

  // Names() of this directory proves that no target or temporary file was left behind.
  testfiles::TempDir dir_{"node_client"};
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<NodeLink> link_;
  std::unique_ptr<NodeClient> client_;
};

// Walks a Get through every block layout ServeFileScript can produce: empty and partial last
// blocks, a full block followed by an empty one, and windows of 16 that end with or without the
// file.
TEST_F(NodeClientTest, GetReceivesEveryBlockLayout) {
  struct Case {
    size_t size;
    // Traced through ServeFileScript: 8000 bytes are 32 full blocks and one of 64, so a pause
    // follows blocks 16 and 32, giving two 'I'; 3968 bytes are 16 full blocks, one 'I', then the
    // empty 17th and 'O'.
    const char* nodeCodes;  // what the node sends: 'I' after each 16 blocks
  };
  const Case cases[] = {
      {0, "SDC"},      // one empty block
      {247, "SDC"},    // one block "FD"
      {248, "SDC"},    // a full block and an empty one
      {249, "SDC"},    // a full block and one of a byte
      {3967, "SDIC"},  // the 16th block ends the file: 'I', then 'O'
      {3968, "SDIC"},  // 16 full blocks, 'I', the empty 17th
      {8000, "SDIIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case gets its own engine, so the server-side offset and block count start at zero.
    const std::string content = Content(c.size);
    Start(nodetest::ServeFileScript{content});
    const std::string target = Path("copy.bin");
    ASSERT_TRUE(client_->Get("/H0/DATA/F.BIN", target)) << client_->LastFailure().message;
    EXPECT_EQ(ReadWhole(target), content);
    // The download's temporary file must be gone once the target holds the content.
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"copy.bin"});  // no temporary left

    // The 'C' is the node's last record and gets no answer, so the engine is waited on for the
    // full count first.
    EXPECT_EQ(CodesAfter(std::string(c.nodeCodes).size()), c.nodeCodes);
    const auto requests = engine_->Requests();
    const Record& s = requests[0];
    // The 'S' record must carry the node's station, its first job number, the mode word and the
    // path as the first chain string, and the record's end mark.
    EXPECT_EQ(Field(s, 0, 2), "05");
    EXPECT_EQ(s[REC_JOB], kJob);
    EXPECT_EQ(Field(s, 6, 8), "80080010");
    EXPECT_EQ(nodetest::String1(s), "/H0/DATA/F.BIN");
    EXPECT_EQ(s[REC_END_MARK], RECORD_END_MARK);
    const Record& d = requests[1];
    // The 'D' record repeats the path with its own mode word.
    EXPECT_EQ(Field(d, 6, 8), "00100010");
    EXPECT_EQ(nodetest::String1(d), "/H0/DATA/F.BIN");
    // Every record of a Get, 'I' and 'C' included, runs under the job that 'S' opened.
    for (const Record& r : requests) EXPECT_EQ(r[REC_JOB], kJob);
    // Removed so the next case's Get creates the target afresh and the directory check again finds
    // only it.
    std::filesystem::remove(target);
  }
}

// Put must send 'A', one 'B' per 248 bytes and 'C'; unlike a Get, an exact multiple of 248 ends
// with a full 'G' block and no empty one, and an empty file sends no 'B' at all.
TEST_F(NodeClientTest, PutSendsEveryBlockLayout) {
  for (size_t size : {0, 1, 247, 248, 249, 3968, 3969}) {
    SCOPED_TRACE(size);
    const std::string content = Content(size, 3);
    const std::string source = Path("source.bin");
    ASSERT_TRUE(WriteWhole(source, content));
    Start(nodetest::StoreFileScript{});
    uint64_t lastDone = 0;
    int64_t lastTotal = 0;
    client_->SetProgress([&](uint64_t done, int64_t total) {
      lastDone = done;
      lastTotal = total;
    });
    // Put returns after the server's 'G' that answers 'C', so every record the node sent is
    // already in Requests() without waiting.
    ASSERT_TRUE(client_->Put(source, "/H0/OUT.BIN")) << client_->LastFailure().message;

    const auto requests = engine_->Requests();
    EXPECT_EQ(nodetest::ReceivedData(requests), content);
    // Rounds up: 0 gives 0 blocks, 248 gives 1, 249 gives 2, 3969 gives 17.
    const size_t blocks = (size + 247) / 248;
    ASSERT_EQ(requests.size(), blocks + 2);
    EXPECT_EQ(requests.front()[REC_CODE], 'A');
    EXPECT_EQ(Field(requests.front(), 6, 8), "80150010");
    EXPECT_EQ(nodetest::String1(requests.front()), "/H0/OUT.BIN");
    EXPECT_EQ(requests.back()[REC_CODE], 'C');
    for (size_t i = 1; i <= blocks; ++i) {
      const Record& b = requests[i];
      EXPECT_EQ(b[REC_CODE], 'B');
      EXPECT_EQ(b[REC_JOB], kJob);
      EXPECT_EQ(b[REC_END_MARK], RECORD_END_MARK);
      // Only the last block can be short, e.g. 249 bytes give a last block of 249 - 248 = 1, whose
      // end field is "07" (6 + 1 in hex).
      const size_t n = i < blocks ? 248 : size - (blocks - 1) * 248;
      char expected[3];
      std::snprintf(expected, sizeof expected, "%02X", static_cast<unsigned>(6 + n));
      EXPECT_EQ(nodetest::EndField(b), n == 248 ? "G" : expected) << "block " << i;
    }
    // Progress is checked only when there is data; for an empty file the values the callback saw
    // are not examined.
    if (size > 0) {
      EXPECT_EQ(lastDone, size);
      EXPECT_EQ(lastTotal, static_cast<int64_t>(size));
    }
  }
}

// 20 full blocks exceed one window of 16, so the node must stop after 16 'B' and wait for an 'I'
// that this server never sends.
TEST_F(NodeClientTest, PutWaitsForTheServersAcknowledgementAfterEachWindow) {
  const std::string source = Path("big.bin");
  ASSERT_TRUE(WriteWhole(source, Content(20 * 248)));
  // A server that answers 'A' but never acknowledges a window.
  Start(
      [](const Record& request, FakeEngine& engine) {
        if (request[REC_CODE] == 'A') engine.Reply(ServerRecord(request[REC_JOB], 'J', "00100000"));
      },
      300);
  // With the 300 ms reply timeout the missing acknowledgement ends the Put as a link failure.
  EXPECT_FALSE(client_->Put(source, "/H0/BIG.BIN"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kLink);
  // Exactly 16 blocks after 'A' shows the node sent nothing beyond the first window.
  EXPECT_EQ(CodesAfter(17), "A" + std::string(16, 'B'));
}

// One server refusal: which request gets the 'L', the code in it and the text the client must
// build from that code.
struct RefusalCase {
  const char* name;
  bool get;
  char refusedCode;  // the request the server answers with 'L'
  int error;
  // E.g. "AB+" means 'A', then one or more 'B' but no more than 16, since the node may already
  // have sent part of the window before the 'L' arrives.
  const char* nodeCodes;  // '+' at the end: the last code repeats, one window at most
  const char* text;
};

// Whatever is refused, the call fails as kRefused, keeps the server's code and formats its text;
// the other requests are answered just enough to reach the refused one.
TEST_F(NodeClientTest, ServerRefusalEndsTheExchangeWithItsErrorText) {
  const RefusalCase cases[] = {
      {"get, unknown path", true, 'S', 50, "S", ">> #LODEX:SN05/:FILE NOT FOUND (NETWORK)"},
      {"get, open for sending fails", true, 'D', 49, "SD",
       ">> #LODEX:SN05/:DIRECTORY NOT FOUND (NETWORK)"},
      {"put, unknown path", false, 'A', 50, "A", ">> #LODEX:SN05/:FILE NOT FOUND (NETWORK)"},
      // The node learns of it while it sends the window: it stops there.
      {"put, block without job", false, 'B', 4, "AB+", ">> #LODEX:SN05/:WRONG I/O (NETWORK)"},
      {"code outside the table", true, 'S', 20, "S",
       ">> #LODEX:SN05/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
  };
  const std::string source = Path("in.bin");
  // 20 blocks of data, so a refused 'B' comes in the middle of a full window.
  ASSERT_TRUE(WriteWhole(source, Content(20 * 248)));
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by copy so the script running on the engine's thread owns its own data.
    Start([c](const Record& request, FakeEngine& engine) {
      const int job = request[REC_JOB];
      if (request[REC_CODE] == c.refusedCode) {
        engine.Reply(ErrorRecord(job, c.error));
      } else if (request[REC_CODE] == 'S') {
        engine.Reply(CountRecord(job, 'K', 0));
      } else if (request[REC_CODE] == 'A') {
        engine.Reply(ServerRecord(job, 'J', "00100000"));
      }
    });
    // Get writes to out.bin, Put reads in.bin; which one runs depends on the case.
    const bool ok = c.get ? client_->Get("/H0/X", Path("out.bin")) : client_->Put(source, "/H0/X");
    EXPECT_FALSE(ok);
    const Failure& f = client_->LastFailure();
    EXPECT_EQ(f.kind, FailureKind::kRefused);
    EXPECT_EQ(f.errorCode, c.error);
    EXPECT_EQ(f.message, "server refused: error " + std::to_string(c.error) + ": " + c.text);
    // The server dropped the job itself: no 'L' goes back.
    const std::string expected = c.nodeCodes;
    const std::string codes = engine_->Codes();
    // Splits "AB+" into the fixed prefix "A" and the repeated 'B', then checks that at least one
    // and at most 16 'B' followed, and nothing else.
    if (expected.back() == '+') {
      const std::string fixed = expected.substr(0, expected.size() - 2);
      const char repeated = expected[expected.size() - 2];
      ASSERT_GT(codes.size(), fixed.size());
      EXPECT_EQ(codes.substr(0, fixed.size()), fixed);
      EXPECT_LE(codes.size() - fixed.size(), 16u) << codes;
      EXPECT_EQ(codes.find_first_not_of(repeated, fixed.size()), std::string::npos) << codes;
    } else {
      EXPECT_EQ(codes, expected);
    }
    // A failed Get leaves neither out.bin nor a temporary beside the source.
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"in.bin"});
  }
}

// A Get that the node itself gives up: the failure it reports, the codes it sends and the abort
// code of its closing 'L'.
struct GetFailureCase {
  const char* name;
  std::function<void(const Record&, FakeEngine&)> script;
  FailureKind kind;
  const char* message;  // part of the failure text
  const char* nodeCodes;
  int abortCode;  // of the 'L' the node sends last
};

TEST_F(NodeClientTest, GetFailuresOnTheNodeSideAbortTheServersJob) {
  // 600 bytes are two full blocks and one of 104, so three arrive while 'O' reports 3 + 1 = 4; the
  // node answers that with an 'L' carrying 5.
  nodetest::ServeFileScript wrongCount{Content(600)};
  wrongCount.reportedCountDelta = 1;
  const GetFailureCase cases[] = {
      {"block counts differ", wrongCount, FailureKind::kBlockCount,
       "the server sent 4 blocks, 3 arrived", "SDL", 5},
      {"block without end offset",
       [](const Record& request, FakeEngine& engine) {
         const int job = request[REC_JOB];
         if (request[REC_CODE] == 'S') engine.Reply(CountRecord(job, 'K', 0));
         if (request[REC_CODE] == 'D') {
           // "ZZ" at 253..254 is neither the 'G' mark nor hex, so the block's length cannot be
           // read.
           Record b = ServerRecord(job, 'B');
           b[253] = 'Z';
           b[254] = 'Z';
           engine.Reply(b);
         }
       },
       FailureKind::kProtocol, "block 1 has no valid end offset", "SDL", 6},
      {"record the exchange does not allow",
       [](const Record& request, FakeEngine& engine) {
         // 'J' is not what 'S' may be answered with; the node reports the job and the code it was
         // waiting for.
         if (request[REC_CODE] == 'S') engine.Reply(ServerRecord(request[REC_JOB], 'J', "0010"));
       },
       FailureKind::kProtocol, "record 'J' for job 17 while waiting for 'K'", "SL", 6},
  };
  for (const GetFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.script);
    EXPECT_FALSE(client_->Get("/H0/X", Path("out.bin")));
    const Failure& f = client_->LastFailure();
    EXPECT_EQ(f.kind, c.kind);
    // Only part of the failure text is fixed, so it is searched for rather than compared whole.
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
    EXPECT_EQ(CodesAfter(std::strlen(c.nodeCodes)), c.nodeCodes);
    // The node's closing 'L' is the last record; its four hex digits at 6..9 carry the abort code,
    // e.g. 5 as "0005".
    const Record abort = engine_->Requests().back();
    EXPECT_EQ(abort[REC_JOB], kJob);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04X", c.abortCode);
    EXPECT_EQ(Field(abort, 6, 4), expected);
    // Neither target nor temporary survives a Get the node aborted.
    EXPECT_TRUE(dir_.Names().empty());  // neither target nor temporary
  }
}

// A target directory that does not exist, a missing source, a directory as source and a remote
// path too long for one record all fail without sending anything.
TEST_F(NodeClientTest, LocalFilesThatCannotBeUsedFailBeforeAnyTraffic) {
  Start(nodetest::ServeFileScript{"x"});
  EXPECT_FALSE(client_->Get("/H0/X", Path("missing/dir/out.bin")));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kLocal);
  EXPECT_NE(client_->LastFailure().message.find("missing/dir/out.bin"), std::string::npos);
  EXPECT_FALSE(client_->Put(Path("absent.bin"), "/H0/X"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kLocal);
  EXPECT_EQ(client_->LastFailure().message,
            "cannot read " + Path("absent.bin") + ": No such file or directory");
  EXPECT_FALSE(client_->Put(dir_.Path(), "/H0/X"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kLocal);
  // 239 characters plus the two a path costs exceed the 240 bytes from 14, so this is a usage
  // failure, not a local one.
  EXPECT_FALSE(client_->Get(std::string(239, 'P'), Path("out.bin")));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kUsage);
  // Nothing at all reached the engine, not even for the usage failure.
  EXPECT_EQ(engine_->Codes(), "");
}

// Records of jobs this node never opened are dropped and the exchange goes
// on, but a real node would not accept them: each is counted and described.
TEST_F(NodeClientTest, RecordsOfOtherJobsAreDroppedAndCountedAsViolations) {
  // 300 bytes make two blocks, so the exchange after the stray records is an ordinary one-window
  // Get.
  const std::string content = Content(300);
  nodetest::ServeFileScript serve{content};
  // mutable: the copied ServeFileScript keeps its offset and block count inside the closure across
  // calls.
  Start([serve](const Record& request, FakeEngine& engine) mutable {
    if (request[REC_CODE] == 'S') {
      // Records of other jobs (of an earlier run, say) come first.
      engine.Reply(CountRecord(kJob + 1, 'K', 0));
      engine.Reply(ErrorRecord(kJob - 1, 50));
      // A full block marked 'G' for job 99, which the node never opened.
      Record b = ServerRecord(99, 'B');
      b[254] = 'G';
      engine.Reply(b);
    }
    // After the strays, 'S' is still answered normally, so the Get must succeed despite them.
    serve(request, engine);
  });
  ASSERT_TRUE(client_->Get("/H0/X", Path("out.bin"))) << client_->LastFailure().message;
  EXPECT_EQ(ReadWhole(Path("out.bin")), content);
  // Each stray record is counted once and described in arrival order.
  EXPECT_EQ(client_->ViolationCount(), 3u);
  EXPECT_EQ(client_->Violations(),
            (std::vector<std::string>{"record 'K' for job 18, which this node has not opened",
                                      "record 'L' for job 16, which this node has not opened",
                                      "record 'B' for job 99, which this node has not opened"}));
}

// A record for a job that ended cleanly is one delivered twice; late answers
// to an exchange that failed are to be expected and not counted.
TEST_F(NodeClientTest, ARecordForAnEndedJobIsAViolationALateAnswerToAFailedOneIsNot) {
  // The script runs on the engine's thread: it owns everything it uses.
  Start([content = Content(100), reads = 0, serve = nodetest::ServeFileScript{}](
            const Record& request, FakeEngine& engine) mutable {
    // Every record except 'S' goes to the ServeFileScript of the read in progress.
    if (request[REC_CODE] != 'S') {
      serve(request, engine);
      return;
    }
    ++reads;
    // The second read, job 18, is refused; serve is not replaced, so nothing is served for it.
    if (reads == 2) {
      engine.Reply(ErrorRecord(request[REC_JOB], 50));  // the second read is refused
      return;
    }
    // Before serving the third read: an 'O' for job 17, whose read ended cleanly, and a 'K' for
    // job 18, whose read failed.
    if (reads == 3) {
      engine.Reply(CountRecord(kJob, 'O', 1));      // the first read's end again
      engine.Reply(ServerRecord(kJob + 1, 'K'));  // a late answer to the refused one
    }
    // A fresh ServeFileScript per served read so its offset and counts start at zero.
    serve = nodetest::ServeFileScript{content};
    serve(request, engine);
  });
  ASSERT_TRUE(client_->Get("/H0/A", Path("a.bin"))) << client_->LastFailure().message;
  EXPECT_FALSE(client_->Get("/H0/B", Path("b.bin")));
  ASSERT_TRUE(client_->Get("/H0/C", Path("c.bin"))) << client_->LastFailure().message;
  // Only the record for the cleanly ended job 17 counts; the late 'K' for failed job 18 does not.
  EXPECT_EQ(client_->Violations(),
            std::vector<std::string>{"record 'O' for job 17, which this node has ended"});
}

// 600 bytes are three blocks while the server counts 3 + 2 = 5; the Put fails with kBlockCount.
TEST_F(NodeClientTest, PutReportsADifferentServerCountWithoutAborting) {
  const std::string source = Path("in.bin");
  ASSERT_TRUE(WriteWhole(source, Content(600)));
  nodetest::StoreFileScript store;
  store.reportedCountDelta = 2;
  Start(store);
  EXPECT_FALSE(client_->Put(source, "/H0/X"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kBlockCount);
  EXPECT_EQ(client_->LastFailure().message,
            "block count mismatch: 3 blocks sent, the server counted 5");
  // No 'L' follows 'C': the node sends nothing after the server's 'G'.
  EXPECT_EQ(engine_->Codes(), "ABBBC");  // the server's job ended with its 'G'
}

TEST_F(NodeClientTest, ConsecutiveExchangesUseConsecutiveJobNumbers) {
  const std::string content = Content(100);
  // ServeEveryReadScript resets its ServeFileScript on each 'S', so both reads get the whole
  // content.
  Start(nodetest::ServeEveryReadScript{content, {}});
  ASSERT_TRUE(client_->Get("/H0/A", Path("a.bin"))) << client_->LastFailure().message;
  ASSERT_TRUE(client_->Get("/H0/B", Path("b.bin"))) << client_->LastFailure().message;
  EXPECT_EQ(CodesAfter(6), "SDCSDC");
  const auto requests = engine_->Requests();
  EXPECT_EQ(requests[0][REC_JOB], kJob);
  // 100 bytes make one block, so each Get sends three records and the second begins at index 3,
  // under job 18.
  EXPECT_EQ(requests[3][REC_JOB], kJob + 1);
  EXPECT_EQ(ReadWhole(Path("b.bin")), content);
}

TEST_F(NodeClientTest, TransferLedByTheServerEndsWithTheClosingU) {
  // 600 bytes end inside the first window; 247 * 16 = 3952 fills it exactly, so an 'I' is needed
  // before the empty 17th block and 'C'.
  for (size_t size : {size_t{600}, size_t{247 * 16}}) {
    SCOPED_TRACE(size);
    const std::string text = Content(size, 9);
    Start(nodetest::ServeTransferScript{text});
    // The returned number is the node's job, which the closing 'U' must carry.
    const int job = client_->StartJob();
    ASSERT_TRUE(client_->SendRequest('T', "800E", {"/H0/DIR", "DIRLIST"}));
    StringSink sink;
    Record closing{};
    // The third argument receives the closing record so its code and job can be checked.
    ASSERT_TRUE(client_->ReceiveTransfer(sink, true, closing.data()))
        << client_->LastFailure().message;
    EXPECT_EQ(sink.text, text);
    EXPECT_EQ(closing[REC_CODE], 'U');
    EXPECT_EQ(closing[REC_JOB], job);

    const auto requests = engine_->Requests();
    ASSERT_GE(requests.size(), 3u);
    const Record& t = requests[0];
    EXPECT_EQ(Field(t, 6, 8), "800E0010");
    char first[RECORD_SIZE];
    char second[RECORD_SIZE];
    // GetChainString returns where the next chain string starts, which locates the second one.
    const int next = GetChainString(first, sizeof first, t.data(), REC_CHAIN);
    GetChainString(second, sizeof second, t.data(), next);
    EXPECT_STREQ(first, "/H0/DIR");
    EXPECT_STREQ(second, "DIRLIST");
    // Everything else runs under the server's job number.
    const uint32_t blocks = static_cast<uint32_t>(size / 247 + 1);
    const std::string windows(blocks / 16, 'I');
    EXPECT_EQ(engine_->Codes(), "TJ" + windows + "G");
    // 90 is ServeTransferScript's default server job.
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i][REC_JOB], 90);
    EXPECT_EQ(Field(requests[1], 6, 4), "0010");
    // The node's closing 'G' reports how many blocks it received, as eight hex digits in the
    // parameter field.
    EXPECT_EQ(ParseHex32Field(requests.back().data() + REC_PARAM), blocks);
  }
}

// The 'L' comes back under the node's own job, before the server has opened one of its own.
TEST_F(NodeClientTest, TransferRefusedUnderTheNodesJobNumber) {
  Start([](const Record& request, FakeEngine& engine) {
    if (request[REC_CODE] == 'T') engine.Reply(ErrorRecord(request[REC_JOB], 49));
  });
  client_->StartJob();
  ASSERT_TRUE(client_->SendRequest('T', "800E", {"/NOWHERE", "LIST"}));
  StringSink sink;
  EXPECT_FALSE(client_->ReceiveTransfer(sink, true, nullptr));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kRefused);
  EXPECT_EQ(client_->LastFailure().errorCode, 49);
}

// The 'U' that ends an 'R': mode word and priority echoed, then the time
// stamp field at 14..22 as the server composes it.
Record ClosingU(const Record& request, uint16_t date = 0, uint32_t time = 0) {
  // The first eight parameter bytes of the request are copied back unchanged.
  Record u = ServerRecord(request[REC_JOB], 'U');
  std::memcpy(u.data() + REC_PARAM, request.data() + REC_PARAM, 8);
  u[14] = 21;
  // The date goes high byte first, e.g. 1 as 00 01.
  u[15] = static_cast<uint8_t>(date >> 8);
  u[16] = static_cast<uint8_t>(date);
  // The time goes high byte first as well: shifts of 24, 16, 8, 0; 1500 gives 00 00 05 DC at
  // 17..20.
  for (int i = 0; i < 4; ++i) u[17 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
  u[21] = 0;
  return u;
}

// Each single operation sends one 'R' whose mode word, followed by "0010", names the operation,
// and it succeeds on the server's 'U'.
TEST_F(NodeClientTest, SingleOperationsSendTheirModeWordAndEndWithU) {
  struct Case {
    const char* name;
    std::function<bool(NodeClient&, const std::string&)> run;
    const char* mode;
  };
  const Case cases[] = {
      {"mkdir", [](NodeClient& c, const std::string& p) { return c.MakeDirectory(p); }, "801A"},
      {"rmdir", [](NodeClient& c, const std::string& p) { return c.RemoveDirectory(p); }, "801B"},
      {"rm", [](NodeClient& c, const std::string& p) { return c.RemoveFile(p); }, "8001"},
      {"stat",
       [](NodeClient& c, const std::string& p) {
         NodeTime stamp;
         return c.ReadFileTime(p, &stamp);
       },
       "8011"},
      {"touch", [](NodeClient& c, const std::string& p) { return c.SetFileTime(p, NodeTime{}); },
       "C011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only 'R' is answered; any other request would leave the client waiting until its timeout.
    Start([](const Record& request, FakeEngine& engine) {
      if (request[REC_CODE] == 'R') engine.Reply(ClosingU(request));
    });
    ASSERT_TRUE(c.run(*client_, "/H0/DIR/X")) << client_->LastFailure().message;
    ASSERT_EQ(CodesAfter(1), "R");
    const Record r = engine_->Requests()[0];
    EXPECT_EQ(Field(r, 0, 2), "05");
    EXPECT_EQ(r[REC_JOB], kJob);
    EXPECT_EQ(Field(r, 6, 8), std::string(c.mode) + "0010");
    EXPECT_EQ(nodetest::String1(r), "/H0/DIR/X");
    EXPECT_EQ(r[REC_END_MARK], RECORD_END_MARK);
  }
}

// Every request is refused with 48, so the first one ends the operation.
TEST_F(NodeClientTest, RefusedOperationReportsTheServersCode) {
  Start([](const Record& request, FakeEngine& engine) {
    engine.Reply(ErrorRecord(request[REC_JOB], 48));
  });
  EXPECT_FALSE(client_->MakeDirectory("/H0/EXISTS"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kRefused);
  EXPECT_EQ(client_->LastFailure().errorCode, 48);
  EXPECT_EQ(client_->LastFailure().message,
            "server refused: error 48: >> #LODEX:SN05/:DIRECTORY IN SYSTEM (NETWORK)");
  EXPECT_EQ(engine_->Codes(), "R");  // the server's job is gone: nothing to abort
}

TEST_F(NodeClientTest, FileTimeTravelsHighByteFirstAfterThePath) {
  Start([](const Record& request, FakeEngine& engine) {
    // Day 1, 1500 ms: 1 January 1984, 00:00:01.500.
    if (request[REC_CODE] == 'R') engine.Reply(ClosingU(request, 1, 1500));
  });
  NodeTime read;
  ASSERT_TRUE(client_->ReadFileTime("/H0/A.TXT", &read)) << client_->LastFailure().message;
  // Read back from ClosingU's fields at 15..20: date 1 and time 1500.
  EXPECT_EQ(read.date, 1);
  EXPECT_EQ(read.time, 1500u);

  ASSERT_TRUE(client_->SetFileTime("/H0/A.TXT", NodeTime{0x1234, 0x0A0B0C0D}));
  ASSERT_EQ(CodesAfter(2), "RR");
  const Record set = engine_->Requests()[1];
  const int p = set[REC_CHAIN];
  // p comes from the chain byte: 14, plus the 9 characters of "/H0/A.TXT", plus the 2 a path
  // takes.
  EXPECT_EQ(p, 14 + 9 + 2);
  EXPECT_EQ(set[p], 0);  // the chain ends after the path
  const uint8_t stamp[] = {0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D};
  // The six stamp bytes follow the chain's end, date then time, each high byte first.
  EXPECT_EQ(std::memcmp(set.data() + p + 1, stamp, sizeof stamp), 0);
  EXPECT_EQ(set[REC_END_MARK], RECORD_END_MARK);
}

TEST_F(NodeClientTest, TimeOfDayBeyondADayIsAProtocolError) {
  Start([](const Record& request, FakeEngine& engine) {
    // A time of exactly kMsPerDay must be rejected, so the valid range stops short of it.
    if (request[REC_CODE] == 'R') engine.Reply(ClosingU(request, 1, kMsPerDay));
  });
  NodeTime read;
  EXPECT_FALSE(client_->ReadFileTime("/H0/A.TXT", &read));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kProtocol);
}

TEST_F(NodeClientTest, RequestsThatDoNotFitOneRecordAreRefusedBeforeSending) {
  Start([](const Record& request, FakeEngine& engine) {
    if (request[REC_CODE] == 'R') engine.Reply(ClosingU(request));
    if (request[REC_CODE] == 'M') engine.Reply(ServerRecord(request[REC_JOB], 'Q', "0000"));
  });
  // A path takes its length + 2 of the 240 bytes from 14; a time stamp six more.
  struct Case {
    const char* name;
    std::function<bool(NodeClient&)> run;
    bool fits;
  };
  // The budget from 14 is 240 bytes: 238 + 2 = 240 fits and 239 does not; with a stamp, 232 + 2 +
  // 6 = 240 fits and 233 does not.
  const Case cases[] = {
      {"path of 238", [](NodeClient& c) { return c.RemoveFile(std::string(238, 'p')); }, true},
      {"path of 239", [](NodeClient& c) { return c.RemoveFile(std::string(239, 'p')); }, false},
      {"stamp after 232",
       [](NodeClient& c) { return c.SetFileTime(std::string(232, 'p'), NodeTime{}); }, true},
      {"stamp after 233",
       [](NodeClient& c) { return c.SetFileTime(std::string(233, 'p'), NodeTime{}); }, false},
      {"message of 238", [](NodeClient& c) { return c.SendMessage(std::string(238, 'm')); }, true},
      {"message of 239", [](NodeClient& c) { return c.SendMessage(std::string(239, 'm')); }, false},
      {"listing path of 228",
       [](NodeClient& c) {
         std::string text;
         return c.List(ListingKind::kLong, std::string(228, 'p'), &text);
       },
       false},  // with the node file's name beside it
  };
  // Running count of fitting requests, each of which sends exactly one record.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(*client_), c.fits) << client_->LastFailure().message;
    if (c.fits) {
      ++sent;
    } else {
      EXPECT_EQ(client_->LastFailure().kind, FailureKind::kUsage);
    }
    // Waiting for the expected count, then checking it exactly, shows that a refused case added no
    // record.
    EXPECT_TRUE(engine_->WaitForRequests(sent));
    EXPECT_EQ(engine_->Requests().size(), sent);
  }
}

TEST_F(NodeClientTest, ListingsAndTheFreeSpaceReportUseTheirModeWords) {
  struct Case {
    const char* mode;
    std::function<bool(NodeClient&, std::string*)> run;
  };
  const Case cases[] = {
      {"800E",
       [](NodeClient& c, std::string* t) { return c.List(ListingKind::kDirectory, "/H0", t); }},
      {"860E", [](NodeClient& c, std::string* t) { return c.List(ListingKind::kLong, "/H0", t); }},
      {"870E", [](NodeClient& c, std::string* t) { return c.List(ListingKind::kTree, "/H0", t); }},
      {"800D", [](NodeClient& c, std::string* t) { return c.FreeSpace("/H0", t); }},
  };
  // 18 bytes, one short block, so the whole listing is one window: "TJG".
  const std::string text = "FIRST LINE\rSECOND\r";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Start(nodetest::ServeTransferScript{text});
    std::string received;
    ASSERT_TRUE(c.run(*client_, &received)) << client_->LastFailure().message;
    EXPECT_EQ(received, text);
    // A fresh engine per case, so the codes are those of this listing alone.
    EXPECT_EQ(engine_->Codes(), "TJG");
    const Record t = engine_->Requests()[0];
    EXPECT_EQ(Field(t, 6, 8), std::string(c.mode) + "0010");
    EXPECT_EQ(nodetest::String1(t), "/H0");
  }
}

TEST_F(NodeClientTest, MessageEndsWithTheServersQ) {
  Start([](const Record& request, FakeEngine& engine) {
    if (request[REC_CODE] == 'M') engine.Reply(ServerRecord(request[REC_JOB], 'Q', "0000"));
  });
  ASSERT_TRUE(client_->SendMessage("Hallo Leitstand")) << client_->LastFailure().message;
  ASSERT_EQ(CodesAfter(1), "M");
  const Record m = engine_->Requests()[0];
  EXPECT_EQ(m[REC_JOB], kJob);
  // The message's parameter at 10..13 is "0010".
  EXPECT_EQ(Field(m, 10, 4), "0010");
  EXPECT_EQ(nodetest::String1(m), "Hallo Leitstand");

  // Without the 'Q' the message counts as not delivered.
  Start([](const Record&, FakeEngine&) {}, 300);
  EXPECT_FALSE(client_->SendMessage("unbeantwortet"));
  EXPECT_EQ(client_->LastFailure().kind, FailureKind::kLink);
}

TEST_F(NodeClientTest, AnnouncementIsDeliveredWithoutAnAnswer) {
  // The script stays silent, yet Announce must succeed without an answer.
  Start([](const Record&, FakeEngine&) {});
  ASSERT_TRUE(client_->Announce()) << client_->LastFailure().message;
  // The node does not wait after 'F', so the engine is waited on before its codes are read.
  ASSERT_EQ(CodesAfter(1), "F");
  const Record f = engine_->Requests()[0];
  EXPECT_EQ(Field(f, 0, 2), "05");
  EXPECT_EQ(f[REC_END_MARK], RECORD_END_MARK);
}

}  // namespace
}  // namespace node
