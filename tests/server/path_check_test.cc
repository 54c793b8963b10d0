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
