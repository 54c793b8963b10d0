// The transfer journal: one line per finished job, end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "server/record.h"

namespace {

using lodextest::TestServer;
using nlohmann::json;

// Every record in these tests must carry this station number.
constexpr int kStation = 11;

// Three jobs (a write, a refused read and a long listing) must give three lines, in that order.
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
  // Dropping the node ends its connection, and DrainJournal runs before the file is read; the
  // count below relies on all three lines being there by then.
  node.reset();
  server.Server().DrainJournal();

  std::vector<json> records;
  // One JSON object per line; ASSERT_NO_THROW stops at the first line that does not parse and
  // prints it.
  for (const std::string& line : testfiles::ReadLines(journal)) {
    ASSERT_NO_THROW(records.push_back(json::parse(line))) << line;
  }
  ASSERT_EQ(records.size(), 3u) << testfiles::ReadWhole(journal);
  for (const json& r : records) {
    EXPECT_EQ(r["station"], kStation);
    EXPECT_EQ(r["peer"], "127.0.0.1");
    EXPECT_TRUE(r["duration_ms"].is_number_integer()) << r;
    EXPECT_GE(r["duration_ms"].get<int64_t>(), 0);
    // UTC with milliseconds: "2026-12-13T05:16:45.123Z".
    const std::string stamp = r["time"];
    // 24 characters: 10 for the date, 'T', 8 for the time, '.', 3 for the milliseconds and 'Z'.
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[23], 'Z');
  }
  const json& write = records[0];
  EXPECT_EQ(write["kind"], "write");
  EXPECT_EQ(write["node_path"], "/ED/NEW.TXT");
  // host_path is the absolute path in the share directory, while node_path keeps the node's own
  // spelling.
  EXPECT_EQ(write["host_path"], server.ShareDir() + "/NEW.TXT");
  EXPECT_EQ(write["bytes"], 300);
  // 300 bytes arrive as two blocks, being more than one block carries.
  EXPECT_EQ(write["blocks"], 2);
  EXPECT_EQ(write["result"], "ok");

  const json& read = records[1];
  EXPECT_EQ(read["kind"], "read");
  EXPECT_EQ(read["node_path"], "/ED/MISSING.TXT");
  EXPECT_EQ(read["bytes"], 0);
  EXPECT_EQ(read["blocks"], 0);
  // A refused job still gives a line: zero bytes and blocks, and a result object with the server's
  // error code and a non-empty text instead of "ok".
  ASSERT_TRUE(read["result"].is_object()) << read;
  EXPECT_EQ(read["result"]["error"], 50);
  EXPECT_FALSE(read["result"]["text"].get<std::string>().empty());

  const json& listed = records[2];
  EXPECT_EQ(listed["kind"], "listing");
  EXPECT_EQ(listed["node_path"], "/ED");
  EXPECT_EQ(listed["bytes"], listing.size());  // the bytes the node received
  EXPECT_EQ(listed["result"], "ok");
}

// A message is one record, "message", with the station; its paths are empty.
TEST(TransferJournalTest, AMessageIsOneRecordOfKindMessage) {
  TestServer server;
  testfiles::TempDir local("journal");
  ASSERT_TRUE(local.ok());
  const std::string journal = local.File("transfers.jsonl");
  server.Server().SetJournalFile(journal);
  auto node = server.Connect(kStation);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->client.SendMessage("Pumpe 3 steht")) << node->client.LastFailure().message;
  // As in the test above, the node is dropped and the journal drained before the file is read.
  node.reset();
  server.Server().DrainJournal();

  const std::vector<std::string> lines = testfiles::ReadLines(journal);
  ASSERT_EQ(lines.size(), 1u) << testfiles::ReadWhole(journal);
  const json record = json::parse(lines[0]);
  EXPECT_EQ(record["kind"], "message");
  EXPECT_EQ(record["station"], kStation);
  // The message names no file, so both paths are empty strings.
  EXPECT_EQ(record["node_path"], "");
  EXPECT_EQ(record["host_path"], "");
  EXPECT_EQ(record["result"], "ok");
}

// Nodes have always received blanks at bytes 6 to 9 of the 'U' that closes a
// listing or report sent by 'T'; the journal must change no byte a node gets.
TEST(TransferJournalTest, TheClosingUOfATCarriesBlanksWithAndWithoutAJournal) {
  // Discards every block and reports success; only the closing record matters here.
  struct Sink : node::BlockSink {
    bool Write(const uint8_t*, size_t, std::string*) override { return true; }
  };
  // Each 'T' mode with the journal kind it must produce; all three run in this order under one
  // node.
  const struct {
    const char* mode;
    const char* kind;
  } cases[] = {{"860E", "listing"}, {"800E", "listing"}, {"800D", "free space"}};
  // Each round gets a fresh server, so the first round runs with no journal file set at all, and
  // the same bytes are checked in both rounds.
  for (const bool journalOn : {false, true}) {
    TestServer server;
    server.WriteFile("a.txt", "0123456789");
    testfiles::TempDir local("journal");
    ASSERT_TRUE(local.ok());
    const std::string journal = local.File("transfers.jsonl");
    if (journalOn) server.Server().SetJournalFile(journal);
    auto node = server.Connect(kStation);
    ASSERT_NE(node, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + (journalOn ? " with a journal" : " without one"));
      node->client.StartJob();
      ASSERT_TRUE(node->client.SendRequest('T', c.mode, {"/ED", "LODEX.LST"}));
      Sink sink;
      // Zeroed, so the checks never read bytes that ReceiveTransfer left unset.
      uint8_t closing[RECORD_SIZE] = {};
      ASSERT_TRUE(node->client.ReceiveTransfer(sink, true, closing))
          << node->client.LastFailure().message;
      EXPECT_EQ(closing[REC_CODE], 'U');
      // Bytes 6 to 9 of the closing record must be four blanks in both rounds.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(closing) + 6, 4), "    ");
    }
    node.reset();
    if (!journalOn) continue;
    server.Server().DrainJournal();
    const std::vector<std::string> lines = testfiles::ReadLines(journal);
    // One line per 'T', with kinds in request order.
    ASSERT_EQ(lines.size(), std::size(cases)) << testfiles::ReadWhole(journal);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(json::parse(lines[i])["kind"], cases[i].kind) << lines[i];
    }
  }
}

// host_path names the entry that changed as it is named on disk: the case
// found, and where a link within the share leads; the node's spelling
// stays in node_path.
TEST(TransferJournalTest, HostPathNamesTheFileThatChanged) {
  TestServer server;
  testfiles::TempDir local("journal");
  ASSERT_TRUE(local.ok());
  const std::string share = server.ShareDir();
  ASSERT_TRUE(testfiles::WriteWhole(local.File("up.txt"), "new"));
  ASSERT_TRUE(testfiles::WriteWhole(share + "/ACL.TXT", "old"));
  ASSERT_TRUE(testfiles::WriteWhole(share + "/Old.Log", "old"));
  ASSERT_TRUE(std::filesystem::create_directory(share + "/Docs"));
  ASSERT_TRUE(testfiles::WriteWhole(share + "/Docs/Target.txt", "old"));
  // The link's target is relative, so it resolves from the share directory to Docs/Target.txt.
  std::filesystem::create_symlink("Docs/Target.txt", share + "/alias");
  const std::string journal = local.File("transfers.jsonl");
  server.Server().SetJournalFile(journal);
  auto node = server.Connect(kStation);
  ASSERT_NE(node, nullptr);

  // run performs one job; nodePath is what the node sent, and hostPath is what the journal must
  // name on disk.
  struct Case {
    const char* what;
    std::function<bool(node::NodeClient&)> run;
    const char* nodePath;
    std::string hostPath;
  };
  // New path parts, New.txt and Sub, keep the node's spelling, while parts found on disk take the
  // disk's case: Docs for both docs and DOCS, ACL.TXT for acl.txt, Old.Log for OLD.LOG.
  const Case cases[] = {
      {"a write found in another case",
       [&](node::NodeClient& c) { return c.Put(local.File("up.txt"), "/ED/acl.txt"); },
       "/ED/acl.txt", share + "/ACL.TXT"},
      {"a write through a link",
       [&](node::NodeClient& c) { return c.Put(local.File("up.txt"), "/ED/ALIAS"); }, "/ED/ALIAS",
       share + "/Docs/Target.txt"},
      {"a new file in a directory found in another case",
       [&](node::NodeClient& c) { return c.Put(local.File("up.txt"), "/ED/docs/New.txt"); },
       "/ED/docs/New.txt", share + "/Docs/New.txt"},
      {"a read", [&](node::NodeClient& c) { return c.Get("/ED/acl.TXT", local.File("d")); },
       "/ED/acl.TXT", share + "/ACL.TXT"},
      {"a delete", [](node::NodeClient& c) { return c.RemoveFile("/ED/OLD.LOG"); }, "/ED/OLD.LOG",
       share + "/Old.Log"},
      {"a mkdir", [](node::NodeClient& c) { return c.MakeDirectory("/ED/DOCS/Sub"); },
       "/ED/DOCS/Sub", share + "/Docs/Sub"},
  };
  // ASSERT returns from the test at the first failed job, so the journal is read only after all
  // six succeed.
  for (const Case& c : cases) ASSERT_TRUE(c.run(node->client)) << c.what;
  node.reset();
  server.Server().DrainJournal();

  const std::vector<std::string> lines = testfiles::ReadLines(journal);
  ASSERT_EQ(lines.size(), std::size(cases)) << testfiles::ReadWhole(journal);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json record = json::parse(lines[i]);
    EXPECT_EQ(record["node_path"], cases[i].nodePath);
    EXPECT_EQ(record["host_path"], cases[i].hostPath);
    EXPECT_EQ(record["result"], "ok");
  }
  // The write through alias changed the link's target, so the link was followed rather than
  // replaced.
  EXPECT_EQ(testfiles::ReadWhole(share + "/Docs/Target.txt"), "new");
}

}  // namespace
