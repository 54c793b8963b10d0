// Jobs under the faults of real nodes: a node that reboots and numbers its
// jobs from the start again, a node that vanishes, data that a job can no
// longer store, and errors raised while pumping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  uint32_t life = 0;  // lives of the link only go forward
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(HostPath("old"));
    std::filesystem::remove(HostPath("new"));
    life += 10;
    const uint32_t second = life + c.secondEpoch - 1;
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/old"}), life);
    ASSERT_EQ(TakeSentCodes(), "J");
    if (c.blockBefore) Receive(MakeBlock("05", 3, "stale"), life);
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {c.secondPath}), second);
    EXPECT_EQ(TakeSentCodes(), "J");
    ASSERT_EQ(LiveJobs(), 1);
    Receive(MakeBlock("05", 3, "fresh"), second);
    Receive(MakeRequest("05", 3, 'C', "", ""), second);
    const std::vector<Record> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][REC_CODE], 'G');
    EXPECT_EQ(Field(sent[0], REC_PARAM, 8), "00000001") << "the count starts again";
    const std::string target = std::string(c.secondPath).substr(4);
    EXPECT_EQ(ReadHostFile(target), "fresh");
    EXPECT_EQ(LiveJobs(), 0);
  }
}

// One job per station and job number: every request that opens a job under
// a number in use ends the job that held it and is served as new, so the old
// job's data never mixes into the new one and a node that forgets its jobs
// holds at most 256 of them. Only the same 'A' again before any data is
// answered from the job that is there.
TEST_F(JobFaultTest, AnOpeningRequestForANumberInUseEndsTheJobThatHeldIt) {
  WriteHostFile("r", "read me");
  struct Case {
    const char* name;
    Record second;
    bool blockBefore;    // the write job had received data
    bool sameJob;        // the first job goes on
    const char* answer;  // codes sent for the second request
  };
  const Case cases[] = {
      {"the same 'A', no data yet", MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), false,
       true, "J"},
      {"the same 'A' after data", MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), true,
       false, "J"},
      {"'A' for another file", MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/g"}), false, false,
       "J"},
      {"'S'", MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/r"}), true, false, "K"},
      {"'R'", MakeRequest("05", 3, 'R', "8011", "0010", {"/ED/r"}), true, false, "U"},
      {"'M'", MakeRequest("05", 3, 'M', "0000", "0010", {"hello"}), true, false, "Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(HostPath("f"));
    Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 1);
    ASSERT_EQ(TakeSentCodes(), "J");
    if (c.blockBefore) Receive(MakeBlock("05", 3, "stale"), 1);
    const Auftrag* first = &Jobs().back();
    Receive(c.second, 1);
    EXPECT_EQ(TakeSentCodes(), c.answer);
    EXPECT_LE(LiveJobs(), 1);
    if (c.sameJob) {
      EXPECT_FALSE(IsDeleted(*first));
    } else {
      EXPECT_FALSE(std::filesystem::exists(HostPath("f"))) << "the old write left no file";
    }
    // Whatever the second request became, the node's 'U' ends what is left.
    if (LiveJobs() > 0) Receive(MakeRequest("05", 3, 'U', "", ""), 1);
    TakeSent();
    EXPECT_EQ(LiveJobs(), 0);
  }
}

// A 'T' runs under a number of ours but holds the node's number: a node that
// opens that number again ends it too.
TEST_F(JobFaultTest, ATransferWeLeadHoldsTheNodesNumber) {
  WriteHostFile("t", "listed");
  Receive(MakeRequest("05", 3, 'T', "8008", "0010", {"/ED/t", "LOCAL.TXT"}), 1);
  ASSERT_EQ(TakeSentCodes(), "A");
  ASSERT_EQ(LiveJobs(), 1);
  Receive(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/t"}), 1);
  EXPECT_EQ(TakeSentCodes(), "K");
  EXPECT_EQ(LiveJobs(), 1);
  EXPECT_FALSE(Jobs().back().server_numbered);
}

// A transfer we lead holds our number too: a node that opens a job under it
// ends the transfer, and its own job's records reach its own job, never the
// listing's.
TEST_F(JobFaultTest, ATransferWeLeadHoldsOurNumberToo) {
  WriteHostFile("file", "the file itself");
  Receive(MakeRequest("05", 3, 'T', "800E", "0010", {"/ED", "LIST.TXT"}), 1);
  std::vector<Record> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0][REC_CODE], 'A');
  const uint8_t ours = sent[0][REC_JOB];
  ASSERT_NE(ours, 3);
  Receive(MakeRequest("05", ours, 'S', "8008", "0010", {"/ED/file"}), 1);
  EXPECT_EQ(TakeSentCodes(), "K");
  EXPECT_EQ(LiveJobs(), 1);
  Receive(MakeRequest("05", ours, 'D', "0010", "0010", {"/ED/file"}), 1);
  sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(BlockData(sent[0]), "the file itself");
  // A new transfer we lead never takes a number a running one answers under.
  Receive(MakeRequest("05", 7, 'T', "800E", "0010", {"/ED", "LIST.TXT"}), 1);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0][REC_JOB], ours);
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

// Jobs end when their station has been silent for the timeout, however long
// a job itself has seen no record: a node that keeps a log open for a shift
// keeps its job.
TEST_F(JobFaultTest, JobsEndWhenTheirStationIsSilentNotWhenTheyAreQuiet) {
  Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/f"}), 0);
  Receive(MakeRequest("06", 4, 'A', "0000", "0010", {"/ED/g"}), 0);
  TakeSent();
  StationLife lives[kStationCount] = {};
  lives[5] = StationLife{true, 0, uint64_t{86399} * 1000};
  lives[6] = StationLife{true, 0, 2000};  // its job saw nothing for a day; the station did
  EndIdleJobs(uint64_t{86400} * 1000, lives);
  EXPECT_EQ(LiveJobs(), 2);
  lives[5].silentMs = uint64_t{86400} * 1000;
  EndIdleJobs(uint64_t{86400} * 1000, lives);
  ASSERT_EQ(LiveJobs(), 1);
  PurgeAuftraege();
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs().front().station[1], '6');
  EXPECT_TRUE(TakeSent().empty()) << "the vanished node is not written to";
  lives[6].silentMs = uint64_t{1} << 40;
  EndIdleJobs(0, lives);  // 0 keeps jobs for ever
  EXPECT_EQ(LiveJobs(), 1);
}

// A node's fresh start ends every job of its previous life, whether or not
// the new life sends anything; a record that arrived in an ended life is not
// served; every record goes out for the life of the job it belongs to.
TEST_F(JobFaultTest, ANewLifeOfTheLinkEndsThePreviousOneEntirely) {
  WriteHostFile("a", Pattern(2000));
  Receive(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/w"}), 1);
  Receive(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/a"}), 1);
  Receive(MakeRequest("06", 4, 'S', "8008", "0010", {"/ED/a"}), 7);
  EXPECT_EQ(TakeSentCodes(), "JKK");
  EXPECT_EQ(lodex_.sentEpochs, (std::vector<uint32_t>{1, 1, 7}));
  lodex_.sentEpochs.clear();

  StationLife lives[kStationCount] = {};
  lives[5] = StationLife{true, 2, 0};
  lives[6] = StationLife{true, 7, 0};
  EndJobsOfEndedLives(lives);
  EXPECT_EQ(LiveJobs(), 1) << "station 6 goes on";
  EXPECT_FALSE(std::filesystem::exists(HostPath("w")));

  // A record of the ended life, taken late, is not served.
  Receive(MakeRequest("05", 4, 'D', "0010", "0010", {"/ED/a"}), 1);
  EXPECT_TRUE(TakeSent().empty());
  // The new life's records are, and its replies name it.
  Receive(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/a"}), 2);
  EXPECT_EQ(TakeSentCodes(), "K");
  EXPECT_EQ(lodex_.sentEpochs, (std::vector<uint32_t>{2}));
}

// However large a window the node asks for, the pump composes no more than
// the station's reply queue takes, and goes on when it has room again.
TEST_F(JobFaultTest, ThePumpComposesNoMoreThanTheReplyQueueTakes) {
  WriteHostFile("big", Pattern(248 * 99 + 100));
  Receive(MakeRequest("05", 3, 'S', "8008", "0010", {"/ED/big"}), 0);
  ASSERT_EQ(TakeSentCodes(), "K");
  lodex_.replyRoom = 5;
  Receive(MakeRequest("05", 3, 'D', "7FFF", "0010", {"/ED/big"}), 0);
  EXPECT_EQ(TakeSent().size(), 5u);
  Pump();
  EXPECT_EQ(TakeSent().size(), 5u) << "each pass as much as there is room for";
  lodex_.replyRoom = 0;
  Pump();
  EXPECT_TRUE(TakeSent().empty());
  lodex_.replyRoom = INT_MAX;
  Pump();
  const std::vector<Record> rest = TakeSent();
  ASSERT_EQ(rest.size(), 91u) << "the other 90 of 100 blocks and the 'O'";
  EXPECT_EQ(rest.back()[REC_CODE], 'O');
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
