// Every key a settings file may hold, in one table: the window and the
// service check their files against it, and the shipped settings file, the
// manual page's SETTINGS and the README's table of keys are printed from it
// (settings-doc), so that none of them can disagree with the program.
//
// Constant data and pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

class MSettings;

// Rows of the path map a settings file holds: RTOSPath1..16, ServerPath1..16,
// AccessPath1..16.
inline constexpr int kPathMapRows = 16;

// Who reads a key.
enum class KeyUser {
  kBoth,    // the window and the service
  kWindow,  // the window only (the service ignores it)
  kService  // the service only (the window ignores it)
};

struct SettingsKeyInfo {
  const char* name;          // for a numbered key the name before the row number
  bool numbered;             // RTOSPath1 ... RTOSPath16: one per path map row
  KeyUser user;
  const char* section;       // heading the key is listed under
  const char* defaultValue;  // as the key is shown commented out; "" for none
  const char* example;       // value of the commented line when it differs; null: the default
  // What it means, one paragraph; `text` marks names and values.
  const char* meaning;
};

// The table, in the order the documentation lists it.
std::span<const SettingsKeyInfo> SettingsKeys();

// The key that name (letter case ignored) names, or null. *row: the row
// number of a numbered key (1 to kPathMapRows), 0 otherwise.
const SettingsKeyInfo* FindSettingsKey(const std::string& name, int* row = nullptr);

// The known key spelled most like name (letter case ignored), when one is
// close enough to be a slip of the keyboard ("AllowFrm": "AllowFrom",
// "JournalFlie": "JournalFile"); "" otherwise.
std::string NearestSettingsKey(const std::string& name);

// What in the lines of store deserves a warning: a line that is no
// NAME=VALUE, an unknown key (with the nearest known one), a key given
// twice (the first is used). Each text begins with "line N: ".
std::vector<std::string> SettingsKeyFindings(const MSettings& store);
