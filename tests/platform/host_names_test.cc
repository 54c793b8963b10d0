// The nodes' host's rules for names on this host: the parts a node may
// give, and the order of listings.
#include "platform/host_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(NodeNamePartTest, TrailingDotsAndSpacesAreDropped) {
  const struct {
    const char* part;
    const char* name;
  } kCases[] = {
      {"FILE.TXT", "FILE.TXT"},     {"FILE.TXT.", "FILE.TXT"},
      {"FILE.TXT . .", "FILE.TXT"}, {"FILE   ", "FILE"},
      {"a.b.c...", "a.b.c"},        {" leading stays", " leading stays"},
      {".hidden", ".hidden"},       {"in ner. dots", "in ner. dots"},
      {"\xC4rger.", "\xC4rger"},
  };
  for (const auto& c : kCases) {
    std::string name;
    EXPECT_EQ(NodeNamePart(c.part, &name), 0) << c.part;
    EXPECT_EQ(name, c.name) << c.part;
  }
}

TEST(NodeNamePartTest, ForbiddenCharactersAndEmptyNamesAreRefused) {
  std::vector<std::string> refused = {"a<b",   "a>b", "C:",  "file:stream", "say\"", "a|b",
                                      "what?", "*.*", "...", " . ",         ". .",   ""};
  for (int code = 1; code <= 31; ++code) refused.push_back("x" + std::string(1, char(code)) + "y");
  for (const std::string& part : refused) {
    std::string name = "untouched";
    EXPECT_EQ(NodeNamePart(part, &name), EINVAL) << part;
    EXPECT_EQ(name, "untouched") << part;
  }
  // DEL, and the bytes above it, are name characters on the nodes' host.
  std::string name;
  EXPECT_EQ(NodeNamePart("\x7Fok\x80\xFF", &name), 0);
  EXPECT_EQ(name, "\x7Fok\x80\xFF");
}

TEST(ListingOrderTest, NamesCompareUpperCasedCodeUnitByCodeUnit) {
  // As the nodes' host lists them. UTF-8 names, and one in the nodes' own
  // bytes (0xE4, 'a' with umlaut), among them.
  const std::vector<std::string> expected = {
      "!first",
      "#hash",
      "1",
      "10",
      "2",
      "a",
      "B",
      "c.txt",       // '.' (0x2E) before 'O'
      "CONFIG.DAT",  // the same name in two cases: their bytes decide
      "config.dat",
      "c_txt",  // '_' (0x5F) after 'O'
      "Z",
      "[bracket",  // '[' (0x5B) after 'Z'
      "_under",
      "~tilde",
      "\xC3\x84pfel",       // A with umlaut (0xC4)
      "\xE4rger",           // a with umlaut upper-cases to 0xC4 as well
      "\xC3\xA9t\xC3\xA9",  // e acute -> 0xC9
      "\xC3\xBCmlaut",      // u with umlaut -> 0xDC
  };
  std::vector<std::string> sorted(expected.rbegin(), expected.rend());
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return ListingOrderLess(a, b); });
  EXPECT_EQ(sorted, expected);
}

TEST(ListingOrderTest, KeysAreUpperCasedUtf16) {
  const struct {
    const char* name;
    std::u16string key;
  } kCases[] = {
      {"abc", u"ABC"},
      {"\xC3\xA4", u"\u00C4"},
      {"\xE4", u"\u00C4"},                    // the nodes' own byte
      {"\xC3\xBF", u"\u0178"},                // ÿ -> Ÿ
      {"\xCE\xB1", u"\u0391"},                // α -> Α
      {"\xC3\x9F", u"\u00DF"},                // ß has no single upper case letter
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // a surrogate pair stays as it is
  };
  for (const auto& c : kCases) EXPECT_EQ(ListingOrderKey(c.name), c.key) << c.name;
}

}  // namespace
}  // namespace platform
