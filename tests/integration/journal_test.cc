// The transfer journal: one line per finished job, end to end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "integration/server_fixture.h"

namespace {

using lodextest::TestServer;

constexpr int kStation = 11;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST(TransferJournalTest, WriteFailedReadAndListingEachGiveOneRecord) {
  TestServer server;
  testfiles::TempDir local("journal");
  ASSERT_TRUE(local.ok());
  const std::string journal = local.File("transfers.jsonl");
  server.Server().SetJournalFile(journal);
  ASSERT_TRUE(testfiles::WriteWhole(local.File("up.txt"), std::string(300, 'x')));
  auto node = server.Connect(kStation);
  ASSERT_NE(node, nullptr);

  ASSERT_TRUE(node->client.Put(local.File("up.txt"), "/ED/NEW.TXT"))
      << node->client.LastFailure().message;
  EXPECT_FALSE(node->client.Get("/ED/MISSING.TXT", local.File("down.txt")));
  std::string listing;
  ASSERT_TRUE(node->client.List(node::ListingKind::kLong, "/ED", &listing));
  node.reset();
  server.Server().DrainJournal();

  const std::vector<std::string> lines = Lines(testfiles::ReadWhole(journal));
  ASSERT_EQ(lines.size(), 3u) << testfiles::ReadWhole(journal);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    EXPECT_TRUE(Has(line, "\"station\":11,\"peer\":\"127.0.0.1\"")) << line;
    EXPECT_TRUE(Has(line, "\"duration_ms\":")) << line;
    // UTC with milliseconds: "2026-12-13T05:16:45.123Z".
    const size_t time = line.find("\"time\":\"");
    ASSERT_NE(time, std::string::npos);
    const std::string stamp = line.substr(time + 8, 24);
    EXPECT_EQ(stamp.size(), 24u);
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[23], 'Z');
  }
  EXPECT_TRUE(Has(lines[0], "\"kind\":\"write\",\"node_path\":\"/ED/NEW.TXT\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"host_path\":\"" + server.ShareDir() + "/NEW.TXT\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"bytes\":300,\"blocks\":2,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"result\":\"ok\"}")) << lines[0];

  EXPECT_TRUE(Has(lines[1], "\"kind\":\"read\",\"node_path\":\"/ED/MISSING.TXT\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"bytes\":0,\"blocks\":0,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"result\":{\"error\":50,\"text\":\"")) << lines[1];

  EXPECT_TRUE(Has(lines[2], "\"kind\":\"listing\",\"node_path\":\"/ED\"")) << lines[2];
  EXPECT_TRUE(Has(lines[2], "\"result\":\"ok\"}")) << lines[2];
}

}  // namespace
