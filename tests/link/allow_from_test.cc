// The sources the listener serves: parsing the operator's list, and the
// datagrams of an outsider dropped before any frame is looked at.
#include "link/allow_from.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/fake_clock.h"
#include "common/log_capture.h"
#include "common/scripted_peer.h"
#include "common/wait.h"
#include "link/udp_listener.h"

namespace {

using testutil::WaitUntil;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(ParseAllowFrom, EntriesAndBadOnesTable) {
  struct Case {
    const char* text;
    std::vector<Ipv4Network> networks;
    std::vector<std::string> rejected;
    const char* applied;  // as the log shows the list
  };
  const Case cases[] = {
      {"", {}, {}, ""},
      {" , ,", {}, {}, ""},
      {"192.168.10.0/24, 10.1.2.3",
       {{Ip(192, 168, 10, 0), 24}, {Ip(10, 1, 2, 3), 32}},
       {},
       "192.168.10.0/24, 10.1.2.3"},
      {"10.1.2.3/8 0.0.0.0/0", {{Ip(10, 0, 0, 0), 8}, {0, 0}}, {}, "10.0.0.0/8, 0.0.0.0/0"},
      {"255.255.255.255/32,1.2.3.4/31",
       {{Ip(255, 255, 255, 255), 32}, {Ip(1, 2, 3, 4), 31}},
       {},
       "255.255.255.255, 1.2.3.4/31"},
      {"10.1.2.3, 10.1.2, 300.1.1.1, 1.2.3.4/33, 1.2.3.4/, host.example, 1.2.3.4.5",
       {{Ip(10, 1, 2, 3), 32}},
       {"10.1.2", "300.1.1.1", "1.2.3.4/33", "1.2.3.4/", "host.example", "1.2.3.4.5"},
       "10.1.2.3"},
      {"1..2.3, -1.2.3.4, +1.2.3.4, 1.2.3.4/-1, 01234.1.1.1, 1.2.3.4/24/8",
       {},
       {"1..2.3", "-1.2.3.4", "+1.2.3.4", "1.2.3.4/-1", "01234.1.1.1", "1.2.3.4/24/8"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> rejected;
    const std::vector<Ipv4Network> networks = ParseAllowFrom(c.text, &rejected);
    EXPECT_EQ(networks, c.networks);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(FormatAllowFrom(networks), c.applied);
  }
}

TEST(AllowFromFilter, AdmitsListedSourcesAndLogsADroppedOneOnceAMinute) {
  LogCapture log;
  FakeClock clock;
  clock.Advance(AllowFromFilter::kLogIntervalSeconds);  // a budget minute of its own
  AllowFromFilter filter;
  EXPECT_TRUE(filter.Admit(Ip(8, 8, 8, 8)));  // an empty list serves everyone
  filter.Set({{Ip(192, 168, 10, 0), 24}, {Ip(10, 1, 2, 3), 32}});
  struct Case {
    uint32_t ip;
    bool admitted;
  };
  const Case cases[] = {
      {Ip(192, 168, 10, 0), true},  {Ip(192, 168, 10, 255), true}, {Ip(10, 1, 2, 3), true},
      {Ip(192, 168, 11, 1), false}, {Ip(10, 1, 2, 4), false},      {Ip(10, 1, 2, 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter.Admit(c.ip), c.admitted) << c.ip;
  EXPECT_EQ(filter.DroppedCount(), 3u);

  const std::string line = "[Socket] Datagram from 10.1.2.4 dropped: not in AllowFrom";
  EXPECT_EQ(log.Count(line + " (2 dropped so far)"), 1);
  EXPECT_FALSE(filter.Admit(Ip(10, 1, 2, 4)));
  clock.Advance(AllowFromFilter::kLogIntervalSeconds - 1);
  EXPECT_FALSE(filter.Admit(Ip(10, 1, 2, 4)));
  clock.Advance(1);
  EXPECT_FALSE(filter.Admit(Ip(10, 1, 2, 4)));
  EXPECT_EQ(filter.DroppedCount(), 6u);
  EXPECT_EQ(log.Count(line + " (4 dropped so far)"), 0);
  EXPECT_EQ(log.Count(line + " (5 dropped so far)"), 0);
  EXPECT_EQ(log.Count(line + " (6 dropped so far)"), 1);
}

// Forged sources by the thousand cost the log a few lines a minute: one per
// address within the process's budget, then one line summing up the rest.
// What the filter remembers is never thrown away to make room.
TEST(AllowFromFilter, AFloodOfForgedSourcesIsSummedUpWithinTheLogBudget) {
  LogCapture log;
  FakeClock clock;
  clock.Advance(AllowFromFilter::kLogIntervalSeconds);  // a budget minute of its own
  AllowFromFilter filter;
  filter.Set({{Ip(10, 0, 0, 0), 8}});
  const auto single = [&] {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find("[Socket] Datagram from") == 0;
    return n;
  };
  const auto summaries = [&] {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find("more datagrams dropped") != std::string::npos;
    return n;
  };
  constexpr uint32_t kSources = 5000;
  for (uint32_t i = 0; i < kSources; ++i) EXPECT_FALSE(filter.Admit(Ip(192, 168, 0, 0) + i));
  EXPECT_EQ(filter.DroppedCount(), uint64_t{kSources});
  EXPECT_EQ(single(), AllowFromFilter::kLogBudget);
  EXPECT_EQ(summaries(), 0);
  // The first source is still remembered as logged this minute.
  EXPECT_FALSE(filter.Admit(Ip(192, 168, 0, 0)));
  EXPECT_EQ(single(), AllowFromFilter::kLogBudget);

  filter.Tick();
  EXPECT_EQ(summaries(), 0) << "summed up before its minute was over";
  clock.Advance(AllowFromFilter::kLogIntervalSeconds);
  filter.Tick();
  filter.Tick();
  EXPECT_EQ(log.Count("[Socket] 4980 more datagrams dropped in the last minute, not logged one "
                      "by one: not in AllowFrom (5001 dropped so far)"),
            1);
  // A new minute, a new budget.
  EXPECT_FALSE(filter.Admit(Ip(172, 16, 0, 1)));
  EXPECT_EQ(single(), AllowFromFilter::kLogBudget + 1);
}

// A listener that keeps the senders of the datagrams it is handed.
class SenderListener : public MUDPListenerSocket {
 public:
  SenderListener() : MUDPListenerSocket(0) { StartReceiving(); }
  ~SenderListener() override { Close(); }
  std::vector<uint32_t> Senders() {
    std::lock_guard<std::mutex> guard(lock_);
    return senders_;
  }

 protected:
  void OnDatagram() override {
    std::lock_guard<std::mutex> guard(lock_);
    senders_.push_back(fromAddress.ip);
  }

 private:
  std::mutex lock_;
  std::vector<uint32_t> senders_;
};

// Sends one datagram to 127.0.0.1:port from the loopback address source.
bool SendFrom(uint32_t source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(Ip(127, 0, 0, 1));
  const char byte = 'x';
  const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
  ::close(fd);
  return sent;
}

TEST(AllowFromListener, DatagramFromAnOutsiderNeverReachesTheLink) {
  LogCapture log;
  SenderListener listener;
  ASSERT_TRUE(listener.IsOpen());
  listener.SetAllowFrom({{Ip(127, 0, 0, 1), 32}});
  const uint16_t port = static_cast<uint16_t>(listener.GetPort());
  // The outsider first: once the insider's datagram is seen, the outsider's
  // has been received (one socket, in order).
  ASSERT_TRUE(SendFrom(Ip(127, 0, 0, 2), port));
  ASSERT_TRUE(SendFrom(Ip(127, 0, 0, 1), port));
  ASSERT_TRUE(WaitUntil([&] { return !listener.Senders().empty(); }));
  EXPECT_EQ(listener.Senders(), std::vector<uint32_t>{Ip(127, 0, 0, 1)});
  EXPECT_EQ(listener.GetDroppedCount(), 1u);
  EXPECT_EQ(listener.GetPacketCount(), 2);
  EXPECT_TRUE(log.Contains("[Socket] Datagram from 127.0.0.2 dropped: not in AllowFrom"));

  listener.SetAllowFrom({});  // empty again: every source
  ASSERT_TRUE(SendFrom(Ip(127, 0, 0, 2), port));
  ASSERT_TRUE(WaitUntil([&] { return listener.Senders().size() == 2; }));
  EXPECT_EQ(listener.Senders().back(), Ip(127, 0, 0, 2));
}

}  // namespace
