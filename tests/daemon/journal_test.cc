// The daemon's stderr lines: the journal's priority prefix, valid UTF-8 for
// every line, line breaks inside a line, control characters escaped.
#include "daemon/journal.h"

#include <gtest/gtest.h>

#include <string>

namespace lodexd {
namespace {

TEST(JournalPrefixTest, ErrorsAreErrWarningsWarningInfoIsInfo) {
  EXPECT_STREQ(JournalPrefix(LogSeverity::kError), "<3>");
  EXPECT_STREQ(JournalPrefix(LogSeverity::kWarning), "<4>");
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
       "<4>[PDVSocket] sendto() failed\n"},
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
      // What a settings value or a node brings is shown, not obeyed by a
      // terminal.
      {"[Main] Error: ListenAddress=\x1b]0;pwned\x07 is no IPv4 address", LogSeverity::kError,
       true, "<3>[Main] Error: ListenAddress=\\x1B]0;pwned\\x07 is no IPv4 address\n"},
      {"AllowFrom: \"\xc2\x9b" "2J\x7f\"", LogSeverity::kWarning, false,
       "AllowFrom: \"\\u009B2J\\x7F\"\n"},
      {"Pr\xfc" "fung", LogSeverity::kInfo, false, "Pr\xc3\xbc" "fung\n"},  // code page 1252
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StderrLines(c.line, c.severity, c.journal), c.written)
        << "'" << c.line << "' journal " << c.journal;
  }
}

}  // namespace
}  // namespace lodexd
