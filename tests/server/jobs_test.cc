// Jobs: finding, choosing, purging, and job numbers for jobs the server opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "server/jobs.h"

namespace {

// A live job for station chars / job number with the given priority.
Auftrag* AddJob(const char station[2], int atragnr, const char* priority = "0010",
                bool pending = false) {
  Auftrag* job = NewAuftrag();
  job->station[0] = station[0];
  job->station[1] = station[1];
  job->atragnr = atragnr;
  std::memcpy(job->priority, priority, std::min<size_t>(4, std::strlen(priority)));
  if (pending) job->flags |= SEND_PENDING;
  return job;
}

void SetRequest(const char station[2], uint8_t job) {
  std::memcpy(engine.request, MakeRequest(station, job, 'C').data(), RECORD_SIZE);
}

TEST(Jobs, NewJobIsZeroedAndAppended) {
  FakeLodex lodex;
  Auftrag* a = NewAuftrag();
  Auftrag* b = NewAuftrag();
  EXPECT_EQ(engine.jobs, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->flags, 0);
  EXPECT_EQ(b->stream, nullptr);
  EXPECT_EQ(b->node_path[0], '\0');
  EXPECT_EQ(b->file_date, 0u);
}

TEST(Jobs, TakeRequestFieldsCopiesStationJobPriorityAndMode) {
  FakeLodex lodex;
  std::memcpy(engine.request, MakeRequest("05", 200, 'R', "801A", "0FFE").data(), RECORD_SIZE);
  Auftrag* job = NewAuftrag();
  TakeRequestFields(job);
  EXPECT_EQ(std::string(job->station, 2), "05");
  EXPECT_EQ(job->atragnr, 200);
  EXPECT_STREQ(job->priority, "0FFE");
  EXPECT_STREQ(job->mode_word, "801A");
}

TEST(Jobs, FindMatchesStationAndJobNumberAndSkipsDeleted) {
  FakeLodex lodex;
  Auftrag* other = AddJob("07", 3);
  Auftrag* mine = AddJob("05", 3);
  SetRequest("05", 3);
  EXPECT_EQ(FindAuftrag(), mine);
  SetRequest("07", 3);
  EXPECT_EQ(FindAuftrag(), other);
  SetRequest("05", 4);
  EXPECT_EQ(FindAuftrag(), nullptr);

  DeleteAuftrag(mine);
  SetRequest("05", 3);
  EXPECT_EQ(FindAuftrag(), nullptr) << "a deleted job is never found";
  DeleteAuftrag(nullptr);  // ignored
}

TEST(Jobs, FindByPathIsExactAndSkipsDeleted) {
  FakeLodex lodex;
  Auftrag* a = AddJob("05", 1);
  Auftrag* b = AddJob("05", 2);
  Auftrag* c = AddJob("07", 1);
  std::strcpy(a->node_path, "/ED/f.txt");
  std::strcpy(b->node_path, "/ED/F.TXT");
  std::strcpy(c->node_path, "/ED/f.txt");
  EXPECT_EQ(FindAuftragByPath("/ED/f.txt", nullptr), a);
  EXPECT_EQ(FindAuftragByPath("/ED/f.txt", a->next), c);
  DeleteAuftrag(a);
  EXPECT_EQ(FindAuftragByPath("/ED/f.txt", nullptr), c);
  EXPECT_EQ(FindAuftragByPath("/ED/none", nullptr), nullptr);
}

TEST(Jobs, PurgeUnlinksDeletedJobsAtHeadMiddleAndTail) {
  FakeLodex lodex;
  Auftrag* jobs[5];
  for (int i = 0; i < 5; ++i) jobs[i] = AddJob("05", i);
  DeleteAuftrag(jobs[0]);
  DeleteAuftrag(jobs[2]);
  DeleteAuftrag(jobs[4]);
  PurgeAuftraege();
  ASSERT_EQ(engine.jobs, jobs[1]);
  EXPECT_EQ(jobs[1]->next, jobs[3]);
  EXPECT_EQ(jobs[3]->next, nullptr);
  DeleteAuftrag(jobs[1]);
  DeleteAuftrag(jobs[3]);
  PurgeAuftraege();
  EXPECT_EQ(engine.jobs, nullptr);
}

// Names the chosen job by its job number, or -1 when none is chosen.
int ChosenNumber() {
  Auftrag* job = NextReadyAuftrag();
  return job ? job->atragnr : -1;
}

TEST(Jobs, NextReadyPicksTheSmallestPriority) {
  struct Case {
    std::vector<const char*> priorities;  // job i has number i
    int chosen;
  };
  const Case cases[] = {
      {{"0010", "0005"}, 1},
      {{"0005", "0005"}, 0},          // equal values keep list order
      {{"0FFF"}, -1},                 // 4095 is never served
      {{"1000", "0FFF"}, -1},         // 4096 and 4095: neither is served
      {{"0000", "8000"}, 1},          // 8000 parses negative and comes first
      {{"FFFF", "8000", "0001"}, 1},  // -1 vs -32768
      {{"0FFE", "0FFF"}, 0},
  };
  for (const Case& c : cases) {
    FakeLodex lodex;
    for (size_t i = 0; i < c.priorities.size(); ++i) AddJob("05", static_cast<int>(i), c.priorities[i], true);
    EXPECT_EQ(ChosenNumber(), c.chosen) << c.priorities[0];
  }
}

TEST(Jobs, NextReadySkipsDeletedAndNotPendingJobs) {
  FakeLodex lodex;
  Auftrag* deleted = AddJob("05", 0, "0000", true);
  AddJob("05", 1, "0001", false);
  AddJob("05", 2, "0009", true);
  DeleteAuftrag(deleted);
  EXPECT_EQ(ChosenNumber(), 2);
}

TEST(JobNumbers, RangesBelowAndAboveTheOwnStation) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  for (int expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(get_atragnr(3), expected);
    EXPECT_EQ(get_atragnr(9), expected);
  }
  engine.jobCounters[3] = 126;
  EXPECT_EQ(get_atragnr(3), 127);
  EXPECT_EQ(get_atragnr(3), 0);
  EXPECT_EQ(get_atragnr(3), 1);
  engine.jobCounters[9] = 254;
  EXPECT_EQ(get_atragnr(9), 255);
  EXPECT_EQ(get_atragnr(9), 128);
  EXPECT_EQ(get_atragnr(9), 129);
  // The own station counts as "not above".
  engine.jobCounters[5] = 127;
  EXPECT_EQ(get_atragnr(5), 0);
}

TEST(JobNumbers, WhileLearningEveryStationUsesTheUpperWrap) {
  FakeLodex lodex;
  lodex.ownStation = -1;
  engine.jobCounters[0] = 255;
  EXPECT_EQ(get_atragnr(0), 128);
  engine.jobCounters[31] = 200;
  EXPECT_EQ(get_atragnr(31), 201);
}

TEST(JobNumbers, ANumberHeldByAJobIsSkippedWithTwoWarnings) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  engine.jobCounters[9] = 129;
  AddJob("09", 130);
  EXPECT_EQ(get_atragnr(9), 131);
  ASSERT_EQ(lodex.errors.size(), 2u);
  EXPECT_EQ(lodex.errors[0], " get_atragnr(): alten Auftrag gefunden!");
  EXPECT_EQ(lodex.errors[1], " Auftragsnummer erhoeht!");
  EXPECT_EQ(engine.atragnrNesting, 0);
}

TEST(JobNumbers, DeletedJobsStillHoldTheirNumberAndOtherStationsDoNot) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  DeleteAuftrag(AddJob("03", 1));
  AddJob("04", 2);
  EXPECT_EQ(get_atragnr(3), 2);
  EXPECT_EQ(lodex.errors.size(), 2u);
}

TEST(JobNumbers, ExhaustedRangeGivesMinusOneAndRecovers) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  for (int n = 0; n <= 127; ++n) AddJob("03", n);
  EXPECT_EQ(get_atragnr(3), -1);
  EXPECT_EQ(lodex.errors.back(),
            "get_atragnr(): Abbruch; keine weiteren Auftragsnummern mehr frei");
  EXPECT_EQ(engine.atragnrNesting, 0) << "the next allocation starts afresh";
  // Once a number is free again it is found.
  Auftrag* job = engine.jobs;
  while (job && job->atragnr != 50) job = job->next;
  ASSERT_NE(job, nullptr);
  DeleteAuftrag(job);
  PurgeAuftraege();
  lodex.ClearLog();
  EXPECT_EQ(get_atragnr(3), 50);
}

TEST(JobNumbers, NoNumberWithoutServerOrForStationsBeyondTheCounters) {
  {
    FakeLodex lodex;
    EXPECT_EQ(get_atragnr(32), -1);
    EXPECT_EQ(get_atragnr(-1), -1);
    EXPECT_EQ(get_atragnr(200), -1);
  }
  EXPECT_EQ(get_atragnr(3), -1) << "no current interface";
}

}  // namespace
