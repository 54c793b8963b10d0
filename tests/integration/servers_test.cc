// Several servers in one process: each keeps its own engine, and a server
// takes its jobs and their open files with it when it goes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "integration/server_fixture.h"

namespace {

using lodextest::TestNode;
using lodextest::TestServer;

constexpr int kStation = 5;
constexpr char kWriteMode[] = "8015";

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the one opendir holds
}

// Opens a write job ('A' -> 'J') on the node's server; its job number.
int OpenWriteJob(TestNode& node, const std::string& nodePath) {
  const int job = node.client.StartJob();
  uint8_t record[RECORD_SIZE];
  EXPECT_TRUE(node.client.SendRequest('A', kWriteMode, {nodePath}));
  EXPECT_TRUE(node.client.AwaitRecord(job, "J", record)) << node.client.LastFailure().message;
  return job;
}

TEST(Servers, TwoServersKeepTheirOwnJobs) {
  TestServer first;
  TestServer second;
  std::unique_ptr<TestNode> toFirst = first.Connect(kStation);
  std::unique_ptr<TestNode> toSecond = second.Connect(kStation);
  ASSERT_NE(toFirst, nullptr);
  ASSERT_NE(toSecond, nullptr);
  const int job = OpenWriteJob(*toFirst, "/ED/data.bin");

  // The same station and job number mean nothing to the other server.
  uint8_t record[RECORD_SIZE];
  ASSERT_TRUE(toSecond->client.SendSimple('C', job, nullptr));
  EXPECT_FALSE(toSecond->client.AwaitRecord(job, "G", record));
  EXPECT_EQ(toSecond->client.LastFailure().errorCode, 4);

  // The first server's job is untouched by it and ends as usual.
  ASSERT_TRUE(toFirst->client.SendSimple('C', job, nullptr));
  ASSERT_TRUE(toFirst->client.AwaitRecord(job, "G", record))
      << toFirst->client.LastFailure().message;
  EXPECT_TRUE(std::filesystem::exists(first.HostPath("data.bin")));
  EXPECT_FALSE(std::filesystem::exists(second.HostPath("data.bin")));
}

TEST(Servers, DestroyedServerClosesTheFilesOfItsJobs) {
  const int before = OpenDescriptors();
  {
    TestServer server;
    std::unique_ptr<TestNode> node = server.Connect(kStation);
    ASSERT_NE(node, nullptr);
    const int job = OpenWriteJob(*node, "/ED/left-open.bin");
    EXPECT_GT(job, 0);
    // The node goes away mid-transfer; the job still holds its file.
    node.reset();
    EXPECT_GT(OpenDescriptors(), before);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
