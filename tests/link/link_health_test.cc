// The per-station link health counters, driven frame by frame through a
// socket without a network and a fake clock.
#include <gtest/gtest.h>

#include <vector>

#include "common/fake_clock.h"
#include "common/log_mask.h"
#include "common/scripted_peer.h"
#include "link/Sockets.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::MakeRecord;
using pdvtest::RecordingSocket;
using pdvtest::WireFrame;

constexpr int kOwn = 48;
constexpr int kNode = 7;
constexpr int kQuiet = 9;
const platform::Ipv4Address kNodeAddress{0x0A000007u, 4711};
const platform::Ipv4Address kQuietAddress{0x0A000009u, 4711};

class LinkHealthTest : public ::testing::Test {
 protected:
  LinkHealthTest() { socket_.SetOwnStation(kOwn); }

  void Feed(const char* letters, uint32_t seq, int source = kNode,
            const platform::Ipv4Address& from = kNodeAddress) {
    const std::vector<uint8_t> record = MakeRecord(kOwn, static_cast<uint8_t>(seq));
    socket_.Feed(BuildFrame(letters, seq, kOwn, source, &record), from);
  }

  // The last frame sent since the last look, which must be letters(seq).
  void ExpectLastSent(const char* letters, uint32_t seq) {
    const std::vector<WireFrame> sent = socket_.TakeSent();
    ASSERT_FALSE(sent.empty()) << "expected " << letters << "(" << seq << ")";
    EXPECT_EQ(sent.back().Letters(), letters);
    EXPECT_EQ(sent.back().Seq(), seq);
  }

  StationHealth Health(int station) {
    std::vector<StationHealth> rows;
    socket_.GetStationHealth(rows);
    for (const StationHealth& row : rows) {
      if (row.station == station) return row;
    }
    ADD_FAILURE() << "no health row for station " << station;
    return StationHealth{};
  }

  testutil::ScopedLogMask mask_{0};
  FakeClock clock_;
  RecordingSocket socket_;
};

TEST_F(LinkHealthTest, CountersFollowAcceptedRepeatedRefusedAndLostRecords) {
  Feed("SYNC", 100);
  Feed("SYNC", 500, kQuiet, kQuietAddress);

  // Records in: only DATA taken into the queue; a repetition is acknowledged
  // again and an out-of-order number refused, neither counts.
  Feed("DATA", 101);
  Feed("REPT", 101);
  Feed("DATA", 105);
  ExpectLastSent("NACK", 105);
  EXPECT_EQ(Health(kNode).recordsIn, 1u);

  // A record acknowledged 40 ms after its only transmission: the first
  // round trip is taken as it is.
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.ServiceTransmit();
  ExpectLastSent("SYNC", 1);
  Feed("SACK", 1);
  ExpectLastSent("DATA", 2);
  clock_.AdvanceMilliseconds(40);
  Feed("DACK", 2);
  EXPECT_EQ(Health(kNode).rttMs, 40);

  // Repeated as REPT after the retry interval: counted, and its DACK gives
  // no round trip (it may answer either copy).
  socket_.QueueReply(MakeRecord(kNode, 2).data());
  socket_.ServiceTransmit();
  ExpectLastSent("DATA", 3);
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  ExpectLastSent("REPT", 3);
  Feed("DACK", 3);
  EXPECT_EQ(Health(kNode).rttMs, 40);

  // Refused by NACK (a stale NACK for an older number counts as received
  // but changes nothing), resynchronised, and sent again under the next
  // number: a repetition as well, not timed however long it took.
  socket_.QueueReply(MakeRecord(kNode, 3).data());
  socket_.ServiceTransmit();
  ExpectLastSent("DATA", 4);
  Feed("NACK", 3);
  Feed("NACK", 4);
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  ExpectLastSent("SYNC", 4);
  Feed("SACK", 4);
  ExpectLastSent("DATA", 5);
  clock_.AdvanceMilliseconds(900);
  Feed("DACK", 5);
  EXPECT_EQ(Health(kNode).rttMs, 40);

  // A fresh record timed at 120 ms moves the average by an eighth of the
  // difference: 40 + 80 / 8.
  socket_.QueueReply(MakeRecord(kNode, 4).data());
  socket_.ServiceTransmit();
  ExpectLastSent("DATA", 6);
  clock_.AdvanceMilliseconds(120);
  Feed("DACK", 6);
  EXPECT_EQ(Health(kNode).rttMs, 50);

  // A record never answered: repeated until the budget is spent, then the
  // transmit side is reset. The node has been silent all that time.
  socket_.QueueReply(MakeRecord(kNode, 5).data());
  socket_.ServiceTransmit();
  ExpectLastSent("DATA", 7);
  for (int i = 0; i < RETRY_LIMIT; ++i) {
    clock_.Advance(RETRY_INTERVAL);
    socket_.ServiceTransmit();
  }
  socket_.TakeSent();

  const StationHealth node = Health(kNode);
  EXPECT_EQ(node.address, kNodeAddress);
  EXPECT_EQ(node.lastHeardSecondsAgo, RETRY_LIMIT * RETRY_INTERVAL);
  EXPECT_EQ(node.rttMs, 50);
  EXPECT_EQ(node.recordsIn, 1u);
  EXPECT_EQ(node.recordsOut, 4u);
  EXPECT_EQ(node.repeatsSent, 1u + 1u + (RETRY_LIMIT - 1u));
  EXPECT_EQ(node.nacksReceived, 2u);
  EXPECT_EQ(node.resets, 1u);
  EXPECT_EQ(node.openJobs, 0) << "jobs are the server's to count";

  // The other station's row is its own: heard once, nothing exchanged.
  const StationHealth quiet = Health(kQuiet);
  EXPECT_EQ(quiet.address, kQuietAddress);
  // Whole seconds: the 1,060 ms of round trips above count as well.
  EXPECT_EQ(quiet.lastHeardSecondsAgo, 2 * RETRY_INTERVAL + RETRY_LIMIT * RETRY_INTERVAL + 1);
  EXPECT_EQ(quiet.rttMs, -1);
  EXPECT_EQ(
      quiet.recordsIn + quiet.recordsOut + quiet.repeatsSent + quiet.nacksReceived + quiet.resets,
      0u);
}

TEST_F(LinkHealthTest, RowsFollowThePeerTableAndAgesIgnoreCalendarSteps) {
  std::vector<StationHealth> rows(3);  // replaced, not appended to
  socket_.GetStationHealth(rows);
  EXPECT_TRUE(rows.empty());

  Feed("SYNC", 100, kQuiet, kQuietAddress);
  Feed("SYNC", 100);
  clock_.Advance(5);
  socket_.GetStationHealth(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].station, kQuiet);
  EXPECT_EQ(rows[1].station, kNode);
  EXPECT_EQ(rows[1].lastHeardSecondsAgo, 5u);

  Feed("SYNC", 100);  // heard again, then the calendar is stepped both ways
  for (const int64_t step : {-60, 3600}) {
    clock_.StepCalendar(step);
    EXPECT_EQ(Health(kNode).lastHeardSecondsAgo, 0u) << step;
  }
}

}  // namespace
