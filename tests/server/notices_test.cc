// Station announcement, messages from and to stations, and the printer
// notice, driven through dispatch as the worker runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "common/log_mask.h"
#include "log/Log.h"
#include "server/engine.h"
#include "server/jobs.h"

namespace {

// Counts the jobs not marked deleted, since Jobs() can still hold entries that IsDeleted reports
// as ended; the tests below check job endings through this count.
int LiveJobs() {
  int n = 0;
  for (const Auftrag& job : Jobs()) n += !IsDeleted(job);
  return n;
}

TEST(Announcement, FirstOneSetsOwnStationAndRestartsJobNumbers) {
  FakeLodex lodex;
  // Preset counters let the test tell a reset counter from one left alone: 3 and 9 lie below and
  // above the coming own station 5.
  State().jobCounters[3] = 77;
  State().jobCounters[5] = 42;
  State().jobCounters[9] = 200;

  DispatchRequest(MakeRequest("05", 0, 'F'));
  EXPECT_EQ(lodex.ownStation, 5);
  EXPECT_EQ(lodex.fquittungs, 1);
  EXPECT_EQ(lodex.errors, std::vector<std::string>{"    Willkommen! Ihre Station ist die Nr. 5."});
  EXPECT_TRUE(lodex.sent.empty()) << "an announcement is not answered";
  EXPECT_EQ(State().jobCounters[5], 42) << "the own station's counter stays";
  // get_atragnr advances a station's counter and returns the new value, so after the reset the
  // stations below 5 start at 1 and those above it at 129.
  EXPECT_EQ(get_atragnr(3), 1);
  EXPECT_EQ(get_atragnr(0), 1);
  EXPECT_EQ(get_atragnr(9), 129);
  EXPECT_EQ(get_atragnr(31), 129);

  // Later announcements are only acknowledged.
  lodex.ClearLog();
  // A second announcement is acknowledged with one more fquittung but neither moves the own
  // station nor resets the counters, so the numbers go on from 1 and 129 to 2 and 130.
  DispatchRequest(MakeRequest("07", 0, 'F'));
  EXPECT_EQ(lodex.fquittungs, 2);
  EXPECT_EQ(lodex.ownStation, 5);
  EXPECT_TRUE(lodex.errors.empty());
  EXPECT_EQ(get_atragnr(3), 2);
  EXPECT_EQ(get_atragnr(9), 130);
}

// Every station has a counter, so the announcement sets them all: below the
// new own station to the lower range, above it to the upper one.
TEST(Announcement, EveryStationsCounterStartsAfreshAroundTheOwnStation) {
  FakeLodex lodex;
  // With every counter at 100 the own station's first number is 101, which shows its counter is
  // the one left in place.
  for (int& counter : State().jobCounters) counter = 100;
  DispatchRequest(MakeRequest("40", 0, 'F'));
  EXPECT_EQ(lodex.ownStation, 40);
  for (int station : {0, 17, 31, 39}) EXPECT_EQ(get_atragnr(station), 1) << station;
  EXPECT_EQ(get_atragnr(40), 101) << "the own station's counter stays";
  for (int station : {41, 128, 255}) EXPECT_EQ(get_atragnr(station), 129) << station;
}

TEST(Message, IsShownCutAndAnsweredWithQ) {
  FakeLodex lodex;
  // The mask drops LOG_USER_MESSAGES, yet the message still reaches userMessages below, so showing
  // it does not hang on that bit.
  testutil::ScopedLogMask mask(LogMask.load() & ~LOG_USER_MESSAGES);
  std::string text;
  // 100 letters cycling through A to Z, longer than the 77 characters that are shown.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);

  DispatchRequest(MakeRequest("05", 9, 'M', "0000", "0012", {text}));
  EXPECT_EQ(lodex.userMessages,
            (std::vector<std::string>{">> Nachricht von Station Nr.:05", text.substr(0, 77)}));
  // The Q answer is queued as a job marked to send and then delete itself; it goes out when Pump
  // runs the worker.
  ASSERT_FALSE(Jobs().empty());
  Auftrag* job = &Jobs().front();
  EXPECT_EQ(job->code, 'Q');
  EXPECT_TRUE(job->flags.Has(JobFlag::SEND_PENDING));
  EXPECT_TRUE(job->flags.Has(JobFlag::DELETE_AFTER_SEND));

  Pump();
  ASSERT_EQ(lodex.sent.size(), 1u);
  const auto& q = lodex.sent[0];
  // The answer repeats the sender's station and job number 9 and echoes the message's parameter
  // and priority fields.
  EXPECT_EQ(Field(q, 0, 2), "05");
  EXPECT_EQ(q[REC_JOB], 9);
  EXPECT_EQ(q[REC_CODE], 'Q');
  EXPECT_EQ(Field(q, REC_PARAM, 4), "0000");
  EXPECT_EQ(Field(q, REC_PRIORITY, 4), "0012");
  EXPECT_EQ(LiveJobs(), 0) << "the job ends with its answer";
}

TEST(Message, IsShownInUtf8) {
  FakeLodex lodex;
  // The bytes above 0x7F are shown as multi-byte UTF-8 sequences, while the ASCII parts pass
  // unchanged.
  DispatchRequest(MakeRequest("05", 9, 'M', "0000", "0012", {"Gr\xFCn \x80 ok"}));
  EXPECT_EQ(lodex.userMessages, (std::vector<std::string>{">> Nachricht von Station Nr.:05",
                                                          "Gr\xC3\xBCn \xE2\x82\xAC ok"}));
}

TEST(Message, ConfirmationEndsTheServersMessageJob) {
  FakeLodex lodex;
  // A message job of the server's own for station 05 under number 130, which a Q confirmation has
  // to name exactly.
  Auftrag* job = NewAuftrag();
  std::memcpy(job->station, "05", 2);
  job->atragnr = 130;

  // Another job number is not ours: error 4.
  DispatchRequest(MakeRequest("05", 131, 'Q'));
  ASSERT_EQ(lodex.sent.size(), 1u);
  EXPECT_EQ(lodex.sent[0][REC_CODE], 'L');
  EXPECT_EQ(Field(lodex.sent[0], REC_PARAM, 4), "0004");
  EXPECT_EQ(lodex.errors.at(0).rfind("Q_in:CANT FIND INSTRUCTION.", 0), 0u) << lodex.errors[0];
  EXPECT_EQ(LiveJobs(), 1);

  lodex.sent.clear();
  // The matching confirmation gets no answer; the job ends and a transaction line records the
  // receipt.
  DispatchRequest(MakeRequest("05", 130, 'Q'));
  EXPECT_TRUE(lodex.sent.empty());
  EXPECT_EQ(lodex.transactions,
            std::vector<std::string>{">> /ST/05 MESSAGE RECEIVED (NETWORK)."});
  EXPECT_EQ(LiveJobs(), 0);
}

TEST(PrinterNotice, NamesTheHolderAndEndsTheJob) {
  // The holder is read from the leading decimal digits of the parameter: "12ab" gives 12, "x123"
  // with no leading digit gives 0, and "9999" is taken whole.
  const struct {
    const char* param;
    int station;
  } kCases[] = {{"0012", 12}, {"12ab", 12}, {"x123", 0}, {"9999", 9999}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.param);
    FakeLodex lodex;
    Auftrag* job = NewAuftrag();
    std::memcpy(job->station, "05", 2);
    job->atragnr = 4;
    const std::string line =
        ">> Drucker zur Zeit von Station " + std::to_string(c.station) + " belegt.";

    DispatchRequest(MakeRequest("05", 4, 'H', c.param));
    EXPECT_EQ(lodex.errors, std::vector<std::string>{line});
    EXPECT_EQ(LiveJobs(), 0);

    lodex.ClearLog();
    // The same notice again finds no job, since the first one ended it; the holder line is still
    // logged before the lookup fails, and in neither case is anything sent.
    DispatchRequest(MakeRequest("05", 4, 'H', c.param));
    EXPECT_EQ(lodex.errors,
              (std::vector<std::string>{line, "H_in: kann Auftrag nicht finden."}));
    EXPECT_TRUE(lodex.sent.empty()) << "a printer notice is never answered";
  }
}

}  // namespace
