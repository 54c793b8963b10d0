// Attacks on the link's promises, frame by frame, against a real server: a
// node that reboots into the same first request, late copies of frames a
// hostile network delivers after a resynchronisation, job numbers of the
// server's and the node's own that meet, and the station silence the idle
// timeout is measured by.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/scripted_peer.h"
#include "common/wire_records.h"
#include "integration/server_fixture.h"
#include "link/pdv_peer.h"
#include "server/record.h"

namespace {

using lodextest::TestServer;
using pdvtest::BuildFrame;
using pdvtest::WireFrame;
using wiretest::BlockData;
using wiretest::Record;
using wiretest::Request;

constexpr int kServer = node::kDefaultServerStation;
constexpr auto kShort = std::chrono::milliseconds(400);

std::vector<uint8_t> Bytes(const Record& r) { return std::vector<uint8_t>(r.begin(), r.end()); }

// A node driven step by step: every frame it sends is named by the test, and
// Next returns what the server sends, one frame at a time.
class Wire {
 public:
  Wire(uint16_t serverPort, int station, uint16_t localPort = 0, int serverStation = kServer)
      : peer_(serverPort, 0, localPort), station_(station), dest_(serverStation) {}
  bool ok() const { return peer_.ok(); }
  uint16_t Port() const { return peer_.Port(); }

  void Send(const char* letters, uint32_t seq, const Record* record = nullptr) {
    if (record) {
      const std::vector<uint8_t> bytes = Bytes(*record);
      peer_.Send(BuildFrame(letters, seq, dest_, station_, &bytes));
    } else {
      peer_.Send(BuildFrame(letters, seq, dest_, station_));
    }
  }
  // Sends record as DATA(seq) and waits for its DACK, answering what the
  // server sends meanwhile (see Answer).
  bool Deliver(uint32_t seq, const Record& record) {
    Send("DATA", seq, &record);
    const std::string dack = "DACK(" + std::to_string(seq) + ")";
    for (;;) {
      const std::string f = Next();
      if (f == "nothing") return false;
      if (f == dack) return true;
      Answer();
    }
  }
  // The next record the server delivers, answering everything before it.
  std::optional<Record> Take() {
    while (received_.empty()) {
      if (Next() == "nothing") return std::nullopt;
      Answer();
    }
    Record r = received_.front();
    received_.pop_front();
    return r;
  }
  int SourceOfLast() const { return last_.Source(); }
  // The server's next frame to this station, as "DATA(2)", or "nothing".
  std::string Next(std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    for (;;) {
      auto f = peer_.Receive(timeout);
      if (!f) return "nothing";
      if (!f->HasMagic() || f->Dest() != station_) continue;
      last_ = *f;
      return f->Letters() + "(" + std::to_string(f->Seq()) + ")";
    }
  }
  // The server synchronising its transmit side: its SYNC answered, whatever
  // number it carries (numbers run on through a fresh start); true when the
  // DATA after it follows that number.
  bool Synced() {
    const std::string sync = Next();
    if (sync.rfind("SYNC(", 0) != 0) {
      ADD_FAILURE() << "expected the server's SYNC, got " << sync;
      return false;
    }
    const uint32_t k = last_.Seq();
    Send("SACK", k);
    const std::string data = Next();
    EXPECT_EQ(data, "DATA(" + std::to_string(k + 1) + ")");
    return data == "DATA(" + std::to_string(k + 1) + ")";
  }
  uint32_t LastSeq() const { return last_.Seq(); }
  // The record the last DATA or REPT carried.
  const uint8_t* LastRecord() const { return last_.bytes.data() + PDV_RECORD_OFFSET; }
  char LastCode() const { return static_cast<char>(LastRecord()[REC_CODE]); }
  int LastJob() const { return LastRecord()[REC_JOB]; }

 private:
  // SACK for a SYNC; DACK for a DATA or REPT, a DATA's record kept for Take.
  void Answer() {
    const std::string letters = last_.Letters();
    if (letters == "SYNC") Send("SACK", last_.Seq());
    if (letters == "DATA" || letters == "REPT") {
      Send("DACK", last_.Seq());
      if (letters == "DATA") {
        Record r;
        std::memcpy(r.data(), LastRecord(), RECORD_SIZE);
        received_.push_back(r);
      }
    }
  }

  pdvtest::ScriptedPeer peer_;
  int station_;
  int dest_;
  WireFrame last_;
  std::deque<Record> received_;
};

class LinkAttackTest : public ::testing::Test {
 protected:
  int OpenJobs(int station) {
    for (const StationHealth& row : server_.Server().GetStationHealth()) {
      if (row.station == station) return row.openJobs;
    }
    return -1;
  }

  // No ticker: the server's retry timer runs only when a test moves it.
  FakeClock clock_;
  TestServer server_;
};

// A node that reboots and, as its boot sequence always does, synchronises on
// the same number and opens the same file under the same job number is
// served: its first request is a new one, not the previous run's repetition
// of its last record, or the node would wait for its 'K' for ever.
TEST_F(LinkAttackTest, ARebootedNodeRepeatingItsBootRequestIsServed) {
  server_.WriteFile("cfg", "configuration");
  struct Case {
    const char* name;
    bool sameEachBoot;  // job 1 at every boot, or a number of its own for each
  };
  // The second row only shows that the first fails for its sameness alone.
  const Case cases[] = {{"the same request", true}, {"another job number each boot", false}};
  int station = 19;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++station;
    const Record open = Request(station, 1, 'S', "8008", {"/ED/cfg"});
    uint16_t port = 0;
    {
      Wire life1(server_.Port(), station);
      ASSERT_TRUE(life1.ok());
      port = life1.Port();
      life1.Send("SYNC", 1);
      ASSERT_EQ(life1.Next(), "SACK(1)");
      life1.Send("DATA", 2, &open);
      ASSERT_EQ(life1.Next(), "DACK(2)");
      ASSERT_EQ(life1.Next(), "SYNC(1)");
      life1.Send("SACK", 1);
      ASSERT_EQ(life1.Next(), "DATA(2)");
      ASSERT_EQ(life1.LastCode(), 'K');
      life1.Send("DACK", 2);
    }  // reboots
    // A node whose first request goes unanswered reboots again (its
    // watchdog), and again does what it always does at boot.
    for (int boot = 2; boot <= 3; ++boot) {
      SCOPED_TRACE("boot " + std::to_string(boot));
      // A boot takes longer than the retry interval: a copy of the previous
      // run's DATA can no longer be on its way.
      clock_.Advance(RETRY_INTERVAL + 1);
      Wire life(server_.Port(), station, port);
      ASSERT_TRUE(life.ok());
      life.Send("SYNC", 1);
      ASSERT_EQ(life.Next(), "SACK(1)");
      const Record open2 = Request(station, c.sameEachBoot ? 1 : boot, 'S', "8008", {"/ED/cfg"});
      life.Send("DATA", 2, &open2);
      ASSERT_EQ(life.Next(), "DACK(2)");
      ASSERT_TRUE(life.Synced()) << "the new life's request was acknowledged but not served";
      EXPECT_EQ(life.LastCode(), 'K');
      life.Send("DACK", life.LastSeq());
    }
  }
}

// After a node rebooted (from the same port, numbering afresh), the network
// delivers a late copy of the previous life's last record: acknowledged, not
// taken again, and the receive numbering stays with the new life, whose
// requests are served.
TEST_F(LinkAttackTest, ALateCopyOfThePreviousLifesLastRecordSwallowsTheNewLife) {
  testutil::ScopedLogMask mask(LOG_USER_MESSAGES);
  server_.WriteFile("cfg", "configuration");
  const int station = 21;
  const Record hello = Request(station, 3, 'M', "0000", {"first life"});
  uint16_t port = 0;
  {
    Wire life1(server_.Port(), station);
    port = life1.Port();
    life1.Send("SYNC", 1000);
    ASSERT_EQ(life1.Next(), "SACK(1000)");
    life1.Send("DATA", 1001, &hello);
    ASSERT_EQ(life1.Next(), "DACK(1001)");
    ASSERT_EQ(life1.Next(), "SYNC(1)");
    life1.Send("SACK", 1);
    ASSERT_EQ(life1.Next(), "DATA(2)");  // 'Q'
    life1.Send("DACK", 2);
    ASSERT_TRUE(server_.WaitForLog("first life"));
  }
  Wire life2(server_.Port(), station, port);
  life2.Send("SYNC", 1);
  ASSERT_EQ(life2.Next(), "SACK(1)");
  // The old life's REPT(1001), held up on the network, arrives now.
  life2.Send("REPT", 1001, &hello);
  ASSERT_EQ(life2.Next(), "DACK(1001)");
  const Record open = Request(station, 1, 'S', "8008", {"/ED/cfg"});
  life2.Send("DATA", 2, &open);
  ASSERT_EQ(life2.Next(), "DACK(2)");
  EXPECT_TRUE(life2.Synced()) << "the new life's request was acknowledged but not served";
  EXPECT_EQ(server_.Log().Count("first life"), 1);
}

// A DACK duplicated on the network and delivered after the node's re-SYNC
// names a number the server already used: its numbers run on through a
// resynchronisation, so the copy acknowledges nothing and the block in flight,
// lost on its way, is repeated.
TEST_F(LinkAttackTest, ALateDuplicateDackAfterAResyncLosesABlock) {
  const std::string data(3 * 248, 'a');
  std::string content = data;
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i / 248);
  server_.WriteFile("three", content);
  const int station = 22;
  Wire node(server_.Port(), station);
  node.Send("SYNC", 100);
  ASSERT_EQ(node.Next(), "SACK(100)");
  const Record open = Request(station, 1, 'S', "8008", {"/ED/three"});
  node.Send("DATA", 101, &open);
  ASSERT_EQ(node.Next(), "DACK(101)");
  ASSERT_EQ(node.Next(), "SYNC(1)");
  node.Send("SACK", 1);
  ASSERT_EQ(node.Next(), "DATA(2)");
  ASSERT_EQ(node.LastCode(), 'K');
  node.Send("DACK", 2);  // the network keeps a copy of it
  // The node synchronises its transmit side again, numbering on.
  node.Send("SYNC", 101);
  ASSERT_EQ(node.Next(), "SACK(101)");
  const Record read = Request(station, 1, 'D', "0010", {"/ED/three"});
  node.Send("DATA", 102, &read);
  ASSERT_EQ(node.Next(), "DACK(102)");
  ASSERT_TRUE(node.Synced());  // the first block: lost on its way
  ASSERT_EQ(node.LastCode(), 'B');
  const uint32_t inFlight = node.LastSeq();
  const std::string first = BlockData(node.LastRecord());
  node.Send("DACK", 2);  // the late copy from before the re-SYNC
  // Whatever the server does next, the first block must reach the node again.
  clock_.Advance(3);
  const std::string next = node.Next();
  ASSERT_TRUE(next == "REPT(" + std::to_string(inFlight) + ")" ||
              next == "DATA(" + std::to_string(inFlight + 1) + ")")
      << next;
  EXPECT_EQ(BlockData(node.LastRecord()), first)
      << "after " << next << " the server went on with the next block: the first is lost";
}

// A duplicate of the SREQ that began a fresh start, delivered late, names a
// number no longer in flight: the new life's reply and job stay.
TEST_F(LinkAttackTest, ALateDuplicateSreqEndsTheNextLife) {
  server_.WriteFile("cfg", "configuration");
  const int station = 23;
  Wire node(server_.Port(), station);
  node.Send("SYNC", 100);
  ASSERT_EQ(node.Next(), "SACK(100)");
  const Record open = Request(station, 1, 'S', "8008", {"/ED/cfg"});
  node.Send("DATA", 101, &open);
  ASSERT_EQ(node.Next(), "DACK(101)");
  ASSERT_EQ(node.Next(), "SYNC(1)");
  node.Send("SACK", 1);
  ASSERT_EQ(node.Next(), "DATA(2)");
  // The node lost what it knew of the server's numbering (it restarted): SREQ.
  node.Send("SREQ", 2);  // the network keeps a copy of it
  ASSERT_TRUE(server_.WaitForLog("asked for synchronisation"));
  // Its new life.
  node.Send("SYNC", 5000);
  ASSERT_EQ(node.Next(), "SACK(5000)");
  const Record open2 = Request(station, 2, 'S', "8008", {"/ED/cfg"});
  node.Send("DATA", 5001, &open2);
  ASSERT_EQ(node.Next(), "DACK(5001)");
  ASSERT_TRUE(node.Synced());  // 'K' of job 2, lost on its way
  ASSERT_EQ(node.LastJob(), 2);
  const uint32_t inFlight = node.LastSeq();
  node.Send("SREQ", 2);  // the late copy
  clock_.Advance(3);
  EXPECT_EQ(node.Next(), "REPT(" + std::to_string(inFlight) + ")")
      << "the new life's reply was dropped";
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) == 1; }))
      << "the new life's job was ended";
}

// A listing runs under the server's own job number towards station 7. The node
// opens a file under that same number meanwhile: the station never holds two
// live jobs under one number, and the node's 'D' reads its file, not listing
// text.
TEST_F(LinkAttackTest, AStationNeverHoldsTwoJobsUnderOneNumber) {
  server_.WriteFile("dir/file.txt", std::string(600, 'F'));
  const int station = 7;
  Wire node(server_.Port(), station);
  node.Send("SYNC", 10);
  ASSERT_EQ(node.Next(), "SACK(10)");
  const Record list = Request(station, 200, 'T', "800E", {"/ED/dir", "LODEX.LST"});
  node.Send("DATA", 11, &list);
  ASSERT_EQ(node.Next(), "DACK(11)");
  ASSERT_EQ(node.Next(), "SYNC(1)");
  node.Send("SACK", 1);
  ASSERT_EQ(node.Next(), "DATA(2)");
  ASSERT_EQ(node.LastCode(), 'A');
  const int serverJob = node.LastJob();
  node.Send("DACK", 2);
  const Record open = Request(station, serverJob, 'S', "8008", {"/ED/dir/file.txt"});
  node.Send("DATA", 12, &open);
  ASSERT_EQ(node.Next(), "DACK(12)");
  ASSERT_EQ(node.Next(), "DATA(3)");
  ASSERT_EQ(node.LastCode(), 'K');
  node.Send("DACK", 3);
  ASSERT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) >= 1; }));
  EXPECT_LE(OpenJobs(station), 1) << "two live jobs under job number " << serverJob;
  const Record read = Request(station, serverJob, 'D', "0010", {"/ED/dir/file.txt"});
  node.Send("DATA", 13, &read);
  ASSERT_EQ(node.Next(), "DACK(13)");
  ASSERT_EQ(node.Next(), "DATA(4)");
  ASSERT_EQ(node.LastCode(), 'B');
  EXPECT_EQ(BlockData(node.LastRecord()), std::string(248, 'F'))
      << "the file's first block carries something else";
}

// Every station is served a listing, those past 31 and past 127 included.
TEST_F(LinkAttackTest, EveryStationIsServedAListing) {
  server_.WriteFile("dir/file.txt", "x");
  for (const int station : {31, 32, 200}) {
    SCOPED_TRACE(station);
    Wire node(server_.Port(), station);
    node.Send("SYNC", 10);
    ASSERT_EQ(node.Next(), "SACK(10)");
    const Record list = Request(station, 200, 'T', "800E", {"/ED/dir", "LODEX.LST"});
    node.Send("DATA", 11, &list);
    ASSERT_EQ(node.Next(), "DACK(11)");
    ASSERT_EQ(node.Next(), "SYNC(1)");
    node.Send("SACK", 1);
    ASSERT_EQ(node.Next(), "DATA(2)");
    EXPECT_EQ(node.LastCode(), 'A') << "answered '" << node.LastCode() << "' instead of a listing";
    node.Send("DACK", 2);
  }
}

// A node whose link has run long enough to near the wrap reboots and starts
// with SYNC(1): no numbering continues with 1, so it is a fresh start and the
// old life's read ends.
TEST_F(LinkAttackTest, ARebootNearTheWrapIsAFreshStart) {
  server_.WriteFile("big", std::string(40 * 248, 'o'));
  const int station = 24;
  uint16_t port = 0;
  {
    Wire life1(server_.Port(), station);
    port = life1.Port();
    life1.Send("SYNC", 0xFFFFFF00u);
    ASSERT_EQ(life1.Next(), "SACK(4294967040)");
    const Record open = Request(station, 7, 'S', "8008", {"/ED/big"});
    life1.Send("DATA", 0xFFFFFF01u, &open);
    ASSERT_EQ(life1.Next(), "DACK(4294967041)");
    ASSERT_EQ(life1.Next(), "SYNC(1)");
    life1.Send("SACK", 1);
    ASSERT_EQ(life1.Next(), "DATA(2)");
    life1.Send("DACK", 2);
    const Record read = Request(station, 7, 'D', "0010", {"/ED/big"});
    life1.Send("DATA", 0xFFFFFF02u, &read);
    ASSERT_EQ(life1.Next(), "DACK(4294967042)");
    ASSERT_EQ(life1.Next(), "DATA(3)");  // first block; the node goes down
  }
  Wire life2(server_.Port(), station, port);
  life2.Send("SYNC", 1);
  ASSERT_EQ(life2.Next(), "SACK(1)");
  EXPECT_TRUE(server_.WaitForLog("Station 24 started its link afresh"))
      << "SYNC(1) after 4294967042 was taken for a resynchronisation";
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) == 0; }))
      << "the old life's read job lives on";
}

// A node reboots in the middle of a write, at every point of it: the file it
// was replacing is left as it was.
TEST_F(LinkAttackTest, ARebootMidWriteLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    int blocks;  // full blocks delivered before the reboot
  };
  const Case cases[] = {{"before any block", 0}, {"a window stored", 16}, {"a window and four", 20}};
  int station = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++station;
    const std::string name = "keep" + std::to_string(station);
    server_.WriteFile(name, "old contents");
    uint16_t port = 0;
    {
      Wire life1(server_.Port(), station);
      port = life1.Port();
      life1.Send("SYNC", 50);
      ASSERT_EQ(life1.Next(), "SACK(50)");
      uint32_t seq = 50;
      ASSERT_TRUE(life1.Deliver(++seq, Request(station, 2, 'A', "8015", {"/ED/" + name})));
      auto j = life1.Take();
      ASSERT_TRUE(j);
      ASSERT_EQ((*j)[REC_CODE], 'J');
      for (int b = 1; b <= c.blocks; ++b) {
        Record block = Request(station, 2, 'B', nullptr);
        std::memset(block.data() + REC_PARAM, 'n', 248);
        block[REC_BLOCK_END + 1] = 'G';
        ASSERT_TRUE(life1.Deliver(++seq, block));
        if (b % 16 == 0) {
          auto i = life1.Take();
          ASSERT_TRUE(i);
          ASSERT_EQ((*i)[REC_CODE], 'I');
        }
      }
    }
    Wire life2(server_.Port(), station, port);
    life2.Send("SYNC", 1);
    ASSERT_EQ(life2.Next(), "SACK(1)");
    EXPECT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) == 0; }));
    EXPECT_EQ(server_.ReadFile(name), "old contents");
  }
}

// A server whose own station is 128 or more, learnt from the first frame, is
// named so in every frame it sends.
TEST_F(LinkAttackTest, AServerOfStation200AnswersAsStation200) {
  server_.Server().SetOwnStation(-1);
  const int station = 5;
  Wire node(server_.Port(), station, 0, 200);
  node.Send("SYNC", 3);
  ASSERT_EQ(node.Next(), "SACK(3)");
  EXPECT_EQ(node.SourceOfLast(), 200);
  ASSERT_TRUE(node.Deliver(4, Request(station, 1, 'M', "0000", {"hi"})));
  auto q = node.Take();
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[REC_CODE], 'Q');
  EXPECT_EQ(node.SourceOfLast(), 200);
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A node that forgets its jobs holds at most its 256 job numbers: the 257th
// opening reuses a number and ends the job that held it, descriptors included.
TEST_F(LinkAttackTest, The257thOpeningEndsTheJobHoldingItsNumber) {
  server_.WriteFile("r", "read me");
  const int station = 90;
  const int before = OpenDescriptors();
  Wire node(server_.Port(), station);
  node.Send("SYNC", 1);
  ASSERT_EQ(node.Next(), "SACK(1)");
  uint32_t seq = 1;
  for (int i = 0; i < 257; ++i) {
    const std::string path = i % 2 ? "/ED/r" : "/ED/w" + std::to_string(i);
    const Record open = i % 2 ? Request(station, i & 0xFF, 'S', "8008", {path})
                              : Request(station, i & 0xFF, 'A', "8015", {path});
    ASSERT_TRUE(node.Deliver(++seq, open)) << i;
    auto reply = node.Take();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ((*reply)[REC_CODE], i % 2 ? 'K' : 'J') << i;
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) == 256; })) << OpenJobs(station);
  EXPECT_LE(OpenDescriptors() - before, 2 * 256 + 2);
  std::printf("descriptors held by 256 jobs (128 writes, 128 reads): %d\n",
              OpenDescriptors() - before);
}

}  // namespace
