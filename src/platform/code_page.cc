/*
 * Converts between code page 1252 bytes, UTF-8 and UTF-16, and folds 1252 letters to upper case.
 * One 32-entry table maps 0x80..0x9F in both directions, and every other byte below 0x100 stands
 * for the code point of its own value. SequenceLength decides which UTF-8 sequences are
 * well-formed. That drives IsValidUtf8, NextCodePoint and the mixed-text conversion, which keeps
 * valid UTF-8 as it is and reads any other byte as 1252.
 */
#include "platform/code_page.h"

#include <cstdio>

namespace platform {
namespace {

// Code points of 0x80..0x9F. Everything else below 0x100 is Latin-1, the
// byte's own value.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

// CodePageFromHost writes this byte for a code point that has no place in the code page.
constexpr uint8_t kReplacement = '?';

// The byte count, from one to four, is picked by the code point's range. For example, U+20AC (the
// entry for 0x80) lies below 0x10000, so it becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at text[at], or 0 when there is none.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const size_t left = text.size() - at;
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (lead < 0xE0) return left >= 2 && IsContinuation(byte(1)) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !IsContinuation(byte(1)) || !IsContinuation(byte(2))) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (lead < 0xF5) {
    if (left < 4 || !IsContinuation(byte(1)) || !IsContinuation(byte(2)) ||
        !IsContinuation(byte(3))) {
      return 0;
    }
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Lead bytes F5..FF would start code points above U+10FFFF, so no well-formed sequence begins
  // with them.
  return 0;
}

}  // namespace

char32_t CodePageToUnicode(uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte;
}

bool UnicodeToCodePage(char32_t c, uint8_t* byte) {
  if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
    *byte = static_cast<uint8_t>(c);
    return true;
  }
  // This is a linear search of the 32 entries. A code point found nowhere returns false and leaves
  // *byte untouched, which CodePageFromHost relies on to keep its '?'.
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) {
      *byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string Utf8FromCodePage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) AppendUtf8(CodePageToUnicode(static_cast<uint8_t>(c)), &out);
  return out;
}

std::string Utf8FromMixedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A byte that starts no well-formed sequence is read as a 1252 byte. So C3 A9 stays é, and a
  // lone E9 also becomes é, written as C3 A9.
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceLength(text, at);
    if (n > 0) {
      out.append(text.substr(at, n));
      at += n;
    } else {
      AppendUtf8(CodePageToUnicode(static_cast<uint8_t>(text[at++])), &out);
    }
  }
  return out;
}

bool IsHiddenControl(char32_t c) {
  // This flags C0 controls, DEL, C1 controls, and the Unicode bidirectional marks, embeddings,
  // overrides and isolates, which can change how text reads without being seen.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapedControls(std::string_view text) {
  const std::string utf8 = Utf8FromMixedText(text);
  std::string out;
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const size_t start = at;
    const char32_t c = NextCodePoint(utf8, &at);
    if (!IsHiddenControl(c)) {
      out.append(utf8, start, at - start);
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, c < 0x80 ? "\\x%02X" : "\\u%04X",
                  static_cast<unsigned>(c));
    out += escaped;
  }
  return out;
}

bool Utf8FromUtf16(std::string_view text, bool littleEndian, std::string* out) {
  // An odd byte count cannot be made of whole 16-bit units.
  if (text.size() % 2 != 0) return false;
  const auto unit = [&text, littleEndian](size_t at) {
    const auto first = static_cast<uint8_t>(text[at]);
    const auto second = static_cast<uint8_t>(text[at + 1]);
    return static_cast<char32_t>(littleEndian ? first | second << 8 : first << 8 | second);
  };
  out->clear();
  for (size_t at = 0; at < text.size(); at += 2) {
    char32_t c = unit(at);
    // A low surrogate with no high one before it, or a high one with no low one after it, fails
    // the whole text; *out then holds what was converted up to that point.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 2 >= text.size()) return false;
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    AppendUtf8(c, out);
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceLength(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

char32_t NextCodePoint(std::string_view text, size_t* at) {
  const size_t n = SequenceLength(text, *at);
  const auto byte = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(text[*at + i]));
  };
  char32_t c = 0;
  switch (n) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    case 4:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
          (byte(3) & 0x3F);
      break;
    default:  // not well-formed: the byte as it is, so that the caller moves on
      c = byte(0);
      *at += 1;
      return c;
  }
  *at += n;
  return c;
}

std::string CodePageFromHost(std::string_view text) {
  // Text that is not valid UTF-8 is taken as already being in the code page and is returned
  // unchanged.
  if (!IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint8_t byte = kReplacement;
    UnicodeToCodePage(NextCodePoint(text, &at), &byte);
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

uint8_t FoldCodePageCase(uint8_t byte) {
  if (byte >= 'a' && byte <= 'z') return static_cast<uint8_t>(byte - 0x20);
  // à..þ to À..Þ, except ÷ (0xF7), which has no case.
  if (byte >= 0xE0 && byte <= 0xFE && byte != 0xF7) return static_cast<uint8_t>(byte - 0x20);
  // Bytes with no capital in the code page, such as µ (0xB5) and ß (0xDF), come back as they are.
  switch (byte) {
    case 0x9A: return 0x8A;  // š Š
    case 0x9C: return 0x8C;  // œ Œ
    case 0x9E: return 0x8E;  // ž Ž
    case 0xFF: return 0x9F;  // ÿ Ÿ
    default: return byte;
  }
}

std::string FoldCodePageCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(FoldCodePageCase(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace platform
