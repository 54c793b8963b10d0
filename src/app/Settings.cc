#include "app/Settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/settings_location.h"

#include "platform/code_page.h"
#include "platform/file_replacement.h"
#include "platform/host_files.h"

namespace {

constexpr char kValidityMarker[] = "SettingsUnit";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kUtf16LeMark[] = "\xFF\xFE";
constexpr char kUtf16BeMark[] = "\xFE\xFF";

MSettings* g_current = nullptr;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
  });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool IsComment(const std::string& line) {
  const std::string text = TrimBlanks(line);
  return text.empty() || text[0] == '#' || text[0] == ';';
}

// The name of a line: the text before its first '=', blanks around it
// removed; comments and lines without a name before a '=' have none.
bool NameOf(const std::string& line, std::string* name) {
  if (IsComment(line)) return false;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *name = TrimBlanks(line.substr(0, eq));
  return !name->empty();
}

// The value of a named line: the text after its first '=', blanks around it removed.
std::string ValueOf(const std::string& line) { return TrimBlanks(line.substr(line.find('=') + 1)); }

bool ParseInteger(const std::string& text, int* value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return false;
  }
  if (first == last) return false;
  const auto [end, error] = std::from_chars(first, last, *value, 10);
  return error == std::errc() && end == last;
}

}  // namespace

SettingsConversionError::SettingsConversionError(const std::string& name, const std::string& value)
    : std::runtime_error("'" + value + "' is not a valid integer value for " + name),
      name_(name),
      value_(value) {}

std::string SettingsPathForExecutable(const std::string& executablePath) {
  const size_t slash = executablePath.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = executablePath.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return executablePath + ".ini";
  return executablePath.substr(0, dot) + ".ini";
}

MSettings::MSettings() : MSettings(DefaultWindowSettingsPath()) {}

MSettings::MSettings(std::string path) : path_(std::move(path)) {
  Load();
  g_current = this;
}

MSettings::~MSettings() {
  if (saveOnDestroy_ && !Save()) {
    std::fprintf(stderr, "[Main] Cant write INI-File %s\n", path_.c_str());
  }
  if (g_current == this) g_current = nullptr;
}

MSettings* MSettings::Global() { return g_current; }

std::string MSettings::ReadText() {
  platform::OwnFileRead read = platform::ReadOwnFile(path_, kMaxSettingsFileBytes);
  using Result = platform::OwnFileRead::Result;
  found_ = read.result != Result::kMissing;
  switch (read.result) {
    case Result::kOk: break;
    case Result::kMissing: return "";
    case Result::kNotAFile:
      loadError_ = read.error == EISDIR
                       ? std::string("cannot be read: ") + std::strerror(EISDIR)
                       : "is no regular file (a pipe or a device): no settings file";
      return "";
    case Result::kTooLarge:
      loadError_ = "is larger than " + std::to_string(kMaxSettingsFileBytes >> 20) +
                   " MiB: no settings file";
      return "";
    case Result::kError:
      loadError_ = std::string("cannot be read: ") + std::strerror(read.error);
      return "";
  }
  std::string text = std::move(read.text);
  if (text.rfind(kUtf16LeMark, 0) == 0 || text.rfind(kUtf16BeMark, 0) == 0) {
    std::string utf8;
    if (!platform::Utf8FromUtf16(std::string_view(text).substr(2), text[0] == kUtf16LeMark[0],
                                 &utf8)) {
      loadError_ = "begins as UTF-16 but is not well-formed UTF-16";
      return "";
    }
    text = std::move(utf8);
  }
  if (text.rfind(kByteOrderMark, 0) == 0) text.erase(0, sizeof kByteOrderMark - 1);
  if (text.find('\0') != std::string::npos) {
    loadError_ = "holds NUL bytes: no text (UTF-16 without its byte-order mark? save it as UTF-8)";
    return "";
  }
  // Older programs wrote the file in code page 1252; it is kept in UTF-8.
  if (!platform::IsValidUtf8(text)) text = platform::Utf8FromCodePage(text);
  return text;
}

void MSettings::Load() {
  const std::string content = ReadText();
  // A file not taken is never written over: it may be good settings in a
  // form this program cannot read.
  if (!loadError_.empty()) saveOnDestroy_ = false;
  // CR LF, CR or LF end a line; a last line without an end still counts.
  std::string line;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\r' || c == '\n') {
      lines_.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines_.push_back(line);
  int number = 0;
  for (const std::string& text : lines_) {
    ++number;
    if (IsComment(text)) continue;
    LoadedLine loaded{number, "", text};
    NameOf(text, &loaded.name);
    loaded_.push_back(std::move(loaded));
  }
  for (Line it = lines_.begin(); it != lines_.end(); ++it) fileOrder_.push_back(it);
  RebuildIndex();

  std::string marker;
  int markerValue = 0;
  validFile_ =
      FindValue(kValidityMarker, &marker) && ParseInteger(marker, &markerValue) && markerValue != 0;
  WriteString(kValidityMarker, "1");

  // Sorted for writing back; the entries found stay those first in the file
  // (the list's nodes, and so fileOrder_, survive the sort).
  lines_.sort(LessIgnoringCase);  // stable: equal lines keep their file order
}

bool MSettings::Save() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  // Written aside and renamed: a full disk or a crash meanwhile leaves the
  // old file, never an empty one.
  return platform::WriteFileWhole(path_, text) == 0;
}

void MSettings::RebuildIndex() {
  index_.clear();
  std::string name;
  for (const Line it : fileOrder_) {
    if (NameOf(*it, &name)) index_.emplace(Lower(name), it);  // keeps the first
  }
}

bool MSettings::FindValue(const std::string& name, std::string* value) const {
  const auto found = index_.find(Lower(name));
  if (found == index_.end()) return false;
  *value = ValueOf(*found->second);
  return true;
}

int MSettings::ReadInteger(const std::string& name, int defaultValue) const {
  std::string text;
  if (!FindValue(name, &text) || text.empty()) return defaultValue;
  int value = 0;
  if (!ParseInteger(text, &value)) throw SettingsConversionError(name, text);
  return value;
}

bool MSettings::ReadString(const std::string& name, const std::string& defaultValue,
                           std::string* value) const {
  const bool found = FindValue(name, value) && !value->empty();
  if (!found) *value = defaultValue;
  return found;
}

void MSettings::WriteString(const std::string& name, const std::string& value) {
  const auto found = index_.find(Lower(name));
  if (value.empty()) {
    if (found == index_.end()) return;
    const Line erased = found->second;
    fileOrder_.erase(std::find(fileOrder_.begin(), fileOrder_.end(), erased));
    lines_.erase(erased);
    RebuildIndex();  // the next line of the same name in the file becomes the one found
    return;
  }
  if (found != index_.end()) {
    // A value that did not change keeps its line as written; a changed one
    // keeps the spelling of the name and the blanks before the value.
    std::string& line = *found->second;
    if (ValueOf(line) == value) return;
    size_t start = line.find('=') + 1;
    while (start < line.size() && IsBlank(line[start])) ++start;
    line = line.substr(0, start) + value;
    return;
  }
  lines_.push_back(name + "=" + value);
  fileOrder_.push_back(std::prev(lines_.end()));
  index_.emplace(Lower(name), std::prev(lines_.end()));
}

void MSettings::WriteInteger(const std::string& name, int value) {
  WriteString(name, std::to_string(value));
}
