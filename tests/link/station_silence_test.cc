// How long a station has been silent, asked while its frames keep coming: the
// worker ends a station's jobs by this figure, so a station heard a moment
// ago must never look silent for ages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/fake_clock.h"
#include "common/log_capture.h"
#include "common/scripted_peer.h"
#include "link/allow_from.h"
#include "link/pdv_peer.h"
#include "platform/clock.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::RecordingSocket;

// A monotonic clock that moves on by 5 ms whenever a frame arrives. The first
// reading taken on the asking thread lets one frame arrive from another thread
// around it: the order a busy receive thread and a preempted worker meet in
// on a loaded machine.
struct ArrivalClock {
  static std::atomic<uint64_t>& Now() {
    static std::atomic<uint64_t> now{1000000};
    return now;
  }
  static std::atomic<bool>& Armed() {
    static std::atomic<bool> armed{false};
    return armed;
  }
  static RecordingSocket*& Socket() {
    static RecordingSocket* socket = nullptr;
    return socket;
  }
  static std::thread::id& Asker() {
    static std::thread::id asker;
    return asker;
  }
  static std::thread& Arrival() {
    static std::thread arrival;
    return arrival;
  }
  static uint64_t Read() {
    const uint64_t t = Now().load();
    if (std::this_thread::get_id() == Asker() && Armed().exchange(false)) {
      Arrival() = std::thread([] {
        Now().fetch_add(5);
        Socket()->Feed(BuildFrame("SYNC", 1, 48, 9), platform::Ipv4Address::Loopback(47109));
      });
    }
    return t;
  }
};

TEST(StationSilenceTest, AStationHeardJustNowIsNotSilent) {
  RecordingSocket socket;
  socket.SetOwnStation(48);
  ArrivalClock::Socket() = &socket;
  ArrivalClock::Asker() = std::this_thread::get_id();
  platform::SetMonotonicClockHook(&ArrivalClock::Read);
  socket.Feed(BuildFrame("SYNC", 1, 48, 9), platform::Ipv4Address::Loopback(47109));

  ArrivalClock::Armed() = true;
  StationLife lives[kStationCount];
  socket.GetStationLives(lives);
  ArrivalClock::Arrival().join();
  ASSERT_TRUE(lives[9].known);
  EXPECT_LT(lives[9].silentMs, 60000u)
      << "station 9, heard 5 ms ago, looks silent for " << lives[9].silentMs
      << " ms: the worker abandons its jobs whatever JobIdleTimeout says";

  ArrivalClock::Armed() = true;
  std::vector<StationHealth> rows;
  socket.GetStationHealth(rows);
  ArrivalClock::Arrival().join();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(rows[0].lastHeardSecondsAgo, 60u);
  platform::SetMonotonicClockHook(nullptr);
}

// Five thousand forged sources in a minute: a bounded number of lines, one
// summary for the rest, every datagram counted.
TEST(AllowFromFloodTest, AFloodOfForgedSourcesLogsBoundedLines) {
  FakeClock clock;
  LogCapture log;
  AllowFromFilter filter;
  filter.Set({Ipv4Network{0x0A000000u, 8}});
  for (uint32_t i = 0; i < 5000; ++i) EXPECT_FALSE(filter.Admit(0xC0A80000u + i));
  int single = 0;
  for (const std::string& line : log.Lines()) single += line.find("dropped: not in AllowFrom") != std::string::npos;
  EXPECT_LE(single, AllowFromFilter::kLogBudget);
  EXPECT_EQ(filter.DroppedCount(), 5000u);
  clock.AdvanceMilliseconds(61000);
  filter.Tick();
  int summaries = 0;
  for (const std::string& line : log.Lines()) summaries += line.find("more datagrams dropped") != std::string::npos;
  EXPECT_EQ(summaries, 1);
}

}  // namespace
