// A read-only path map row against a read-write one: every request kind a
// node can send, end to end through the link, and what the host shows after.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/scripted_peer.h"
#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "server/errors.h"

namespace {

using lodextest::TestNode;
using lodextest::TestServer;

constexpr int kStation = 9;
constexpr int kAccessNotAllowed = static_cast<int>(ErrorCode::kAccessNotAllowed);

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(readOnly_.ok());
    ASSERT_TRUE(local_.ok());
    server_.Server().SetPaths({{"/RO", readOnly_.Path(), "ro"}, {"/RW", server_.ShareDir(), "rw"}});
    // The same tree below both rows.
    for (const std::string& dir : {readOnly_.Path(), server_.ShareDir()}) {
      std::filesystem::create_directories(dir + "/KEEP");
      std::filesystem::create_directories(dir + "/GONE");
      ASSERT_TRUE(testfiles::WriteWhole(dir + "/F.TXT", "contents"));
    }
    ASSERT_TRUE(testfiles::WriteWhole(local_.File("up.txt"), "uploaded"));
    node_ = server_.Connect(kStation);
    ASSERT_NE(node_, nullptr);
  }

  TestServer server_;
  testfiles::TempDir readOnly_{"readonly"};
  testfiles::TempDir local_{"local"};
  std::unique_ptr<TestNode> node_;
};

TEST_F(AccessTest, ReadOnlyRowServesReadsAndRefusesChangesWithError9) {
  struct Case {
    const char* kind;
    bool changes;  // refused below a read-only row
    std::function<bool(node::NodeClient&, const std::string& root)> run;
  };
  const std::string local = local_.Path();
  const Case cases[] = {
      {"read", false,
       [&](node::NodeClient& c, const std::string& root) {
         return c.Get(root + "F.TXT", local + "/down.txt");
       }},
      {"listing", false,
       [](node::NodeClient& c, const std::string& root) {
         std::string text;
         return c.List(node::ListingKind::kLong, root + "KEEP", &text);
       }},
      {"free space", false,
       [](node::NodeClient& c, const std::string& root) {
         std::string report;
         return c.FreeSpace(root + "KEEP", &report);
       }},
      {"file time read", false,
       [](node::NodeClient& c, const std::string& root) {
         node::NodeTime stamp;
         return c.ReadFileTime(root + "F.TXT", &stamp);
       }},
      {"write", true,
       [&](node::NodeClient& c, const std::string& root) {
         return c.Put(local + "/up.txt", root + "NEW.TXT");
       }},
      {"delete", true,
       [](node::NodeClient& c, const std::string& root) { return c.RemoveFile(root + "F.TXT"); }},
      {"mkdir", true,
       [](node::NodeClient& c, const std::string& root) { return c.MakeDirectory(root + "MADE"); }},
      {"rmdir", true,
       [](node::NodeClient& c, const std::string& root) {
         return c.RemoveDirectory(root + "GONE");
       }},
      {"file time set", true,
       [](node::NodeClient& c, const std::string& root) {
         node::NodeTime stamp;
         stamp.date = 1000;
         return c.SetFileTime(root + "NEW.TXT", stamp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(c.run(node_->client, "/RW/")) << node_->client.LastFailure().message;
    const bool served = c.run(node_->client, "/RO/");
    EXPECT_EQ(served, !c.changes) << node_->client.LastFailure().message;
    if (c.changes) {
      EXPECT_EQ(node_->client.LastFailure().errorCode, kAccessNotAllowed);
    }
  }
  // Nothing below the read-only row changed; the read-write row took every change.
  EXPECT_EQ(testfiles::ReadWhole(readOnly_.File("F.TXT")), "contents");
  EXPECT_FALSE(std::filesystem::exists(readOnly_.File("NEW.TXT")));
  EXPECT_FALSE(std::filesystem::exists(readOnly_.File("MADE")));
  EXPECT_TRUE(std::filesystem::exists(readOnly_.File("GONE")));
  EXPECT_EQ(server_.ReadFile("NEW.TXT"), "uploaded");
  EXPECT_FALSE(std::filesystem::exists(server_.HostPath("F.TXT")));
  EXPECT_TRUE(std::filesystem::is_directory(server_.HostPath("MADE")));
  EXPECT_FALSE(std::filesystem::exists(server_.HostPath("GONE")));
  // Each refusal names its row.
  EXPECT_TRUE(server_.WaitForLog("write refused: "));
  EXPECT_TRUE(server_.Log().Contains("lies in read-only path map row 1"));
}

// A reload that makes the row read-only while a node writes and another
// reads below it: the write ends at once, its partial work dropped and the
// row logged, and its next block is refused; the read goes on to its end.
TEST(ReloadTest, AReloadEndsTheWritesItNoLongerAllowsAndReadsGoOn) {
  constexpr int kWriter = 21;
  constexpr int kReader = 22;
  constexpr int kWindow = 16;
  TestServer server;
  const std::string old = testfiles::RandomBytes(5000, 1);
  const std::string source = testfiles::RandomBytes(40 * 248, 2);
  server.WriteFile("TARGET.DAT", old);
  server.WriteFile("SOURCE.DAT", source);
  auto writer = server.Connect(kWriter);
  auto reader = server.Connect(kReader);
  ASSERT_TRUE(writer && reader);

  // The write: one window stored, the next one to come.
  node::NodeClient& w = writer->client;
  const int job = w.StartJob();
  uint8_t record[RECORD_SIZE];
  ASSERT_TRUE(w.SendRequest('A', "8015", {"/ED/TARGET.DAT"}));
  ASSERT_TRUE(w.AwaitRecord(job, "J", record));
  const std::string data = testfiles::RandomBytes(3 * kWindow * 248, 3);
  lodextest::StringSource firstWindow(data.substr(0, kWindow * 248));
  uint32_t blocks = 0;
  ASSERT_TRUE(w.SendBlocks(job, kWindow, firstWindow, &blocks));

  // The read, with the reload in its middle.
  std::string read;
  class Sink : public node::BlockSink {
   public:
    Sink(std::string* text, std::function<void()> event) : text_(text), event_(std::move(event)) {}
    bool Write(const uint8_t* data, size_t size, std::string*) override {
      if (++blocks_ == 20) event_();
      text_->append(reinterpret_cast<const char*>(data), size);
      return true;
    }

   private:
    std::string* text_;
    std::function<void()> event_;
    int blocks_ = 0;
  } sink(&read, [&] {
    server.Server().SetPaths({{"/ED", server.ShareDir(), "ro"}});
    ASSERT_TRUE(server.WaitForLog("which a reload made read-only"));
  });
  node::NodeClient& r = reader->client;
  const int readJob = r.StartJob();
  ASSERT_TRUE(r.SendRequest('S', "8008", {"/ED/SOURCE.DAT"}));
  ASSERT_TRUE(r.AwaitRecord(readJob, "K", record));
  ASSERT_TRUE(r.SendRequest('D', "0010", {"/ED/SOURCE.DAT"}));
  uint32_t received = 0;
  ASSERT_TRUE(r.ReceiveBlocks(readJob, sink, "O", &received, record)) << r.LastFailure().message;
  ASSERT_TRUE(r.SendSimple('C', readJob, nullptr));
  EXPECT_TRUE(read == source) << "the read went on";

  // The write's next blocks find no job.
  lodextest::StringSource rest(data.substr(kWindow * 248));
  EXPECT_FALSE(w.SendBlocks(job, kWindow, rest, &blocks));
  EXPECT_EQ(w.LastFailure().kind, node::FailureKind::kRefused) << w.LastFailure().message;
  EXPECT_TRUE(server.Log().Contains("Job " + std::to_string(job) +
                                    " of SN21 ended unfinished: " + server.ShareDir() +
                                    "/TARGET.DAT lies in path map row 1, which a reload made "
                                    "read-only"));
  EXPECT_TRUE(server.ReadFile("TARGET.DAT") == old) << "the partial work is dropped";
  EXPECT_EQ(testfiles::SortedNames(server.ShareDir()),
            (std::vector<std::string>{"SOURCE.DAT", "TARGET.DAT"}))
      << "nothing left";
}

// AllowFrom end to end: a node sending from 127.0.0.2 is an outsider when
// only 127.0.0.1 is allowed. Its SYNC gets no answer and no peer row; a node
// inside, which sends after it, is answered, which shows the outsider's
// datagram was handled (and dropped) first.
TEST(AllowFromTest, ADatagramFromOutsideTheListGetsNoAnswer) {
  constexpr uint32_t kOutsider = 0x7F000002;  // 127.0.0.2
  constexpr int kServer = node::kDefaultServerStation;
  const struct {
    const char* allowFrom;
    bool outsiderServed;
  } cases[] = {
      {"127.0.0.1", false},
      {"10.0.0.0/8, 127.0.0.1/32", false},
      {"127.0.0.0/8", true},
      {"", true},  // the outsider is served when nothing restricts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowFrom);
    TestServer server;
    server.Server().SetAllowFrom(c.allowFrom);
    pdvtest::ScriptedPeer outsider(server.Port(), kOutsider);
    pdvtest::ScriptedPeer insider(server.Port());
    ASSERT_TRUE(outsider.ok() && insider.ok());

    ASSERT_TRUE(outsider.Send(pdvtest::BuildFrame("SYNC", 1, kServer, 5)));
    ASSERT_TRUE(insider.Send(pdvtest::BuildFrame("SYNC", 1, kServer, 6)));
    auto answer = insider.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Letters(), "SACK");
    if (c.outsiderServed) {
      auto outsiderAnswer = outsider.Receive();
      ASSERT_TRUE(outsiderAnswer);
      EXPECT_EQ(outsiderAnswer->Letters(), "SACK");
    } else {
      EXPECT_FALSE(outsider.HasPending());
    }
    EXPECT_EQ(server.Server().Socket().GetPeerCount(), c.outsiderServed ? 2 : 1);
    EXPECT_EQ(server.Server().Socket().GetDroppedCount(), c.outsiderServed ? 0 : 1);
    EXPECT_EQ(server.Log().Contains("[Socket] Datagram from 127.0.0.2 dropped"), !c.outsiderServed);
  }
}

}  // namespace
