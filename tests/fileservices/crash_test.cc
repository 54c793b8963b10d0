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

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/test_user.h"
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

// The server that left a temporary file behind ran as another user (the
// window started by root, the service as its own user): the file is a
// leftover all the same, and the next writer that may remove entries of
// that directory removes it, as rmdir does.
TEST_F(CrashTest, ALeftoverOfAnotherUserGoesAtTheNextWriteAndByRmdir) {
  if (const std::string why = testusers::WhyNoOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<uint32_t> ids = testusers::FreeIds(1);
  ASSERT_EQ(ids.size(), 1u);
  // rmdir removes an entry of the share: its user may write there too.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);
  const struct {
    const char* dir;
    bool rmdir;  // else the next write
  } kCases[] = {{"written", false}, {"removed", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    ASSERT_EQ(mkdir(HostPath(c.dir).c_str(), 0777), 0);
    ASSERT_EQ(chmod(HostPath(c.dir).c_str(), 0777), 0);
    WriteHostFile(std::string(c.dir) + "/recipe", kOld);
    killAt = ReplacementStep::kNewContentMade;
    const int status = testutil::RunInChild([&] {
      platform::SetReplacementSeams(
          platform::ReplacementSeams{.noUnnamedFiles = true, .atStep = &KillAtStep});
      _exit(WriteWhole("/ED/" + std::string(c.dir) + "/recipe").empty() ? 1 : 0);
    });
    ASSERT_TRUE(testutil::KilledBy(status, SIGKILL)) << "status " << status;
    std::remove(HostPath(std::string(c.dir) + "/recipe").c_str());
    ASSERT_EQ(Names(c.dir).size(), 1u) << "the leftover";
    {
      testusers::ActingAs server(ids[0], ids[0]);
      ASSERT_TRUE(server.ok());
      if (c.rmdir) {
        Exchange(MakeRequest("05", 4, 'R', "801B", "0010", {"/ED/" + std::string(c.dir)}));
        EXPECT_EQ(TakeSentCodes(), "U");
      } else {
        EXPECT_FALSE(WriteWhole("/ED/" + std::string(c.dir) + "/other").empty());
      }
    }
    PurgeAuftraege();
    if (c.rmdir) {
      EXPECT_FALSE(std::filesystem::exists(HostPath(c.dir)));
    } else {
      EXPECT_EQ(Names(c.dir), std::vector<std::string>{"other"});
    }
  }
}

}  // namespace
