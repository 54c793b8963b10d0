// Jobs under the faults of real nodes: a node that reboots and numbers its
// jobs from the start again, a node that vanishes, data that a job can no
// longer store, and errors raised while pumping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fake_clock.h"
#include "fileservices/host_dir_fixture.h"
#include "fileservices/modes.h"
#include "server/dispatch.h"

namespace {

class JobFaultTest : public HostDirEngineTest {
 protected:
  // A received record as the worker hands it on: byte 1 the station number,
  // with the station's link epoch.
  void Receive(Record record, uint32_t epoch) {
    const int station = (record[0] - '0') * 10 + (record[1] - '0');
    record[1] = static_cast<uint8_t>(station);
    HandleRequest(record.data(), epoch);
    Pump();
  }

  std::string ReadHostFile(const std::string& name) {
    std::ifstream in(HostPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeClock clock_;
};

// A node writes "old" into one file under job 3, reboots mid-transfer, and
// opens job 3 again: the old job must end and the new request be served as
// new, whatever tells the reboot apart.
TEST_F(JobFaultTest, ARebootedNodeReusingAJobNumberGetsANewJob) {
  struct Case {
    const char* name;
    const char* secondPath;
    uint32_t secondEpoch;
    bool blockBefore;  // a block of the old job was received
  };
  const Case cases[] = {
      {"another path", "/ED/new", 1, true},
      {"the link started afresh", "/ED/old", 2, true},
      {"another path, nothing received yet", "/ED/new", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(HostPath("old"));
    std::filesystem::remove(HostPath("new"));
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/old"}), 1);
    ASSERT_EQ(TakeSentCodes(), "J");
    if (c.blockBefore) Receive(MakeBlock("05", 3, "stale"), 1);
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {c.secondPath}), c.secondEpoch);
    EXPECT_EQ(TakeSentCodes(), "J");
    ASSERT_EQ(LiveJobs(), 1);
    Receive(MakeBlock("05", 3, "fresh"), c.secondEpoch);
    Receive(MakeRequest("05", 3, 'C', "", ""), c.secondEpoch);
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][REC_CODE], 'G');
    EXPECT_EQ(Field(sent[0], REC_PARAM, 8), "00000001") << "the count starts again";
    const std::string target = std::string(c.secondPath).substr(4);
    EXPECT_EQ(ReadHostFile(target), "fresh");
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(JobFaultTest, ARepeatedOpeningOnTheSameLinkKeepsTheRunningJob) {
  Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 4);
  ASSERT_EQ(TakeSentCodes(), "J");
  Receive(MakeBlock("05", 3, "kept"), 4);
  Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 4);
  EXPECT_EQ(TakeSentCodes(), "J");
  EXPECT_EQ(LiveJobs(), 1);
  Receive(MakeRequest("05", 3, 'C', "", ""), 4);
  EXPECT_EQ(TakeSentCodes(), "G");
  EXPECT_EQ(ReadHostFile("f"), "kept");
}

TEST_F(JobFaultTest, AReadOpenedAgainAfterARebootIsNotAnsweredFromTheOldFile) {
  WriteHostFile("a", "AAAA");
  WriteHostFile("b", "BBBB");
  Receive(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/a"}), 1);
  ASSERT_EQ(TakeSentCodes(), "K");
  Receive(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/b"}), 2);
  ASSERT_EQ(TakeSentCodes(), "K");
  ASSERT_EQ(LiveJobs(), 1);
  Receive(MakeRequest("05", 3, 'D', "0010", "0010", {"/ED/b"}), 2);
  const std::vector<Record> sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0][REC_CODE], 'B');
  EXPECT_EQ(Field(sent[0], REC_PARAM, 4), "BBBB");
}

TEST_F(JobFaultTest, JobsThatHearNothingEndAfterTheIdleTimeout) {
  Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 1);
  Receive(MakeRequest("06", 4, 'A', "0000", "0010", {"/ED/g"}), 1);
  TakeSent();
  clock_.Advance(599);
  Receive(MakeBlock("06", 4, "alive"), 1);  // keeps station 6's job going
  EndIdleJobs(600);
  EXPECT_EQ(LiveJobs(), 2);
  clock_.Advance(1);
  EndIdleJobs(600);
  ASSERT_EQ(LiveJobs(), 1);
  PurgeAuftraege();
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs().front().station[1], '6');
  EXPECT_TRUE(TakeSent().empty()) << "the vanished node is not written to";
  // Its stream went with it: no descriptor is held for it.
  clock_.Advance(100000);
  EndIdleJobs(0);  // 0 keeps jobs for ever
  EXPECT_EQ(LiveJobs(), 1);
}

// Data for a write job whose file is no longer open must not be
// acknowledged as stored.
TEST_F(JobFaultTest, DataAJobCanNoLongerStoreIsAnsweredWithAnError) {
  struct Case {
    const char* name;
    char last;  // the record that would have been acknowledged
  };
  for (const Case& c : {Case{"window end", 'B'}, Case{"end of data", 'C'}}) {
    SCOPED_TRACE(c.name);
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 1);
    ASSERT_EQ(TakeSentCodes(), "J");
    // Another job of the node closes the file by name.
    Receive(MakeRequest("05", 9, 'R', "8004", "0010", {"/ED/f"}), 1);
    TakeSent();
    if (c.last == 'B') {
      Receive(MakeBlock("05", 3, "x"), 1);
    } else {
      Receive(MakeRequest("05", 3, 'C', "", ""), 1);
    }
    const std::vector<Record> sent = TakeSent();
    EXPECT_EQ(ErrorCodes(sent), std::vector<int>{4});
    for (const Record& r : sent) EXPECT_NE(r[REC_CODE], c.last == 'B' ? 'I' : 'G');
    EXPECT_EQ(LiveJobs(), 0);
  }
}

TEST_F(JobFaultTest, AnErrorWhilePumpingGoesToTheJobsOwnStationAndNumber) {
  // A read of an empty file is exhausted by its first block, whose close
  // fails here because the descriptor was taken from under the stream.
  WriteHostFile("e", "");
  Receive(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/e"}), 1);
  ASSERT_EQ(TakeSentCodes(), "K");
  Receive(MakeRequest("05", 3, 'D', "0010", "0010", {"/ED/e"}), 1);
  TakeSent();
  ASSERT_EQ(LiveJobs(), 1);
  // The job's final 'C' leaves it waiting; make its next record a 'U' whose
  // close fails, then let another station's request be the last one handled.
  Auftrag& job = Jobs().front();
  ASSERT_NE(do_fopen(&job, "r+b"), nullptr);
  ::close(::fileno(job.stream.HostFile()));
  job.code = 'U';
  job.flags.Set(JobFlag::SEND_PENDING, JobFlag::DELETE_AFTER_SEND);
  DispatchRequest(MakeRequest("07", 8, 'P', "", ""));  // another node, no job
  TakeSent();
  Pump();
  const std::vector<Record> sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0][REC_CODE], 'L');
  EXPECT_EQ(Field(sent[0], REC_STATION, 2), "05");
  EXPECT_EQ(sent[0][REC_JOB], 3);
}

}  // namespace
