// The transmit queue and the retry timer, driven by a fake calendar clock.
#include <gtest/gtest.h>

#include <algorithm>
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
using pdvtest::WireFrame;

constexpr int kOwn = 48;
constexpr int kNode = 7;
const platform::Ipv4Address kNodeAddress{0x0A000007u, 4711};  // recorded, never sent to

class PdvTransmitTest : public ::testing::Test {
 protected:
  PdvTransmitTest() { socket_.SetOwnStation(kOwn); }

  void Feed(const char* letters, uint32_t seq, int source = kNode) {
    socket_.Feed(BuildFrame(letters, seq, kOwn, source), kNodeAddress);
  }

  // The node makes itself known (and synchronises its own transmit side).
  void Hello(int station = kNode) {
    Feed("SYNC", 100, station);
    socket_.TakeSent();
  }

  MPDVPeerState Peer(int station = kNode) {
    MPDVPeerState s{};
    EXPECT_TRUE(socket_.GetPeerState(socket_.FindPeer(station), &s)) << "no peer " << station;
    return s;
  }

  std::vector<WireFrame> Sent() { return socket_.TakeSent(); }

  // Expects exactly one frame sent since the last look.
  WireFrame One(const char* letters, uint32_t seq) {
    const std::vector<WireFrame> sent = Sent();
    EXPECT_EQ(sent.size(), 1u) << "expected only " << letters << "(" << seq << ")";
    if (sent.empty()) return WireFrame{};
    EXPECT_EQ(sent[0].Letters(), letters);
    EXPECT_EQ(sent[0].Seq(), seq);
    EXPECT_EQ(sent[0].to, kNodeAddress);
    return sent[0];
  }

  // Checks a DATA/REPT frame on the wire against the record it carries.
  static void ExpectCarries(const WireFrame& f, const std::vector<uint8_t>& record) {
    ASSERT_EQ(f.Length(), 276);
    EXPECT_EQ(f.bytes[20], kNode) << "DestNode over record byte 0";
    EXPECT_EQ(f.bytes[21], kOwn) << "SourceNode over record byte 1";
    EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin() + 22, f.bytes.end()),
              std::vector<uint8_t>(record.begin() + 2, record.end()));
  }

  testutil::ScopedLogMask mask_{LOG_USER_MESSAGES};
  FakeClock clock_;
  RecordingSocket socket_;
  LogCapture log_;
};

TEST_F(PdvTransmitTest, FirstReplyIsSynchronisedThenSentAsData) {
  Hello();
  const std::vector<uint8_t> record = MakeRecord(kNode, 5);
  socket_.QueueReply(record.data());
  EXPECT_TRUE(Sent().empty()) << "QueueReply never sends by itself";

  EXPECT_FALSE(socket_.ServiceTransmit());
  const WireFrame sync = One("SYNC", 1);
  EXPECT_EQ(sync.Length(), 22);
  MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, SACK_WAIT);
  EXPECT_EQ(p.txSeq, 1u);
  EXPECT_EQ(p.retriesLeft, RETRY_LIMIT);
  EXPECT_EQ(p.lastSendTime, clock_.Get());

  Feed("SACK", 1);  // the pass at the end of this processing sends the record
  ExpectCarries(One("DATA", 2), record);
  p = Peer();
  EXPECT_EQ(p.state, DACK_WAIT);
  EXPECT_EQ(p.txAckedSeq, 1u);
  EXPECT_EQ(p.txSeq, 2u);
  EXPECT_EQ(p.jobCount, 1u);

  Feed("DACK", 2);
  EXPECT_TRUE(Sent().empty());
  p = Peer();
  EXPECT_EQ(p.state, SYNCHRONIZED);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PdvTransmitTest, SecondRecordWaitsForTheFirstDack) {
  Hello();
  const std::vector<uint8_t> first = MakeRecord(kNode, 1);
  const std::vector<uint8_t> second = MakeRecord(kNode, 2);
  socket_.QueueReply(first.data());
  socket_.QueueReply(second.data());
  socket_.ServiceTransmit();
  One("SYNC", 1);
  Feed("SACK", 1);
  ExpectCarries(One("DATA", 2), first);

  // Passes within the retry interval send nothing: one record in flight.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(socket_.ServiceTransmit());
  clock_.Advance(RETRY_INTERVAL - 1);
  socket_.ServiceTransmit();
  EXPECT_TRUE(Sent().empty());

  Feed("DACK", 2);  // the same processing starts the second record
  ExpectCarries(One("DATA", 3), second);
  EXPECT_EQ(Peer().jobCount, 1u);
  Feed("DACK", 3);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Peer().jobCount, 0u);
  EXPECT_EQ(Peer().txAckedSeq, 3u);
}

TEST_F(PdvTransmitTest, UnansweredSyncIsRepeatedFourTimesThenThePeerIsReset) {
  Hello();
  Feed("DATA", 101);  // a message from the node, not yet taken
  Sent();
  ASSERT_EQ(Peer().messageCount, 1u);
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.QueueReply(MakeRecord(kNode, 2).data());
  socket_.ServiceTransmit();
  One("SYNC", 1);

  for (int repeat = 1; repeat <= RETRY_LIMIT - 1; ++repeat) {
    SCOPED_TRACE(repeat);
    clock_.Advance(RETRY_INTERVAL - 1);
    socket_.ServiceTransmit();
    EXPECT_TRUE(Sent().empty()) << "repeated before the interval was over";
    clock_.Advance(1);
    socket_.ServiceTransmit();
    One("SYNC", 0);  // repetitions carry 0, not 1
    EXPECT_EQ(Peer().state, SACK_WAIT);
    EXPECT_EQ(Peer().retriesLeft, RETRY_LIMIT - repeat);
    EXPECT_EQ(Peer().lastSendTime, clock_.Get());
  }
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  EXPECT_TRUE(Sent().empty());
  MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, DISCONNECTED);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_EQ(p.messageCount, 1u) << "an acknowledged record survives the reset";
  EXPECT_EQ(p.txSeq, 1u) << "the numbering runs on";
  EXPECT_EQ(p.rxSeq, 101u);
  EXPECT_NE(socket_.TakeMessage(nullptr), nullptr);
  EXPECT_TRUE(log_.Lines().empty()) << "a reset is silent";

  // Nothing more goes out until a new record is queued; the node may have
  // restarted meanwhile, so that one is preceded by a SYNC of its own, with
  // the number in force.
  clock_.Advance(100);
  socket_.ServiceTransmit();
  EXPECT_TRUE(Sent().empty());
  const std::vector<uint8_t> next = MakeRecord(kNode, 3);
  socket_.QueueReply(next.data());
  socket_.ServiceTransmit();
  One("SYNC", 1);
  Feed("SACK", 1);
  ExpectCarries(One("DATA", 2), next);
  EXPECT_EQ(Peer().state, DACK_WAIT);
}

TEST_F(PdvTransmitTest, UnansweredDataIsRepeatedAsReptFourTimesThenThePeerIsReset) {
  Hello();
  const std::vector<uint8_t> record = MakeRecord(kNode, 9);
  socket_.QueueReply(record.data());
  socket_.ServiceTransmit();
  One("SYNC", 1);
  Feed("SACK", 1);
  ExpectCarries(One("DATA", 2), record);

  for (int repeat = 1; repeat <= RETRY_LIMIT - 1; ++repeat) {
    SCOPED_TRACE(repeat);
    clock_.Advance(1);
    socket_.ServiceTransmit();
    EXPECT_TRUE(Sent().empty()) << "repeated before the interval was over";
    clock_.Advance(1);
    socket_.ServiceTransmit();
    ExpectCarries(One("REPT", 2), record);
    EXPECT_EQ(Peer().retriesLeft, RETRY_LIMIT - repeat);
  }
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  EXPECT_TRUE(Sent().empty());
  const MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, DISCONNECTED);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_EQ(p.txSeq, 2u) << "the numbering runs on";
  EXPECT_EQ(p.txAckedSeq, 1u);
  // The next record starts with a SYNC carrying the number in force.
  socket_.QueueReply(record.data());
  socket_.ServiceTransmit();
  One("SYNC", 2);
  Feed("SACK", 2);
  ExpectCarries(One("DATA", 3), record);
}

TEST_F(PdvTransmitTest, LateDackAfterARepetitionStillEndsTheJob) {
  Hello();
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.ServiceTransmit();
  Feed("SACK", 1);
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  Sent();
  Feed("DACK", 2);
  EXPECT_EQ(Peer().state, SYNCHRONIZED);
  EXPECT_EQ(Peer().jobCount, 0u);
  clock_.Advance(10 * RETRY_INTERVAL);
  socket_.ServiceTransmit();
  EXPECT_TRUE(Sent().empty());
}

// A node asks for synchronisation (SREQ) only when it is not synchronised
// for our DATA: it lost what it had received, so it started afresh. The
// record in flight and everything queued belong to its previous life and
// are dropped; the next reply goes out as SYNC(1), then DATA(2). An SREQ
// that names no record in flight only makes the next reply start with a
// SYNC; one that names another record is late and changes nothing.
TEST_F(PdvTransmitTest, SreqForTheRecordInFlightEndsThePreviousLife) {
  struct Case {
    const char* name;
    bool inFlight;  // DATA(2) in flight when the SREQ comes
    uint32_t sreq;
    bool newLife;
    size_t jobsAfter;
    bool syncFirst;  // the next reply starts with a SYNC
  };
  const Case cases[] = {
      {"for the record in flight", true, 2, true, 0, true},
      {"for another record", true, 1, false, 2, false},
      {"with nothing in flight", false, 7, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    const auto feed = [&](const char* letters, uint32_t seq) {
      socket.Feed(BuildFrame(letters, seq, kOwn, kNode), kNodeAddress);
    };
    feed("SYNC", 100);
    socket.QueueReply(MakeRecord(kNode, 1).data());
    if (c.inFlight) socket.QueueReply(MakeRecord(kNode, 2).data());
    socket.ServiceTransmit();
    feed("SACK", 1);
    if (!c.inFlight) feed("DACK", 2);
    socket.TakeSent();
    MPDVPeerState before{};
    socket.GetPeerState(0, &before);

    feed("SREQ", c.sreq);
    EXPECT_TRUE(socket.TakeSent().empty());
    MPDVPeerState after{};
    socket.GetPeerState(0, &after);
    EXPECT_EQ(after.linkEpoch != before.linkEpoch, c.newLife);
    EXPECT_EQ(after.jobCount, c.jobsAfter);
    EXPECT_EQ(after.txSeq, 2u) << "the numbering runs on";
    if (c.syncFirst) {
      socket.QueueReply(MakeRecord(kNode, 3).data());
      socket.ServiceTransmit();
      feed("SACK", 2);
      pdvtest::ExpectSyncThenData(socket.TakeSent(), 2, MakeRecord(kNode, 3));
    }
  }
}

TEST_F(PdvTransmitTest, SreqFromANewStationWithNothingQueued) {
  Feed("SREQ", 3);
  EXPECT_TRUE(Sent().empty());
  MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, DISCONNECTED);
  EXPECT_EQ(p.txSeq, 0u);
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.ServiceTransmit();
  One("SYNC", 1);
}

TEST(NextSeqTest, SkipsZeroAndOneOnWrapAround) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0u, 1u}, {1u, 2u}, {7u, 8u}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2u},
  };
  for (const auto& [s, next] : cases) EXPECT_EQ(nextSeq(s), next) << s;
}

TEST_F(PdvTransmitTest, ADackMustNameTheDataInFlight) {
  Hello();
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.QueueReply(MakeRecord(kNode, 2).data());
  socket_.ServiceTransmit();
  One("SYNC", 1);
  // A SACK must answer the SYNC in flight: a late one of another is ignored.
  Feed("SACK", 0xFFFFFFFEu);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Peer().state, SACK_WAIT);
  Feed("SACK", 1);
  One("DATA", 2);
  // A DACK must name the DATA in flight.
  Feed("DACK", 3);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"[PDVSocket] DACK with unexpected seq num received"});
  EXPECT_EQ(Peer().jobCount, 2u);
  log_.Clear();
  Feed("DACK", 2);
  One("DATA", 3);
  Feed("DACK", 3);
  EXPECT_TRUE(Sent().empty());
  const MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, SYNCHRONIZED);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_EQ(p.txAckedSeq, 3u);
  EXPECT_TRUE(log_.Lines().empty());
}

// Whatever disturbed the link while a record was in flight (a NACK, a SYNC
// from the node, a reset after a silent spell), the DACK for the frame that
// carries it next is taken: the link never stays stuck refusing DACKs.
TEST_F(PdvTransmitTest, DackForTheDataInFlightIsTakenAfterTheLinkWasDisturbed) {
  enum class Disruption { kNack, kSyncFromNode, kRetryReset };
  for (Disruption d : {Disruption::kNack, Disruption::kSyncFromNode, Disruption::kRetryReset}) {
    SCOPED_TRACE(static_cast<int>(d));
    const int node = 20 + static_cast<int>(d);
    Hello(node);
    socket_.QueueReply(MakeRecord(node, 1).data());
    socket_.ServiceTransmit();
    One("SYNC", 1);
    Feed("SACK", 1, node);
    One("DATA", 2);
    switch (d) {
      case Disruption::kNack:
        // Resynchronised on the refused number after the retry interval;
        // the SACK's processing sends the job again.
        Feed("NACK", 2, node);
        EXPECT_TRUE(Sent().empty());
        clock_.Advance(RETRY_INTERVAL);
        socket_.ServiceTransmit();
        One("SYNC", 2);
        Feed("SACK", 2, node);
        break;
      case Disruption::kSyncFromNode:
        // The node resynchronises: answered with SACK(101); the record in
        // flight is repeated with its own number after the interval.
        Feed("SYNC", 101, node);
        clock_.Advance(RETRY_INTERVAL);
        socket_.ServiceTransmit();
        break;
      case Disruption::kRetryReset:
        for (int i = 0; i < RETRY_LIMIT; ++i) {
          clock_.Advance(RETRY_INTERVAL);
          socket_.ServiceTransmit();
        }
        Sent();
        socket_.QueueReply(MakeRecord(node, 1).data());
        socket_.ServiceTransmit();
        One("SYNC", 2);  // the number in force: numbers are never used twice
        Feed("SACK", 2, node);
        break;
    }
    // The frame that carries the record now, and its number.
    const uint32_t expected = d == Disruption::kSyncFromNode ? 2u : 3u;
    const std::vector<WireFrame> sent = Sent();
    ASSERT_FALSE(sent.empty());
    if (d == Disruption::kSyncFromNode) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent.front().Letters(), "SACK");
      EXPECT_EQ(sent.front().Seq(), 101u);
    }
    EXPECT_EQ(sent.back().Letters(), d == Disruption::kSyncFromNode ? "REPT" : "DATA");
    EXPECT_EQ(sent.back().Seq(), expected);
    Feed("DACK", expected, node);
    const MPDVPeerState p = Peer(node);
    EXPECT_EQ(p.state, SYNCHRONIZED);
    EXPECT_EQ(p.jobCount, 0u);
    EXPECT_EQ(p.txAckedSeq, expected);
    EXPECT_TRUE(log_.Lines().empty());
    // And the next record goes through as well.
    socket_.QueueReply(MakeRecord(node, 2).data());
    socket_.ServiceTransmit();
    One("DATA", expected + 1);
    Feed("DACK", expected + 1, node);
    EXPECT_EQ(Peer(node).jobCount, 0u);
  }
}

TEST_F(PdvTransmitTest, EmptyTableServiceReturnsFalseAndSendsNothing) {
  EXPECT_FALSE(socket_.ServiceTransmit());
  socket_.OnIdle();
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PdvTransmitTest, StationsProceedIndependentlyInOnePass) {
  Hello(3);
  Hello(4);
  socket_.QueueReply(MakeRecord(3, 1).data());
  socket_.QueueReply(MakeRecord(4, 1).data());
  EXPECT_FALSE(socket_.ServiceTransmit());
  const std::vector<WireFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Dest(), 3);
  EXPECT_EQ(sent[1].Dest(), 4);
  for (const WireFrame& f : sent) EXPECT_EQ(f.Letters(), "SYNC");
}

TEST_F(PdvTransmitTest, OnIdleRunsTheServiceLikeAPass) {
  Hello();
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.OnIdle();
  One("SYNC", 1);
  clock_.Advance(RETRY_INTERVAL);
  socket_.OnIdle();
  One("SYNC", 0);
}

TEST_F(PdvTransmitTest, ResetPeerDropsQueuedRepliesAndKeepsReceivedRecords) {
  Hello();
  Feed("DATA", 101);
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.ServiceTransmit();
  Sent();
  const MPDVPeerState before = Peer();
  socket_.ResetPeer(socket_.FindPeer(kNode));
  const MPDVPeerState after = Peer();
  EXPECT_EQ(after.state, DISCONNECTED);
  EXPECT_EQ(after.jobCount, 0u);
  EXPECT_EQ(after.messageCount, 1u);  // acknowledged: it must still be served
  EXPECT_EQ(after.rxSeq, before.rxSeq);
  EXPECT_EQ(after.txSeq, before.txSeq) << "the numbering runs on";
  EXPECT_EQ(after.txAckedSeq, before.txAckedSeq);
  EXPECT_EQ(after.address, before.address);
  EXPECT_NE(socket_.TakeMessage(nullptr), nullptr);
  // Indices outside the table are ignored.
  for (int index : {-1, 1, 1000}) socket_.ResetPeer(index);
  EXPECT_EQ(socket_.GetPeerCount(), 1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PdvTransmitTest, QueueReplyMapsTheTwoDigitsToAStation) {
  struct Case {
    uint8_t digits[2];
    int station;  // the peer that gets the job, or -1 when dropped
  };
  const Case cases[] = {
      {{'0', '7'}, 7},   {{'1', '2'}, 12},
      {{'0', '0'}, 0},   {{'D', '0'}, 200},  // stations above 127 are stations too
      {{'I', '5'}, 255}, {{'A', '0'}, -1},   // 170: never heard of
      {{'9', '9'}, -1},                      // 99: never heard of
      {{'0', 'A'}, -1},                      // 17
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(c.digits), 2));
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    for (int station : {7, 12, 0, 200, 255}) {
      socket.Feed(BuildFrame("SYNC", 1, kOwn, station), kNodeAddress);
    }
    socket.TakeSent();
    log_.Clear();
    std::vector<uint8_t> record = MakeRecord(1, 1);
    record[0] = c.digits[0];
    record[1] = c.digits[1];
    socket.QueueReply(record.data());
    size_t jobs = 0;
    for (int i = 0; i < socket.GetPeerCount(); ++i) {
      MPDVPeerState p{};
      socket.GetPeerState(i, &p);
      jobs += p.jobCount;
      if (p.station == c.station) {
        EXPECT_EQ(p.jobCount, 1u);
      }
    }
    if (c.station >= 0) {
      EXPECT_EQ(jobs, 1u);
      EXPECT_TRUE(log_.Lines().empty());
    } else {
      EXPECT_EQ(jobs, 0u);
      EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                                  "[PDVSocket] Response to unknown node (have no ip/net table)"});
    }
    EXPECT_TRUE(socket.TakeSent().empty());
  }
}

TEST_F(PdvTransmitTest, QueuedRecordIsCopied) {
  Hello();
  std::vector<uint8_t> record = MakeRecord(kNode, 4);
  const std::vector<uint8_t> original = record;
  socket_.QueueReply(record.data());
  std::fill(record.begin() + 2, record.end(), 0xEE);  // the caller reuses its buffer
  socket_.ServiceTransmit();
  One("SYNC", 1);
  Feed("SACK", 1);
  ExpectCarries(One("DATA", 2), original);
}

TEST_F(PdvTransmitTest, SendFrameRefusesUnknownPeersAndTypes) {
  Hello();
  EXPECT_FALSE(socket_.SendFrame(PDV_SYNC, 99, -1, nullptr, 1));
  EXPECT_FALSE(socket_.SendFrame(PDV_UNKNOWN, kNode, -1, nullptr, 1));
  EXPECT_FALSE(socket_.SendFrame(-1, kNode, 0, nullptr, 1));
  EXPECT_TRUE(Sent().empty());
  const std::vector<std::string> expected = {
      "[PDVSocket] Response to unknown node (have no ip/net table)",
      "[PDVSocket] unknown type, internal error",
      "[PDVSocket] unknown type, internal error",
  };
  EXPECT_EQ(log_.Lines(), expected);
  // Looked up by station, the frame goes to that peer with our number.
  EXPECT_TRUE(socket_.SendFrame(PDV_NACK, kNode, -1, nullptr, 0x11223344u));
  const WireFrame f = One("NACK", 0x11223344u);
  EXPECT_EQ(f.Dest(), kNode);
  EXPECT_EQ(f.Source(), kOwn);
}

}  // namespace

namespace {

// Which of the records queued (told apart by record byte 2) went out as DATA
// or REPT, each once, in order.
std::vector<int> RecordsOnTheWire(const std::vector<WireFrame>& frames) {
  std::vector<int> seen;
  for (const WireFrame& f : frames) {
    if (f.Letters() != "DATA" && f.Letters() != "REPT") continue;
    const int index = f.bytes[PDV_RECORD_OFFSET + 2];
    if (std::find(seen.begin(), seen.end(), index) == seen.end()) seen.push_back(index);
  }
  return seen;
}

}  // namespace

// The room the engine may fill for a station, and the wake-up that lets it
// go on once a full queue has drained halfway: a window of any size is
// composed a queue at a time.
TEST(PdvReplyRoomTest, RoomShrinksWithTheQueueAndADrainedQueueWakesTheOwner) {
  FakeClock clock;
  pdvtest::CountingOwner owner;
  RecordingSocket socket(&owner);
  socket.SetOwnStation(kOwn);
  EXPECT_EQ(socket.ReplyRoom(kNode), 0) << "a station never heard takes nothing";
  socket.Feed(BuildFrame("SYNC", 100, kOwn, kNode), kNodeAddress);
  EXPECT_EQ(socket.ReplyRoom(kNode), static_cast<int>(MAX_QUEUED_REPLIES));
  for (size_t i = 0; i < MAX_QUEUED_REPLIES; ++i) {
    socket.QueueReply(MakeRecord(kNode, static_cast<uint8_t>(i)).data());
  }
  EXPECT_EQ(socket.ReplyRoom(kNode), 0);
  socket.ServiceTransmit();
  socket.Feed(BuildFrame("SACK", 1, kOwn, kNode), kNodeAddress);
  const int wokenBefore = owner.wakeUps.load();
  for (uint32_t seq = 2; socket.ReplyRoom(kNode) < static_cast<int>(REPLY_QUEUE_RESUME); ++seq) {
    EXPECT_EQ(owner.wakeUps.load(), wokenBefore) << "woken before the queue drained halfway";
    socket.Feed(BuildFrame("DACK", seq, kOwn, kNode), kNodeAddress);
  }
  EXPECT_EQ(owner.wakeUps.load(), wokenBefore + 1);
  EXPECT_EQ(socket.ReplyRoom(kNode), static_cast<int>(MAX_QUEUED_REPLIES - REPLY_QUEUE_RESUME));
}

// The replies of a job that was given up are taken back, all but one on the
// wire; one the node refused has not arrived and goes too.
TEST_F(PdvTransmitTest, WithdrawnRepliesNeverReachTheNode) {
  struct Case {
    const char* name;
    bool refuseFirst;  // the node refused the first record with NACK
    std::vector<int> delivered;
  };
  const Case cases[] = {
      {"the record on the wire stays", false, {0, 1, 3}},
      {"a refused record goes too", true, {1, 3}},
  };
  const int jobs[] = {7, 8, 7, 8, 7};  // of the records 0 to 4
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    const auto feed = [&](const char* letters, uint32_t seq) {
      socket.Feed(BuildFrame(letters, seq, kOwn, kNode), kNodeAddress);
    };
    feed("SYNC", 100);
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> record = MakeRecord(kNode, 0);
      record[2] = static_cast<uint8_t>(i);
      record[PDV_RECORD_JOB_OFFSET] = static_cast<uint8_t>(jobs[i]);
      socket.QueueReply(record.data());
    }
    socket.ServiceTransmit();
    feed("SACK", 1);  // DATA(2) carries record 0
    socket.TakeSent();
    if (c.refuseFirst) feed("NACK", 2);
    socket.WithdrawReplies(kNode, 7);
    socket.WithdrawReplies(99, 7);  // a station never heard: nothing happens
    // Every record left goes out, answered as a node would.
    std::vector<WireFrame> wire;
    MPDVPeerState p{};
    socket.GetPeerState(0, &p);
    for (int round = 0; round < 20 && p.jobCount > 0; ++round) {
      clock_.Advance(RETRY_INTERVAL);
      socket.ServiceTransmit();
      for (std::vector<WireFrame> sent = socket.TakeSent(); !sent.empty();
           sent = socket.TakeSent()) {
        for (const WireFrame& f : sent) {
          wire.push_back(f);
          if (f.Letters() == "SYNC") feed("SACK", f.Seq());
          if (f.Letters() == "DATA" || f.Letters() == "REPT") feed("DACK", f.Seq());
        }
      }
      socket.GetPeerState(0, &p);
    }
    EXPECT_EQ(RecordsOnTheWire(wire), c.delivered);
  }
}

// A reply composed for a life of the node's link that has ended is not
// queued: the node started afresh while the engine was working on it.
TEST_F(PdvTransmitTest, RepliesForAnEndedLifeAreDropped) {
  Hello();
  const uint32_t oldLife = Peer().linkEpoch;
  Feed("DATA", 101);  // a request of the old life, not served yet
  Feed("SYNC", 5);    // behind the number in force: a fresh start
  const uint32_t newLife = Peer().linkEpoch;
  ASSERT_NE(newLife, oldLife);
  socket_.QueueReply(MakeRecord(kNode, 1).data(), oldLife);
  EXPECT_EQ(Peer().jobCount, 0u);
  socket_.QueueReply(MakeRecord(kNode, 2).data(), newLife);
  EXPECT_EQ(Peer().jobCount, 1u);

  // The old life's request is served in its own life, and until it is, the
  // jobs of that life have not ended.
  StationLife lives[kStationCount];
  EXPECT_TRUE(socket_.GetStationLives(lives));
  EXPECT_TRUE(lives[kNode].known);
  EXPECT_EQ(lives[kNode].linkEpoch, oldLife);
  uint32_t arrived = 0;
  ASSERT_NE(socket_.TakeMessage(nullptr, &arrived), nullptr);
  EXPECT_EQ(arrived, oldLife);
  EXPECT_FALSE(socket_.GetStationLives(lives));
  EXPECT_EQ(lives[kNode].linkEpoch, newLife);
  clock_.AdvanceMilliseconds(2500);
  socket_.GetStationLives(lives);
  EXPECT_EQ(lives[kNode].silentMs, 2500u);
  EXPECT_FALSE(lives[kNode + 1].known);
}
