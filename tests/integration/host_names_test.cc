// The nodes' names on this host, end to end: a real server on loopback, a
// node that speaks code page 1252, and a share whose names are UTF-8, in
// other letter cases, or symbolic links. One exchange per request kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_mask.h"
#include "common/temp_files.h"
#include "integration/server_fixture.h"
#include "node/node_records.h"

namespace {

using lodextest::TestNode;
using lodextest::StringSource;
using lodextest::TestServer;
using testfiles::ReadWhole;
using testfiles::WriteWhole;

// The copy line expected in MessagesAndPathsReachTheLogInUtf8 carries "/ST08/", which matches this
// number, so the two change together.
constexpr int kStation = 8;
// The content of secret.txt outside the share; the link test reads it back after removing the link
// to it, to show the target kept its bytes.
constexpr char kSecret[] = "outside the share";

// Splits on '\r', the separator in the listings these tests read; getline drops each '\r' and
// yields no empty last element, so "a\rb\r" gives {"a", "b"} and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, '\r');) lines.push_back(line);
  return lines;
}

// The display name at the start of a long-form line.
std::string DisplayName(const std::string& line) { return line.substr(0, line.find(' ')); }

// Each test gets its own real server, a node already connected as kStation, a directory outside
// the share holding secret.txt for links to point at, and a scratch directory for the node's local
// files. Members are destroyed in reverse order, so node_ goes before the directories and the
// server.
class HostNamesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before its body runs, so no body starts without its outside
  // file and its connected node.
  void SetUp() override {
    ASSERT_TRUE(outside_.ok());
    ASSERT_TRUE(WriteWhole(outside_.File("secret.txt"), kSecret));
    node_ = server_.Connect(kStation);
    ASSERT_NE(node_, nullptr);
  }

  node::NodeClient& Client() { return node_->client; }
  std::string Host(const std::string& relative) const { return server_.HostPath(relative); }
  // The target is stored as given, so a relative target such as ".." or "f" resolves against the
  // directory that holds the link.
  void Link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), Host(relative).c_str()), 0) << relative;
  }
  // Lists one directory level, not recursively, and sorts bytewise, so upper-case ASCII comes
  // before lower case: a name starting with 'P' sorts before "config.dat" because 'P' is below
  // 'c'.
  std::vector<std::string> ShareNames(const std::string& relative = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Host(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The server's error code of the last failed exchange.
  int Refusal() { return Client().LastFailure().errorCode; }

  // The earlier download is removed first, so a refused Get cannot return the old file's content.
  // A refusal comes back as text, "refused " and the error code, so one EXPECT_EQ compares either
  // outcome.
  std::string Get(const std::string& nodePath) {
    const std::string local = local_.File("got");
    std::filesystem::remove(local);
    if (!Client().Get(nodePath, local)) return "refused " + std::to_string(Refusal());
    return ReadWhole(local);
  }
  bool Put(const std::string& content, const std::string& nodePath) {
    const std::string local = local_.File("put");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a helper that returns
    // bool.
    EXPECT_TRUE(WriteWhole(local, content));
    return Client().Put(local, nodePath);
  }
  // 'S' 8009 opens the file for appending, its 'A' gets the window, blocks
  // and 'C' follow.
  bool Append(const std::string& content, const std::string& nodePath) {
    node::NodeClient& client = Client();
    const int job = client.StartJob();
    uint8_t record[RECORD_SIZE];
    // Short-circuiting stops at the first send or awaited record that fails; each awaited record
    // must carry the job number from StartJob.
    if (!client.SendRequest('S', "8009", {nodePath}) || !client.AwaitRecord(job, "K", record) ||
        !client.SendRequest('A', "8009", {nodePath}) || !client.AwaitRecord(job, "J", record)) {
      return false;
    }
    StringSource source(content);
    uint32_t blocks = 0;
    // The number of blocks per window is read from the 'J' record's parameter; after the blocks,
    // 'C' closes the job and only a 'G' answer counts as success.
    return client.SendBlocks(job, node::ReadParam16(record), source, &blocks) &&
           client.SendSimple('C', job, "00000000") && client.AwaitRecord(job, "G", record);
  }
  std::vector<std::string> Listed(node::ListingKind kind, const std::string& nodePath) {
    std::string text;
    // A refusal becomes a one-element vector, so it compares against an expected list like any
    // listing.
    if (!Client().List(kind, nodePath, &text)) return {"refused " + std::to_string(Refusal())};
    return Lines(text);
  }

  TestServer server_;
  testfiles::TempDir outside_{"outside"};
  testfiles::TempDir local_{"node_side"};
  std::unique_ptr<TestNode> node_;
};

// The share holds a UTF-8 name and a mixed-case path; the node's single-byte spellings in upper
// and lower case both find them, and a trailing dot still finds the file. A '?' in the name is
// refused with 9 rather than matched, and a name that exists in no spelling is refused with 50.
TEST_F(HostNamesTest, ReadFindsUtf8NamesAndOtherCases) {
  server_.WriteFile("Gr\xC3\xBCn.txt", "green");
  server_.WriteFile("Docs/ReadMe.TXT", "read me");
  EXPECT_EQ(Get("/ED/GR\xDCN.TXT"), "green");
  EXPECT_EQ(Get("/ED/gr\xFCn.txt"), "green");
  EXPECT_EQ(Get("/ed/docs/readme.txt"), "read me");
  EXPECT_EQ(Get("/ED/docs/readme.txt."), "read me");
  EXPECT_EQ(Get("/ED/docs/read?me.txt"), "refused 9");
  EXPECT_EQ(Get("/ED/docs/missing.txt"), "refused 50");
}

// The operator types a row's node prefix in UTF-8; nodes send their paths in
// code page 1252, in any letter case.
TEST_F(HostNamesTest, ANodePrefixBeyondAsciiMatchesTheNodesSpelling) {
  server_.WriteFile("pruef/a.txt", "checked");
  // The rows list holds the new node prefix, typed in UTF-8, and the share's own row beside it.
  server_.Server().SetPaths({{"/Pr\xC3\xBC" "f", Host("pruef")}, {TestServer::kShare, server_.ShareDir()}});
  EXPECT_EQ(Get("/Pr\xFC" "f/a.txt"), "checked");
  EXPECT_EQ(Get("/PR\xDC" "F/A.TXT"), "checked");
  EXPECT_EQ(Get("/Pr\xC3\xBC" "f/a.txt"), "refused 50") << "UTF-8 bytes are not the node's spelling";
}

TEST_F(HostNamesTest, WriteAndAppendNeverMakeATwin) {
  // The upper-case write replaces "old" in config.dat and the append in a third case extends it to
  // "new+more". The share still holds only two names: config.dat as first written, and the new
  // file under its UTF-8 name.
  server_.WriteFile("config.dat", "old");
  ASSERT_TRUE(Put("new", "/ED/CONFIG.DAT")) << Client().LastFailure().message;
  ASSERT_TRUE(Append("+more", "/ED/Config.Dat")) << Client().LastFailure().message;
  ASSERT_TRUE(Put("fresh", "/ED/Pr\xFCm.TXT")) << Client().LastFailure().message;
  EXPECT_EQ(server_.ReadFile("config.dat"), "new+more");
  EXPECT_EQ(server_.ReadFile("Pr\xC3\xBCm.TXT"), "fresh");
  EXPECT_EQ(ShareNames(), (std::vector<std::string>{"Pr\xC3\xBCm.TXT", "config.dat"}));
}

TEST_F(HostNamesTest, SingleOperationsFindTheirEntriesWithoutRegardToCase) {
  server_.WriteFile("Old.Log", "x");
  ASSERT_TRUE(Client().MakeDirectory("/ED/Neu\xC4")) << Client().LastFailure().message;
  // The same directory in another case and code page spelling counts as existing and is refused
  // with 48, leaving one directory in the share.
  EXPECT_FALSE(Client().MakeDirectory("/ED/NEU\xE4"));
  EXPECT_EQ(Refusal(), 48);
  EXPECT_EQ(ShareNames(), (std::vector<std::string>{"Neu\xC3\x84", "Old.Log"}));

  // The two values go out with SetFileTime and must come back unchanged through ReadFileTime, each
  // call spelling the file in a different case.
  node::NodeTime stamp{15000, 1234};
  ASSERT_TRUE(Client().SetFileTime("/ED/OLD.LOG", stamp)) << Client().LastFailure().message;
  node::NodeTime read;
  ASSERT_TRUE(Client().ReadFileTime("/ED/old.log", &read)) << Client().LastFailure().message;
  EXPECT_EQ(read.date, stamp.date);
  EXPECT_EQ(read.time, stamp.time);

  std::string report;
  ASSERT_TRUE(Client().FreeSpace("/ED/NEU\xE4", &report)) << Client().LastFailure().message;
  // rfind from position 0 checks a prefix: the report opens with the path as the node spelled it,
  // not as it is stored on disk.
  EXPECT_EQ(report.rfind("FREE SPACE ON     /ED/NEU\xE4:\r", 0), 0u) << report;

  ASSERT_TRUE(Client().RemoveFile("/ED/OLD.LOG")) << Client().LastFailure().message;
  // Removal by other-case spellings empties the share, the directory included.
  ASSERT_TRUE(Client().RemoveDirectory("/ED/neu\xE4")) << Client().LastFailure().message;
  EXPECT_TRUE(ShareNames().empty());
}

TEST_F(HostNamesTest, ListingsComeInTheNodesHostsOrderInItsCodePage) {
  server_.WriteFile("L/b.txt", "");
  server_.WriteFile("L/A.TXT", "");
  server_.WriteFile("L/\xC3\xA4rger.txt", "");
  server_.WriteFile("L/\xCE\xA9mega", "");
  server_.WriteFile("L/Sub/x", "");
  // The long listing asked for as "/ED/l" echoes that spelling. ASCII names come first with case
  // ignored and the directory marked "/", then the non-ASCII names, one of which arrives with '?'
  // in place of its first letter.
  const std::vector<std::string> longLines = Listed(node::ListingKind::kLong, "/ED/l");
  std::vector<std::string> names;
  for (const std::string& line : longLines) names.push_back(DisplayName(line));
  EXPECT_EQ(names, (std::vector<std::string>{"ED/l/A.TXT", "ED/l/b.txt", "ED/l/Sub/",
                                             "ED/l/\xE4rger.txt", "ED/l/?mega"}));

  const std::vector<std::string> tree = Listed(node::ListingKind::kTree, "/ED/L");
  // Six lines: the five entries of L and then Sub/x, which comes after all of L's entries rather
  // than straight after Sub/.
  ASSERT_EQ(tree.size(), 6u);
  EXPECT_EQ(DisplayName(tree[5]), "ED/L/Sub/x");

  const std::vector<std::string> dir = Listed(node::ListingKind::kDirectory, "/ED/L");
  ASSERT_GE(dir.size(), 4u);
  // The third line holds the first row of entries in 26-byte columns: "./" at 0, "../" at 26 and
  // "A.TXT" at 52.
  EXPECT_EQ(dir[2].substr(0, 2), "./");
  EXPECT_EQ(dir[2].substr(26, 3), "../");
  EXPECT_EQ(dir[2].substr(52, 5), "A.TXT");
}

// Links outside the share are refused for every request through them; the
// recursive listing ends at links that loop.
TEST_F(HostNamesTest, LinksLeadingOutsideOrInCirclesGoNowhere) {
  // The links: secret to a file outside, out to a directory outside, T/up back to the share root
  // so a walk through it would loop, and T/also to a file beside it.
  Link(outside_.File("secret.txt"), "secret");
  Link(outside_.Path(), "out");
  server_.WriteFile("T/f", "inside");
  Link("..", "T/up");
  Link("f", "T/also");

  EXPECT_EQ(Get("/ED/secret"), "refused 9");
  EXPECT_EQ(Get("/ED/out/secret.txt"), "refused 9");
  EXPECT_EQ(Get("/ED/T/ALSO"), "inside");
  EXPECT_FALSE(Put("overwritten", "/ED/secret"));
  EXPECT_EQ(Refusal(), 9);
  EXPECT_FALSE(Client().MakeDirectory("/ED/out/made"));
  EXPECT_EQ(Refusal(), 48);
  EXPECT_EQ(Listed(node::ListingKind::kLong, "/ED/out"), std::vector<std::string>{"refused 49"});

  std::vector<std::string> names;
  for (const std::string& line : Listed(node::ListingKind::kTree, "/ED")) {
    // A line with size -1 and this stamp is taken as a failed entry and marked so, which lets the
    // expected list show which links the tree listing did not follow.
    const bool failed = line.find(" -1  00:00  01-01-1984") != std::string::npos;
    names.push_back(DisplayName(line) + (failed ? " failed" : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ED/out failed", "ED/secret failed", "ED/T/",
                                             "ED/T/also", "ED/T/f", "ED/T/up failed"}));

  // Removing through the link deletes the link itself: the outside file keeps its content and
  // remains the only name there.
  ASSERT_TRUE(Client().RemoveFile("/ED/SECRET")) << Client().LastFailure().message;
  EXPECT_EQ(ReadWhole(outside_.File("secret.txt")), kSecret);
  EXPECT_EQ(outside_.Names(), std::vector<std::string>{"secret.txt"});
}

TEST_F(HostNamesTest, MessagesAndPathsReachTheLogInUtf8) {
  testutil::ScopedLogMask mask(LOG_USER_MESSAGES | LOG_TRANSACTIONS);
  // The message and the path go out in the node's single-byte spelling; the log must hold their
  // UTF-8 bytes, the message's last byte becoming a three-byte sequence.
  ASSERT_TRUE(Client().SendMessage("Gr\xFC\xDFt \x80")) << Client().LastFailure().message;
  server_.WriteFile("M\xC3\xBCll.txt", "x");
  EXPECT_EQ(Get("/ED/M\xDCLL.TXT"), "x");
  EXPECT_TRUE(server_.WaitForLog("Gr\xC3\xBC\xC3\x9Ft \xE2\x82\xAC"));
  EXPECT_TRUE(server_.WaitForLog("[Lodex] >> Copy /ED/M\xC3\x9CLL.TXT > /ST08/ ( SERVER )"));
}

}  // namespace
