// The link's promise against a real server, frame by frame, with a node as
// strict as a real one: records are delivered once and in order, nothing of
// a node's previous life reaches its next one, whatever the numbers, the
// clock, the window or the station number.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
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
using testfiles::RandomBytes;
using wiretest::BlockData;
using wiretest::Record;
using wiretest::Request;

constexpr int kServer = node::kDefaultServerStation;
constexpr auto kQuiet = std::chrono::milliseconds(300);

// A node at the frame level, strict as a real one. Its transmit side
// synchronises (SYNC until SACK) and sends one DATA at a time until its
// DACK. Its receive side takes a DATA only after the server's SYNC and only
// with the next number, acknowledges every DATA, delivers each new record
// once, and counts what a real node would not accept: a DATA or REPT it was
// not synchronised for once the server has answered its SYNC.
class StrictPeer {
 public:
  StrictPeer(uint16_t serverPort, int station, uint32_t firstSeq, uint16_t localPort = 0)
      : peer_(serverPort, 0, localPort), station_(station), txSeq_(firstSeq) {}

  bool ok() const { return peer_.ok(); }
  uint16_t Port() const { return peer_.Port(); }

  // SYNC at the number in force until SACK.
  bool Sync() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      peer_.Send(BuildFrame("SYNC", txSeq_, kServer, station_));
      sackSeen_ = false;
      if (Await([&] { return sackSeen_; }, kQuiet)) {
        serverKnowsUs_ = true;
        return true;
      }
    }
    return false;
  }

  // One record as DATA with the next number until its DACK.
  bool Send(const Record& record) {
    std::vector<uint8_t> bytes(record.begin(), record.end());
    const uint32_t seq = nextSeq(txSeq_);
    for (int attempt = 0; attempt < 20; ++attempt) {
      peer_.Send(BuildFrame(attempt == 0 ? "DATA" : "REPT", seq, kServer, station_, &bytes));
      dackFor_ = seq;
      dackSeen_ = false;
      if (Await([&] { return dackSeen_; }, kQuiet)) {
        txSeq_ = seq;
        return true;
      }
    }
    return false;
  }

  // The next record delivered, within a generous time.
  std::optional<Record> Receive() {
    if (!Await([&] { return !delivered_.empty(); }, testutil::kWaitTimeout)) return std::nullopt;
    Record r = delivered_.front();
    delivered_.pop_front();
    return r;
  }

  // Handles whatever arrives for a while; true when nothing was delivered.
  bool NothingDeliveredFor(std::chrono::milliseconds time) {
    Await([] { return false; }, time);
    return delivered_.empty();
  }

  // The DACK for the next DATA is lost on its way: the server repeats it.
  void LoseNextDack() { loseNextDack_ = true; }

  uint32_t TxSeq() const { return txSeq_; }
  int Violations() const { return violations_; }
  const std::vector<std::string>& Frames() const { return frames_; }

 private:
  template <typename Done>
  bool Await(Done done, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto frame = peer_.Receive(left)) Handle(*frame);
    }
    return true;
  }

  void Control(const char* letters, uint32_t seq) {
    peer_.Send(BuildFrame(letters, seq, kServer, station_));
  }

  void Handle(const WireFrame& f) {
    if (!f.HasMagic() || f.Dest() != station_) return;
    const std::string letters = f.Letters();
    const uint32_t n = f.Seq();
    frames_.push_back(letters + "(" + std::to_string(n) + ")");
    if (letters == "SYNC") {
      Control("SACK", n);
      rxSynced_ = true;
      rxStarted_ = n != 0;
      rxLast_ = n;
    } else if (letters == "SACK") {
      sackSeen_ = true;
    } else if (letters == "DACK") {
      if (n == dackFor_) dackSeen_ = true;
    } else if (letters == "DATA" || letters == "REPT") {
      if (!rxSynced_) {
        if (serverKnowsUs_) ++violations_;
        Control("SREQ", n);
        return;
      }
      if (rxStarted_ && n == rxLast_) {
        Control("DACK", n);  // a repetition: our DACK was lost
        return;
      }
      if (rxStarted_ && n != nextSeq(rxLast_)) {
        if (SeqBefore(rxLast_, n)) Control("NACK", n);
        return;
      }
      rxStarted_ = true;
      rxLast_ = n;
      Record r;
      std::memcpy(r.data(), f.bytes.data() + PDV_RECORD_OFFSET, RECORD_SIZE);
      delivered_.push_back(r);
      if (loseNextDack_) {
        loseNextDack_ = false;
        return;
      }
      Control("DACK", n);
    }
  }

  pdvtest::ScriptedPeer peer_;
  const int station_;
  uint32_t txSeq_;
  uint32_t dackFor_ = 0;
  bool sackSeen_ = false;
  bool dackSeen_ = false;
  bool serverKnowsUs_ = false;
  bool rxSynced_ = false;
  bool rxStarted_ = false;
  uint32_t rxLast_ = 0;
  bool loseNextDack_ = false;
  int violations_ = 0;
  std::deque<Record> delivered_;
  std::vector<std::string> frames_;
};

class LinkPromiseTest : public ::testing::Test {
 protected:
  // Replies queued for station; 0 before the server has heard it.
  size_t Queued(int station) {
    MPDVSocket& socket = server_.Server().Socket();
    MPDVPeerState state{};
    return socket.GetPeerState(socket.FindPeer(station), &state) ? state.jobCount : 0;
  }
  int OpenJobs(int station) {
    for (const StationHealth& row : server_.Server().GetStationHealth()) {
      if (row.station == station) return row.openJobs;
    }
    return -1;
  }

  // Reads the whole of hostName as job under the window "0010", checking that
  // every record belongs to the job; the bytes received.
  std::string ReadAll(StrictPeer& node, int station, int job, const std::string& nodePath) {
    EXPECT_TRUE(node.Send(Request(station, job, 'S', "8008", {nodePath})));
    auto k = node.Receive();
    if (!k || (*k)[REC_CODE] != 'K' || (*k)[REC_JOB] != job) {
      ADD_FAILURE() << "no 'K' for job " << job;
      return "";
    }
    EXPECT_TRUE(node.Send(Request(station, job, 'D', "0010", {nodePath})));
    std::string data;
    for (int blocks = 0;;) {
      auto r = node.Receive();
      if (!r) {
        ADD_FAILURE() << "the read stalled after " << blocks << " blocks";
        return data;
      }
      EXPECT_EQ((*r)[REC_JOB], job) << "a record of another job";
      if ((*r)[REC_CODE] == 'O') break;
      EXPECT_EQ((*r)[REC_CODE], 'B');
      data += BlockData(*r);
      if (++blocks % 16 == 0) {
        EXPECT_TRUE(node.Send(Request(station, job, 'I', "00000000")));
      }
    }
    EXPECT_TRUE(node.Send(Request(station, job, 'C', "00000000")));
    return data;
  }

  // Repetitions come quickly: a second of both clocks every 50 ms, unless a
  // test stops the ticker to move the clocks itself.
  FakeClock clock_;
  std::optional<ClockTicker> ticker_{std::in_place, clock_, std::chrono::milliseconds(50)};
  TestServer server_;
};

// A node reboots in the middle of a read, with replies of its old jobs in
// flight and queued, and opens the same job number again. The new life's
// first frame from the server is its SYNC, the new job's records are the
// only ones that arrive, and the old jobs are ended.
TEST_F(LinkPromiseTest, ARebootEndsThePreviousLifeEntirely) {
  struct Case {
    const char* name;
    bool newPort;
    int extraJobs;  // further jobs of the old life left open
  };
  const Case cases[] = {
      {"same port", false, 0},
      {"another port", true, 0},
      {"fifty open jobs", false, 50},
  };
  const std::string oldData = RandomBytes(40 * 248, 1);
  const std::string newData = RandomBytes(5 * 248 + 17, 2);
  server_.WriteFile("old", oldData);
  server_.WriteFile("new", newData);
  int station = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++station;
    uint16_t port = 0;
    {
      StrictPeer before(server_.Port(), station, 1000);
      ASSERT_TRUE(before.ok());
      port = before.Port();
      ASSERT_TRUE(before.Sync());
      for (int job = 20; job < 20 + c.extraJobs; ++job) {
        ASSERT_TRUE(before.Send(Request(station, job, 'S', "8008", {"/ED/old"})));
        ASSERT_TRUE(before.Receive());
      }
      ASSERT_TRUE(before.Send(Request(station, 7, 'S', "8008", {"/ED/old"})));
      ASSERT_TRUE(before.Receive());
      ASSERT_TRUE(before.Send(Request(station, 7, 'D', "0010", {"/ED/old"})));
      ASSERT_TRUE(before.Receive());  // one block taken; the next is in flight
      before.LoseNextDack();
      ASSERT_TRUE(before.Receive());
      EXPECT_EQ(before.Violations(), 0);
    }  // the node goes down; its socket with it
    ASSERT_TRUE(testutil::WaitUntil([&] { return Queued(station) > 0; }));

    // Back from the port it had (a restarted process) or another one (a new
    // lease), numbering its link from its own start again.
    StrictPeer after(server_.Port(), station, 1, c.newPort ? 0 : port);
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(after.Sync());
    EXPECT_EQ(ReadAll(after, station, 7, "/ED/new"), newData);
    EXPECT_TRUE(after.NothingDeliveredFor(kQuiet));
    EXPECT_EQ(after.Violations(), 0) << ::testing::PrintToString(after.Frames());
    EXPECT_TRUE(testutil::WaitUntil([&] { return OpenJobs(station) == 0; }))
        << "the old life's jobs were left open";
  }
}

// A node whose DACK for a reply was lost synchronises its own transmit side
// again (it had to, say, after an SREQ of ours): the reply comes again as
// what it is, a repetition with its own number, and the node receives every
// block of a read exactly once.
TEST_F(LinkPromiseTest, AResyncWhileAReplyIsUnacknowledgedDeliversItOnce) {
  const std::string data = RandomBytes(5 * 248 - 3, 3);
  server_.WriteFile("five", data);
  for (const uint32_t ahead : {0u, 3u}) {
    SCOPED_TRACE("resync " + std::to_string(ahead) + " ahead");
    const int station = 30 + static_cast<int>(ahead);
    StrictPeer node(server_.Port(), station, 500);
    ASSERT_TRUE(node.Sync());
    ASSERT_TRUE(node.Send(Request(station, 4, 'S', "8008", {"/ED/five"})));
    ASSERT_TRUE(node.Receive());
    ASSERT_TRUE(node.Send(Request(station, 4, 'D', "0010", {"/ED/five"})));
    std::string got = BlockData(*node.Receive());
    node.LoseNextDack();
    got += BlockData(*node.Receive());
    // The node numbers on from where its link stands (notices the server
    // does not answer).
    for (uint32_t i = 0; i < ahead; ++i) node.Send(Request(station, 99, 'H', "0001"));
    ASSERT_TRUE(node.Sync());
    for (;;) {
      auto r = node.Receive();
      ASSERT_TRUE(r);
      if ((*r)[REC_CODE] == 'O') {
        EXPECT_EQ(std::string(r->begin() + 6, r->begin() + 14), "00000005");
        break;
      }
      ASSERT_EQ((*r)[REC_CODE], 'B');
      got += BlockData(*r);
    }
    EXPECT_EQ(got, data) << "a block arrived twice or not at all";
    EXPECT_TRUE(node.NothingDeliveredFor(kQuiet));
    EXPECT_EQ(node.Violations(), 0);
  }
}

// A step of the calendar clock either way, by a second or by days, ends no
// job and hastens no repetition: idleness and retry timers run on the
// monotonic clock.
TEST_F(LinkPromiseTest, AStepOfTheWallClockEndsAndRepeatsNothing) {
  ticker_.reset();
  const int station = 40;
  StrictPeer node(server_.Port(), station, 77);
  ASSERT_TRUE(node.Sync());
  ASSERT_TRUE(node.Send(Request(station, 2, 'A', "8015", {"/ED/stepped"})));
  ASSERT_TRUE(node.Receive());  // 'J'
  Record block = Request(station, 2, 'B', nullptr);
  std::memcpy(block.data() + REC_PARAM, "first ", 6);
  block[REC_BLOCK_END] = '0';
  block[REC_BLOCK_END + 1] = 'C';
  ASSERT_TRUE(node.Send(block));
  for (const int64_t step : {-1LL, 2LL * 86400, -5LL * 86400, 10LL * 365 * 86400}) {
    clock_.StepCalendar(step);
    clock_.AdvanceMilliseconds(1100);  // the worker's idle check runs
    EXPECT_TRUE(node.NothingDeliveredFor(kQuiet)) << step;
    EXPECT_EQ(OpenJobs(station), 1) << "a calendar step of " << step << " s ended the job";
  }
  // A reply in flight is repeated when the interval is over, not sooner.
  ASSERT_TRUE(node.Send(Request(station, 3, 'M', "0000", {"hello"})));
  node.LoseNextDack();
  ASSERT_TRUE(node.Receive());  // 'Q'
  const size_t framesBefore = node.Frames().size();
  clock_.StepCalendar(86400);
  clock_.AdvanceMilliseconds(900);
  node.NothingDeliveredFor(kQuiet);
  EXPECT_EQ(node.Frames().size(), framesBefore) << "repeated early";
  clock_.AdvanceMilliseconds(1200);
  ASSERT_TRUE(testutil::WaitUntil([&] {
    node.NothingDeliveredFor(std::chrono::milliseconds(20));
    return node.Frames().size() > framesBefore;
  }));
  EXPECT_EQ(node.Frames().back().substr(0, 4), "REPT");

  ASSERT_TRUE(node.Send(Request(station, 2, 'C', "00000000")));
  auto g = node.Receive();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[REC_CODE], 'G');
  EXPECT_EQ(server_.ReadFile("stepped"), "first ");
  EXPECT_EQ(node.Violations(), 0);
}

// Stations that ask for a window of any size and never take a record hold
// no more of the server than the reply bound, however many blocks their
// windows would allow.
TEST_F(LinkPromiseTest, AWindowOfAnySizeCostsNoMoreThanTheReplyBound) {
  server_.WriteFile("big", RandomBytes(2000 * 248, 4));
  std::vector<std::unique_ptr<pdvtest::ScriptedPeer>> takers;
  for (int s = 0; s < 8; ++s) {
    const int station = 50 + s;
    auto peer = std::make_unique<pdvtest::ScriptedPeer>(server_.Port());
    ASSERT_TRUE(peer->ok());
    std::vector<uint8_t> open(RECORD_SIZE);
    const Record o = Request(station, 1, 'S', "8008", {"/ED/big"});
    std::copy(o.begin(), o.end(), open.begin());
    const Record d = Request(station, 1, 'D', s % 2 ? "7FFF" : "8000", {"/ED/big"});
    std::vector<uint8_t> window(d.begin(), d.end());
    peer->Send(BuildFrame("SYNC", 1, kServer, station));
    peer->Send(BuildFrame("DATA", 2, kServer, station, &open));
    peer->Send(BuildFrame("DATA", 3, kServer, station, &window));
    takers.push_back(std::move(peer));
  }
  // Every station's queue fills up to the bound and stays there.
  for (int s = 0; s < 8; ++s) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return Queued(50 + s) >= MAX_QUEUED_REPLIES; }))
        << "station " << 50 + s;
  }
  const bool grew = testutil::WaitUntil(
      [&] {
        for (int s = 0; s < 8; ++s) {
          if (Queued(50 + s) > MAX_QUEUED_REPLIES) return true;
        }
        return false;
      },
      std::chrono::milliseconds(500));
  EXPECT_FALSE(grew) << "a reply queue grew beyond its bound";
}

// Every station number a node byte can carry is served and answered.
TEST_F(LinkPromiseTest, EveryStationFromZeroTo255IsAnswered) {
  for (const int station : {0, 99, 127, 128, 200, 255}) {
    SCOPED_TRACE(station);
    const std::string name = "del" + std::to_string(station);
    server_.WriteFile(name, "x");
    StrictPeer node(server_.Port(), station, 9);
    ASSERT_TRUE(node.Sync());
    ASSERT_TRUE(node.Send(Request(station, 1, 'R', "8001", {"/ED/" + name})));
    auto u = node.Receive();
    ASSERT_TRUE(u) << "carried out but never answered";
    EXPECT_EQ((*u)[REC_CODE], 'U');
    EXPECT_EQ((*u)[REC_JOB], 1);
    EXPECT_EQ((*u)[0], station) << "the reply goes to the station";
    EXPECT_FALSE(std::filesystem::exists(server_.HostPath(name)));
    EXPECT_EQ(node.Violations(), 0);
  }
}

// A repetition of the last record before the sequence numbers wrap is
// acknowledged again and handled once; the numbers then go on after the wrap.
TEST_F(LinkPromiseTest, ARepetitionAcrossTheWrapIsHandledOnce) {
  testutil::ScopedLogMask mask(LOG_USER_MESSAGES);
  pdvtest::ScriptedPeer peer(server_.Port());
  const int station = 60;
  const Record message = Request(station, 5, 'M', "0000", {"once"});
  std::vector<uint8_t> bytes(message.begin(), message.end());
  auto exchange = [&](const char* letters, uint32_t seq, const std::vector<uint8_t>* record) {
    peer.Send(BuildFrame(letters, seq, kServer, station, record));
    for (;;) {
      auto f = peer.Receive();
      if (!f) return std::string("nothing");
      if (f->Letters() == "SYNC" || f->Letters() == "DATA") {
        peer.Send(BuildFrame(f->Letters() == "SYNC" ? "SACK" : "DACK", f->Seq(), kServer, station));
        continue;
      }
      return f->Letters() + "(" + std::to_string(f->Seq()) + ")";
    }
  };
  EXPECT_EQ(exchange("SYNC", 0xFFFFFFFEu, nullptr), "SACK(4294967294)");
  EXPECT_EQ(exchange("DATA", 0xFFFFFFFFu, &bytes), "DACK(4294967295)");
  EXPECT_EQ(exchange("REPT", 0xFFFFFFFFu, &bytes), "DACK(4294967295)");
  const Record next = Request(station, 6, 'M', "0000", {"after the wrap"});
  std::vector<uint8_t> nextBytes(next.begin(), next.end());
  EXPECT_EQ(exchange("DATA", 2, &nextBytes), "DACK(2)");
  ASSERT_TRUE(server_.WaitForLog("after the wrap"));
  EXPECT_EQ(server_.Log().Count("once"), 1);
}

}  // namespace
