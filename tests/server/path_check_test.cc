// What the operator is told about a path map and about one node path.
#include "server/path_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_files.h"

namespace {

namespace fs = std::filesystem;

class PathCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(Dir("data"));
    fs::create_directories(Dir("locked"));
    fs::permissions(Dir("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(testfiles::WriteWhole(Dir("data/f.txt"), "x"));
  }

  std::string Dir(const std::string& name) const { return dir_.File(name); }

  testfiles::TempDir dir_{"pathcheck"};
};

TEST_F(PathCheckTest, FindingsOfPathMaps) {
  // A root sees every directory as writable.
  const bool lockedWorks = ::geteuid() != 0;
  struct Case {
    const char* name;
    std::vector<PathRow> rows;
    std::vector<std::string> findings;
  };
  const std::string data = Dir("data");
  const std::string missing = Dir("missing");
  const std::string locked = Dir("locked");
  const std::string file = Dir("data/f.txt");
  const Case cases[] = {
      {"a clean map", {{"/ED/", data}, {"/EX/", data, "ro"}}, {}},
      {"unused and half rows are not rows", {{"", ""}, {"/ED/", ""}, {"", missing}}, {}},
      {"a longer prefix after a shorter one",
       {{"/E", data}, {"/ed/", data}},
       {"path map row 2: node prefix \"/ed/\" is shadowed by row 1 (\"/E\"), which matches first"}},
      {"the same prefix twice, letter case aside",
       {{"/ED/", data}, {"/ed/", data, "ro"}},
       {"path map row 2: node prefix \"/ed/\" is that of row 1, which is used instead"}},
      {"a shorter prefix after a longer one is reached", {{"/ED/SUB/", data}, {"/ED/", data}}, {}},
      {"host directories that are not there",
       {{"/A/", missing}, {"/B/", file, "ro"}},
       {"path map row 1: host directory " + missing + " does not exist",
        "path map row 2: host path " + file + " is not a directory"}},
      {"row numbers given by the operator",
       {{"/A/", missing, "", 7}},
       {"path map row 7: host directory " + missing + " does not exist"}},
      {"an access that is not understood",
       {{"/A/", data, "rx"}},
       {"path map row 1: access \"rx\" is neither rw nor ro; read-only"}},
      {"a read-only row needs no write permission", {{"/A/", locked, "ro"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathMapFindings(c.rows), c.findings);
  }
  if (lockedWorks) {
    const std::vector<std::string> expected = {"path map row 1: host directory " + locked +
                                               " is not writable"};
    EXPECT_EQ(PathMapFindings({{"/A/", locked, "RW"}}), expected);
  }
}

// Under the unit, /tmp and /var/tmp are the service's own: a row there is
// found however the operator spelt it, and where a link leads there; a
// path that only passes through /tmp on its way elsewhere is not.
TEST_F(PathCheckTest, TheServicesPrivateTmpIsFoundHoweverTheRowSpellsIt) {
  ASSERT_EQ(::symlink("/var/tmp", Dir("to_var_tmp").c_str()), 0);
  const PathMapAudience service{.service = true, .privateTmp = true};
  const auto inPrivateTmp = [](const std::string& path) {
    return std::vector<std::string>{
        "path map row 1: host directory " + path +
        " lies in the service's own private /tmp or /var/tmp: other programs never see what "
        "nodes write there, and it goes when the service stops"};
  };
  struct Case {
    std::string server;
    bool privateTmp;
  };
  const Case cases[] = {
      {"/tmp", true},          {"/tmp/", true},        {"/var/tmp/plant", true},
      {"//tmp/plant", true},   {"\\tmp\\plant", true}, {"/var/../tmp/plant", true},
      {"/var/./tmp", true},    {Dir("to_var_tmp"), true}, {"/tmp/../usr", false},
      {"/tmpfiles", false},    {"/var/tmpx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::vector<std::string> findings = PathMapFindings({{"/ED/", c.server, "ro"}}, service);
    if (c.privateTmp) {
      EXPECT_EQ(findings, inPrivateTmp(c.server));
    } else {
      EXPECT_TRUE(findings.empty() || findings.front().find("private") == std::string::npos)
          << findings.front();
    }
  }
  EXPECT_TRUE(PathMapFindings({{"/ED/", "/tmp", "ro"}}).empty()) << "outside the unit";
}

// Under the unit, a row whose host directory is a link spelt outside /tmp
// that leads into /tmp or /var/tmp is found: to an existing directory, to
// one the operator made in the host's /tmp (missing from the service's own
// one: not merely "does not exist"), or with its last parts missing below
// such a link.
TEST_F(PathCheckTest, ALinkSpeltOutsideTmpThatLeadsIntoItIsFound) {
  const std::string target = "/tmp/lodex-made-on-the-host-" + std::to_string(::getpid());
  ASSERT_FALSE(fs::exists(target));
  ASSERT_EQ(::symlink(target.c_str(), Dir("to_host_tmp").c_str()), 0);
  ASSERT_EQ(::symlink("/var/tmp", Dir("to_var_tmp").c_str()), 0);
  const PathMapAudience service{.service = true, .privateTmp = true};
  // Spelt so that no part of the spelling is /tmp: only the links lead there.
  const std::string outside = "/proc/self/root";
  for (const std::string& server : {outside + Dir("to_host_tmp"), outside + Dir("to_var_tmp"),
                                    outside + Dir("to_var_tmp") + "/plant"}) {
    SCOPED_TRACE(server);
    const std::vector<std::string> findings = PathMapFindings({{"/ED/", server, "ro"}}, service);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings.front().find("lies in the service's own private /tmp or /var/tmp"),
              std::string::npos)
        << findings.front();
  }
}

// A directory read-only outside the unit and without its sandbox is so by
// its mount, not by the unit: the finding must not blame ReadWritePaths=.
TEST(ReadOnlyReasonTest, TheUnitIsBlamedOnlyWhereItDecides) {
  platform::ServiceSandbox sandbox;
  PathMapAudience shell{true, false, nullptr};
  PathMapAudience shellWithSandbox{true, false, &sandbox};
  PathMapAudience insideTheUnit{true, true, nullptr};
  EXPECT_EQ(ReadOnlyReason(shell, "!"), " lies on a file system mounted read-only here");
  for (const PathMapAudience& audience : {shellWithSandbox, insideTheUnit}) {
    EXPECT_EQ(ReadOnlyReason(audience, "!"),
              " is read-only to the service: it lies outside the unit's ReadWritePaths=!");
  }
}

TEST_F(PathCheckTest, NodePathAnswers) {
  const std::vector<PathRow> rows = {{"/RO", Dir("data"), "ro"}, {"/ED", Dir("data"), "", 5}};
  struct Case {
    const char* nodePath;
    NodePathCheck::Outcome outcome;
    int row;
    bool readOnly;
    std::string hostPath;
    bool exists;
  };
  const Case cases[] = {
      {"/ed/F.TXT", NodePathCheck::Outcome::kMapped, 5, false, Dir("data") + "/F.TXT", true},
      {"/RO/new.txt", NodePathCheck::Outcome::kMapped, 1, true, Dir("data") + "/new.txt", false},
      {"/ED/x/../f.txt", NodePathCheck::Outcome::kMapped, 5, false, Dir("data") + "/f.txt", true},
      {"/ED/..", NodePathCheck::Outcome::kNotNormal, 0, false, "", false},
      {"/XY/f", NodePathCheck::Outcome::kNoRow, 0, false, "", false},
      {"/ED..", NodePathCheck::Outcome::kRefused, 5, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodePath);
    const NodePathCheck check = CheckNodePath(rows, c.nodePath);
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(check.rowNumber, c.row);
    EXPECT_EQ(check.readOnly, c.readOnly);
    EXPECT_EQ(check.hostPath, c.hostPath);
    EXPECT_EQ(check.access.exists, c.exists);
  }
  const std::vector<std::string> lines =
      DescribeNodePathCheck("/RO/f.txt", CheckNodePath(rows, "/RO/f.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "node path: /RO/f.txt");
  EXPECT_EQ(lines.back(), "access:    ro");
}

}  // namespace
