// The server as a whole over loopback UDP: a scripted node talks to a real
// MRUVEvivad through the link layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/scripted_peer.h"
#include "common/wait.h"
#include "server/Ruvevivad.h"
#include "server/record.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::ScriptedPeer;
using pdvtest::WireFrame;
using testutil::WaitUntil;

constexpr int kServerStation = 48;

// A node with its own transmit sequence, talking to the server.
class Node {
 public:
  Node(uint16_t serverPort, int station) : peer_(serverPort), station_(station) {}

  // SYNC(1) and its SACK.
  void Synchronise() {
    ASSERT_TRUE(peer_.Send(BuildFrame("SYNC", 1, kServerStation, station_)));
    auto sack = peer_.Receive();
    ASSERT_TRUE(sack);
    EXPECT_EQ(sack->Letters(), "SACK");
    EXPECT_EQ(sack->Seq(), 1u);
    seq_ = 1;
  }

  // Sends a request record as DATA and expects its DACK.
  // firstString, when given, is the chain's first string.
  void SendRequest(char code, uint8_t job, const char* param = "0000",
                   const char* firstString = nullptr) {
    std::vector<uint8_t> record(256, ' ');
    record[REC_JOB] = job;
    record[REC_CODE] = static_cast<uint8_t>(code);
    std::memcpy(record.data() + REC_PARAM, param, 4);
    std::memcpy(record.data() + REC_PRIORITY, "0010", 4);
    if (firstString) {
      const size_t length = std::strlen(firstString);
      record[REC_CHAIN] = static_cast<uint8_t>(REC_CHAIN + length + 2);
      std::memcpy(record.data() + REC_CHAIN + 1, firstString, length);
      record[REC_CHAIN + 1 + length] = 0;
    }
    record[255] = 0x04;
    ++seq_;
    ASSERT_TRUE(peer_.Send(BuildFrame("DATA", seq_, kServerStation, station_, &record)));
    auto dack = peer_.Receive();
    ASSERT_TRUE(dack);
    EXPECT_EQ(dack->Letters(), "DACK");
    EXPECT_EQ(dack->Seq(), seq_);
  }

  // Receives the server's next record: answers its SYNC with SACK(1) when it
  // synchronises first, then takes the DATA and acknowledges it.
  std::vector<uint8_t> ReceiveRecord() {
    for (;;) {
      auto frame = peer_.Receive();
      if (!frame) return {};
      if (frame->Letters() == "SYNC") {
        peer_.Send(BuildFrame("SACK", frame->Seq(), kServerStation, station_));
        continue;
      }
      if (frame->Letters() == "DATA" || frame->Letters() == "REPT") {
        peer_.Send(BuildFrame("DACK", frame->Seq(), kServerStation, station_));
        lastData_ = *frame;
        return std::vector<uint8_t>(frame->bytes.begin() + 20, frame->bytes.end());
      }
    }
  }

  const WireFrame& LastData() const { return lastData_; }
  ScriptedPeer& Peer() { return peer_; }

 private:
  ScriptedPeer peer_;
  int station_;
  uint32_t seq_ = 0;
  WireFrame lastData_;
};

TEST(Server, RefusedRequestIsAnsweredWithErrorRecordThroughTheLink) {
  LogCapture log;
  MRUVEvivad server(0);
  Node node(static_cast<uint16_t>(server.GetPort()), 7);
  node.Synchronise();
  node.SendRequest('E', 3);

  // The server's first frame to a fresh peer is SYNC(1); after our SACK the
  // record follows as DATA(2).
  auto sync = node.Peer().Receive();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->Letters(), "SYNC");
  EXPECT_EQ(sync->Seq(), 1u);
  EXPECT_EQ(sync->Length(), 22);
  node.Peer().Send(BuildFrame("SACK", 1, kServerStation, 7));
  auto data = node.Peer().Receive();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->Letters(), "DATA");
  EXPECT_EQ(data->Seq(), 2u);
  ASSERT_EQ(data->Length(), 276);
  node.Peer().Send(BuildFrame("DACK", 2, kServerStation, 7));

  const uint8_t* record = data->bytes.data() + 20;
  EXPECT_EQ(record[0], 7) << "destination node on the wire";
  EXPECT_EQ(record[1], kServerStation) << "own station, learned from the first frame";
  EXPECT_EQ(record[4], 3);
  EXPECT_EQ(record[5], 'L');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record) + 6, 4), "0009");
  EXPECT_EQ(record[10], 0);
  EXPECT_EQ(record[255], 0x04);
  EXPECT_EQ(server.GetOwnStation(), kServerStation);
  // Station byte 7 reached the engine as the characters "07".
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("[Lodex] Error/Warning: >> #LODEX:SN07/:ACCESS NOT ALLOWED (NETWORK)");
  }));
  // Once acknowledged, the peer is synchronised with nothing left to send.
  EXPECT_TRUE(WaitUntil([&] {
    MPDVPeerState state;
    return server.Socket().GetPeerState(0, &state) && state.state == SYNCHRONIZED &&
           state.jobCount == 0;
  }));
}

TEST(Server, UnknownFunctionCodeIsLoggedAndNotAnswered) {
  LogCapture log;
  MRUVEvivad server(0);
  Node node(static_cast<uint16_t>(server.GetPort()), 9);
  node.Synchronise();
  node.SendRequest('V', 1);
  node.SendRequest('E', 2);
  // The only record the server sends is the answer to 'E'.
  auto record = node.ReceiveRecord();
  ASSERT_EQ(record.size(), 256u);
  EXPECT_EQ(record[4], 2);
  EXPECT_EQ(record[5], 'L');
  EXPECT_EQ(log.Count("[Lodex] Error/Warning: Protocol error! Unknown function code: =x56 -> "
                      ">> WRONG FUNCTIONCODE"),
            1);
  EXPECT_FALSE(node.Peer().HasPending());
}

// Records of several stations that wait together are taken in peer-table
// order, whatever order they arrived in.
TEST(Server, WaitingRecordsOfSeveralStationsAreHandledInTurn) {
  LogCapture log;
  testutil::ScopedLogMask mask(LOG_TRANSACTIONS);
  MRUVEvivad server(0);
  const auto port = static_cast<uint16_t>(server.GetPort());
  Node first(port, 3), second(port, 4), third(port, 5);
  first.Synchronise();  // peer table order: 3, 4, 5
  second.Synchronise();
  third.Synchronise();
  {
    // The worker logs through LogLock: holding it keeps the worker from
    // finishing the first request while the others arrive. The receive
    // thread logs nothing for in-sequence DATA, so it is not held up.
    std::unique_lock<std::mutex> hold(LogLock);
    first.SendRequest('V', 1);
    third.SendRequest('L', 1, "0020");
    second.SendRequest('L', 1, "001F");
    first.SendRequest('L', 2, "001E");
  }
  auto transactions = [&] {
    std::vector<std::string> t;
    for (const auto& line : log.Lines())
      if (line.rfind("[Lodex] >> #LODEX:", 0) == 0) t.push_back(line);
    return t;
  };
  ASSERT_TRUE(WaitUntil([&] { return transactions().size() == 3; }));
  const auto t = transactions();
  // Station 3 was served last (its 'V'): the turn goes on to 4, 5, then 3.
  EXPECT_EQ(t[0], "[Lodex] >> #LODEX:SN04/:SERIAL ERROR (NETWORK)");
  EXPECT_EQ(t[1], "[Lodex] >> #LODEX:SN05/:PARITY ERROR (NETWORK)");
  EXPECT_EQ(t[2], "[Lodex] >> #LODEX:SN03/:FRAMING ERROR (NETWORK)");
  server.Shutdown();
}

// Link counters come from the socket, open jobs from the engine: a console
// job stays open after its 'K', a refused request leaves none.
TEST(Server, StationHealthCountsRecordsAndTheJobsEachStationHasOpen) {
  LogCapture log;
  MRUVEvivad server(0);
  const auto port = static_cast<uint16_t>(server.GetPort());
  Node console(port, 7), refused(port, 8);
  console.Synchronise();
  refused.Synchronise();
  console.SendRequest('S', 1, "0000", "A1");
  refused.SendRequest('E', 1);
  EXPECT_EQ(console.ReceiveRecord()[REC_CODE], 'K');
  EXPECT_EQ(refused.ReceiveRecord()[REC_CODE], 'L');

  auto row = [&](int station) {
    for (const StationHealth& h : server.GetStationHealth()) {
      if (h.station == station) return h;
    }
    return StationHealth{};
  };
  // The DACKs of the answers reach the server after ReceiveRecord returns.
  ASSERT_TRUE(WaitUntil([&] { return row(7).recordsOut == 1 && row(8).recordsOut == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return row(7).openJobs == 1; }));
  for (int station : {7, 8}) {
    SCOPED_TRACE(station);
    const StationHealth h = row(station);
    EXPECT_EQ(h.station, station);
    EXPECT_EQ(h.recordsIn, 1u);
    EXPECT_GE(h.rttMs, 0) << "the answer went once: its DACK was timed";
    EXPECT_EQ(h.repeatsSent + h.nacksReceived + h.resets, 0u);
  }
  EXPECT_EQ(row(8).openJobs, 0);
  server.Shutdown();
}

TEST(Server, ShutdownEndsBothThreadsAndFreesThePort) {
  LogCapture log;
  int port = 0;
  {
    MRUVEvivad server(0);
    port = server.GetPort();
    ASSERT_GT(port, 0);
    Node node(static_cast<uint16_t>(port), 7);
    node.Synchronise();
    server.Shutdown();
    EXPECT_FALSE(server.Socket().IsOpen());
    server.Shutdown();  // a second call changes nothing
  }
  const auto& lines = log.Lines();
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("[RUVEvivad] Thread ", 0) == 0 &&
                                   l.find(" started. Waiting for data.") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(log.Count("[RUVEvivad] Shutdown..."), 1);
  EXPECT_EQ(log.Count("[Socket] Thread terminated."), 1);
  EXPECT_LT(at("[RUVEvivad] Shutdown..."), at("[Socket] Thread terminated."));
  // The port is free again.
  MRUVEvivad again(port);
  EXPECT_TRUE(again.Socket().IsOpen());
}

TEST(Server, PathMapEditsPublishWholeSnapshots) {
  LogCapture log;
  MRUVEvivad server(0);
  auto before = server.GetPathMap();
  server.SetPaths({{"/ED", "/srv/ed"}, {"", "/ignored"}, {"/H0", "/srv/h0"}});
  auto after = server.GetPathMap();
  // The built-in entry leads every snapshot and never matches.
  EXPECT_EQ(before->used, 0u);
  EXPECT_STREQ(before->rtos_prefix, "Z");
  EXPECT_STREQ(before->server_prefix, "Dummy");
  EXPECT_EQ(before->next, nullptr) << "an older snapshot stays as it was";
  ASSERT_NE(after->next, nullptr);
  EXPECT_STREQ(after->next->rtos_prefix, "/ED");
  ASSERT_NE(after->next->next, nullptr);
  EXPECT_STREQ(after->next->next->server_prefix, "/srv/h0");
  EXPECT_EQ(after->next->next->next, nullptr);
  EXPECT_EQ(log.Count("[RUVEvivad] Path: \"/ED\" <-> \"/srv/ed\""), 1);
  EXPECT_EQ(log.Count("[RUVEvivad] Path: \"/H0\" <-> \"/srv/h0\""), 1);

  server.ClearPaths();
  EXPECT_EQ(server.GetPathMap()->next, nullptr);
  server.AddPath("/X", "/srv/x");
  server.AddPath("/Y", "");
  EXPECT_STREQ(server.GetPathMap()->next->rtos_prefix, "/X");
  EXPECT_EQ(server.GetPathMap()->next->next, nullptr);
}

}  // namespace
