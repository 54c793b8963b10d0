#include "daemon/journal.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace lodexd {

namespace {

constexpr char kErrorPriority[] = "<3>";  // LOG_ERR
constexpr char kInfoPriority[] = "<6>";   // LOG_INFO

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Only the second byte has the narrowed range; the others are 80..BF.
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

const char* JournalPrefix(LogSeverity severity) {
  return severity == LogSeverity::kInfo ? kInfoPriority : kErrorPriority;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string StderrLines(std::string_view line, LogSeverity severity, bool journal) {
  const std::string text = ToValidUtf8(line);
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("\r\n", start);
    if (journal) out += JournalPrefix(severity);
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    if (start == text.size()) break;  // a trailing break ends the text, it adds no line
  }
  return out;
}

bool ParseJournalStream(const char* value, uint64_t* device, uint64_t* inode) {
  if (value == nullptr) return false;
  const char* end = value + std::strlen(value);
  const char* colon = std::strchr(value, ':');
  if (colon == nullptr || colon == value || colon + 1 == end) return false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  const auto [devEnd, devError] = std::from_chars(value, colon, dev, 10);
  const auto [inoEnd, inoError] = std::from_chars(colon + 1, end, ino, 10);
  if (devError != std::errc() || devEnd != colon || inoError != std::errc() || inoEnd != end) {
    return false;
  }
  *device = dev;
  *inode = ino;
  return true;
}

}  // namespace lodexd
