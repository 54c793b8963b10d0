/*
 * Implements the nodes' naming rules on the host side. NodeNamePart checks and trims one path
 * part. ReplacementName and IsReplacementName make and recognise the server's temporary names in
 * both forms, and OlderReplacementNamePid reads the process id from the older form.
 * ListingOrderKey and ListingOrderLess order names by their upper-cased UTF-16 units, through a
 * table built on first use and shared by all threads.
 */
#include "platform/host_names.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/code_page.h"

namespace platform {
namespace {

// IsForbidden adds the control bytes 1..31 to these.
constexpr std::string_view kForbidden = "<>:\"|?*";

// Temporary names: kReplacementStem "-<pid>-<n>" kReplacementSuffix; an
// older version's: kReplacementStem ":<pid>:<n>".
constexpr std::string_view kReplacementStem = ".~lodex";
constexpr std::string_view kReplacementSuffix = ".tmp";
constexpr std::string_view kOlderReplacementStart = ".~lodex:";

// Only ASCII letters change; bytes of 0x80 and up stay as they are, so the stems match without
// regard to case and without a locale.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool StartsWith(std::string_view text, std::string_view start) {
  // substr clamps, so text shorter than start compares unequal.
  return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Takes c from the front of *text.
bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

// Takes one or more decimal digits from the front of *text.
bool TakeDigits(std::string_view* text) {
  size_t n = 0;
  while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') ++n;
  text->remove_prefix(n);
  return n > 0;
}

bool IsForbidden(uint8_t c) {
  return (c >= 1 && c <= 31) || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The upper case of every UTF-16 code unit, made once: the Unicode simple
// upper-case mapping of the C.UTF-8 locale, which every Debian system has.
// Without it only the letters of code page 1252 are mapped.
class UpperCaseTable {
 public:
  // If newlocale fails, only characters that code page 1252 holds are folded, and every other unit
  // maps to itself.
  UpperCaseTable() {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (uint32_t unit = 0; unit < table_.size(); ++unit) {
      char32_t upper = unit;
      // Surrogate halves never reach towupper_l; they take the code-page branch.
      const bool surrogate = unit >= 0xD800 && unit < 0xE000;
      if (utf8 != static_cast<locale_t>(nullptr) && !surrogate) {
        upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(unit), utf8));
      } else if (uint8_t byte = 0; UnicodeToCodePage(unit, &byte)) {
        upper = CodePageToUnicode(FoldCodePageCase(byte));
      }
      // An upper case beyond U+FFFF cannot be one unit, so such a unit keeps itself.
      table_[unit] = upper < 0x10000 ? static_cast<char16_t>(upper) : static_cast<char16_t>(unit);
    }
    if (utf8 != static_cast<locale_t>(nullptr)) freelocale(utf8);
  }
  char16_t operator[](char16_t unit) const { return table_[unit]; }

 private:
  std::array<char16_t, 0x10000> table_;
};

const UpperCaseTable& UpperCase() {
  // Thread-safe static initialisation builds it once; leaking it keeps it alive while threads
  // still use it at exit.
  static const auto* table = new UpperCaseTable;  // never destroyed: used from any thread
  return *table;
}

void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  // U+1F600: c is 0xF600, giving 0xD800 + 0x3D = 0xD83D and then 0xDC00 + 0x200 = 0xDE00.
  out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

int NodeNamePart(std::string_view part, std::string* name) {
  size_t end = part.size();
  while (end > 0 && (part[end - 1] == '.' || part[end - 1] == ' ')) --end;
  if (end == 0) return EINVAL;
  for (size_t i = 0; i < end; ++i) {
    if (IsForbidden(static_cast<uint8_t>(part[i]))) return EINVAL;
  }
  // The trimmed name is checked, so adding trailing dots cannot reach a temporary file.
  if (IsReplacementName(part.substr(0, end))) return EINVAL;
  name->assign(part.data(), end);
  return 0;
}

std::string ReplacementName(long pid, unsigned long long n) {
  return std::string(kReplacementStem) + "-" + std::to_string(pid) + "-" + std::to_string(n) +
         std::string(kReplacementSuffix);
}

bool IsReplacementName(std::string_view hostName) {
  // Most names fail at their first two characters, without a copy.
  if (hostName.size() <= kReplacementStem.size() || hostName.substr(0, 2) != ".~") return false;
  const std::string name = AsciiLower(hostName);
  std::string_view rest = name;
  // Any name with the older start counts, whatever follows it.
  if (StartsWith(rest, kOlderReplacementStart)) return true;
  if (!StartsWith(rest, kReplacementStem) || !EndsWith(rest, kReplacementSuffix)) return false;
  // Keeps what lies between stem and suffix: "-12-3" passes, while "-12" fails at the second
  // TakeChar.
  rest = rest.substr(kReplacementStem.size(),
                     rest.size() - kReplacementStem.size() - kReplacementSuffix.size());
  // "-<pid>-<n>"
  for (int number = 0; number < 2; ++number) {
    if (!TakeChar(&rest, '-') || !TakeDigits(&rest)) return false;
  }
  return rest.empty();
}

bool OlderReplacementNamePid(std::string_view hostName, long* pid) {
  const std::string name = AsciiLower(hostName);
  std::string_view rest = name;
  if (!StartsWith(rest, kOlderReplacementStart)) return false;
  rest.remove_prefix(kOlderReplacementStart.size());
  const std::string_view digits = rest.substr(0, rest.find(':'));
  std::string_view check = digits;
  // At most 9 digits, so the value fits a long and stol cannot throw. The digits end at the next
  // ':' or at the end of the name.
  if (digits.size() > 9 || !TakeDigits(&check) || !check.empty()) return false;
  *pid = std::stol(std::string(digits));
  return true;
}

std::u16string ListingOrderKey(std::string_view hostName) {
  const UpperCaseTable& upper = UpperCase();
  std::u16string units;
  units.reserve(hostName.size());
  // Invalid UTF-8 is read byte by byte as code page 1252, so every name gets a key.
  if (IsValidUtf8(hostName)) {
    for (size_t at = 0; at < hostName.size();) AppendUtf16(NextCodePoint(hostName, &at), &units);
  } else {
    for (const char c : hostName) AppendUtf16(CodePageToUnicode(static_cast<uint8_t>(c)), &units);
  }
  for (char16_t& unit : units) unit = upper[unit];
  return units;
}

bool ListingOrderLess(std::string_view a, std::string_view b) {
  const std::u16string keyA = ListingOrderKey(a);
  const std::u16string keyB = ListingOrderKey(b);
  if (keyA != keyB) return keyA < keyB;
  // Ties are broken by bytes, as in ListNames' sort, so both give the same order.
  return a < b;
}

}  // namespace platform
