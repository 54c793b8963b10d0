// Normalising node paths and translating them through the path map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fake_lodex.h"
#include "platform/host_files.h"
#include "server/jobs.h"
#include "server/pathmap.h"

namespace {

// Each case is one NormalisePath call, expecting 0 with the given text or -1 where the table holds
// nullptr: "." parts drop, ".." removes the part before it, doubled and trailing separators
// collapse, parts such as ".x" or "..y" are ordinary names, and a path that climbs above its first
// part or leaves nothing fails.
TEST(NormalisePath, ExamplesAndFailures) {
  struct Case {
    const char* src;
    const char* result;  // nullptr: fails
  };
  const Case cases[] = {
      {"/ED/./x/../y", "/ED/y"},
      {"ED//x/", "ED/x"},
      {"./ED", "ED"},
      {"/ED/..", nullptr},
      {"/..", nullptr},
      {"../x", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"///", nullptr},
      {".", nullptr},
      {"/ED/a/b/../../c", "/ED/c"},
      {"/ED/.x/..y", "/ED/.x/..y"},
      {".x/y", ".x/y"},
      // A backslash separates parts just like '/'.
      {"/ED\\sub\\f.txt", "/ED/sub/f.txt"},
      {"/ED/..\\..\\etc/passwd", nullptr},
      {"/ED/x\\..\\y", "/ED/y"},
      {"ED\\..", nullptr},
  };
  for (const Case& c : cases) {
    // The buffer is NORMALISED_PATH_SIZE bytes, the size the length limits in the next test are
    // measured against.
    char buffer[NORMALISED_PATH_SIZE];
    const int rc = NormalisePath(c.src, buffer);
    if (c.result) {
      EXPECT_EQ(rc, 0) << c.src;
      EXPECT_STREQ(buffer, c.result) << c.src;
    } else {
      EXPECT_EQ(rc, -1) << c.src;
    }
  }
}

TEST(NormalisePath, PartAndResultLengthLimits) {
  char buffer[NORMALISED_PATH_SIZE];
  // A part of 258 characters is taken, one of 259 fails the whole path.
  EXPECT_EQ(NormalisePath(("/" + std::string(258, 'a')).c_str(), buffer), 0);
  // The result keeps the leading '/', so the 258-character part gives 259 characters.
  EXPECT_EQ(std::strlen(buffer), 259u);
  EXPECT_EQ(NormalisePath(("/" + std::string(259, 'a')).c_str(), buffer), -1);
  // 259 characters in all fit; 260 do not.
  EXPECT_EQ(NormalisePath(("/ED/" + std::string(255, 'c')).c_str(), buffer), 0);
  // "/ED/" plus 256 characters is 260 in all, one over the limit, although the part alone would be
  // taken.
  EXPECT_EQ(NormalisePath(("/ED/" + std::string(256, 'c')).c_str(), buffer), -1);
  // 4 + 200 + 1 + 60 gives 265 characters: every part fits, the whole does not.
  EXPECT_EQ(NormalisePath(("/ED/" + std::string(200, 'c') + "/" + std::string(60, 'd')).c_str(),
                          buffer),
            -1);
}

class TranslateTest : public ::testing::Test {
 protected:
  // Translates node path with the given map; returns the host path or "FAIL".
  std::string Translate(const std::vector<PathRow>& map, const std::string& nodePath) {
    // Each call installs the map in the fake and starts from a fresh job, so no host path from an
    // earlier case carries into the next.
    lodex_.SetPaths(map);
    job_ = std::make_unique<Auftrag>();
    // Copies at most sizeof node_path - 1 bytes, leaving room for the terminating zero.
    std::strncpy(job_->node_path, nodePath.c_str(), sizeof job_->node_path - 1);
    return TranslatePath(job_.get()) ? job_->host_path : "FAIL";
  }

  FakeLodex lodex_;
  std::unique_ptr<Auftrag> job_;
};

TEST_F(TranslateTest, Examples) {
  struct Case {
    std::vector<PathRow> map;
    const char* nodePath;
    const char* hostPath;
  };
  // The prefix matches regardless of letter case; the first matching row wins even over a longer
  // one later ("/E" leaves "D/f" as the rest); a prefix need not end at a part boundary ("/EDX");
  // the rest's separators become backslashes; a bare drive "D:" gains a backslash, while a
  // trailing one on "C:\data\" is dropped when nothing follows.
  const Case cases[] = {
      {{{"/ED", "D:\\data"}}, "/ED/sub/f.txt", "D:\\data\\sub\\f.txt"},
      {{{"/ED", "D:\\data"}}, "/ed/sub/F.txt", "D:\\data\\sub\\F.txt"},
      {{{"/ED", "D:\\"}}, "/ED", "D:\\"},
      {{{"/ED", "D:\\"}}, "/ED/f", "D:\\\\f"},
      {{{"/ED", "C:\\data\\"}}, "/ED/", "C:\\data"},
      {{{"/E", "X:\\e"}, {"/ED", "Y:\\ed"}}, "/ED/f", "X:\\e\\D\\f"},
      {{{"/ED", "D:"}}, "/ED", "D:\\"},
      {{{"/ED", "/srv/vestral/ed"}}, "/ED/a/b.txt", "/srv/vestral/ed\\a\\b.txt"},
      {{{"/ED", "/srv/vestral/ed"}}, "/ED", "/srv/vestral/ed"},
      {{{"/ED", "/srv/vestral/ed"}}, "/EDX/a", "/srv/vestral/ed\\X\\a"},
      {{{"/ED", "/srv/ed"}}, "/XX/a", "FAIL"},
      {{}, "/ED/a", "FAIL"},
      {{{"/ED", ""}}, "/ED/a", "FAIL"},
      {{{"", "/srv/ed"}}, "/ED/a", "FAIL"},
      {{{"/ED", "\\"}}, "/ED", "FAIL"},  // fewer than 2 characters left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Translate(c.map, c.nodePath), c.hostPath) << c.nodePath;
  }
}

// The host layer gets the row's prefix, which it trusts, apart from the
// node's rest, which it resolves below it.
TEST_F(TranslateTest, TheJobKeepsWhereThePrefixEnds) {
  struct Case {
    std::vector<PathRow> map;
    const char* nodePath;
    const char* prefix;
    const char* rest;
  };
  // A trailing backslash on the host directory is dropped when no rest follows ("/srv/ed\" with
  // "/ED/"), a trailing '/' stays, and the rest keeps the node's bytes unconverted, with backslash
  // separators.
  const Case cases[] = {
      {{{"/ED", "/srv/ed"}}, "/ED/sub/F\xFC.txt", "/srv/ed", "\\sub\\F\xFC.txt"},
      {{{"/ED", "/srv/ed/"}}, "/ed/a", "/srv/ed/", "\\a"},
      {{{"/ED", "/srv/ed"}}, "/EDX/a", "/srv/ed", "\\X\\a"},
      {{{"/ED", "/srv/ed"}}, "/ED", "/srv/ed", ""},
      {{{"/ED", "/srv/ed\\"}}, "/ED/", "/srv/ed", ""},
      {{{"/ED", "D:"}}, "/ED", "D:\\", ""},
      {{{"/ED", "D:\\"}}, "/ED/f", "D:\\", "\\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodePath);
    ASSERT_NE(Translate(c.map, c.nodePath), "FAIL");
    const platform::HostPath path = HostPathOf(*job_);
    EXPECT_EQ(path.prefix, c.prefix);
    EXPECT_EQ(path.rest, c.rest);
    EXPECT_FALSE(path.followLinksOutside);
  }
  // ShownHostPath writes the last job's "D:\" and "\f" with '/' separators and without the doubled
  // one: "D:/f".
  EXPECT_EQ(ShownHostPath(*job_), "D:/f");

  // With followLinksOutside set in the map the flag reaches the job's host path, and the shown
  // path gives the node's high byte in UTF-8.
  lodex_.SetPaths({{"/ED", "/srv/ed"}}, /*followLinksOutside=*/true);
  std::strcpy(job_->node_path, "/ED/\xC4rger");
  ASSERT_EQ(TranslatePath(job_.get()), 1);
  EXPECT_TRUE(HostPathOf(*job_).followLinksOutside);
  EXPECT_EQ(ShownHostPath(*job_), "/srv/ed/\xC3\x84rger");
}

TEST_F(TranslateTest, LongNodePathIsTranslatedWholeButKeptAtSeventySeven) {
  // 4 + 96 = 100 characters, more than the 77 the job keeps.
  const std::string nodePath = "/ED/" + std::string(96, 'n');
  ASSERT_EQ(nodePath.size(), 100u);
  EXPECT_EQ(Translate({{"/ED", "/srv"}}, nodePath), "/srv\\" + std::string(96, 'n'));
  // node_path is cut to 77 characters only after the host path was built from the full text.
  EXPECT_EQ(std::string(job_->node_path), nodePath.substr(0, 77));
}

// The longest prefix (510 characters) and the longest node path a record
// carries (239 characters) still give a complete host path.
TEST_F(TranslateTest, LongestPrefixAndPathGiveACompleteHostPath) {
  const std::string prefix(510, 'p');
  const std::string rest(235, 'a');
  // "/ED/" plus 235 characters is the 239-character node path; the host path holds all 510 + 1 +
  // 235 = 746 characters without truncation.
  EXPECT_EQ(Translate({{"/ED", prefix}}, "/ED/" + rest), prefix + "\\" + rest);
}

TEST_F(TranslateTest, WithoutInterfaceNothingTranslates) {
  lodex_.SetPaths({{"/ED", "/srv"}});
  // An engine built with a null interface and made current by the scope makes TranslatePath return
  // 0 although the map has a matching row.
  Engine engine(nullptr);
  CurrentEngineScope current(engine);
  Auftrag job;
  std::strcpy(job.node_path, "/ED/a");
  EXPECT_EQ(TranslatePath(&job), 0);
}

// Whatever a node sends, a translated path names nothing outside its prefix:
// resolving it as the host does must stay below the prefix directory.
TEST_F(TranslateTest, HostilePathsStayUnderTheirPrefix) {
  const std::string prefix = "/srv/vestral/ed";
  // Entries climb through "..", mix '/' and '\', hide dots after a prefix as in "/ED..", or are
  // empty, overlong or all separators; a failed translation also counts as an acceptable outcome.
  const std::vector<std::string> hostile = {
      "/ED/../etc/passwd",
      "/ED/..\\..\\etc/passwd",
      "/ED/x/..\\..\\..\\etc",
      "/ED..",
      "/ED../x",
      "/ED..\\x",
      "/ED.\\..\\x",
      "/ED\\..\\..",
      "/ED/./../..",
      "/ED/...",
      "/ED/....//x",
      "/ED/.hidden/../../x",
      "./ED/../..",
      "ED/../../x",
      "/ED/" + std::string(258, '.'),
      "/ED/" + std::string(300, 'a'),
      "/ED" + std::string(250, '/') + "x",
      "",
      "/",
      "//////",
      "/ED/a/../../../../../../../../../../../../etc/shadow",
      "/ed/..",
  };
  for (const std::string& nodePath : hostile) {
    // The second row maps everything else under "/" to /srv/root, so a path that slips past "/ED"
    // must still land below one of the two host directories.
    const std::string host = Translate({{"/ED", prefix}, {"/", "/srv/root"}}, nodePath);
    if (host == "FAIL") continue;
    // Resolve the native path lexically, as the kernel would walk it.
    const std::string native = platform::ToNativePath(host);
    std::vector<std::string> parts;
    size_t start = 0;
    bool escaped = false;
    // Splits on '/' as the kernel walks a path: empty and "." parts are skipped, and ".." pops the
    // last part or, with none left, marks the path as escaping above the root.
    for (size_t i = 0; i <= native.size(); ++i) {
      if (i == native.size() || native[i] == '/') {
        const std::string part = native.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
          parts.push_back(part);
        } else if (parts.empty()) {
          escaped = true;
        } else {
          parts.pop_back();
        }
      }
    }
    std::string resolved;
    for (const auto& p : parts) resolved += "/" + p;
    // A bare prefix check would accept "/srv/vestral/edx", so the comparison demands the prefix
    // itself or the prefix followed by '/'.
    const bool underEd = resolved == prefix || resolved.rfind(prefix + "/", 0) == 0;
    const bool underRoot = resolved == "/srv/root" || resolved.rfind("/srv/root/", 0) == 0;
    EXPECT_FALSE(escaped) << nodePath << " -> " << host;
    EXPECT_TRUE(underEd || underRoot) << nodePath << " -> " << host << " -> " << resolved;
    // And the path never holds a climbing part at all.
    EXPECT_EQ(native.find("/../"), std::string::npos) << host;
    EXPECT_NE(native.size() >= 3 ? native.substr(native.size() - 3) : "", "/..") << host;
  }
}

}  // namespace
