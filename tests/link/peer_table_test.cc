// The peer table: one record per station number, the rows of the peers view
// and the learning of the own station number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fake_clock.h"
#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/scripted_peer.h"
#include "link/Sockets.h"
#include "log/Log.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::MakeRecord;
using pdvtest::RecordingSocket;

const platform::Ipv4Address kNodeAddress{0x0A000007u, 4711};  // recorded, never sent to

class PeerTableTest : public ::testing::Test {
 protected:
  // Limits logging to the user-messages category while each test runs, so the lines the capture
  // holds come from that category alone.
  testutil::ScopedLogMask mask_{LOG_USER_MESSAGES};
  FakeClock clock_;
  LogCapture log_;
};

TEST_F(PeerTableTest, FirstFrameOfAnyKindCreatesExactlyOneRecord) {
  // The eight frame kinds, a lowercase tag and an unknown tag: the test expects each of them to
  // create a record in the same way.
  for (const char* letters :
       {"SYNC", "SACK", "SREQ", "DATA", "REPT", "DACK", "NACK", "XACK", "sync", "????"}) {
    SCOPED_TRACE(letters);
    RecordingSocket socket;
    socket.SetOwnStation(48);
    // The third argument matches the own station 48, so the frame is accepted, and the fourth, 7,
    // becomes the record's station.
    socket.Feed(BuildFrame(letters, 9, 48, 7), kNodeAddress);
    ASSERT_EQ(socket.GetPeerCount(), 1);
    MPDVPeerState p{};
    ASSERT_TRUE(socket.GetPeerState(0, &p));
    EXPECT_EQ(p.station, 7);
    EXPECT_EQ(p.address, kNodeAddress);
    // A new record starts with nothing acknowledged and no jobs, whatever kind of frame created
    // it.
    EXPECT_EQ(p.txAckedSeq, 0u);
    EXPECT_EQ(p.jobCount, 0u);
    // The same station again, from anywhere, finds that record.
    socket.Feed(BuildFrame(letters, 10, 48, 7), platform::Ipv4Address{0x0A000008u, 1});
    // A different sender address with the same station number still finds the one record: records
    // are keyed by station number, not by address.
    EXPECT_EQ(socket.GetPeerCount(), 1);
  }
}

TEST_F(PeerTableTest, RecordsKeepTheOrderOfFirstContact) {
  RecordingSocket socket;
  socket.SetOwnStation(48);
  // The numbers are not in ascending order, so the indexes below match only if records keep the
  // order of first contact rather than being sorted.
  const int stations[] = {12, 200, 0, 127, 3};
  for (int station : stations) socket.Feed(BuildFrame("SYNC", 1, 48, station), kNodeAddress);
  // A repeat frame from station 12 must neither duplicate its record nor move it to the end.
  socket.Feed(BuildFrame("SYNC", 2, 48, 12), kNodeAddress);
  ASSERT_EQ(socket.GetPeerCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(socket.FindPeer(stations[i]), i);
  // -56 and 256 lie outside the byte range and 4 was never heard from; each of them gives -1.
  EXPECT_EQ(socket.FindPeer(-56), -1);  // no station has that number
  EXPECT_EQ(socket.FindPeer(256), -1);
  EXPECT_EQ(socket.FindPeer(4), -1);
  MPDVPeerState p{};
  // An index equal to the count and a negative index are both out of range, and both return false
  // without filling p.
  EXPECT_FALSE(socket.GetPeerState(5, &p));
  EXPECT_FALSE(socket.GetPeerState(-1, &p));
}

TEST_F(PeerTableTest, PeerInfoRowsShowStationStateAndAddress) {
  RecordingSocket socket;
  std::vector<MPDVPeerInfo> rows;
  // With no peers known, GetPeerInfo adds nothing.
  socket.GetPeerInfo(rows);
  EXPECT_TRUE(rows.empty());

  socket.SetOwnStation(48);
  // Station 7 ends SYNCHRONIZED: SYNC(1)/SACK(1), DATA(2)/DACK(2).
  socket.Feed(BuildFrame("SYNC", 1, 48, 7), kNodeAddress);
  // The reply queued for station 7 is sent by ServiceTransmit; the SACK and DACK that follow bring
  // station 7 to SYNCHRONIZED.
  socket.QueueReply(MakeRecord(7, 1).data());
  socket.ServiceTransmit();
  socket.Feed(BuildFrame("SACK", 1, 48, 7), kNodeAddress);
  socket.Feed(BuildFrame("DACK", 2, 48, 7), kNodeAddress);
  // Station 200 stays DISCONNECTED; 9 waits for its SACK, 10 for a DACK.
  socket.Feed(BuildFrame("SYNC", 1, 48, 200), platform::Ipv4Address{0xC0A80001u, 4711});
  socket.Feed(BuildFrame("SYNC", 1, 48, 9), platform::Ipv4Address{0xFFFFFFFFu, 1});
  socket.QueueReply(MakeRecord(9, 1).data());
  socket.Feed(BuildFrame("SYNC", 1, 48, 10), platform::Ipv4Address{0u, 0});
  socket.QueueReply(MakeRecord(10, 1).data());
  socket.ServiceTransmit();
  // Only station 10 gets its SACK, which moves it on to DACK_WAIT, while station 9 stays in
  // SACK_WAIT.
  socket.Feed(BuildFrame("SACK", 1, 48, 10), platform::Ipv4Address{0u, 0});

  // A pre-filled row shows that GetPeerInfo appends to the vector instead of clearing it.
  rows.resize(1);
  std::strcpy(rows[0].stationText, "kept");
  socket.GetPeerInfo(rows);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_STREQ(rows[0].stationText, "kept") << "rows are appended";
  const std::pair<const char*, const char*> expected[] = {
      {"SN7", "SYNCHRONIZED, ip=10.0.0.7"},
      {"SN200", "DISCONNECTED, ip=192.168.0.1"},
      {"SN9", "SACK_WAIT, ip=255.255.255.255"},
      {"SN10", "DACK_WAIT, ip=0.0.0.0"},
  };
  // The rows follow first-contact order after the kept row, hence the offset of one.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(rows[i + 1].stationText, expected[i].first);
    EXPECT_STREQ(rows[i + 1].description, expected[i].second);
  }
}

TEST_F(PeerTableTest, StateNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "DISCONNECTED"}, {1, "SYNC_WAIT"}, {2, "SACK_WAIT"}, {3, "DACK_WAIT"},
      {4, "SYNCHRONIZED"}, {5, "Unknown"},   {255, "Unknown"}, {-1, "Unknown"},
  };
  // Only the states 0 to 4 have names; every other value, negative ones included, gives Unknown.
  for (const auto& [state, name] : cases) EXPECT_STREQ(PDVLinkStateName(state), name) << state;
}

TEST_F(PeerTableTest, OwnStationIsLearnedFromTheFirstFrame) {
  RecordingSocket socket;
  // -1 means the own number has not been learned yet.
  EXPECT_EQ(socket.GetOwnStation(), -1);
  // The destination 0 of the first frame is learned as the own number: 0 counts as a real station.
  socket.Feed(BuildFrame("SYNC", 1, 0, 7), kNodeAddress);
  EXPECT_EQ(socket.GetOwnStation(), 0);
  log_.Clear();
  // Once the own number is learned, a frame addressed to 5 is dropped with one log line, and no
  // record is made for its source 8.
  socket.Feed(BuildFrame("SYNC", 1, 5, 8), kNodeAddress);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "[PDVSocket] PDV-message for other node received, ignored"});
  EXPECT_EQ(socket.GetOwnStation(), 0);
  EXPECT_EQ(socket.GetPeerCount(), 1);
  EXPECT_EQ(socket.FindPeer(8), -1);

  // Learning again after the window chose "learn" once more.
  socket.SetOwnStation(-1);
  // With the own number reset to -1, this frame's destination 5 is learned and its source 8 is
  // recorded, which makes two records.
  socket.Feed(BuildFrame("SYNC", 1, 5, 8), kNodeAddress);
  EXPECT_EQ(socket.GetOwnStation(), 5);
  EXPECT_EQ(socket.GetPeerCount(), 2);
  // Frames sent carry the own number as source.
  const std::vector<pdvtest::WireFrame> sent = socket.TakeSent();
  ASSERT_FALSE(sent.empty());
  // The reply carries the learned number as its source and the peer's number as its destination.
  EXPECT_EQ(sent.back().Source(), 5);
  EXPECT_EQ(sent.back().Dest(), 8);
}

TEST_F(PeerTableTest, OwnStationTravelsAsItsLowByte) {
  RecordingSocket socket;
  socket.SetOwnStation(-1);
  socket.Feed(BuildFrame("SYNC", 1, 0xC8, 7), kNodeAddress);  // learned as -56
  const std::vector<pdvtest::WireFrame> sent = socket.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Byte 21 of the sent frame holds the own number; the negative value -56 goes out as its low
  // byte, 0xC8.
  EXPECT_EQ(sent[0].bytes[21], 0xC8);
}

}  // namespace
