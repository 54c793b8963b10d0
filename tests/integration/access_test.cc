// A read-only path map row against a read-write one: every request kind a
// node can send, end to end through the link, and what the host shows after.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "server/errors.h"

namespace {

using lodextest::TestNode;
using lodextest::TestServer;

constexpr int kStation = 9;
constexpr int kAccessNotAllowed = static_cast<int>(ErrorCode::kAccessNotAllowed);

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(readOnly_.ok());
    ASSERT_TRUE(local_.ok());
    server_.Server().SetPaths({{"/RO", readOnly_.Path(), "ro"}, {"/RW", server_.ShareDir(), "rw"}});
    // The same tree below both rows.
    for (const std::string& dir : {readOnly_.Path(), server_.ShareDir()}) {
      std::filesystem::create_directories(dir + "/KEEP");
      std::filesystem::create_directories(dir + "/GONE");
      ASSERT_TRUE(testfiles::WriteWhole(dir + "/F.TXT", "contents"));
    }
    ASSERT_TRUE(testfiles::WriteWhole(local_.File("up.txt"), "uploaded"));
    node_ = server_.Connect(kStation);
    ASSERT_NE(node_, nullptr);
  }

  TestServer server_;
  testfiles::TempDir readOnly_{"readonly"};
  testfiles::TempDir local_{"local"};
  std::unique_ptr<TestNode> node_;
};

TEST_F(AccessTest, ReadOnlyRowServesReadsAndRefusesChangesWithError9) {
  struct Case {
    const char* kind;
    bool changes;  // refused below a read-only row
    std::function<bool(node::NodeClient&, const std::string& root)> run;
  };
  const std::string local = local_.Path();
  const Case cases[] = {
      {"read", false,
       [&](node::NodeClient& c, const std::string& root) {
         return c.Get(root + "F.TXT", local + "/down.txt");
       }},
      {"listing", false,
       [](node::NodeClient& c, const std::string& root) {
         std::string text;
         return c.List(node::ListingKind::kLong, root + "KEEP", &text);
       }},
      {"free space", false,
       [](node::NodeClient& c, const std::string& root) {
         std::string report;
         return c.FreeSpace(root + "KEEP", &report);
       }},
      {"file time read", false,
       [](node::NodeClient& c, const std::string& root) {
         node::NodeTime stamp;
         return c.ReadFileTime(root + "F.TXT", &stamp);
       }},
      {"write", true,
       [&](node::NodeClient& c, const std::string& root) {
         return c.Put(local + "/up.txt", root + "NEW.TXT");
       }},
      {"delete", true,
       [](node::NodeClient& c, const std::string& root) { return c.RemoveFile(root + "F.TXT"); }},
      {"mkdir", true,
       [](node::NodeClient& c, const std::string& root) { return c.MakeDirectory(root + "MADE"); }},
      {"rmdir", true,
       [](node::NodeClient& c, const std::string& root) {
         return c.RemoveDirectory(root + "GONE");
       }},
      {"file time set", true,
       [](node::NodeClient& c, const std::string& root) {
         node::NodeTime stamp;
         stamp.date = 1000;
         return c.SetFileTime(root + "NEW.TXT", stamp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(c.run(node_->client, "/RW/")) << node_->client.LastFailure().message;
    const bool served = c.run(node_->client, "/RO/");
    EXPECT_EQ(served, !c.changes) << node_->client.LastFailure().message;
    if (c.changes) {
      EXPECT_EQ(node_->client.LastFailure().errorCode, kAccessNotAllowed);
    }
  }
  // Nothing below the read-only row changed; the read-write row took every change.
  EXPECT_EQ(testfiles::ReadWhole(readOnly_.File("F.TXT")), "contents");
  EXPECT_FALSE(std::filesystem::exists(readOnly_.File("NEW.TXT")));
  EXPECT_FALSE(std::filesystem::exists(readOnly_.File("MADE")));
  EXPECT_TRUE(std::filesystem::exists(readOnly_.File("GONE")));
  EXPECT_EQ(server_.ReadFile("NEW.TXT"), "uploaded");
  EXPECT_FALSE(std::filesystem::exists(server_.HostPath("F.TXT")));
  EXPECT_TRUE(std::filesystem::is_directory(server_.HostPath("MADE")));
  EXPECT_FALSE(std::filesystem::exists(server_.HostPath("GONE")));
  // Each refusal names its row.
  EXPECT_TRUE(server_.WaitForLog("write refused: "));
  EXPECT_TRUE(server_.Log().Contains("lies in read-only path map row 1"));
}

}  // namespace
