/*
 * Tests the node's side of a datagram link protocol (NodeLink) against three kinds of peer. The
 * first is a server played frame by frame over a raw UDP socket. The second is the server's own
 * MPDVSocket link layer, driven with a frozen FakeClock. The third is an echo FakeEngine behind a
 * UdpRelay that drops and duplicates datagrams. Each record carries a 32-bit tag at a fixed
 * offset; TaggedRecord writes it and TagOf reads it back, so every check can tell which record was
 * delivered. Send-side scripts run the server on their own thread while the test thread blocks in
 * Send or Synchronise, and they are joined before counters and LastError are read.
 */
#include "node/node_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/log_capture.h"
#include "common/scripted_peer.h"
#include "common/udp_receive.h"
#include "common/udp_relay.h"
#include "common/wait.h"
#include "link/Sockets.h"
#include "node/fake_engine.h"

namespace node {
namespace {

using nodetest::Record;
using pdvtest::BuildFrame;
using pdvtest::WireFrame;

// Station numbers of the node under test and of its server, used as destination and source in
// every hand-built frame.
constexpr int kNode = 5;
constexpr int kServer = 48;
constexpr int kTagOffset = 20;  // where test records carry their tag

// A record whose tag (a letter or a number) sits at kTagOffset.
std::vector<uint8_t> TaggedRecord(uint32_t tag) {
  // The record starts as spaces, so every byte not set below is predictable; the station
  // characters, the code 'M', the tag and the end mark are then written over them.
  std::vector<uint8_t> r(RECORD_SIZE, ' ');
  EncodeStationChars(kNode, r.data());
  r[REC_CODE] = 'M';
  // The tag is copied in host byte order; TagOf reads it the same way, so the round trip holds
  // within one test run.
  std::memcpy(r.data() + kTagOffset, &tag, sizeof tag);
  // Fills bytes 30 to 254 with a pattern that depends on the tag, so two records differ in more
  // than the tag. For tag 1, byte 30 gets 7 + 30 = 37; for tag 'A' (65), it gets 65 * 7 + 30 =
  // 485, which the cast truncates to 229.
  for (int i = 30; i < 255; ++i) r[i] = static_cast<uint8_t>(tag * 7 + i);
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

// Reads the tag with memcpy rather than through a cast pointer, so the read needs no alignment at
// kTagOffset.
uint32_t TagOf(const uint8_t* record) {
  uint32_t tag;
  std::memcpy(&tag, record + kTagOffset, sizeof tag);
  return tag;
}

// Shared options for the tests: each wait for an answer allows up to 100 transmissions, 50 ms
// apart. Tests that need a different pace or budget overwrite the fields.
NodeLinkOptions LinkOptions(const platform::Ipv4Address& server) {
  NodeLinkOptions o;
  o.ownStation = kNode;
  o.serverStation = kServer;
  o.server = server;
  o.retryIntervalMs = 50;
  o.retryLimit = 100;
  return o;
}

// The server's side played by hand: a socket on a free port.
class RawServer {
 public:
  // Bind(0) lets the system choose a free port; ok_ stays false if creating or binding fails, and
  // every test asserts ok() before using the server.
  RawServer() { ok_ = endpoint_.Create() && endpoint_.Bind(0); }
  bool ok() const { return ok_; }
  platform::Ipv4Address Address() const {
    // The node reaches this server on loopback at the bound port, which is how
    // LinkOptions(server.Address()) points a link at it.
    return platform::Ipv4Address::Loopback(endpoint_.LocalPort());
  }
  void SendTo(const std::vector<uint8_t>& frame, const platform::Ipv4Address& to) {
    endpoint_.SendTo(frame.data(), static_cast<int>(frame.size()), to);
  }
  // The next datagram within the time-out, or nothing.
  std::optional<WireFrame> Receive(std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    return pdvtest::ReceiveWithin(endpoint_, timeout);
  }
  // The next datagram, which must carry letters; its number.
  uint32_t Expect(const std::string& letters) {
    // When no frame arrives, the failure is recorded and 0 is returned, so a caller comparing the
    // number also fails instead of reading an empty optional.
    auto frame = Receive();
    if (!frame) {
      ADD_FAILURE() << "no frame, expected " << letters;
      return 0;
    }
    EXPECT_EQ(frame->Letters(), letters);
    return frame->Seq();
  }

 private:
  platform::UdpEndpoint endpoint_;
  bool ok_ = false;
};

// Formats a frame as its letters and number, for example "DACK 9", the form used in ReceiveCase
// answers.
std::string Describe(const WireFrame& f) { return f.Letters() + " " + std::to_string(f.Seq()); }

// The server's side of a node's first synchronisation: SYNC(k) -> SACK(k).
void AnswerFirstSynchronisation(RawServer& server, const platform::Ipv4Address& node, uint32_t k) {
  // The node's SYNC must carry the given number (its initialSequence); the server confirms it with
  // a SACK of the same number, sent from kServer to kNode.
  EXPECT_EQ(server.Expect("SYNC"), k);
  server.SendTo(BuildFrame("SACK", k, kNode, kServer), node);
}

// --- Receive side, against frames sent by hand. ---

struct Step {
  // Frame letters such as DATA, REPT, SYNC or an acknowledgement.
  const char* letters;
  uint32_t seq;
  // Another station here makes the node ignore the frame.
  uint32_t tag = 0;  // a record tag for DATA and REPT
  int dest = kNode;
  // A nonzero length truncates the built frame to that many bytes.
  int length = 0;  // 0: the type's length
  // When set, byte 11 of the frame is overwritten before sending.
  bool badMagic = false;
};

// One receive-side scenario. delivered lists the tags the node must hand out, in order. answers
// lists the node's replies as Describe strings, not counting the SACK and DACK for the closing
// record.
struct ReceiveCase {
  const char* name;
  std::vector<Step> steps;
  // Tags of the records the case expects Receive to return, in order.
  std::vector<uint32_t> delivered;
  // The node's replies the case expects, in the form Describe produces.
  std::vector<std::string> answers;
};

// Two traced cases show the rules. After SYNC(1), DATA 2 is taken and DATA 4 skips the expected 3,
// so it is answered NACK 4 and not delivered; DATA 3 is then taken. In the wrap case, 0xFFFFFFFF
// is followed by 2, skipping 0 and 1, and a late REPT of 0xFFFFFFFF then gets no answer at all.
TEST(NodeLinkReceiveTest, SequenceRulesOfTheReceiveSide) {
  // SYNC(0) names no number: the next DATA is taken whatever it carries.
  const ReceiveCase cases[] = {
      {"DATA before any SYNC asks for one and is not delivered",
       {{"DATA", 500, 'A'}, {"REPT", 500, 'A'}},
       {},
       {"SREQ 500", "SREQ 500"}},
      {"after SYNC(0) the first DATA is taken whatever its number",
       {{"SYNC", 0}, {"DATA", 500, 'A'}},
       {'A'},
       {"SACK 0", "DACK 500"}},
      {"repetitions are acknowledged again but delivered once",
       {{"SYNC", 0},
        {"DATA", 9, 'A'},
        {"DATA", 9, 'A'},
        {"REPT", 9, 'A'},
        {"DATA", 10, 'B'},
        {"REPT", 10, 'B'}},
       {'A', 'B'},
       {"SACK 0", "DACK 9", "DACK 9", "DACK 9", "DACK 10", "DACK 10"}},
      {"an older number is a late copy nobody waits for",
       {{"SYNC", 0}, {"DATA", 20, 'A'}, {"DATA", 19, 'B'}, {"DATA", 21, 'C'}},
       {'A', 'C'},
       {"SACK 0", "DACK 20", "DACK 21"}},
      {"a number that runs ahead is refused with NACK",
       {{"SYNC", 1}, {"DATA", 2, 'A'}, {"DATA", 4, 'B'}, {"DATA", 3, 'C'}},
       {'A', 'C'},
       {"SACK 1", "DACK 2", "NACK 4", "DACK 3"}},
      {"a SYNC on the refused number lets the record through with the next",
       {{"SYNC", 1}, {"DATA", 2, 'A'}, {"DATA", 5, 'B'}, {"SYNC", 5}, {"DATA", 6, 'B'}},
       {'A', 'B'},
       {"SACK 1", "DACK 2", "NACK 5", "SACK 5", "DACK 6"}},
      {"numbers wrap from 4294967295 to 2",
       {{"SYNC", 0},
        {"DATA", 0xFFFFFFFEu, 'A'},
        {"DATA", 0xFFFFFFFFu, 'B'},
        {"DATA", 2, 'C'},
        {"REPT", 0xFFFFFFFFu, 'B'}},
       {'A', 'B', 'C'},
       {"SACK 0", "DACK 4294967294", "DACK 4294967295", "DACK 2"}},
      {"the server's first SYNC(1) is answered SACK(1), then DATA(2)",
       {{"SYNC", 1}, {"DATA", 2, 'A'}, {"REPT", 2, 'A'}},
       {'A'},
       {"SACK 1", "DACK 2", "DACK 2"}},
      {"a repeated SYNC carries 0 and is answered SACK(0)",
       {{"SYNC", 0}, {"SYNC", 0}, {"DATA", 2, 'A'}},
       {'A'},
       {"SACK 0", "SACK 0", "DACK 2"}},
      {"after a SYNC(0) the next DATA is taken whatever its number; each DACK names its DATA",
       {{"SYNC", 0},
        {"DATA", 50, 'A'},
        {"DATA", 51, 'B'},
        {"SYNC", 0},
        {"DATA", 30, 'C'},
        {"REPT", 30, 'C'},
        {"DATA", 31, 'D'}},
       {'A', 'B', 'C', 'D'},
       {"SACK 0", "DACK 50", "DACK 51", "SACK 0", "DACK 30", "DACK 30", "DACK 31"}},
      {"a SYNC behind the record taken last is a late copy: that record is not taken again",
       {{"SYNC", 10}, {"DATA", 11, 'A'}, {"SYNC", 10}, {"REPT", 11, 'A'}, {"DATA", 12, 'B'}},
       {'A', 'B'},
       {"SACK 10", "DACK 11", "SACK 10", "DACK 11", "DACK 12"}},
      {"a SYNC(1) starts the numbering again",
       {{"SYNC", 0}, {"DATA", 50, 'A'}, {"SYNC", 1}, {"DATA", 2, 'B'}},
       {'A', 'B'},
       {"SACK 0", "DACK 50", "SACK 1", "DACK 2"}},
      {"a record repeated again and again is acknowledged each time and delivered once",
       {{"SYNC", 1},
        {"DATA", 2, 'A'},
        {"REPT", 2, 'A'},
        {"REPT", 2, 'A'},
        {"REPT", 2, 'A'},
        {"DATA", 3, 'B'}},
       {'A', 'B'},
       {"SACK 1", "DACK 2", "DACK 2", "DACK 2", "DACK 2", "DACK 3"}},
      {"frames for another station, without magic or cut short are ignored",
       {{"SYNC", 0},
        {"DATA", 7, 'A', kNode + 1},
        {"DATA", 7, 'B', kNode, 0, true},
        {"DATA", 7, 'C', kNode, 100},
        {"SYNC", 3, 0, kNode, 21},
        {"DATA", 7, 'D'}},
       {'D'},
       {"SACK 0", "DACK 7"}},
      {"acknowledgements while nothing is in flight change nothing",
       {{"SYNC", 0}, {"DACK", 3}, {"NACK", 3}, {"SREQ", 3}, {"SACK", 3}, {"DATA", 4, 'A'}},
       {'A'},
       {"SACK 0", "DACK 4"}},
  };
  // Each case gets a new server socket and a new link, so no sequence state carries from one case
  // to the next.
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    ASSERT_TRUE(server.ok());
    NodeLink link(LinkOptions(server.Address()));
    // Open(0) binds the node to a free port; the server addresses the node through LocalPort on
    // loopback.
    ASSERT_EQ(link.Open(0), LinkStatus::kOk);
    const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

    for (const Step& s : c.steps) {
      const auto record = TaggedRecord(s.tag);
      auto frame = BuildFrame(s.letters, s.seq, s.dest, kServer, &record);
      // For example, length 100 cuts a DATA short and length 21 cuts a SYNC short; the case
      // expects the node to ignore both.
      if (s.length) frame.resize(static_cast<size_t>(s.length));
      // Byte 11 is overwritten so the frame fails the node's check, as the "without magic" case
      // expects.
      if (s.badMagic) frame[11] = '_';
      server.SendTo(frame, node);
    }
    // A last record after a SYNC(0), so taken whatever its number, marks the
    // end of the case.
    const uint32_t endSeq = c.steps.back().seq + 1000;
    // The loop below stops at this tag, so it must differ from every tag a case delivers.
    const uint32_t endTag = 0xE0D;
    const auto endRecord = TaggedRecord(endTag);
    // The SYNC(0) clears whatever state the case left, so the closing DATA is delivered even when
    // its number wraps: in the wrap case, 0xFFFFFFFF + 1000 gives 999.
    server.SendTo(BuildFrame("SYNC", 0, kNode, kServer), node);
    server.SendTo(BuildFrame("DATA", endSeq, kNode, kServer, &endRecord), node);

    std::vector<uint32_t> delivered;
    uint8_t record[RECORD_SIZE];
    for (;;) {
      // A missing record ends the case through ASSERT after 10 s, rather than letting the loop
      // wait forever.
      ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk);
      const uint32_t tag = TagOf(record);
      if (tag == endTag) break;
      delivered.push_back(tag);
      // Each delivered record must keep its end mark, so the whole record came through.
      EXPECT_EQ(record[REC_END_MARK], RECORD_END_MARK);
    }
    EXPECT_EQ(delivered, c.delivered);

    // The node answered every frame before it delivered the last record, so
    // all answers are waiting; the last one acknowledges that record.
    std::vector<std::string> answers;
    // A zero time-out takes only datagrams already queued. Every answer must be a control-length
    // frame addressed from the node to the server.
    while (auto frame = server.Receive(std::chrono::milliseconds(0))) {
      EXPECT_EQ(frame->Length(), PDV_CONTROL_FRAME_LENGTH);
      EXPECT_EQ(frame->Dest(), kServer);
      EXPECT_EQ(frame->Source(), kNode);
      answers.push_back(Describe(*frame));
    }
    // At least the closing SACK 0 and DACK must be present before the two pops below. Popping them
    // leaves exactly the answers the case itself caused.
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.back().substr(0, 5), "DACK ");
    answers.pop_back();
    EXPECT_EQ(answers.back(), "SACK 0");
    answers.pop_back();
    EXPECT_EQ(answers, c.answers);
  }
}

// A DATA the node was not synchronised for is answered with SREQ whenever it
// comes, and counted as a violation once the server has answered this run's
// SYNC: from then on the server knows the node started afresh and must
// synchronise it first. Before, it may be a leftover already on its way; and
// a test of the SREQ path may say it expects one.
TEST(NodeLinkReceiveTest, DataBeforeTheServersSyncIsAViolationOnceTheServerKnowsTheRun) {
  // One variant of the situation: whether the node's SYNC was answered first, and whether the
  // options declare such DATA as expected.
  struct Case {
    const char* name;
    bool synchronised;  // the node's SYNC was answered first
    bool expected;      // the options expect such DATA
    uint64_t violations;
  };
  const Case cases[] = {
      {"before the node's SYNC was answered", false, false, 0},
      {"after it", true, false, 1},
      {"after it, expected by the test", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    ASSERT_TRUE(server.ok());
    NodeLinkOptions options = LinkOptions(server.Address());
    // The node's own SYNC carries 70, which the script must see.
    options.initialSequence = 70;
    options.expectUnsynchronisedData = c.expected;
    NodeLink link(options);
    ASSERT_EQ(link.Open(0), LinkStatus::kOk);
    const auto node = platform::Ipv4Address::Loopback(link.LocalPort());
    if (c.synchronised) {
      // Synchronise blocks until the SACK arrives, so the server's side has to run on another
      // thread.
      std::thread script([&] { AnswerFirstSynchronisation(server, node, 70); });
      ASSERT_EQ(link.Synchronise(), LinkStatus::kOk);
      script.join();
    }
    const auto record = TaggedRecord(1);
    // DATA 9 relates to no synchronisation the node took part in.
    server.SendTo(BuildFrame("DATA", 9, kNode, kServer, &record), node);
    uint8_t received[RECORD_SIZE];
    // The record must not be delivered, so Receive ends in its 200 ms time-out.
    EXPECT_EQ(link.Receive(received, 200), LinkStatus::kTimeout);
    // The SREQ names the refused DATA's number, 9.
    EXPECT_EQ(server.Expect("SREQ"), 9u);
    // The counter and the list of recorded violations must agree, with 0 or 1 entries.
    EXPECT_EQ(link.Counters().violations, c.violations);
    EXPECT_EQ(link.Violations().size(), c.violations);
  }
}

// --- Transmit side, against a server played by hand on its own thread. ---

struct NodeThreadResult {
  LinkStatus status = LinkStatus::kError;
};

// Runs once for NACK and once for SREQ. The node synchronises at 40, so its DATA carries 41.
TEST(NodeLinkSendTest, NackOrSreqForTheRecordInFlightMakesTheNodeSynchroniseAgain) {
  for (const char* refusal : {"NACK", "SREQ"}) {
    SCOPED_TRACE(refusal);
    RawServer server;
    ASSERT_TRUE(server.ok());
    NodeLinkOptions options = LinkOptions(server.Address());
    options.initialSequence = 40;
    options.retryIntervalMs = 5000;  // nothing here may depend on a repetition
    NodeLink link(options);
    ASSERT_EQ(link.Open(0), LinkStatus::kOk);
    const auto node = platform::Ipv4Address::Loopback(link.LocalPort());
    const auto record = TaggedRecord(1);

    std::thread script([&] {
      AnswerFirstSynchronisation(server, node, 40);
      EXPECT_EQ(server.Expect("DATA"), 41u);
      // A refusal naming another number must leave the in-flight record alone; only the refusal of
      // 41 leads to the single resync counted below.
      server.SendTo(BuildFrame(refusal, 99, kNode, kServer), node);  // not for this record
      server.SendTo(BuildFrame(refusal, 41, kNode, kServer), node);
      // The node synchronises again with the same number 40 rather than a new one, so the record
      // keeps 41.
      EXPECT_EQ(server.Expect("SYNC"), 40u);
      server.SendTo(BuildFrame("SACK", 40, kNode, kServer), node);
      // After the SACK, the record goes out again as DATA 41, not as REPT, which is why repeats
      // stays 0.
      auto data = server.Receive();
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(data->Letters(), "DATA");
      EXPECT_EQ(data->Seq(), 41u);
      ASSERT_EQ(data->Length(), PDV_DATA_FRAME_LENGTH);
      // Record bytes from index 2 on sit at frame offset 22 and must be unchanged.
      EXPECT_EQ(std::memcmp(data->bytes.data() + 22, record.data() + 2, RECORD_SIZE - 2), 0);
      server.SendTo(BuildFrame("DACK", 41, kNode, kServer), node);
    });
    EXPECT_EQ(link.Send(record.data()), LinkStatus::kOk);
    script.join();
    // One resync, caused by the refusal of 41, and no repetition, since the 5 s retry interval
    // never elapses.
    EXPECT_EQ(link.Counters().resyncs, 1u);
    EXPECT_EQ(link.Counters().repeats, 0u);
  }
}

// Starting at 0xFFFFFFFE, the SYNC carries 0xFFFFFFFE, the first DATA 0xFFFFFFFF, and the second
// record 2.
TEST(NodeLinkSendTest, WrongDackIsIgnoredAndTheRecordRepeatedAsRept) {
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLinkOptions options = LinkOptions(server.Address());
  options.initialSequence = 0xFFFFFFFEu;  // the second record wraps to 2
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

  std::thread script([&] {
    AnswerFirstSynchronisation(server, node, 0xFFFFFFFEu);
    EXPECT_EQ(server.Expect("DATA"), 0xFFFFFFFFu);
    // A DACK naming the SYNC's number does not acknowledge DATA 0xFFFFFFFF, so the node keeps
    // waiting.
    server.SendTo(BuildFrame("DACK", 0xFFFFFFFEu, kNode, kServer), node);
    EXPECT_EQ(server.Expect("REPT"), 0xFFFFFFFFu);  // after the retry interval
    server.SendTo(BuildFrame("DACK", 0xFFFFFFFFu, kNode, kServer), node);
    EXPECT_EQ(server.Expect("DATA"), 2u);
    server.SendTo(BuildFrame("DACK", 2, kNode, kServer), node);
  });
  EXPECT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
  EXPECT_EQ(link.Send(TaggedRecord(2).data()), LinkStatus::kOk);
  script.join();
  // Only the single REPT of the first record counts as a repetition.
  EXPECT_EQ(link.Counters().repeats, 1u);
}

// While Send waits for its DACK, the server sends its own SYNC and DATA. The node must answer them
// and keep the records for later Receive calls.
TEST(NodeLinkSendTest, RecordsArrivingWhileSendWaitsAreAcknowledgedAndKept) {
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLinkOptions options = LinkOptions(server.Address());
  options.initialSequence = 3;
  options.retryIntervalMs = 5000;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

  std::thread script([&] {
    AnswerFirstSynchronisation(server, node, 3);
    // This is DATA 4, the only record the node sends; its number is not checked here.
    server.Expect("DATA");
    // The server's own records cross the node's DATA: a SYNC and two DATA.
    server.SendTo(BuildFrame("SYNC", 1, kNode, kServer), node);
    // The node answers SACK 1 at once, although its own DATA is still unacknowledged.
    EXPECT_EQ(server.Expect("SACK"), 1u);
    // Each server DATA is acknowledged by number at once; tags 102 and 103 mark them.
    for (uint32_t seq : {2u, 3u}) {
      const auto reply = TaggedRecord(100 + seq);
      server.SendTo(BuildFrame("DATA", seq, kNode, kServer, &reply), node);
      EXPECT_EQ(server.Expect("DACK"), seq);
    }
    // DACK 4 acknowledges the node's DATA and lets Send return.
    server.SendTo(BuildFrame("DACK", 4, kNode, kServer), node);
  });
  EXPECT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
  script.join();
  uint8_t record[RECORD_SIZE];
  // A zero time-out suffices because both records were kept during Send; they come out in arrival
  // order, followed by a time-out.
  ASSERT_EQ(link.Receive(record, 0), LinkStatus::kOk);
  EXPECT_EQ(TagOf(record), 102u);
  ASSERT_EQ(link.Receive(record, 0), LinkStatus::kOk);
  EXPECT_EQ(TagOf(record), 103u);
  EXPECT_EQ(link.Receive(record, 0), LinkStatus::kTimeout);
}

// With retryLimit 4, the node sends SYNC 77 exactly four times, about 10 ms apart, and then gives
// up.
TEST(NodeLinkSendTest, SilentServerEndsInATimeOutAfterTheRetryLimit) {
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLinkOptions options = LinkOptions(server.Address());
  options.retryIntervalMs = 10;
  options.retryLimit = 4;
  options.initialSequence = 77;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);

  EXPECT_EQ(link.Synchronise(), LinkStatus::kTimeout);
  // LastError must name the server's address and station, so an operator can tell which server
  // stayed silent.
  const std::string where =
      "no answer from server 127.0.0.1:" + std::to_string(server.Address().port) + " (station 48)";
  EXPECT_NE(link.LastError().find(where), std::string::npos) << link.LastError();
  for (int i = 0; i < 4; ++i) {
    auto frame = server.Receive();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Describe(*frame), "SYNC 77");
  }
  // No fifth SYNC may be waiting once Synchronise has returned.
  EXPECT_FALSE(server.Receive(std::chrono::milliseconds(0)).has_value());

  uint8_t record[RECORD_SIZE];
  // A later Receive also ends in a time-out here, and LastError still names the silent server.
  EXPECT_EQ(link.Receive(record, 20), LinkStatus::kTimeout);
  EXPECT_NE(link.LastError().find(where), std::string::npos) << link.LastError();
}

// Synchronised at 5, the record is numbered 6. With retryLimit 3, it goes out once as DATA and
// twice as REPT, and nothing acknowledges any of them.
TEST(NodeLinkSendTest, UnacknowledgedDataIsRepeatedWithTheSameNumberAndBytes) {
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLinkOptions options = LinkOptions(server.Address());
  options.retryIntervalMs = 10;
  options.retryLimit = 3;
  options.initialSequence = 5;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

  // The script answers only the synchronisation, so the DATA that follows is never acknowledged.
  std::thread script([&] { AnswerFirstSynchronisation(server, node, 5); });
  const auto record = TaggedRecord(9);
  EXPECT_EQ(link.Send(record.data()), LinkStatus::kTimeout);
  script.join();
  EXPECT_NE(link.LastError().find("no DACK after 3 DATA/REPT frames"), std::string::npos);
  // Every transmission must carry the same number and the same record bytes; only the letters
  // change from DATA to REPT.
  for (const char* letters : {"DATA", "REPT", "REPT"}) {
    auto frame = server.Receive();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Describe(*frame), std::string(letters) + " 6");
    ASSERT_EQ(frame->Length(), PDV_DATA_FRAME_LENGTH);
    EXPECT_EQ(frame->Dest(), kServer);
    EXPECT_EQ(frame->Source(), kNode);
    EXPECT_EQ(std::memcmp(frame->bytes.data() + 22, record.data() + 2, RECORD_SIZE - 2), 0);
  }
}

// --- Interrupt. ---

// One exchange after an interrupt was handled: the server's side runs on its
// own thread, the node's side returns the link's status.
struct AfterInterruptCase {
  // Case name, used in the trace.
  const char* name;
  // Server script, run on its own thread.
  std::function<void(RawServer&, const platform::Ipv4Address& node)> server;
  // Node-side exchange; its status must be kOk.
  std::function<LinkStatus(NodeLink&)> node;
};

// The Send case synchronises at 60 and sends DATA 61. The Receive case has the server send SYNC 8
// and DATA 9.
TEST(NodeLinkInterruptTest, NudgeLeftByAHandledInterruptIsDroppedByTheNextExchange) {
  const AfterInterruptCase cases[] = {
      {"Send",
       [](RawServer& server, const platform::Ipv4Address& node) {
         AnswerFirstSynchronisation(server, node, 60);
         EXPECT_EQ(server.Expect("DATA"), 61u);
         server.SendTo(BuildFrame("DACK", 61, kNode, kServer), node);
       },
       [](NodeLink& link) { return link.Send(TaggedRecord(1).data()); }},
      {"Receive",
       [](RawServer& server, const platform::Ipv4Address& node) {
         const auto record = TaggedRecord(2);
         server.SendTo(BuildFrame("SYNC", 8, kNode, kServer), node);
         EXPECT_EQ(server.Expect("SACK"), 8u);
         server.SendTo(BuildFrame("DATA", 9, kNode, kServer, &record), node);
         EXPECT_EQ(server.Expect("DACK"), 9u);
       },
       [](NodeLink& link) {
         uint8_t record[RECORD_SIZE];
         const LinkStatus status = link.Receive(record, 10000);
         if (status == LinkStatus::kOk) {
           EXPECT_EQ(TagOf(record), 2u);
         }
         return status;
       }},
  };
  for (const AfterInterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    ASSERT_TRUE(server.ok());
    NodeLinkOptions options = LinkOptions(server.Address());
    options.initialSequence = 60;
    options.retryIntervalMs = 5000;  // nothing here may depend on a repetition
    NodeLink link(options);
    ASSERT_EQ(link.Open(0), LinkStatus::kOk);
    const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

    // The wait finds the flag set before it reads anything, as when the
    // interrupt comes just before a wait: the nudge stays in the socket.
    link.Interrupt();
    uint8_t record[RECORD_SIZE];
    // Receive returns kInterrupted at once, despite its 10 s time-out, because the flag is already
    // set.
    ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kInterrupted);
    EXPECT_EQ(link.LastError(), "interrupted");
    // This clears the flag only; the next exchange must still cope with the nudge left in the
    // socket.
    link.ClearInterrupt();

    std::thread script([&] { c.server(server, node); });
    // The node's side runs on a thread that reports through a future, so the test can bound its
    // wait at 30 s instead of hanging.
    std::promise<LinkStatus> result;
    std::future<LinkStatus> status = result.get_future();
    std::thread nodeSide([&] { result.set_value(c.node(link)); });
    if (status.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange is stuck on the nudge of the interrupt handled before";
      link.Interrupt();  // lets a wait that waits for the flag go
    }
    nodeSide.join();
    script.join();
    // Both threads are joined before status.get(), so the value is ready and no thread still uses
    // link or server.
    EXPECT_EQ(status.get(), LinkStatus::kOk) << link.LastError();
  }
}

// Synchronised at 30, the node sends DATA 31. The interrupt arrives while Send waits for its DACK.
TEST(NodeLinkInterruptTest, InterruptFromAnotherThreadEndsTheWaitAndEveryLaterOne) {
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLinkOptions options = LinkOptions(server.Address());
  options.initialSequence = 30;
  // Without the interrupt the DATA below would end in a time-out, and only
  // after a minute.
  options.retryIntervalMs = 60000;
  // A single transmission, so any return before the minute is up must come from the interrupt.
  options.retryLimit = 1;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  const auto node = platform::Ipv4Address::Loopback(link.LocalPort());

  std::thread script([&] {
    AnswerFirstSynchronisation(server, node, 30);
    EXPECT_EQ(server.Expect("DATA"), 31u);
    link.Interrupt();  // as a signal handler on another thread would
  });
  EXPECT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kInterrupted);
  script.join();
  EXPECT_EQ(link.LastError(), "interrupted");
  uint8_t record[RECORD_SIZE];
  // The flag stays set, so a later wait is interrupted at once, despite its 60 s time-out.
  EXPECT_EQ(link.Receive(record, 60000), LinkStatus::kInterrupted);

  link.ClearInterrupt();
  // Once cleared, the link waits normally again; nothing is queued, so a zero time-out yields
  // kTimeout.
  EXPECT_EQ(link.Receive(record, 0), LinkStatus::kTimeout);
}

TEST(NodeLinkInterruptTest, InterruptsWhileTheOwnerOpensAndClosesTheLink) {
  // The sanitizer builds see here whether a nudge can meet a socket being
  // closed; every build sees that the link works on afterwards.
  RawServer server;
  ASSERT_TRUE(server.ok());
  NodeLink link(LinkOptions(server.Address()));
  link.Interrupt();  // before the first Open: there is no socket to nudge
  std::atomic<bool> stop{false};
  // Calls Interrupt as fast as it can while the main thread opens and closes the link.
  std::thread interrupter([&] {
    while (!stop.load()) {
      link.Interrupt();
      std::this_thread::yield();
    }
  });
  int opened = 0;
  // All 200 rounds must open, whatever the concurrent interrupts do.
  for (int round = 0; round < 200; ++round) {
    if (link.Open(0) == LinkStatus::kOk) ++opened;
    link.Close();
  }
  stop.store(true);
  interrupter.join();
  EXPECT_EQ(opened, 200);

  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  const auto node = platform::Ipv4Address::Loopback(link.LocalPort());
  // Clears the flag the interrupter left set, now that the interrupter has stopped and can set it
  // no more.
  link.ClearInterrupt();
  const auto sent = TaggedRecord(3);
  // SYNC 3 followed by DATA 4 is a valid start, so the record must reach Receive.
  server.SendTo(BuildFrame("SYNC", 3, kNode, kServer), node);
  server.SendTo(BuildFrame("DATA", 4, kNode, kServer, &sent), node);
  uint8_t record[RECORD_SIZE];
  ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk) << link.LastError();
  EXPECT_EQ(TagOf(record), 3u);
}

// --- Against the server's own link layer. ---

class NodeLinkServerTest : public ::testing::Test {
 protected:
  // Port 0 gives the server a free port. Members are built in declaration order, so clock_ and
  // owner_ exist before socket_, and socket_ is destroyed first.
  NodeLinkServerTest() : socket_(&owner_, 0) {}

  platform::Ipv4Address ServerAddress() const {
    return platform::Ipv4Address::Loopback(static_cast<uint16_t>(socket_.GetPort()));
  }

  // The next record the server's link delivered, within 10 s.
  std::optional<Record> TakeRecord() {
    uint8_t frame[PDV_DATA_FRAME_LENGTH];
    // Polls the server's link until it hands out a message, giving up after the wait helper's
    // time-out.
    if (!testutil::WaitUntil([&] { return socket_.TakeMessage(frame) != nullptr; })) {
      return std::nullopt;
    }
    Record r;
    // The record is copied out from PDV_RECORD_OFFSET inside the frame the server's link
    // delivered.
    std::memcpy(r.data(), frame + PDV_RECORD_OFFSET, RECORD_SIZE);
    return r;
  }

  void QueueReply(uint32_t tag) {
    // Queues one reply for the server's link to send.
    socket_.QueueReply(TaggedRecord(tag).data());
    // Services transmission until it reports nothing more to do, so the reply is on the wire when
    // this returns.
    while (socket_.ServiceTransmit()) {
    }
  }

  // The server's view of the kNode peer; the EXPECT fails if the server does not know the peer.
  MPDVPeerState Peer() {
    MPDVPeerState state{};
    // Fails the test if the server knows no peer for kNode.
    EXPECT_TRUE(socket_.GetPeerState(socket_.FindPeer(kNode), &state));
    return state;
  }

  FakeClock clock_;  // frozen: the server repeats nothing by itself
  pdvtest::CountingOwner owner_;
  MPDVSocket socket_;
};

TEST_F(NodeLinkServerTest, SendDeliversEachRecordOnceAndInOrder) {
  NodeLinkOptions options = LinkOptions(ServerAddress());
  // Starting at 7, the three records travel as DATA 8, 9 and 10, which is why rxSeq ends at 10.
  options.initialSequence = 7;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  for (uint32_t tag = 1; tag <= 3; ++tag) {
    ASSERT_EQ(link.Send(TaggedRecord(tag).data()), LinkStatus::kOk);
  }

  for (uint32_t tag = 1; tag <= 3; ++tag) {
    auto record = TakeRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(TagOf(record->data()), tag);
    // The server's copy holds the server's station in byte 0 and the node's in byte 1; the rest
    // must match what was sent.
    EXPECT_EQ((*record)[0], kServer);  // the node numbers as on the wire
    EXPECT_EQ((*record)[1], kNode);
    const auto sent = TaggedRecord(tag);
    EXPECT_EQ(std::memcmp(record->data() + 2, sent.data() + 2, RECORD_SIZE - 2), 0);
  }
  // No fourth message may wait at the server.
  EXPECT_EQ(socket_.TakeMessage(nullptr), nullptr);
  EXPECT_EQ(Peer().rxSeq, 10u);
  // The server's link woke its owner at least once for the delivered records.
  EXPECT_GE(owner_.wakeUps.load(), 1);
  EXPECT_EQ(socket_.GetOwnStation(), kServer);  // learned from the node's frames
}

TEST_F(NodeLinkServerTest, FirstRepliesGoSyncSackThenData) {
  NodeLink link(LinkOptions(ServerAddress()));
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  ASSERT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
  ASSERT_TRUE(TakeRecord().has_value());

  QueueReply(201);
  QueueReply(202);
  uint8_t record[RECORD_SIZE];
  ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk);
  EXPECT_EQ(TagOf(record), 201u);
  ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk);
  EXPECT_EQ(TagOf(record), 202u);
  // SYNC(1), SACK(1), DATA(2), DACK(2), DATA(3), DACK(3): both acknowledged.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Peer().jobCount == 0; }));
  const MPDVPeerState peer = Peer();
  // The server numbered SYNC 1, DATA 2 and DATA 3, and all were acknowledged, so both counters end
  // at 3.
  EXPECT_EQ(peer.txSeq, 3u);
  EXPECT_EQ(peer.txAckedSeq, 3u);
  EXPECT_EQ(peer.state, SYNCHRONIZED);
  EXPECT_EQ(link.Counters().duplicatesDropped, 0u);
}

// A node that runs again from the same port starts its link afresh: it
// gets the replies of its new run, none of the old one's, whatever the old
// run left behind.
TEST_F(NodeLinkServerTest, SecondRunWithTheSameStationAndPortGetsNothingOfTheFirst) {
  // What the first run leaves behind at the server before the second run starts.
  enum Leftover { kNothing, kReplyInFlight, kReplyGivenUp };
  struct Case {
    const char* name;
    Leftover leftover;
  };
  const Case cases[] = {
      {"first run ended cleanly", kNothing},
      {"a reply still in flight", kReplyInFlight},
      // Five transmissions without DACK: the server dropped it.
      {"a reply the server gave up on", kReplyGivenUp},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = nodetest::FreeUdpPort();
    ASSERT_NE(port, 0);
    // Gives stations 6, 7 and 8, so each case gets its own peer at the server; the final count of
    // 3 checks this.
    const int station = kNode + 1 + static_cast<int>(c.leftover);  // a fresh peer per case
    NodeLinkOptions options = LinkOptions(ServerAddress());
    options.ownStation = station;
    // The first run synchronises at 1000; the second run below starts again from 5.
    options.initialSequence = 1000;
    auto reply = [&](uint32_t tag) {
      auto record = TaggedRecord(tag);
      // The reply's station characters address it to this case's peer instead of kNode.
      EncodeStationChars(station, record.data());
      socket_.QueueReply(record.data());
      while (socket_.ServiceTransmit()) {
      }
    };
    auto peer = [&] {
      MPDVPeerState state{};
      socket_.GetPeerState(socket_.FindPeer(station), &state);
      return state;
    };
    {
      // The block destroys the first link before the second opens, which frees the port for reuse.
      NodeLink first(options);
      ASSERT_EQ(first.Open(port), LinkStatus::kOk);
      ASSERT_EQ(first.Send(TaggedRecord(1).data()), LinkStatus::kOk);
      ASSERT_TRUE(TakeRecord().has_value());
      reply(301);
      uint8_t record[RECORD_SIZE];
      ASSERT_EQ(first.Receive(record, 10000), LinkStatus::kOk);
      EXPECT_EQ(TagOf(record), 301u);
      // All of the first run's replies are acknowledged before its link is destroyed.
      ASSERT_TRUE(testutil::WaitUntil([&] { return peer().jobCount == 0; }));
    }
    if (c.leftover != kNothing) {
      reply(302);  // lost: nobody listens on the port
      // The server now waits for a DACK of a reply that nobody will acknowledge.
      ASSERT_EQ(peer().state, DACK_WAIT);
    }
    if (c.leftover == kReplyGivenUp) {
      // Each clock step of RETRY_INTERVAL lets the server repeat once, until its retry budget is
      // spent.
      for (int i = 0; i < RETRY_LIMIT; ++i) {
        clock_.Advance(RETRY_INTERVAL);
        socket_.ServiceTransmit();
      }
      ASSERT_TRUE(testutil::WaitUntil([&] { return peer().jobCount == 0; }));
      ASSERT_EQ(peer().state, DISCONNECTED) << "its next reply starts with a SYNC";
    }

    options.initialSequence = 5;  // numbered from its own start again
    NodeLink second(options);
    ASSERT_EQ(second.Open(port), LinkStatus::kOk);
    ASSERT_EQ(second.Send(TaggedRecord(2).data()), LinkStatus::kOk);
    auto request = TakeRecord();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(TagOf(request->data()), 2u);
    reply(303);
    reply(304);
    std::vector<uint32_t> delivered;
    uint8_t record[RECORD_SIZE];
    // Stops at two records or at the first failed Receive, whichever comes first.
    while (delivered.size() < 2 && second.Receive(record, 10000) == LinkStatus::kOk) {
      delivered.push_back(TagOf(record));
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{303, 304}));
    // Every DACK counted: nothing stays queued at the server, which repeats
    // nothing by itself here.
    EXPECT_TRUE(testutil::WaitUntil([&] { return peer().jobCount == 0; }));
    EXPECT_EQ(peer().state, SYNCHRONIZED);
  }
  // A DACK of the second run that the server took for the first run's numbering would have logged
  // this line.
  EXPECT_EQ(log.Count("[PDVSocket] DACK with unexpected seq num received"), 0);
  EXPECT_EQ(socket_.GetPeerCount(), 3);
}

TEST_F(NodeLinkServerTest, RestartedServerAsksForSyncAndGetsTheRecord) {
  NodeLink link(LinkOptions(ServerAddress()));
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  ASSERT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
  ASSERT_TRUE(TakeRecord().has_value());

  // A new server on the same port knows nothing of the node: its first DATA
  // earns an SREQ.
  const int port = socket_.GetPort();
  // The old socket is closed first, so the restarted socket can bind the same port.
  socket_.Close();
  MPDVSocket restarted(&owner_, port);
  ASSERT_TRUE(restarted.IsOpen());
  ASSERT_EQ(link.Send(TaggedRecord(2).data()), LinkStatus::kOk);
  uint8_t frame[PDV_DATA_FRAME_LENGTH];
  // The restarted server delivers record 2 only after resynchronising with the node.
  ASSERT_TRUE(testutil::WaitUntil([&] { return restarted.TakeMessage(frame) != nullptr; }));
  EXPECT_EQ(TagOf(frame + PDV_RECORD_OFFSET), 2u);
  EXPECT_EQ(restarted.TakeMessage(nullptr), nullptr);
  // The restarted server's SREQ makes the node synchronise exactly once.
  EXPECT_EQ(link.Counters().resyncs, 1u);
}

TEST_F(NodeLinkServerTest, AfterAFailedSendTheNextRecordIsDeliveredWhetherTheFirstArrivedOrNot) {
  struct Case {
    const char* name;
    testutil::UdpRelay::Direction lossy;
    std::vector<const char*> lost;  // letters dropped while the second record is sent
    std::vector<uint32_t> delivered;
  };
  const Case cases[] = {
      {"the record arrived, its DACKs were lost",
       testutil::UdpRelay::kToClient,
       {"DACK"},
       {1, 2, 3}},
      {"the record never arrived", testutil::UdpRelay::kToServer, {"DATA", "REPT"}, {1, 3}},
  };
  // Incremented before use, so the cases run as stations 16 and 17, each a new peer behind the
  // relay's address.
  int station = kNode + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dropping{false};
    testutil::UdpRelay::Options lossy;
    // A full drop rate in the chosen direction, with mayDrop below limiting what is dropped.
    lossy.dropRate[c.lossy] = 1.0;
    lossy.mayDrop = [&](testutil::UdpRelay::Direction, const uint8_t* frame, int length) {
      // Frames shorter than 16 bytes are never dropped; the four letters are compared at offset
      // 12.
      if (!dropping.load() || length < 16) return false;
      for (const char* letters : c.lost) {
        if (std::memcmp(frame + 12, letters, 4) == 0) return true;
      }
      return false;
    };
    testutil::UdpRelay relay(ServerAddress(), lossy);
    ASSERT_TRUE(relay.Start());
    NodeLinkOptions options = LinkOptions(relay.Address());
    options.ownStation = ++station;  // the relay's address makes a new peer
    options.retryIntervalMs = 20;
    options.retryLimit = 3;
    NodeLink link(options);
    ASSERT_EQ(link.Open(0), LinkStatus::kOk);

    ASSERT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
    dropping = true;
    // With retryLimit 3 and every matching frame dropped, the second Send ends in a time-out.
    EXPECT_EQ(link.Send(TaggedRecord(2).data()), LinkStatus::kTimeout);
    dropping = false;
    // The third record must get through with dropping turned off, whether or not the second one
    // reached the server.
    EXPECT_EQ(link.Send(TaggedRecord(3).data()), LinkStatus::kOk) << link.LastError();

    std::vector<uint32_t> delivered;
    // Collects as many records as the case expects, or fewer if one fails to arrive in time.
    while (delivered.size() < c.delivered.size()) {
      auto record = TakeRecord();
      if (!record) break;
      delivered.push_back(TagOf(record->data()));
    }
    EXPECT_EQ(delivered, c.delivered);
    // No record may be delivered beyond those the case lists.
    EXPECT_EQ(socket_.TakeMessage(nullptr), nullptr);
  }
}

TEST_F(NodeLinkServerTest, RecordRepeatedWhileItsDacksAreLostIsDeliveredOnce) {
  // The node's DACKs are lost while dropDacks is set.
  std::atomic<bool> dropDacks{false};
  testutil::UdpRelay::Options options;
  options.dropRate[testutil::UdpRelay::kToServer] = 1.0;
  // Only DACK frames from the node are dropped, and only while dropDacks is set.
  options.mayDrop = [&](testutil::UdpRelay::Direction, const uint8_t* frame, int length) {
    return dropDacks.load() && length >= 16 && std::memcmp(frame + 12, "DACK", 4) == 0;
  };
  testutil::UdpRelay relay(ServerAddress(), options);
  ASSERT_TRUE(relay.Start());
  NodeLink link(LinkOptions(relay.Address()));
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);
  ASSERT_EQ(link.Send(TaggedRecord(1).data()), LinkStatus::kOk);
  ASSERT_TRUE(TakeRecord().has_value());

  dropDacks = true;
  QueueReply(401);
  uint8_t record[RECORD_SIZE];
  // The first copy of 401 is delivered, but its DACK never reaches the server.
  ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk);
  EXPECT_EQ(TagOf(record), 401u);

  std::vector<uint32_t> delivered;
  auto pump = [&] {
    while (link.TryReceive(record)) delivered.push_back(TagOf(record));
  };
  // The server repeats 401 as REPT; each is acknowledged again (and lost).
  for (uint32_t repeats = 1; repeats <= 2; ++repeats) {
    // Each clock step makes the server repeat 401 once; the node must drop the copy and count it.
    clock_.Advance(RETRY_INTERVAL);
    socket_.ServiceTransmit();
    ASSERT_TRUE(testutil::WaitUntil([&] {
      pump();
      return link.Counters().duplicatesDropped >= repeats;
    }));
  }
  // The server still waits, since every DACK so far was lost.
  EXPECT_EQ(Peer().state, DACK_WAIT);

  // The next repetition's DACK gets through and ends the job.
  dropDacks = false;
  clock_.Advance(RETRY_INTERVAL);
  socket_.ServiceTransmit();
  // The pump keeps draining the link while the job ends, so a wrongly delivered copy of 401 would
  // appear in delivered.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    pump();
    return Peer().jobCount == 0;
  }));
  QueueReply(402);
  ASSERT_EQ(link.Receive(record, 10000), LinkStatus::kOk);
  delivered.push_back(TagOf(record));
  // Only 402 may appear, which proves no copy of 401 was delivered twice.
  EXPECT_EQ(delivered, std::vector<uint32_t>{402});
  EXPECT_TRUE(testutil::WaitUntil([&] { return Peer().jobCount == 0; }));
}

// --- Over a lossy network. ---

// The engine answers every record with one reply carrying the same tag.
void Echo(const Record& request, nodetest::FakeEngine& engine) {
  // The reply is the request with code 'Q', so its tag matches the request's.
  Record reply = request;
  reply[REC_CODE] = 'Q';
  engine.Reply(reply);
}

// Sends count tagged records, each answered by the echo engine, and checks
// that both sides saw every record exactly once and in order.
void RunEchoExchange(NodeLink& link, nodetest::FakeEngine& engine, uint32_t count) {
  // Each record must be acknowledged and answered before the next is sent, so a reply's tag always
  // equals the tag just sent.
  for (uint32_t tag = 1; tag <= count; ++tag) {
    ASSERT_EQ(link.Send(TaggedRecord(tag).data()), LinkStatus::kOk) << link.LastError();
    uint8_t reply[RECORD_SIZE];
    ASSERT_EQ(link.Receive(reply, 10000), LinkStatus::kOk) << link.LastError();
    ASSERT_EQ(TagOf(reply), tag);
    ASSERT_EQ(reply[REC_CODE], 'Q');
  }
  // The engine must have received each request once, in order 1 to count.
  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), count);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(TagOf(requests[i].data()), i + 1);
}

// Frames shorter than 16 bytes are never matched; otherwise the four letters at offset 12 are
// compared with each entry of set.
bool LettersAre(const uint8_t* frame, int length, std::initializer_list<const char*> set) {
  if (length < 16) return false;
  for (const char* letters : set) {
    if (std::memcmp(frame + 12, letters, 4) == 0) return true;
  }
  return false;
}

TEST(NodeLinkLossyTest, NodeRepeatsUntilThroughAndDropsDuplicates) {
  FakeClock clock;  // frozen: only the node repeats, so only its losses are allowed
  nodetest::FakeEngine engine(Echo);
  testutil::UdpRelay::Options lossy;
  lossy.seed = 20240611;
  lossy.dropRate[testutil::UdpRelay::kToServer] = 0.2;
  lossy.dropRate[testutil::UdpRelay::kToClient] = 0.2;
  lossy.duplicateRate[testutil::UdpRelay::kToServer] = 0.1;
  lossy.duplicateRate[testutil::UdpRelay::kToClient] = 0.1;
  // The relay may drop the node's own frames and the server's acknowledgements, but never the
  // server's DATA, which the frozen clock would stop the server from repeating.
  lossy.mayDrop = [](testutil::UdpRelay::Direction d, const uint8_t* frame, int length) {
    return d == testutil::UdpRelay::kToServer
               ? LettersAre(frame, length, {"SYNC", "SREQ", "DATA", "REPT"})
               : LettersAre(frame, length, {"SACK", "DACK", "NACK", "SREQ"});
  };
  testutil::UdpRelay relay(engine.Address(), lossy);
  ASSERT_TRUE(relay.Start());
  NodeLinkOptions options = LinkOptions(relay.Address());
  options.retryIntervalMs = 20;
  // A high retry limit, so a run of random losses does not end in a time-out.
  options.retryLimit = 200;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);

  RunEchoExchange(link, engine, 150);
  EXPECT_GT(relay.Dropped(testutil::UdpRelay::kToServer), 0u);
  EXPECT_GT(relay.Dropped(testutil::UdpRelay::kToClient), 0u);
  EXPECT_GT(link.Counters().repeats, 0u);
  // Duplicated server DATA shows up as dropped copies on the node's side.
  EXPECT_GT(link.Counters().duplicatesDropped, 0u);  // duplicated server DATA
}

TEST(NodeLinkLossyTest, BothSidesRepeatUntilThrough) {
  FakeClock clock;
  // Advances the fake clock every 50 ms, so the server repeats its own frames as well.
  ClockTicker ticker(clock, std::chrono::milliseconds(50));
  nodetest::FakeEngine engine(Echo);
  testutil::UdpRelay::Options lossy;
  lossy.seed = 77;
  lossy.dropRate[testutil::UdpRelay::kToServer] = 0.1;
  lossy.dropRate[testutil::UdpRelay::kToClient] = 0.1;
  lossy.duplicateRate[testutil::UdpRelay::kToServer] = 0.05;
  lossy.duplicateRate[testutil::UdpRelay::kToClient] = 0.05;
  lossy.dropEachDatagramOnce = true;  // the server's budget of 5 always suffices
  testutil::UdpRelay relay(engine.Address(), lossy);
  ASSERT_TRUE(relay.Start());
  NodeLinkOptions options = LinkOptions(relay.Address());
  options.retryIntervalMs = 20;
  // A high retry limit, so a run of random losses does not end in a time-out.
  options.retryLimit = 500;
  NodeLink link(options);
  ASSERT_EQ(link.Open(0), LinkStatus::kOk);

  RunEchoExchange(link, engine, 40);
  EXPECT_GT(relay.Dropped(testutil::UdpRelay::kToServer), 0u);
  EXPECT_GT(relay.Dropped(testutil::UdpRelay::kToClient), 0u);
}

}  // namespace
}  // namespace node
