// settings-doc: prints the documentation of the settings keys from the one
// table the programs check files against (app/settings_keys.h):
//
//   settings-doc --ini      the shipped settings file dist/winlodexd.ini
//   settings-doc --man      the SETTINGS keys of docs/man/winlodexd.8.scd
//   settings-doc --readme   the README's table of keys
//
// scripts/settings-docs.sh writes them into the tree; a test fails when the
// tree holds anything else.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings_keys.h"

namespace {

// Longest wrapped comment line in the ini output. A single word longer than this still gets a line
// of its own.
constexpr size_t kIniWidth = 76;

// A numbered key is shown by its first and last row. For example, a key X with kPathMapRows of N
// gives "*X1* ... *XN*" in the man page. A key that is not numbered gives just its name between
// the marks.
std::string KeyHeading(const SettingsKeyInfo& key, const char* open, const char* close,
                       const char* between) {
  const std::string name = key.name;
  if (!key.numbered) return open + name + close;
  return open + name + "1" + close + between + open + name + std::to_string(kPathMapRows) + close;
}

// The meaning with `code` marked as the medium marks it; escape lists the
// characters to set off with a backslash outside the marks.
std::string Marked(const char* text, const char* open, const char* close, const char* escape) {
  // Each backtick toggles between open and close, so a meaning with an odd number of backticks
  // leaves its last mark unclosed.
  std::string out;
  bool inCode = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '`') {
      out += inCode ? close : open;
      inCode = !inCode;
      continue;
    }
    // Characters listed in escape get a backslash whether or not they sit between marks.
    if (std::strchr(escape, *p) != nullptr && *p != '\0') out += '\\';
    out += *p;
  }
  return out;
}

// The leading space lets the note be appended straight after the meaning. Keys read by both give
// an empty note.
std::string UserNote(const SettingsKeyInfo& key) {
  switch (key.user) {
    case KeyUser::kWindow: return " Only the window reads it.";
    case KeyUser::kService: return " Only the service reads it.";
    case KeyUser::kBoth: break;
  }
  return "";
}

// Words wrapped into comment lines of at most kIniWidth characters.
std::string Comment(const std::string& text) {
  // The text is split on single spaces, and the empty words left by doubled spaces are skipped.
  // The final line is always emitted, so empty text yields "#\n".
  std::string out;
  std::string line = "#";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // Wrap when the space and the word would pass the width. For example, a 70-character line plus
    // a 6-letter word makes 77, which is over 76. A line still holding only "#" takes the word
    // anyway.
    if (line.size() + 1 + word.size() > kIniWidth && line != "#") {
      out += line + "\n";
      line = "#";
    }
    line += " " + word;
  }
  return out + line + "\n";
}

void PrintIni() {
  std::fputs(
      "# Settings of winlodexd, the WinLodex server as a service (winlodexd(8)).\n"
      "# Printed from the program's table of keys (settings-doc --ini).\n"
      "#\n"
      "# One NAME=VALUE per line; blanks around '=' and around the value do not\n"
      "# count. Lines starting with '#' or ';' are comments. Names are matched\n"
      "# without regard to letter case. An unknown name, a name given twice (the\n"
      "# first counts) and a line that is no NAME=VALUE are warned about. The\n"
      "# server reads this file when it starts and again on \"systemctl reload\n"
      "# winlodexd\"; it never writes it. Test a file before using it:\n"
      "#   winlodexd --check-config --config /etc/winlodex/winlodexd.ini\n"
      "# and a path with: winlodexd --check-path /ED/readme.txt\n"
      "#\n"
      "# The window's settings file (winlodex.ini) holds the same keys and can be\n"
      "# copied here as it is; the window's own keys are ignored. An instance of\n"
      "# the template unit, winlodexd@NAME, reads /etc/winlodex/NAME.ini.\n",
      stdout);
  // A heading is printed whenever the section differs from the previous key's. If a section's keys
  // are not adjacent in the table, its heading appears again.
  std::string section;
  for (const SettingsKeyInfo& key : SettingsKeys()) {
    if (key.user == KeyUser::kWindow) continue;
    if (section != key.section) {
      section = key.section;
      std::printf("\n# --- %s ---\n", key.section);
    }
    // Empty marks strip the backticks, so the ini comments are plain text.
    const std::string plain = Marked(key.meaning, "", "", "");
    std::fputs(Comment(plain + UserNote(key)).c_str(), stdout);
    // A numbered key is shown by its first row only.
    const std::string name = key.numbered ? std::string(key.name) + "1" : key.name;
    // The line stays commented out, so the shipped file sets nothing. It shows the example value
    // if there is one, else the default.
    std::printf("#%s=%s\n", name.c_str(), key.example ? key.example : key.defaultValue);
  }
}

void PrintMan() {
  for (const SettingsKeyInfo& key : SettingsKeys()) {
    if (key.user == KeyUser::kWindow) continue;
    std::printf("%s\n", KeyHeading(key, "*", "*", " ... ").c_str());
    // Underscores and asterisks are escaped so that literal ones in a meaning are not taken as
    // emphasis.
    std::string text = Marked(key.meaning, "*", "*", "_*") + UserNote(key);
    // An empty default is left unstated.
    if (key.defaultValue[0] != '\0') text += std::string(" Default: ") + key.defaultValue + ".";
    std::printf("\t%s\n\n", text.c_str());
  }
}

void PrintReadme() {
  std::fputs("| Key | Meaning | Default |\n| --- | --- | --- |\n", stdout);
  // Unlike the ini and man outputs, the table also lists keys that only the window reads.
  for (const SettingsKeyInfo& key : SettingsKeys()) {
    std::string meaning = key.meaning + UserNote(key);
    // Escaping "|" keeps a meaning inside its table cell.
    std::printf("| %s | %s | %s |\n", KeyHeading(key, "`", "`", " … ").c_str(),
                Marked(meaning.c_str(), "`", "`", "|").c_str(),
                key.defaultValue[0] ? key.defaultValue : "empty");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Anything else falls through to the usage message and exit
  // status 2.
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "--ini") {
    PrintIni();
  } else if (what == "--man") {
    PrintMan();
  } else if (what == "--readme") {
    PrintReadme();
  } else {
    std::fputs("usage: settings-doc --ini | --man | --readme\n", stderr);
    return 2;
  }
  return 0;
}
