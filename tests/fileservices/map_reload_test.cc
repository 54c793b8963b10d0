// A reload of the path map reaches the writes already running: a write
// whose row the new map made read-only or took away ends, its partial work
// dropped and the row logged; reads, and writes whose row still allows
// them, go on.
#include "fileservices/map_reload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileservices/host_dir_fixture.h"

namespace {

constexpr char kOld[] = "the old content";

class MapReloadTest : public HostDirEngineTest {
 protected:
  void SetUp() override {
    HostDirEngineTest::SetUp();
    ASSERT_TRUE(other_.ok());
    WriteHostFile("target", kOld);
    WriteHostFile("source", Pattern(4000));
  }

  // Station 05 job 3 writes /ED/target (two blocks so far); job 4 reads
  // /ED/source; job 5 appends to /ED/log through 'S' and 'A'.
  void StartJobs() {
    Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {"/ED/target"}));
    Exchange(MakeBlock("05", 3, Pattern(200)));
    Exchange(MakeBlock("05", 3, Pattern(200, 1)));
    Exchange(MakeRequest("05", 4, 'S', "8008", "0010", {"/ED/source"}));
    Exchange(MakeRequest("05", 4, 'D', "0010", "0010", {"/ED/source"}));
    Exchange(MakeRequest("05", 5, 'S', "8009", "0010", {"/ED/log"}));
    ASSERT_EQ(TakeSentCodes(), "JK" + std::string(16, 'B') + "K");  // a window of the read
    ASSERT_EQ(LiveJobs(), 3);
  }

  // The jobs still running, by number.
  std::vector<int> Running() const {
    std::vector<int> numbers;
    for (const Auftrag& job : Jobs()) {
      if (!IsDeleted(job)) numbers.push_back(job.atragnr);
    }
    return numbers;
  }

  testfiles::TempDir other_{"other"};
};

TEST_F(MapReloadTest, WritesEndWhereTheirRowNoLongerAllowsThem) {
  const std::string ed = dir_.Path();
  const struct {
    const char* what;
    std::vector<PathRow> rows;
    const char* logged;  // the end of the log line; null: nothing ends
  } kCases[] = {
      {"unchanged", {{"/ED", ed}}, nullptr},
      {"another row added", {{"/XY", other_.Path()}, {"/ED", ed, "rw"}}, nullptr},
      {"made read-only", {{"/ED", ed, "ro"}}, "which a reload made read-only"},
      {"removed", {{"/XY", other_.Path()}}, "which a reload removed"},
      {"mapped elsewhere", {{"/ED", other_.Path()}}, "which a reload removed"},
      {"node prefix changed", {{"/EDX", ed}}, "which a reload removed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    lodex_.SetPaths({{"/ED", ed}});
    StartJobs();
    lodex_.ClearLog();
    lodex_.SetPaths(c.rows);
    EndWritesTheMapNoLongerAllows(lodex_.GetPathMap().get());
    if (!c.logged) {
      EXPECT_EQ(Running(), (std::vector<int>{3, 4, 5}));
      EXPECT_TRUE(lodex_.errors.empty()) << lodex_.errors.front();
    } else {
      EXPECT_EQ(Running(), std::vector<int>{4}) << "the read goes on";
      ASSERT_EQ(lodex_.errors.size(), 2u);
      for (const auto& [job, path] : {std::pair{3, "target"}, std::pair{5, "log"}}) {
        const std::string line = "Job " + std::to_string(job) + " of SN05 ended unfinished: " + ed +
                                 "/" + path + " lies in path map row 1, " + c.logged;
        EXPECT_TRUE(LoggedError(line)) << line << "\n" << lodex_.errors.front();
      }
      // The node's next block finds no job.
      Exchange(MakeBlock("05", 3, Pattern(200, 2)));
      EXPECT_EQ(TakeSentCodes(), "L");
      // The read goes on: its next window.
      Exchange(MakeRequest("05", 4, 'I', "0010"));
      EXPECT_EQ(TakeSentCodes().substr(0, 1), "B");
    }
    for (Auftrag& job : Jobs()) DeleteAuftrag(&job);
    PurgeAuftraege();
    TakeSent();
    EXPECT_EQ(ReadHostFile("target"), kOld) << "the partial work is dropped";
  }
}

}  // namespace
