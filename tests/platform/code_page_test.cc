// Code page 1252 and UTF-8 at the border between the nodes and this host.
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(CodePageTest, EveryByteRoundTripsThroughUtf8) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string node(1, static_cast<char>(byte));
    const std::string utf8 = Utf8FromCodePage(node);
    EXPECT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(CodePageFromHost(utf8), node);
    uint8_t back = 0;
    ASSERT_TRUE(UnicodeToCodePage(CodePageToUnicode(static_cast<uint8_t>(byte)), &back));
    EXPECT_EQ(back, byte);
  }
}

TEST(CodePageTest, BytesBecomeTheirCharacters) {
  const struct {
    const char* node;
    const char* utf8;
  } kCases[] = {
      {"M\xDCLL.TXT", "M\xC3\x9CLL.TXT"},
      {"Messung_\xFC.txt", "Messung_\xC3\xBC.txt"},
      {"\x80", "\xE2\x82\xAC"},          // euro sign
      {"\x8A\x9A", "\xC5\xA0\xC5\xA1"},  // S and s with caron
      {"\x9F\xFF", "\xC5\xB8\xC3\xBF"},  // Y and y with diaeresis
      {"\x99", "\xE2\x84\xA2"},          // trade mark
      {"\xA0\xA9\xB5\xDF", "\xC2\xA0\xC2\xA9\xC2\xB5\xC3\x9F"},
      // The five codes code page 1252 leaves open stand for the C1 controls.
      {"\x81", "\xC2\x81"},
      {"\x8D", "\xC2\x8D"},
      {"\x8F", "\xC2\x8F"},
      {"\x90", "\xC2\x90"},
      {"\x9D", "\xC2\x9D"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf8FromCodePage(c.node), c.utf8) << c.node;
    EXPECT_EQ(CodePageFromHost(c.utf8), c.node) << c.node;
  }
}

TEST(CodePageTest, CharactersWithoutAFormBecomeQuestionMarks) {
  const struct {
    const char* utf8;
    const char* node;
  } kCases[] = {
      {"\xCE\xB1\xCE\xB2", "??"},                 // Greek
      {"a\xE2\x82\xACz\xE6\x97\xA5", "a\x80z?"},  // euro sign, then a CJK character
      {"\xC2\x80", "?"},                          // U+0080 is not the euro sign
      {"\xF0\x9F\x98\x80.txt", "?.txt"},          // beyond the BMP: one character, one '?'
      {"\xC4\xB1", "?"},                          // dotless i
  };
  for (const auto& c : kCases) EXPECT_EQ(CodePageFromHost(c.utf8), c.node) << c.utf8;
}

TEST(CodePageTest, TextThatIsNoUtf8StaysAsItIs) {
  // Names that older programs wrote in the nodes' own bytes, and broken
  // sequences of every kind.
  const char* kCases[] = {
      "M\xDCLL",  // 0xDC then 'F': no continuation
      "\xE4\xF6\xFC",
      "\xC3",              // cut short
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\x80",
  };
  for (const char* text : kCases) {
    EXPECT_FALSE(IsValidUtf8(text)) << text;
    EXPECT_EQ(CodePageFromHost(text), text);
  }
  for (const char* text : {"", "ascii", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                           "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(IsValidUtf8(text)) << text;
  }
}

TEST(CodePageTest, CaseFoldsTheLettersOfTheCodePage) {
  const struct {
    const char* text;
    const char* folded;
  } kCases[] = {
      {"readme.txt", "README.TXT"},
      {"\xE4\xF6\xFC", "\xC4\xD6\xDC"},                  // umlauts
      {"\xE9\xE8\xEA\xE7\xF1", "\xC9\xC8\xCA\xC7\xD1"},  // accents, cedilla, tilde
      {"\xE0\xFE", "\xC0\xDE"},                          // the ends of the range
      {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F"},
      // No case: sharp s, division sign, micro sign, digits and signs.
      {"\xDF\xF7\xB5_09-~", "\xDF\xF7\xB5_09-~"},
      {"ALREADY \xC4", "ALREADY \xC4"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FoldCodePageCase(c.text), c.folded) << c.text;
  for (int byte = 0; byte < 256; ++byte) {
    const uint8_t folded = FoldCodePageCase(static_cast<uint8_t>(byte));
    EXPECT_EQ(FoldCodePageCase(folded), folded) << byte;  // folding twice changes nothing
  }
}

// Log lines mix host texts (UTF-8) and node texts (code page 1252): every
// well-formed UTF-8 sequence stays, every other byte is read as code page
// 1252, and the result is always well-formed.
TEST(CodePageTest, MixedTextBecomesWellFormedUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},             // UTF-8 "Grüße"
      {"[Main] Ung\xFCltige", "[Main] Ung\xC3\xBCltige"},               // 1252 ü
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // € and an emoji
      {"\x80", "\xE2\x82\xAC"},                                         // 1252 €
      {"\xC3", "\xC3\x83"},                                             // cut sequence at the end
      {"\xC3(", "\xC3\x83("},                                           // lead without its follower
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                  // overlong '/'
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                 // a surrogate
      {"\xF4\x90\x81", "\xC3\xB4\xC2\x90\xC2\x81"},                      // above U+10FFFF
      {"\xFF", "\xC3\xBF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const std::string out = Utf8FromMixedText(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(out)) << c.in;
  }
}

// UTF-16 as a desktop editor saves it, in either byte order; what is not
// well-formed is refused rather than guessed at.
TEST(Utf16Test, DecodedInEitherByteOrderOrRefused) {
  const struct {
    std::string le;  // little-endian bytes; the big-endian case swaps each pair
    bool ok;
    std::string utf8;
  } cases[] = {
      {std::string("A\0=\0", 4), true, "A="},
      {std::string("\xDC\0", 2), true, "\xC3\x9C"},                      // Ü
      {std::string("\xAC\x20", 2), true, "\xE2\x82\xAC"},               // €
      {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},  // a pair: U+1F600
      {std::string("\x3D\xD8", 2), false, ""},                          // a high surrogate alone
      {std::string("\x00\xDE" "A\0", 4), false, ""},                    // a low surrogate first
      {std::string("A\0B", 3), false, ""},                               // an odd byte count
      {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string be = c.le;
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    for (const auto& [bytes, little] : {std::pair{c.le, true}, std::pair{be, false}}) {
      std::string out;
      EXPECT_EQ(Utf8FromUtf16(bytes, little, &out), c.ok) << c.utf8 << " little=" << little;
      if (c.ok) {
        EXPECT_EQ(out, c.utf8);
      }
    }
  }
}

// What must not reach a terminal raw is escaped; letters of any script,
// and the code page's own bytes, are not.
TEST(EscapedControlsTest, ControlsAndReorderingMarksAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain /ED/a.txt", "plain /ED/a.txt"},
      {"\x1b[2J\x07", "\\x1B[2J\\x07"},
      {"a\nb\tc", "a\\x0Ab\\x09c"},
      {"del\x7f", "del\\x7F"},
      {"\xC2\x9B" "2J", "\\u009B2J"},                   // C1 CSI
      {"R\xE2\x80\xAE" "TL", "R\\u202ETL"},            // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},  // isolates
      {"Pr\xC3\xBC" "fung \xD0\x96", "Pr\xC3\xBC" "fung \xD0\x96"},
      {"Pr\xFC" "fung", "Pr\xC3\xBC" "fung"},            // code page 1252 read as such
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},                 // a space, not a control
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform
