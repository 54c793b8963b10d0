// Texts at the border between the nodes and this host. The nodes speak code
// page 1252, one byte a character; this host names files and writes its
// settings, log and console in UTF-8. Every conversion between the two
// happens here.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What a byte stands for when a node sends it: its Unicode code point. The
// five codes that code page 1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) stand for U+0081, U+008D, U+008F, U+0090, U+009D, as the nodes' host
// maps them.
char32_t CodePageToUnicode(uint8_t byte);

// The byte for code point c, or false when code page 1252 has none.
bool UnicodeToCodePage(char32_t c, uint8_t* byte);

// A node text in UTF-8 (every byte has a form, so nothing is lost).
std::string Utf8FromCodePage(std::string_view text);

// Text of unknown origin in UTF-8: every well-formed UTF-8 sequence is kept,
// every other byte is read as code page 1252, so the result is always
// well-formed (for the log, whose lines mix host and node texts).
std::string Utf8FromMixedText(std::string_view text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// UTF-16 text (little-endian when littleEndian, else big-endian; no
// byte-order mark) in UTF-8. False when it is not well-formed: an odd
// number of bytes, or a surrogate without its pair.
bool Utf8FromUtf16(std::string_view text, bool littleEndian, std::string* out);

// True for a character that must not reach a terminal or a log raw: C0
// controls, DEL, C1 controls (U+0080 to U+009F) and the format characters
// that reorder or hide what follows (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069).
bool IsHiddenControl(char32_t c);

// Text of unknown origin (as Utf8FromMixedText) with every IsHiddenControl
// character escaped: "\x1B" below U+0080, "\u009B" and "\u202E" above.
// Line breaks included; callers that split lines do so first.
std::string EscapedControls(std::string_view text);

// Decodes well-formed UTF-8 (REQUIRES: IsValidUtf8) one code point at a time
// from *at, advancing it.
char32_t NextCodePoint(std::string_view text, size_t* at);

// A UTF-8 text in code page 1252: a character without a form becomes '?'.
// A text that is not UTF-8 is taken for code page 1252 already (a name that
// an older program wrote in the nodes' own bytes) and stays as it is.
std::string CodePageFromHost(std::string_view text);

// The upper-case letter of a code page 1252 byte ('a' -> 'A', 0xE4 'ä' ->
// 0xC4 'Ä', 0xFF 'ÿ' -> 0x9F 'Ÿ'); any other byte as it is. Names compared
// through it match without regard to letter case as on the nodes' host.
uint8_t FoldCodePageCase(uint8_t byte);
std::string FoldCodePageCase(std::string_view text);

}  // namespace platform
