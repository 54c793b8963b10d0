// Jobs: finding, choosing, purging, and job numbers for jobs the server opens.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "server/job_stream.h"
#include "server/jobs.h"
#include "server/ram_buffers.h"

namespace {

// A live job for station chars / job number with the given priority.
Auftrag* AddJob(const char station[2], int atragnr, const char* priority = "0010",
                bool pending = false) {
  // NewAuftrag appends the job to the list. The fields are set directly, so no request record has
  // to be prepared in Request() first.
  Auftrag* job = NewAuftrag();
  job->station[0] = station[0];
  job->station[1] = station[1];
  job->atragnr = atragnr;
  // At most four characters are copied and no terminator is written, so the rest of the priority
  // stays as NewAuftrag left it.
  std::memcpy(job->priority, priority, std::min<size_t>(4, std::strlen(priority)));
  // Only jobs with SEND_PENDING are candidates for NextReadyAuftrag, as the test of skipped jobs
  // shows.
  if (pending) job->flags.Set(JobFlag::SEND_PENDING);
  return job;
}

// The jobs in list order.
std::vector<Auftrag*> JobOrder() {
  std::vector<Auftrag*> order;
  for (Auftrag& job : Jobs()) order.push_back(&job);
  return order;
}

// FindAuftrag matches against the station and job number of the record in Request(); the 'C' code
// plays no part in these tests.
void SetRequest(const char station[2], uint8_t job) {
  std::memcpy(Request(), MakeRequest(station, job, 'C').data(), RECORD_SIZE);
}

// Jobs appear in the order they were created. A new job has no flag bits in either set, no open
// stream, an empty ramfile, an empty node path and a zero file date.
TEST(Jobs, NewJobIsEmptyAndAppended) {
  FakeLodex lodex;
  Auftrag* a = NewAuftrag();
  Auftrag* b = NewAuftrag();
  EXPECT_EQ(JobOrder(), (std::vector<Auftrag*>{a, b}));
  EXPECT_EQ(b->flags.Bits(), 0);
  EXPECT_EQ(b->flags2.Bits(), 0);
  EXPECT_FALSE(b->stream.IsOpen());
  EXPECT_TRUE(b->ramfile.Empty());
  EXPECT_EQ(b->node_path[0], '\0');
  EXPECT_EQ(b->file_date, 0u);
}

// In MakeRequest the fourth argument lands in mode_word and the fifth in priority. Both are stored
// as terminated strings, and job number 200 shows that numbers above 127 are kept as given.
TEST(Jobs, TakeRequestFieldsCopiesStationJobPriorityAndMode) {
  FakeLodex lodex;
  std::memcpy(Request(), MakeRequest("05", 200, 'R', "801A", "0FFE").data(), RECORD_SIZE);
  Auftrag* job = NewAuftrag();
  TakeRequestFields(job);
  EXPECT_EQ(std::string(job->station, 2), "05");
  EXPECT_EQ(job->atragnr, 200);
  EXPECT_STREQ(job->priority, "0FFE");
  EXPECT_STREQ(job->mode_word, "801A");
}

// Job number 3 exists at two stations, so a match needs both the station and the number to agree.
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

  // A deleted job stays in the list until the purge but is never found again.
  DeleteAuftrag(mine);
  SetRequest("05", 3);
  EXPECT_EQ(FindAuftrag(), nullptr) << "a deleted job is never found";
  DeleteAuftrag(nullptr);  // ignored
}

// Deleting jobs 0, 2 and 4 covers the head, middle and tail of the list. The purge keeps the
// survivors in their order, and a second purge leaves the list empty.
TEST(Jobs, PurgeUnlinksDeletedJobsAtHeadMiddleAndTail) {
  FakeLodex lodex;
  Auftrag* jobs[5];
  for (int i = 0; i < 5; ++i) jobs[i] = AddJob("05", i);
  DeleteAuftrag(jobs[0]);
  DeleteAuftrag(jobs[2]);
  DeleteAuftrag(jobs[4]);
  PurgeAuftraege();
  EXPECT_EQ(JobOrder(), (std::vector<Auftrag*>{jobs[1], jobs[3]}));
  DeleteAuftrag(jobs[1]);
  DeleteAuftrag(jobs[3]);
  PurgeAuftraege();
  EXPECT_TRUE(Jobs().empty());
}

// Names the chosen job by its job number, or -1 when none is chosen.
int ChosenNumber() {
  Auftrag* job = NextReadyAuftrag();
  return job ? job->atragnr : -1;
}

// Priorities are read as signed 16-bit hex and the smallest wins; "8000" is -32768. Values of 4095
// ("0FFF") and up are never chosen. Trace of the sixth case: FFFF is -1, 8000 is -32768 and 0001
// is 1, so job 1 is chosen.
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
    for (size_t i = 0; i < c.priorities.size(); ++i)
      AddJob("05", static_cast<int>(i), c.priorities[i], true);
    EXPECT_EQ(ChosenNumber(), c.chosen) << c.priorities[0];
  }
}

// Job 0 has the best priority but is deleted, and job 1 is not pending, so job 2 is chosen despite
// its larger 0009.
TEST(Jobs, NextReadySkipsDeletedAndNotPendingJobs) {
  FakeLodex lodex;
  Auftrag* deleted = AddJob("05", 0, "0000", true);
  AddJob("05", 1, "0001", false);
  AddJob("05", 2, "0009", true);
  DeleteAuftrag(deleted);
  EXPECT_EQ(ChosenNumber(), 2);
}

// With the own station at 5, station 3 (below) and station 9 (above) count independently from 1.
// Stations below wrap within 0..127 (127, then 0), stations above within 128..255 (255, then 128).
// The own station wraps like a lower one: 127, then 0.
TEST(JobNumbers, RangesBelowAndAboveTheOwnStation) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  for (int expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(get_atragnr(3), expected);
    EXPECT_EQ(get_atragnr(9), expected);
  }
  State().jobCounters[3] = 126;
  EXPECT_EQ(get_atragnr(3), 127);
  EXPECT_EQ(get_atragnr(3), 0);
  EXPECT_EQ(get_atragnr(3), 1);
  State().jobCounters[9] = 254;
  EXPECT_EQ(get_atragnr(9), 255);
  EXPECT_EQ(get_atragnr(9), 128);
  EXPECT_EQ(get_atragnr(9), 129);
  // The own station counts as "not above".
  State().jobCounters[5] = 127;
  EXPECT_EQ(get_atragnr(5), 0);
}

// Own station -1 means none is known yet, so every station uses the upper range: 255 wraps to 128,
// and station 31 simply goes from 200 to 201.
TEST(JobNumbers, WhileLearningEveryStationUsesTheUpperWrap) {
  FakeLodex lodex;
  lodex.ownStation = -1;
  State().jobCounters[0] = 255;
  EXPECT_EQ(get_atragnr(0), 128);
  State().jobCounters[31] = 200;
  EXPECT_EQ(get_atragnr(31), 201);
}

// The counter would give 130, but job 09/130 holds it, so two warnings are logged and 131 is
// returned. The nesting count is back to 0 afterwards.
TEST(JobNumbers, ANumberHeldByAJobIsSkippedWithTwoWarnings) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  State().jobCounters[9] = 129;
  AddJob("09", 130);
  EXPECT_EQ(get_atragnr(9), 131);
  ASSERT_EQ(lodex.errors.size(), 2u);
  EXPECT_EQ(lodex.errors[0], " get_atragnr(): alten Auftrag gefunden!");
  EXPECT_EQ(lodex.errors[1], " Auftragsnummer erhoeht!");
  EXPECT_EQ(State().atragnrNesting, 0);
}

// The deleted job 03/1 still blocks number 1, so station 3 gets 2. Job 04/2 belongs to another
// station and does not block 2.
TEST(JobNumbers, DeletedJobsStillHoldTheirNumberAndOtherStationsDoNot) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  DeleteAuftrag(AddJob("03", 1));
  AddJob("04", 2);
  EXPECT_EQ(get_atragnr(3), 2);
  EXPECT_EQ(lodex.errors.size(), 2u);
}

// All 128 lower numbers are held by station 3's jobs, so the search gives up with -1 and the abort
// message. Once job 50 is purged it is the only free number, so it is the one returned.
TEST(JobNumbers, ExhaustedRangeGivesMinusOneAndRecovers) {
  FakeLodex lodex;
  lodex.ownStation = 5;
  for (int n = 0; n <= 127; ++n) AddJob("03", n);
  EXPECT_EQ(get_atragnr(3), -1);
  EXPECT_EQ(lodex.errors.back(),
            "get_atragnr(): Abbruch; keine weiteren Auftragsnummern mehr frei");
  EXPECT_EQ(State().atragnrNesting, 0) << "the next allocation starts afresh";
  // Once a number is free again it is found.
  const std::vector<Auftrag*> order = JobOrder();
  const auto held = std::find_if(order.begin(), order.end(),
                                 [](const Auftrag* job) { return job->atragnr == 50; });
  ASSERT_NE(held, order.end());
  DeleteAuftrag(*held);
  PurgeAuftraege();
  lodex.ClearLog();
  EXPECT_EQ(get_atragnr(3), 50);
}

// Every station has a counter; numbers that no station can have get none.
TEST(JobNumbers, NoNumberWithoutInterfaceOrForNumbersNoStationHas) {
  {
    // Stations 32 and 200 each have their own counter and start at 1. Station numbers -1 and 256
    // are outside 0..255 and get -1.
    FakeLodex lodex;
    lodex.ownStation = 48;
    EXPECT_EQ(get_atragnr(32), 1);
    EXPECT_EQ(get_atragnr(200), 1);
    EXPECT_EQ(get_atragnr(-1), -1);
    EXPECT_EQ(get_atragnr(256), -1);
  }
  Engine engine(nullptr);
  CurrentEngineScope current(engine);
  EXPECT_EQ(get_atragnr(3), -1) << "no interface";
}

// Commit closes the stream and returns the close's error, or 0 when nothing is open. Writing to
// /dev/full buffers "lost", which fails on the flush at close with ENOSPC. The stream counts as
// closed even then, so a second Commit returns 0.
TEST(JobStream, ClosesOnceAndReportsTheErrorOfTheClose) {
  JobStream stream;
  EXPECT_EQ(stream.Commit(), 0) << "nothing to close";

  // Buffered data that cannot be written make the close fail.
  stream.AttachHostFile(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(stream.IsHostFile());
  std::fputs("lost", stream.HostFile());
  EXPECT_EQ(stream.Commit(), ENOSPC);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.Commit(), 0) << "a stream is closed once";

  stream.AttachConsole();
  EXPECT_TRUE(stream.IsConsole());
  EXPECT_EQ(stream.Commit(), 0);
  EXPECT_FALSE(stream.IsOpen());
}

// fcntl returning -1 shows that the descriptor was closed. Attaching the console closes the host
// file first, while deleting a job leaves its file open until PurgeAuftraege.
TEST(JobStream, AttachingReplacesAndTheJobClosesWhatIsLeftOpen) {
  FakeLodex lodex;
  FILE* first = std::tmpfile();
  ASSERT_NE(first, nullptr);
  const int firstFd = fileno(first);
  Auftrag* job = NewAuftrag();
  job->stream.AttachHostFile(first);
  job->stream.AttachConsole();  // the file is closed first
  EXPECT_EQ(fcntl(firstFd, F_GETFD), -1);

  FILE* second = std::tmpfile();
  ASSERT_NE(second, nullptr);
  const int secondFd = fileno(second);
  job->stream.AttachHostFile(second);
  DeleteAuftrag(job);
  EXPECT_NE(fcntl(secondFd, F_GETFD), -1) << "a deleted job keeps its file until the purge";
  PurgeAuftraege();
  EXPECT_EQ(fcntl(secondFd, F_GETFD), -1);
}

// Text of a chain of buffers holding the given strings, the last one ending
// the text.
void FillText(RamChain& chain, const std::vector<std::string>& texts) {
  // Only the last buffer gets RAMFILE_END, written right after its text, so that text must be
  // shorter than RAMBUFFER_TEXT_SIZE. The reader moves on from the earlier buffers.
  for (size_t i = 0; i < texts.size(); ++i) {
    RamBuffer* buffer = chain.Append();
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer->text, texts[i].data(), texts[i].size());
    if (i + 1 == texts.size()) buffer->text[texts[i].size()] = RAMFILE_END;
  }
}

std::string ReadAll(RamChain& chain) {
  std::string text;
  for (int c = chain.ReadTextByte(); c != RAMFILE_END; c = chain.ReadTextByte()) {
    text += static_cast<char>(c);
  }
  return text;
}

// Empty buffers in the middle or at the end add nothing to the text. A text of RAMBUFFER_TEXT_SIZE
// - 1 bytes still leaves the reader able to move on to the next buffer. Once the end is reached,
// further reads keep returning RAMFILE_END.
TEST(RamChain, TextRunsAcrossBuffersEmptyOnesIncluded) {
  const struct {
    std::vector<std::string> texts;
    std::string whole;
  } kCases[] = {
      {{"abc"}, "abc"},
      {{"ab", "", "cd"}, "abcd"},
      {{"", ""}, ""},
      {{std::string(RAMBUFFER_TEXT_SIZE - 1, 'x'), "y"},
       std::string(RAMBUFFER_TEXT_SIZE - 1, 'x') + "y"},
  };
  for (const auto& c : kCases) {
    RamChain chain;
    FillText(chain, c.texts);
    EXPECT_EQ(ReadAll(chain), c.whole);
    EXPECT_EQ(chain.ReadTextByte(), RAMFILE_END) << "the end stays the end";
  }
  // A buffer filled to its last byte without a terminator still ends there.
  RamChain full;
  RamBuffer* buffer = full.Append();
  std::memset(buffer->text, 'z', RAMBUFFER_TEXT_SIZE);
  EXPECT_EQ(ReadAll(full), std::string(RAMBUFFER_TEXT_SIZE, 'z'));
  EXPECT_EQ(ReadAll(*std::make_unique<RamChain>()), "");
}

// Reading never walks the chain from its start again: the steps from buffer
// to buffer are one per buffer, however long the text.
TEST(RamChain, ReadingIsLinearInTheBuffers) {
  constexpr int kBuffers = 2000;
  RamChain chain;
  FillText(chain, std::vector<std::string>(kBuffers, std::string(100, 'q')));
  EXPECT_EQ(ReadAll(chain).size(), static_cast<size_t>(kBuffers) * 100);
  EXPECT_EQ(chain.ReadSteps(), static_cast<size_t>(kBuffers - 1));
  chain.Clear();
  EXPECT_TRUE(chain.Empty());
  EXPECT_EQ(chain.ReadTextByte(), RAMFILE_END);
}

}  // namespace
