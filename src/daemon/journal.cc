#include "daemon/journal.h"

#include "platform/code_page.h"
#include "server/path_check.h"

namespace lodexd {

namespace {

constexpr char kErrorPriority[] = "<3>";    // LOG_ERR
constexpr char kWarningPriority[] = "<4>";  // LOG_WARNING
constexpr char kInfoPriority[] = "<6>";     // LOG_INFO

}  // namespace

const char* JournalPrefix(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo: return kInfoPriority;
    case LogSeverity::kWarning: return kWarningPriority;
    case LogSeverity::kError: break;
  }
  return kErrorPriority;
}

std::string StderrLines(std::string_view line, LogSeverity severity, bool journal) {
  const std::string text = platform::Utf8FromMixedText(line);
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("\r\n", start);
    if (journal) out += JournalPrefix(severity);
    // Escaped: a control character from a settings value or a node's text
    // must not reach an operator's terminal raw (ESC [ 2 J clears it).
    out += ShownText(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    if (start == text.size()) break;  // a trailing break ends the text, it adds no line
  }
  return out;
}

}  // namespace lodexd
