// The daemon's stderr lines: the journal's priority prefix, valid UTF-8 for
// every line, line breaks inside a line, and JOURNAL_STREAM's value.
#include "daemon/journal.h"

#include <gtest/gtest.h>

#include <string>

namespace lodexd {
namespace {

TEST(JournalPrefixTest, ErrorsAndWarningsAreErrInfoIsInfo) {
  EXPECT_STREQ(JournalPrefix(LogSeverity::kError), "<3>");
  EXPECT_STREQ(JournalPrefix(LogSeverity::kWarning), "<3>");
  EXPECT_STREQ(JournalPrefix(LogSeverity::kInfo), "<6>");
}

TEST(StderrLinesTest, PrefixOnlyForTheJournalAndOnEveryOutputLine) {
  const struct {
    const char* line;
    LogSeverity severity;
    bool journal;
    const char* written;
  } cases[] = {
      {"[Socket] Listening on UDP port 4711.", LogSeverity::kInfo, false,
       "[Socket] Listening on UDP port 4711.\n"},
      {"[Socket] Listening on UDP port 4711.", LogSeverity::kInfo, true,
       "<6>[Socket] Listening on UDP port 4711.\n"},
      {"[Lodex] Error/Warning: x", LogSeverity::kError, true, "<3>[Lodex] Error/Warning: x\n"},
      {"[PDVSocket] sendto() failed", LogSeverity::kWarning, true,
       "<3>[PDVSocket] sendto() failed\n"},
      {"[PDVSocket] sendto() failed", LogSeverity::kWarning, false,
       "[PDVSocket] sendto() failed\n"},
      {"", LogSeverity::kInfo, true, "<6>\n"},
      // A text with breaks inside: each part is a line of its own, so the
      // journal files none of them without a priority.
      {"a\nb", LogSeverity::kError, true, "<3>a\n<3>b\n"},
      {"a\r\nb\rc", LogSeverity::kInfo, true, "<6>a\n<6>b\n<6>c\n"},
      {"a\n\nb", LogSeverity::kInfo, false, "a\n\nb\n"},
      {"a\n", LogSeverity::kInfo, true, "<6>a\n"},
      {"a\r\n", LogSeverity::kInfo, true, "<6>a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StderrLines(c.line, c.severity, c.journal), c.written)
        << "'" << c.line << "' journal " << c.journal;
  }
}

TEST(ToValidUtf8Test, ValidSequencesStayOtherBytesAreTakenAsLatin1) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},             // UTF-8 "Grüße"
      {"[Main] Ung\xFCltige", "[Main] Ung\xC3\xBCltige"},               // Latin-1 ü
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // € and an emoji
      {"\xC3", "\xC3\x83"},                                             // cut sequence at the end
      {"\xC3(", "\xC3\x83("},                                           // lead without its follower
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                  // overlong '/'
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},                      // a surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},          // above U+10FFFF
      {"\xFF", "\xC3\xBF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
}

TEST(ParseJournalStreamTest, DeviceColonInodeInDecimal) {
  const struct {
    const char* value;
    bool ok;
    uint64_t device;
    uint64_t inode;
  } cases[] = {
      {"8:12345", true, 8, 12345},
      {"0:0", true, 0, 0},
      {"18446744073709551615:1", true, 18446744073709551615u, 1},
      {nullptr, false, 0, 0},
      {"", false, 0, 0},
      {"8", false, 0, 0},
      {"8:", false, 0, 0},
      {":5", false, 0, 0},
      {"8:5:1", false, 0, 0},
      {"8: 5", false, 0, 0},
      {"-8:5", false, 0, 0},
      {"0x8:5", false, 0, 0},
      {"18446744073709551616:1", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t device = 7;
    uint64_t inode = 7;
    EXPECT_EQ(ParseJournalStream(c.value, &device, &inode), c.ok) << (c.value ? c.value : "null");
    if (c.ok) {
      EXPECT_EQ(device, c.device);
      EXPECT_EQ(inode, c.inode);
    }
  }
}

}  // namespace
}  // namespace lodexd
