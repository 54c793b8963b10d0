// A server killed at any step of a file's replacement: the directory holds
// the old file whole (or, for a new file, none) until the step that names
// the new content, the new file whole from then on, never a part; and once
// a server writes into that directory again, no temporary file is left.
// The server is a child process of the test, killed at each step through
// the host layer's seam, with and without unnamed files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/child.h"
#include "fileservices/host_dir_fixture.h"
#include "platform/replacement_seams.h"

namespace {

using platform::ReplacementStep;

constexpr char kOld[] = "the old recipe, which must survive";

ReplacementStep killAt = ReplacementStep::kNamed;
void KillAtStep(ReplacementStep step) {
  if (step == killAt) kill(getpid(), SIGKILL);
}

class CrashTest : public HostDirEngineTest {
 protected:
  // The node writes nodePath (job 3 of station 05): one window and a bit,
  // then its end, 'C'. The blocks' data, or "" when the server's answers
  // were not the expected ones.
  std::string WriteWhole(const std::string& nodePath) {
    Exchange(MakeRequest("05", 3, 'A', "0000", "0010", {nodePath}));
    std::string data;
    for (int i = 0; i < 18; ++i) {
      const std::string block = Pattern(200, static_cast<unsigned>(i));
      data += block;
      Exchange(MakeBlock("05", 3, block));
    }
    Exchange(MakeRequest("05", 3, 'C'));
    return TakeSentCodes() == "JIG" ? data : std::string();
  }

  std::vector<std::string> Names(const std::string& dir) const {
    return testfiles::SortedNames(HostPath(dir));
  }
};

// Whether the step comes on the way (unnamed files, the file existed).
bool Comes(ReplacementStep step, bool unnamed, bool existed) {
  switch (step) {
    case ReplacementStep::kAttributesCarried: return existed;
    case ReplacementStep::kLinkedAsTemporary: return unnamed && existed;
    default: return true;
  }
}

TEST_F(CrashTest, AKilledServerLeavesTheOldFileOrTheNewOneAndNoLeftoverPastTheNextWrite) {
  const ReplacementStep steps[] = {
      ReplacementStep::kNewContentMade, ReplacementStep::kAttributesCarried,
      ReplacementStep::kSynced,         ReplacementStep::kLinkedAsTemporary,
      ReplacementStep::kNamed,          ReplacementStep::kDirectorySynced,
  };
  const std::string expected = [] {
    std::string data;
    for (int i = 0; i < 18; ++i) data += Pattern(200, static_cast<unsigned>(i));
    return data;
  }();
  int round = 0;
  for (const bool unnamed : {true, false}) {
    for (const bool existed : {true, false}) {
      for (const ReplacementStep step : steps) {
        const std::string dir = "c" + std::to_string(++round);
        SCOPED_TRACE(dir + (unnamed ? " unnamed" : " named") + (existed ? " replacing" : " new") +
                     " step " + std::to_string(static_cast<int>(step)));
        ASSERT_EQ(mkdir(HostPath(dir).c_str(), 0755), 0);
        if (existed) {
          WriteHostFile(dir + "/recipe", kOld);
        }
        killAt = step;
        const int status = testutil::RunInChild([&] {
          platform::SetReplacementSeams(
              platform::ReplacementSeams{.noUnnamedFiles = !unnamed, .atStep = &KillAtStep});
          _exit(WriteWhole("/ED/" + dir + "/recipe") == expected ? 0 : 1);
        });
        const bool came = Comes(step, unnamed, existed);
        ASSERT_TRUE(came ? testutil::KilledBy(status, SIGKILL) : testutil::EndedWell(status))
            << "status " << status;
        // Named from kNamed on.
        const bool renamed = !came || step >= ReplacementStep::kNamed;
        if (renamed) {
          EXPECT_TRUE(ReadHostFile(dir + "/recipe") == expected);
        } else if (existed) {
          EXPECT_EQ(ReadHostFile(dir + "/recipe"), kOld);
        } else {
          EXPECT_FALSE(std::filesystem::exists(HostPath(dir + "/recipe")));
        }

        // The next server to write there.
        ASSERT_FALSE(WriteWhole("/ED/" + dir + "/other").empty());
        PurgeAuftraege();
        const bool hasRecipe = existed || renamed;
        EXPECT_EQ(Names(dir), hasRecipe ? (std::vector<std::string>{"other", "recipe"})
                                        : std::vector<std::string>{"other"});
      }
    }
  }
}

}  // namespace
