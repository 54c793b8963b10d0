// What the link layer does with each received frame: replies, sequence
// rules of the receive side, the message queue and the owner's wake-up.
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
using pdvtest::WireFrame;

constexpr int kOwn = 48;
constexpr int kNode = 5;
const platform::Ipv4Address kNodeAddress{0x0A000007u, 4711};  // recorded, never sent to

class PdvReceiveTest : public ::testing::Test {
 protected:
  PdvReceiveTest() : socket_(&owner_) { socket_.SetOwnStation(kOwn); }

  void Feed(const char* letters, uint32_t seq, int source = kNode,
            const platform::Ipv4Address& from = kNodeAddress,
            const std::vector<uint8_t>* record = nullptr) {
    socket_.Feed(BuildFrame(letters, seq, kOwn, source, record), from);
  }

  MPDVPeerState Peer(int station = kNode) {
    MPDVPeerState s{};
    const int index = socket_.FindPeer(station);
    EXPECT_GE(index, 0) << "no peer " << station;
    socket_.GetPeerState(index, &s);
    return s;
  }

  // Drives the transmit side of kNode into DACK_WAIT with one job in flight
  // as DATA(2) (SYNC(1) answered by SACK(1)). The node must be known.
  void StartReplyInFlight(const std::vector<uint8_t>& record) {
    if (socket_.FindPeer(kNode) < 0) Feed("SYNC", 7);
    socket_.TakeSent();
    socket_.QueueReply(record.data());
    socket_.ServiceTransmit();
    Feed("SACK", 1);
    const std::vector<WireFrame> sent = socket_.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].Letters(), "SYNC");
    ASSERT_EQ(sent[1].Letters(), "DATA");
    ASSERT_EQ(sent[1].Seq(), 2u);
    ASSERT_EQ(Peer().state, DACK_WAIT);
  }

  testutil::ScopedLogMask mask_{LOG_USER_MESSAGES};
  FakeClock clock_;
  pdvtest::CountingOwner owner_;
  RecordingSocket socket_;
  LogCapture log_;
};

struct Step {
  const char* letters;
  uint32_t seq;
  const char* reply;  // nullptr: nothing sent
  uint32_t replySeq;
  size_t messages;  // messages waiting afterwards
  uint32_t rxSeq;   // afterwards
};

// Feeds each step and checks the reply, the queue and rxSeq.
void RunSteps(RecordingSocket& socket, const std::vector<Step>& steps, const char* dataLetters) {
  for (const Step& s : steps) {
    const char* letters = std::string(s.letters) == "DATA" ? dataLetters : s.letters;
    SCOPED_TRACE(std::string(letters) + "(" + std::to_string(s.seq) + ")");
    socket.Feed(BuildFrame(letters, s.seq, kOwn, kNode), kNodeAddress);
    const std::vector<WireFrame> sent = socket.TakeSent();
    if (s.reply == nullptr) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), s.reply);
      EXPECT_EQ(sent[0].Seq(), s.replySeq);
      EXPECT_EQ(sent[0].Length(), 22);
      EXPECT_EQ(sent[0].Dest(), kNode);
      EXPECT_EQ(sent[0].Source(), kOwn);
      EXPECT_EQ(sent[0].to, kNodeAddress);
    }
    MPDVPeerState p{};
    ASSERT_TRUE(socket.GetPeerState(socket.FindPeer(kNode), &p));
    EXPECT_EQ(p.messageCount, s.messages);
    EXPECT_EQ(p.rxSeq, s.rxSeq);
  }
}

TEST_F(PdvReceiveTest, SequenceRulesForDataAndRept) {
  const std::vector<std::vector<Step>> scripts = {
      {
          {"SYNC", 7, "SACK", 7, 0, 7},
          {"DATA", 8, "DACK", 8, 1, 8},
          {"DATA", 8, "DACK", 8, 1, 8},    // repetition: acknowledged, not delivered
          {"DATA", 10, "NACK", 10, 1, 8},  // ahead
          {"DATA", 7, "DACK", 7, 1, 8},    // old
          {"DATA", 9, "DACK", 9, 2, 9},
      },
      {
          // SYNC(0) leaves the receive side unsynchronised.
          {"SYNC", 0, "SACK", 0, 0, 0},
          {"DATA", 1, "SREQ", 1, 0, 0},
      },
      {
          // After 0xFFFFFFFF the expected number is 2; 0 and 1 are old.
          {"SYNC", 0xFFFFFFFFu, "SACK", 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
          {"DATA", 0, "DACK", 0, 0, 0xFFFFFFFFu},
          {"DATA", 1, "DACK", 1, 0, 0xFFFFFFFFu},
          {"DATA", 3, "NACK", 3, 0, 0xFFFFFFFFu},
          {"DATA", 2, "DACK", 2, 1, 2},
          {"DATA", 3, "DACK", 3, 2, 3},
      },
      {
          // Numbers compare across the wrap: the repetition of the last
          // record before it is acknowledged and dropped, before and after.
          {"SYNC", 0xFFFFFFFEu, "SACK", 0xFFFFFFFEu, 0, 0xFFFFFFFEu},
          {"DATA", 0xFFFFFFFFu, "DACK", 0xFFFFFFFFu, 1, 0xFFFFFFFFu},
          {"DATA", 0xFFFFFFFFu, "DACK", 0xFFFFFFFFu, 1, 0xFFFFFFFFu},
          {"DATA", 2, "DACK", 2, 2, 2},
          {"DATA", 0xFFFFFFFFu, "DACK", 0xFFFFFFFFu, 2, 2},
          {"DATA", 0xFFFFFFFEu, "DACK", 0xFFFFFFFEu, 2, 2},
      },
      {
          // More than half the number space behind is ahead: refused, so the
          // node synchronises, rather than taken for a repetition and lost.
          {"SYNC", 0x90000000u, "SACK", 0x90000000u, 0, 0x90000000u},
          {"DATA", 5, "NACK", 5, 0, 0x90000000u},
          {"DATA", 0x90000001u, "DACK", 0x90000001u, 1, 0x90000001u},
      },
      {
          // A SYNC that numbers on resynchronises: what was received stays.
          {"SYNC", 100, "SACK", 100, 0, 100},
          {"DATA", 101, "DACK", 101, 1, 101},
          {"SYNC", 101, "SACK", 101, 1, 101},
          {"SYNC", 103, "SACK", 103, 1, 103},
          {"DATA", 104, "DACK", 104, 2, 104},
      },
      {
          // A SYNC behind the number in force is a fresh start: its number
          // counts from now on; what the previous life sent and the server
          // has not served yet is still served (in that life).
          {"SYNC", 100, "SACK", 100, 0, 100},
          {"DATA", 101, "DACK", 101, 1, 101},
          {"SYNC", 5, "SACK", 5, 1, 5},
          {"DATA", 6, "DACK", 6, 2, 6},
      },
  };
  // A REPT is handled exactly like a DATA with the same number.
  for (const char* dataLetters : {"DATA", "REPT"}) {
    for (size_t i = 0; i < scripts.size(); ++i) {
      SCOPED_TRACE(std::string(dataLetters) + " script " + std::to_string(i));
      RecordingSocket socket;
      socket.SetOwnStation(kOwn);
      RunSteps(socket, scripts[i], dataLetters);
    }
  }
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>(
                2, "[PDVSocket] Station 5 started its link afresh: 0 replies of its previous run "
                   "dropped"));
}

TEST_F(PdvReceiveTest, AcceptedDataIsQueuedAsTheWholeFrame) {
  const std::vector<uint8_t> record = MakeRecord(kOwn, 11);
  Feed("SYNC", 7);
  Feed("REPT", 8, kNode, kNodeAddress, &record);
  const std::vector<uint8_t> frame = BuildFrame("REPT", 8, kOwn, kNode, &record);

  uint8_t taken[PDV_DATA_FRAME_LENGTH];
  std::memset(taken, 0xEE, sizeof taken);
  MPDVPeer* from = socket_.TakeMessage(taken);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->station, kNode);
  // The node numbers stay in record bytes 0 and 1.
  EXPECT_EQ(std::vector<uint8_t>(taken, taken + PDV_DATA_FRAME_LENGTH), frame);
  EXPECT_EQ(socket_.TakeMessage(taken), nullptr);
}

TEST_F(PdvReceiveTest, ShortDataFrameIsTakenAs276BytesWithZerosBeyondItsEnd) {
  Feed("SYNC", 7);
  const std::vector<uint8_t> record = MakeRecord(kOwn, 1);
  Feed("DATA", 8, kNode, kNodeAddress, &record);  // a full frame first
  std::vector<uint8_t> shortData = BuildFrame("DATA", 9, kOwn, kNode);
  shortData.resize(30, 0x33);
  socket_.Feed(shortData, kNodeAddress);
  uint8_t taken[PDV_DATA_FRAME_LENGTH];
  ASSERT_NE(socket_.TakeMessage(taken), nullptr);
  ASSERT_NE(socket_.TakeMessage(taken), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(taken, taken + 30), shortData);
  for (int i = 30; i < PDV_DATA_FRAME_LENGTH; ++i) ASSERT_EQ(taken[i], 0) << i;
}

TEST_F(PdvReceiveTest, DataWithoutSyncCreatesThePeerAndAsksForSync) {
  Feed("DATA", 1234);
  const std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "SREQ");
  EXPECT_EQ(sent[0].Seq(), 1234u);
  EXPECT_EQ(socket_.GetPeerCount(), 1);
  const MPDVPeerState p = Peer();
  EXPECT_EQ(p.messageCount, 0u);
  EXPECT_EQ(p.rxSeq, 0u);
  EXPECT_EQ(p.state, DISCONNECTED);
  EXPECT_EQ(p.address, kNodeAddress);
  EXPECT_EQ(socket_.TakeMessage(nullptr), nullptr);
  EXPECT_EQ(owner_.wakeUps.load(), 0);
}

TEST_F(PdvReceiveTest, OwnerIsWokenAfterEveryFrameWhileMessagesWait) {
  Feed("SYNC", 7);
  EXPECT_EQ(owner_.wakeUps.load(), 0);
  Feed("DATA", 8);
  EXPECT_EQ(owner_.wakeUps.load(), 1);
  Feed("DACK", 99);  // any accepted frame, whatever its type
  EXPECT_EQ(owner_.wakeUps.load(), 2);
  ASSERT_NE(socket_.TakeMessage(nullptr), nullptr);
  Feed("DATA", 8);  // old: nothing new waits
  EXPECT_EQ(owner_.wakeUps.load(), 2);
  Feed("DATA", 9);
  EXPECT_EQ(owner_.wakeUps.load(), 3);
  // A refused datagram ends the processing before the wake-up check.
  socket_.Feed(BuildFrame("SYNC", 1, kOwn + 1, kNode), kNodeAddress);
  EXPECT_EQ(owner_.wakeUps.load(), 3);
}

// An owner that lets records with a chosen function code wait in the queue.
class PatientOwner : public pdvtest::CountingOwner {
 public:
  bool CanWait(const uint8_t* record) override {
    asked.push_back(record[5]);
    return record[5] == patientCode;
  }
  uint8_t patientCode = 'B';
  std::vector<uint8_t> asked;  // the function code of each record asked about
};

// Records the owner can leave waiting are queued and acknowledged as ever,
// without a wake-up; any other frame still wakes it while messages wait.
TEST(PdvReceiveWaiting, RecordsTheOwnerCanLeaveDoNotWakeIt) {
  PatientOwner owner;
  RecordingSocket socket(&owner);
  socket.SetOwnStation(kOwn);
  auto feed = [&](const char* letters, uint32_t seq, uint8_t code) {
    std::vector<uint8_t> record = MakeRecord(kNode, 3);
    record[5] = code;
    socket.Feed(BuildFrame(letters, seq, kOwn, kNode, &record), kNodeAddress);
  };
  const struct {
    const char* letters;
    uint32_t seq;
    uint8_t code;
    int wakeUps;      // afterwards
    size_t messages;  // waiting afterwards
  } kSteps[] = {
      {"SYNC", 7, 'B', 0, 0},
      {"DATA", 8, 'B', 0, 1},  // stored only
      {"DATA", 9, 'B', 0, 2},
      {"DATA", 9, 'B', 1, 2},   // a repetition queues nothing: it wakes while messages wait
      {"DATA", 10, 'C', 2, 3},  // needs the owner
      {"DATA", 11, 'B', 2, 4},
      {"DACK", 99, 'B', 3, 4},  // not a record: wakes while messages wait
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(std::string(step.letters) + " " + std::to_string(step.seq));
    socket.TakeSent();
    feed(step.letters, step.seq, step.code);
    EXPECT_EQ(owner.wakeUps.load(), step.wakeUps);
    MPDVPeerState state{};
    ASSERT_TRUE(socket.GetPeerState(socket.FindPeer(kNode), &state));
    EXPECT_EQ(state.messageCount, step.messages);
    if (std::string(step.letters) == "DATA") {
      const std::vector<WireFrame> sent = socket.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), "DACK");
    }
  }
  EXPECT_EQ(owner.asked, (std::vector<uint8_t>{'B', 'B', 'C', 'B'}));
}

TEST_F(PdvReceiveTest, UnknownLettersFromANewStationCreateItAndStillWakeAndService) {
  // Station 9 has a message waiting and a reply queued but not yet started.
  Feed("SYNC", 1, 9);
  Feed("DATA", 2, 9);
  socket_.QueueReply(MakeRecord(9, 1).data());
  socket_.TakeSent();
  log_.Clear();
  const int wakeUpsBefore = owner_.wakeUps.load();

  Feed("XACK", 77, kNode);
  EXPECT_EQ(socket_.GetPeerCount(), 2);
  EXPECT_EQ(socket_.FindPeer(kNode), 1);
  EXPECT_EQ(Peer(kNode).state, DISCONNECTED);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "[PDVSocket] Unknown sublayer code, neither sync nor data, packet ignored"});
  EXPECT_EQ(owner_.wakeUps.load(), wakeUpsBefore + 1);
  // The service pass of that processing started the reply to station 9.
  const std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "SYNC");
  EXPECT_EQ(sent[0].Seq(), 1u);
  EXPECT_EQ(sent[0].Dest(), 9);
}

TEST_F(PdvReceiveTest, AcknowledgementsOutsideTheirWaitStateChangeNothing) {
  enum Setup { kDisconnected, kSackWait, kDackWait, kSynchronized };
  struct Case {
    const char* name;
    Setup setup;
    const char* letters;
    uint32_t seq;
  };
  const Case cases[] = {
      {"SACK while DISCONNECTED", kDisconnected, "SACK", 1},
      {"DACK while DISCONNECTED", kDisconnected, "DACK", 1},
      {"DACK while SACK_WAIT", kSackWait, "DACK", 2},
      {"DACK(1) while SACK_WAIT", kSackWait, "DACK", 1},
      {"SACK while DACK_WAIT", kDackWait, "SACK", 2},
      {"SACK while DACK_WAIT, other number", kDackWait, "SACK", 77},
      {"SACK while SYNCHRONIZED", kSynchronized, "SACK", 5},
      {"DACK while SYNCHRONIZED", kSynchronized, "DACK", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    socket.Feed(BuildFrame("SYNC", 7, kOwn, kNode), kNodeAddress);
    if (c.setup != kDisconnected) {
      socket.QueueReply(MakeRecord(kNode, 3).data());
      socket.ServiceTransmit();  // SYNC(1): SACK_WAIT
    }
    if (c.setup == kDackWait || c.setup == kSynchronized) {
      socket.Feed(BuildFrame("SACK", 1, kOwn, kNode), kNodeAddress);  // DATA(2): DACK_WAIT
    }
    if (c.setup == kSynchronized) {
      socket.Feed(BuildFrame("DACK", 2, kOwn, kNode), kNodeAddress);
    }
    socket.TakeSent();
    log_.Clear();
    MPDVPeerState before{};
    socket.GetPeerState(0, &before);
    const int expectedState[] = {DISCONNECTED, SACK_WAIT, DACK_WAIT, SYNCHRONIZED};
    ASSERT_EQ(before.state, expectedState[c.setup]);

    socket.Feed(BuildFrame(c.letters, c.seq, kOwn, kNode), kNodeAddress);
    MPDVPeerState after{};
    socket.GetPeerState(0, &after);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.txAckedSeq, before.txAckedSeq);
    EXPECT_EQ(after.txSeq, before.txSeq);
    EXPECT_EQ(after.rxSeq, before.rxSeq);
    EXPECT_EQ(after.jobCount, before.jobCount);
    EXPECT_EQ(after.retriesLeft, before.retriesLeft);
    EXPECT_TRUE(socket.TakeSent().empty());
    EXPECT_TRUE(log_.Lines().empty());
  }
}

TEST_F(PdvReceiveTest, DackWithTheExpectedNumberEndsTheJob) {
  StartReplyInFlight(MakeRecord(kNode, 1));
  Feed("DACK", 2);
  const MPDVPeerState p = Peer();
  EXPECT_EQ(p.state, SYNCHRONIZED);
  EXPECT_EQ(p.txAckedSeq, 2u);
  EXPECT_EQ(p.txSeq, 2u);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_TRUE(socket_.TakeSent().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PdvReceiveTest, DackWithAnUnexpectedNumberIsLoggedAndKeepsTheJob) {
  StartReplyInFlight(MakeRecord(kNode, 1));
  for (uint32_t wrong : {1u, 3u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(wrong);
    log_.Clear();
    Feed("DACK", wrong);
    EXPECT_EQ(log_.Lines(),
              std::vector<std::string>{"[PDVSocket] DACK with unexpected seq num received"});
    const MPDVPeerState p = Peer();
    EXPECT_EQ(p.state, DACK_WAIT);
    EXPECT_EQ(p.jobCount, 1u);
    EXPECT_EQ(p.txAckedSeq, 1u);
    EXPECT_TRUE(socket_.TakeSent().empty());
  }
}

TEST_F(PdvReceiveTest, NackResynchronisesOnTheRefusedNumberThenResendsTheRecord) {
  const std::vector<uint8_t> record = MakeRecord(kNode, 21);
  Feed("SYNC", 40);
  StartReplyInFlight(record);
  Feed("NACK", 2);
  // Nothing at once: the SYNC waits for the retry interval.
  EXPECT_TRUE(socket_.TakeSent().empty());
  EXPECT_EQ(Peer().state, SACK_WAIT);
  socket_.ServiceTransmit();
  EXPECT_TRUE(socket_.TakeSent().empty());
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "SYNC");
  EXPECT_EQ(sent[0].Seq(), 2u);
  Feed("SACK", 2);
  sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "DATA");
  EXPECT_EQ(sent[0].Seq(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin() + 22, sent[0].bytes.end()),
            std::vector<uint8_t>(record.begin() + 2, record.end()));
  MPDVPeerState p = Peer();
  EXPECT_EQ(p.rxSeq, 40u) << "the receive side is not the NACK's business";
  EXPECT_EQ(p.retriesLeft, RETRY_LIMIT - 2) << "SYNC and DATA spent the record's budget";
  Feed("DACK", 3);
  p = Peer();
  EXPECT_EQ(p.state, SYNCHRONIZED);
  EXPECT_EQ(p.jobCount, 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PdvReceiveTest, ANodeThatRefusesEveryDataGetsAHandfulOfFramesThenTheReset) {
  Feed("SYNC", 40);
  StartReplyInFlight(MakeRecord(kNode, 21));
  std::vector<std::string> frames = {"DATA(2)"};
  // The node answers every DATA with NACK and every SYNC with SACK, at once.
  for (int round = 0; round < 20 && Peer().jobCount > 0; ++round) {
    Feed("NACK", Peer().txSeq);
    clock_.Advance(RETRY_INTERVAL);
    socket_.ServiceTransmit();
    for (const WireFrame& f : socket_.TakeSent()) {
      frames.push_back(f.Letters() + "(" + std::to_string(f.Seq()) + ")");
      Feed("SACK", f.Seq());
      for (const WireFrame& g : socket_.TakeSent()) {
        frames.push_back(g.Letters() + "(" + std::to_string(g.Seq()) + ")");
      }
    }
  }
  const std::vector<std::string> expected = {"DATA(2)", "SYNC(2)", "DATA(3)", "SYNC(3)", "DATA(4)"};
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(Peer().jobCount, 0u);
  EXPECT_EQ(Peer().state, DISCONNECTED);
}

TEST_F(PdvReceiveTest, NacksThatDoNotRefuseTheDataInFlightChangeNothing) {
  struct Case {
    const char* name;
    bool inFlight;  // a DATA(2) is in flight
    uint32_t nack;
  };
  const Case cases[] = {
      {"nothing queued", false, 3},
      {"another number", true, 1},
      {"a number ahead", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    socket.Feed(BuildFrame("SYNC", 7, kOwn, kNode), kNodeAddress);
    if (c.inFlight) {
      socket.QueueReply(MakeRecord(kNode, 1).data());
      socket.ServiceTransmit();
      socket.Feed(BuildFrame("SACK", 1, kOwn, kNode), kNodeAddress);
    }
    MPDVPeerState before{};
    socket.GetPeerState(0, &before);
    socket.TakeSent();
    socket.Feed(BuildFrame("NACK", c.nack, kOwn, kNode), kNodeAddress);
    clock_.Advance(RETRY_INTERVAL - 1);
    socket.ServiceTransmit();
    EXPECT_TRUE(socket.TakeSent().empty());
    MPDVPeerState after{};
    socket.GetPeerState(0, &after);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.rxSeq, 7u);
    EXPECT_EQ(after.retriesLeft, before.retriesLeft);
    // The receive side still takes the node's next record.
    socket.Feed(BuildFrame("DATA", 8, kOwn, kNode), kNodeAddress);
    const std::vector<WireFrame> sent = socket.TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].Letters(), "DACK");
  }
}

// A node that resynchronises its own transmit side while a reply to it is
// in flight gets that reply as what it is, a repetition with its own number,
// never again under a new one: the record arrives once. A node that starts
// afresh gets none of it, and the next reply is preceded by our SYNC.
TEST_F(PdvReceiveTest, AResyncKeepsTheReplyInFlightAFreshStartDropsIt) {
  const platform::Ipv4Address restarted{0x0A000007u, 4712};
  struct Case {
    const char* name;
    uint32_t sync;
    platform::Ipv4Address from;
    bool fresh;
  };
  const Case cases[] = {
      {"the SYNC in force again", 7, kNodeAddress, false},
      {"numbering on", 9, kNodeAddress, false},
      {"numbering on at the edge", 7 + RESYNC_WINDOW, kNodeAddress, false},
      {"behind the number in force", 3, kNodeAddress, true},
      {"far ahead", 8 + RESYNC_WINDOW, kNodeAddress, true},
      {"from another port", 7, restarted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    const auto feed = [&](const char* letters, uint32_t seq, const platform::Ipv4Address& from) {
      socket.Feed(BuildFrame(letters, seq, kOwn, kNode), from);
    };
    feed("SYNC", 7, kNodeAddress);
    socket.QueueReply(MakeRecord(kNode, 1).data());
    socket.QueueReply(MakeRecord(kNode, 2).data());
    socket.ServiceTransmit();
    feed("SACK", 1, kNodeAddress);  // DATA(2) goes out
    socket.TakeSent();

    feed("SYNC", c.sync, c.from);
    std::vector<WireFrame> sent = socket.TakeSent();
    ASSERT_EQ(sent.size(), 1u) << "nothing goes out at once but the SACK";
    EXPECT_EQ(sent[0].Letters(), "SACK");
    MPDVPeerState p{};
    socket.GetPeerState(0, &p);
    EXPECT_EQ(p.rxSeq, c.sync);
    clock_.Advance(RETRY_INTERVAL);
    socket.ServiceTransmit();
    sent = socket.TakeSent();
    if (!c.fresh) {
      EXPECT_EQ(p.jobCount, 2u);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), "REPT");
      EXPECT_EQ(sent[0].Seq(), 2u);
      feed("DACK", 2, c.from);
      sent = socket.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), "DATA");
      EXPECT_EQ(sent[0].Seq(), 3u);
    } else {
      EXPECT_EQ(p.jobCount, 0u);
      EXPECT_TRUE(sent.empty());
      // Synchronised afresh, with the number in force: a late DACK of the
      // old life can never name what the new one is sent.
      socket.QueueReply(MakeRecord(kNode, 3).data());
      socket.ServiceTransmit();
      feed("SACK", 2, c.from);
      pdvtest::ExpectSyncThenData(socket.TakeSent(), 2, MakeRecord(kNode, 3));
    }
  }
}

TEST_F(PdvReceiveTest, OnlyASyncFromANewAddressMovesTheStation) {
  const platform::Ipv4Address second{0x0A000008u, 5000};
  const platform::Ipv4Address restarted{0x0A000007u, 4712};
  Feed("SYNC", 7, kNode, kNodeAddress);
  const uint32_t epoch = Peer().linkEpoch;
  Feed("DATA", 8, kNode, second);     // another node with the same number
  Feed("DATA", 9, kNode, restarted);  // stray frames from elsewhere
  Feed("XACK", 1, kNode, second);
  EXPECT_EQ(socket_.GetPeerCount(), 1);
  EXPECT_EQ(Peer().address, kNodeAddress);
  EXPECT_EQ(Peer().messageCount, 2u);
  EXPECT_EQ(Peer().linkEpoch, epoch);
  for (const WireFrame& f : socket_.TakeSent()) EXPECT_EQ(f.to, kNodeAddress) << f.Letters();

  // The node restarted on another port: its SYNC moves it, logged with both
  // addresses, and every answer goes there from now on.
  log_.Clear();
  Feed("SYNC", 1, kNode, restarted);
  EXPECT_EQ(Peer().address, restarted);
  EXPECT_NE(Peer().linkEpoch, epoch);
  EXPECT_EQ(Peer().messageCount, 2u) << "the previous run's requests are still served";
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"[PDVSocket] Station 5 moved from 10.0.0.7:4711 to "
                                      "10.0.0.7:4712",
                                      "[PDVSocket] Station 5 came back from another address: 0 "
                                      "replies of its previous run dropped"}));
  Feed("DATA", 2, kNode, kNodeAddress);  // the old address is nobody special now
  socket_.QueueReply(MakeRecord(kNode, 3).data());
  socket_.ServiceTransmit();
  const std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 3u);  // SACK(1), DACK(2), SYNC(1)
  for (const WireFrame& f : sent) EXPECT_EQ(f.to, restarted) << f.Letters();
}

TEST_F(PdvReceiveTest, OnlyASyncThatDoesNotNumberOnStartsANewLinkEpoch) {
  Feed("SYNC", 7);
  const uint32_t first = Peer().linkEpoch;
  Feed("SYNC", 7);  // a duplicate: nothing was accepted since
  EXPECT_EQ(Peer().linkEpoch, first);
  Feed("DATA", 8);
  Feed("SYNC", 9);  // numbers on: a resynchronisation
  EXPECT_EQ(Peer().linkEpoch, first);
  Feed("SYNC", 7);  // behind the number in force: a fresh start
  EXPECT_EQ(Peer().linkEpoch, first + 1);
  Feed("SYNC", 0);  // no number at all
  EXPECT_EQ(Peer().linkEpoch, first + 2);
  // Across the wrap numbers go on from 0xFFFFFFFF to 2: a 2 numbers on, a 1
  // never does.
  Feed("SYNC", 0xFFFFFFF0u);
  const uint32_t nearWrap = Peer().linkEpoch;
  Feed("SYNC", 2);
  EXPECT_EQ(Peer().linkEpoch, nearWrap);
  Feed("SYNC", 0xFFFFFFF0u);
  EXPECT_EQ(Peer().linkEpoch, nearWrap + 1);
  Feed("SYNC", 1);
  EXPECT_EQ(Peer().linkEpoch, nearWrap + 2);
}

TEST_F(PdvReceiveTest, AFloodFromOneStationIsBoundedAndDroppedWithoutDack) {
  const platform::Ipv4Address other{0x0A000009u, 4711};
  Feed("SYNC", 1);
  Feed("SYNC", 1, 9, other);
  socket_.TakeSent();
  const uint32_t flood = 1000;
  size_t dacks = 0;
  for (uint32_t n = 2; n < 2 + flood; ++n) {
    Feed("DATA", n);
    for (const WireFrame& f : socket_.TakeSent()) dacks += f.Letters() == "DACK";
  }
  MPDVPeerState p = Peer();
  EXPECT_EQ(p.messageCount, MAX_WAITING_MESSAGES);
  EXPECT_EQ(dacks, MAX_WAITING_MESSAGES) << "what is not kept is not acknowledged";
  EXPECT_EQ(p.rxSeq, 1u + MAX_WAITING_MESSAGES);
  // Another station is still taken, and served in turn with the flooder.
  Feed("DATA", 2, 9, other);
  ASSERT_EQ(socket_.TakeSent().at(0).Letters(), "DACK");
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(socket_.TakeMessage(nullptr)->station);
  EXPECT_EQ(order, (std::vector<int>{kNode, 9, kNode}));
  // Room again: the node's repetition of the first dropped record is taken.
  Feed("REPT", 2 + MAX_WAITING_MESSAGES);
  const std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "DACK");
  EXPECT_EQ(Peer().rxSeq, 2u + MAX_WAITING_MESSAGES);
}

TEST_F(PdvReceiveTest, DataIsDroppedWithoutDackWhileRepliesPileUp) {
  Feed("SYNC", 1);
  for (size_t i = 0; i < MAX_QUEUED_REPLIES; ++i) socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.TakeSent();
  Feed("DATA", 2);
  for (const WireFrame& f : socket_.TakeSent()) EXPECT_NE(f.Letters(), "DACK");
  EXPECT_EQ(Peer().messageCount, 0u);
  EXPECT_EQ(Peer().rxSeq, 1u);
}

// A station whose replies wait in full is passed over, so its reply queue
// never grows past the bound; once its node takes a reply it is served again.
TEST_F(PdvReceiveTest, AStationWhoseRepliesWaitInFullIsPassedOverUntilOneIsTaken) {
  const platform::Ipv4Address other{0x0A000009u, 4711};
  Feed("SYNC", 1, 9, other);
  StartReplyInFlight(MakeRecord(kNode, 1));
  Feed("DATA", 8);  // kNode's receive side was synchronised on 7
  Feed("DATA", 2, 9, other);
  // The replies fill up after the record was taken in.
  for (size_t i = 1; i < MAX_QUEUED_REPLIES; ++i) socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.TakeSent();
  ASSERT_EQ(Peer().messageCount, 1u);

  MPDVPeer* first = socket_.TakeMessage(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->station, 9);
  EXPECT_EQ(socket_.TakeMessage(nullptr), nullptr) << "kNode's replies are full";
  EXPECT_EQ(Peer().messageCount, 1u);

  Feed("DACK", 2);  // the node takes the reply in flight
  MPDVPeer* next = socket_.TakeMessage(nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->station, kNode);
}

TEST_F(PdvReceiveTest, FailedRepliesAreLoggedPerRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> before;  // sent successfully
    const char* letters;
    uint32_t seq;
    const char* line;
    size_t messagesAfter;
  };
  const Case cases[] = {
      {"SYNC", {}, "SYNC", 7, "[PDVSocket] cant send SYNC message", 0},
      {"DATA without SYNC",
       {},
       "DATA",
       7,
       "[PDVSocket] DATA without SYNC received... ok, but cant send SREQ message",
       0},
      // The record is delivered even though its DACK could not be sent.
      {"DATA in sequence", {{"SYNC", 7}}, "DATA", 8, "[PDVSocket] cant send DACK msg", 1},
      {"old DATA",
       {{"SYNC", 7}, {"DATA", 8}},
       "REPT",
       8,
       "[PDVSocket] cant send DACK reply for old DATA msg",
       1},
      {"DATA ahead", {{"SYNC", 7}}, "DATA", 9, "[PDVSocket] cant send NACK msg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    for (const auto& [letters, seq] : c.before) {
      socket.Feed(BuildFrame(letters, seq, kOwn, kNode), kNodeAddress);
    }
    log_.Clear();
    socket.failSends = true;
    socket.Feed(BuildFrame(c.letters, c.seq, kOwn, kNode), kNodeAddress);
    const std::vector<std::string> expected = {"[PDVSocket] sendto() failed", c.line};
    EXPECT_EQ(log_.Lines(), expected);
    MPDVPeerState p{};
    socket.GetPeerState(0, &p);
    EXPECT_EQ(p.messageCount, c.messagesAfter);
  }
}

TEST_F(PdvReceiveTest, FailedSendOfAServiceFrameIsLoggedOnceAndNotRetriedAtOnce) {
  Feed("SYNC", 7);
  socket_.TakeSent();
  log_.Clear();
  socket_.failSends = true;
  socket_.QueueReply(MakeRecord(kNode, 1).data());
  socket_.ServiceTransmit();
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[PDVSocket] sendto() failed"});
  EXPECT_EQ(socket_.TakeSent().size(), 1u);  // the attempt
  EXPECT_EQ(Peer().state, SACK_WAIT);
  EXPECT_EQ(Peer().txSeq, 1u);
  // The timer makes it good, like a lost frame.
  socket_.ServiceTransmit();
  EXPECT_TRUE(socket_.TakeSent().empty());
  clock_.Advance(RETRY_INTERVAL);
  socket_.failSends = false;
  socket_.ServiceTransmit();
  const std::vector<WireFrame> sent = socket_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letters(), "SYNC");
  EXPECT_EQ(sent[0].Seq(), 0u);
}

TEST_F(PdvReceiveTest, TakeMessageServesStationsInTurn) {
  const platform::Ipv4Address other{0x0A000009u, 4711};
  Feed("SYNC", 1, 9, other);  // index 0
  Feed("SYNC", 1, kNode);     // index 1
  // Interleaved arrivals: node first, then 9, node, 9.
  Feed("DATA", 2, kNode);
  Feed("DATA", 2, 9, other);
  Feed("DATA", 3, kNode);
  Feed("DATA", 3, 9, other);

  std::vector<std::pair<int, uint32_t>> taken;  // station, sequence number
  uint8_t buffer[PDV_DATA_FRAME_LENGTH];
  while (MPDVPeer* from = socket_.TakeMessage(buffer)) {
    taken.emplace_back(from->station, (uint32_t{buffer[18]} << 8) | buffer[19]);
  }
  // Stations take turns; each station's records stay in order.
  const std::vector<std::pair<int, uint32_t>> expected = {{9, 2}, {kNode, 2}, {9, 3}, {kNode, 3}};
  EXPECT_EQ(taken, expected);
}

TEST_F(PdvReceiveTest, TakeMessageWithoutDestinationStillRemovesTheMessage) {
  Feed("SYNC", 1);
  Feed("DATA", 2);
  EXPECT_NE(socket_.TakeMessage(nullptr), nullptr);
  EXPECT_EQ(Peer().messageCount, 0u);
  EXPECT_EQ(socket_.TakeMessage(nullptr), nullptr);
}

}  // namespace

namespace {

// A SYNC the network delayed arrives after the node has sent data; it looks
// like a fresh start. The node, whose DACK for its last record was lost,
// repeats that record as REPT, or the network delivers a copy of its DATA
// late: never taken twice, whether it was served already or still waits;
// the node's next record finds the receive side where the late SYNC put it
// and earns a NACK, after which the node synchronises on. A node that did
// start afresh sends its first record as DATA: taken, however alike it is to
// the last record of its previous run, once a copy of that one can no
// longer be on its way; a late copy of that record is harmless then too.
TEST(PdvLateSyncTest, ARecordServedBeforeALateSyncIsNotTakenTwiceABootRequestIsServed) {
  struct Case {
    const char* name;
    bool served;          // the record was served before the late SYNC
    const char* again;    // how the record comes again
    uint32_t secondsLater;  // after the original
    size_t waiting;       // requests waiting afterwards
  };
  const Case cases[] = {
      {"repeated after it was served", true, "REPT", 5, 0},
      {"repeated while it still waited", false, "REPT", 5, 1},
      {"a copy of its DATA, late", true, "DATA", RETRY_INTERVAL - 1, 0},
      {"sent anew by a node that booted", true, "DATA", RETRY_INTERVAL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingSocket socket;
    socket.SetOwnStation(kOwn);
    const std::vector<uint8_t> record = MakeRecord(kOwn, 42);
    const auto feed = [&](const char* letters, uint32_t seq, const std::vector<uint8_t>* r) {
      socket.Feed(BuildFrame(letters, seq, kOwn, kNode, r), kNodeAddress);
    };
    const auto waiting = [&] {
      MPDVPeerState p{};
      socket.GetPeerState(0, &p);
      return p.messageCount;
    };
    feed("SYNC", 100, nullptr);
    feed("DATA", 101, &record);
    if (c.served) {
      ASSERT_NE(socket.TakeMessage(nullptr), nullptr);
    }
    clock.Advance(c.secondsLater);
    feed("SYNC", 100, nullptr);  // the late copy, or the booted node's SYNC
    socket.TakeSent();
    feed(c.again, 101, &record);
    std::vector<WireFrame> sent = socket.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Letters(), "DACK");
    EXPECT_EQ(waiting(), c.waiting);
    if (c.waiting == 0) {
      // The live node goes on: refused once, then taken after its SYNC.
      const std::vector<uint8_t> next = MakeRecord(kOwn, 43);
      feed("DATA", 102, &next);
      sent = socket.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), "NACK");
      feed("SYNC", 101, nullptr);
      feed("DATA", 102, &next);
      EXPECT_EQ(waiting(), 1u);
    }
    // A late copy of the previous run's record changes nothing now.
    feed("REPT", 101, &record);
    EXPECT_EQ(waiting(), 1u);
  }
}

// Copies of several records of the previous life, the network holding them
// back past a fresh start: none is taken into the new life while it could
// still be on its way, whatever the new life took meanwhile; past that, a
// record like one of them is the new life's own.
TEST(PdvLateSyncTest, NoRecordOfThePreviousLifeIsTakenIntoTheNext) {
  FakeClock clock;
  RecordingSocket socket;
  socket.SetOwnStation(kOwn);
  const auto feed = [&](const char* letters, uint32_t seq, const std::vector<uint8_t>& r) {
    socket.Feed(BuildFrame(letters, seq, kOwn, kNode, &r), kNodeAddress);
  };
  // The seeds of the records taken, in order.
  const auto taken = [&] {
    std::vector<int> seeds;
    uint8_t frame[PDV_DATA_FRAME_LENGTH];
    while (socket.TakeMessage(frame)) seeds.push_back(frame[PDV_RECORD_OFFSET + 2] - 14);
    return seeds;
  };
  socket.Feed(BuildFrame("SYNC", 100, kOwn, kNode), kNodeAddress);
  for (int i = 1; i <= 3; ++i) feed("DATA", 100 + static_cast<uint32_t>(i), MakeRecord(kOwn, 40 + i));
  ASSERT_EQ(taken(), (std::vector<int>{41, 42, 43}));
  // The node starts afresh, numbering as at every boot, with a record of its own.
  socket.Feed(BuildFrame("SYNC", 100, kOwn, kNode), kNodeAddress);
  feed("DATA", 101, MakeRecord(kOwn, 51));
  EXPECT_EQ(taken(), (std::vector<int>{51}));
  // Late copies of the previous life's second and third records.
  feed("DATA", 102, MakeRecord(kOwn, 42));
  feed("REPT", 103, MakeRecord(kOwn, 43));
  EXPECT_EQ(taken(), std::vector<int>{}) << "a record of the previous life was taken into the next";
  // Past the time a copy travels, the same bytes are a new request.
  clock.Advance(RETRY_INTERVAL);
  feed("DATA", 102, MakeRecord(kOwn, 42));
  EXPECT_EQ(taken(), (std::vector<int>{42}));
}

}  // namespace
