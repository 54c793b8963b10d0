#include "node/plant_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace node {
namespace {

constexpr int kGenerousMs = 5000;

// A station's non-blocking endpoint and a peer that sends to it, both on
// loopback; datagrams carry a text so that each can be told apart.
class ReceiveTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(station_.Create() && station_.SetNonBlocking() && station_.Bind(0));
    ASSERT_TRUE(peer_.Create() && peer_.Bind(0));
    ASSERT_TRUE(stranger_.Create() && stranger_.Bind(0));
    stationAddress_ = platform::Ipv4Address::Loopback(station_.LocalPort());
    peerAddress_ = platform::Ipv4Address::Loopback(peer_.LocalPort());
  }

  static void Send(platform::UdpEndpoint& from, const platform::Ipv4Address& to,
                   const std::string& text) {
    ASSERT_EQ(from.SendTo(reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<int>(text.size()), to),
              static_cast<int>(text.size()));
  }

  // One turn once something waits: the texts handed over, in order; the
  // handler also gets to answer through answer.
  std::vector<std::string> Turn(const std::function<void(const std::string&)>& answer = {}) {
    std::vector<std::string> got;
    if (station_.WaitReadable(kGenerousMs) != platform::UdpEndpoint::WaitResult::kReadable) {
      ADD_FAILURE() << "nothing arrived";
      return got;
    }
    const int count = ReceiveTurn(station_, peerAddress_, [&](const uint8_t* data, int length) {
      got.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      if (answer) answer(got.back());
    });
    EXPECT_EQ(count, static_cast<int>(got.size()));
    return got;
  }

  platform::UdpEndpoint station_;
  platform::UdpEndpoint peer_;
  platform::UdpEndpoint stranger_;
  platform::Ipv4Address stationAddress_;
  platform::Ipv4Address peerAddress_;
};

// A peer that answers every datagram at once (a server on an idle core):
// its answers belong to later turns, however soon they arrive, so that one
// station cannot keep the generator's loop to itself while the rest wait.
TEST_F(ReceiveTurnTest, WhatTheHandlingProvokesWaitsForTheNextTurn) {
  constexpr int kFirst = 3;
  constexpr int kAnswersEach = 5;  // answers provoked by each first datagram
  for (int i = 0; i < kFirst; ++i) Send(peer_, stationAddress_, "first " + std::to_string(i));

  int turn = 0;
  int handled = 0;
  // An answer names the turn it was provoked in and how many more follow.
  auto answer = [&](const std::string& text) {
    int left = kAnswersEach;
    if (text.rfind("answer", 0) == 0) {
      int sentInTurn = -1;
      ASSERT_EQ(std::sscanf(text.c_str(), "answer %d %d", &sentInTurn, &left), 2) << text;
      EXPECT_LT(sentInTurn, turn) << "an answer was handled in the turn that provoked it";
    }
    if (left > 0) Send(peer_, stationAddress_, "answer " + std::to_string(turn) + " " +
                                                   std::to_string(left - 1));
  };
  constexpr int kExpected = kFirst * (1 + kAnswersEach);
  while (handled < kExpected && !HasFailure()) {
    ++turn;
    handled += static_cast<int>(Turn(answer).size());
  }
  EXPECT_EQ(handled, kExpected);
  EXPECT_GE(turn, 1 + kAnswersEach);  // each chain of answers needs a turn a step
}

// A turn takes at most kTurnDatagrams; the rest wait for the next ones, in
// order, none lost. Datagrams from another source are not handed over.
TEST_F(ReceiveTurnTest, TurnIsBoundedAndKeepsOnlyThePeersDatagramsInOrder) {
  const int total = kTurnDatagrams + 4;
  Send(stranger_, stationAddress_, "stranger");
  for (int i = 0; i < total; ++i) Send(peer_, stationAddress_, "d" + std::to_string(i));

  std::vector<std::string> all;
  while (static_cast<int>(all.size()) < total && !HasFailure()) {
    const std::vector<std::string> got = Turn();
    EXPECT_LE(static_cast<int>(got.size()), kTurnDatagrams);
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(static_cast<int>(all.size()), total);
  for (int i = 0; i < total; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], "d" + std::to_string(i));
}

}  // namespace
}  // namespace node
