// The program's user settings: a flat list of name=value lines kept in a file
// (beside the executable, or in the user's configuration directory for an
// installed copy: app/settings_location.h), loaded once at construction and
// written back once at destruction. Names are looked up without regard to letter case; lines the
// program does not use are kept and written back unchanged.
//
// The file is UTF-8, as everything on this host. A file that is not valid
// UTF-8 (written in code page 1252 by older programs) is read as code page
// 1252 and written back in UTF-8; a byte-order mark in front (what editors
// on the operators' desktops write) is skipped. A line is NAME=VALUE, blanks
// around the name and the value not counting; lines that begin with '#' or
// ';' are comments. Values are used whole, however long. A file written as
// UTF-16 with its byte-order mark (a desktop editor's "Unicode") is read
// too, and written back in UTF-8. A file that cannot be read, is no regular
// file (a pipe is never waited on), is larger than kMaxSettingsFileBytes or
// holds NUL bytes (UTF-16 without its mark, or no text at all) is not taken:
// the store starts empty, LoadError says why, and the file is never written
// over.
//
// Only the user-interface thread uses the store.
#pragma once

#include <cstddef>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// Raised by ReadInteger for a value that is not a decimal integer.
class SettingsConversionError : public std::runtime_error {
 public:
  SettingsConversionError(const std::string& name, const std::string& value);

  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }

 private:
  std::string name_;
  std::string value_;
};

// The settings file of an executable: its path with the extension of the file
// name replaced by ".ini", or ".ini" appended when it has none.
std::string SettingsPathForExecutable(const std::string& executablePath);

// No settings file is this large; a larger one (or a device that never
// ends) is no settings file.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

class MSettings {
 public:
  // A line of the file as it was loaded, for checks of its keys.
  struct LoadedLine {
    int number = 0;    // from 1, in the file
    std::string name;  // blanks around it removed; empty: the line is no NAME=VALUE
    std::string text;  // the whole line
  };

  // Loads the window's file (DefaultWindowSettingsPath).
  MSettings();
  // Loads the file at path (tests, tools).
  explicit MSettings(std::string path);
  // Writes every entry back to the file (CR LF line ends), whole: a new file
  // renamed over the old one. A file that cannot be written is reported on
  // stderr; the changes of this run are then lost, the old file stays.
  ~MSettings();
  MSettings(const MSettings&) = delete;
  MSettings& operator=(const MSettings&) = delete;

  // The store of the running program, or null before the first store is
  // constructed and after it is destroyed.
  static MSettings* Global();

  // The value of name as a decimal integer; defaultValue when the entry is
  // absent or its value empty. Throws SettingsConversionError otherwise.
  int ReadInteger(const std::string& name, int defaultValue) const;

  // Sets *value to the entry's value (whole, blanks around it removed) and
  // returns true; to defaultValue and false when the entry is absent or empty.
  bool ReadString(const std::string& name, const std::string& defaultValue,
                  std::string* value) const;

  // Replaces the value of name, or appends name=value at the end; an empty
  // value removes the entry instead. A line whose value is already value
  // stays as it was written.
  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int value);

  // True when the loaded file held "SettingsUnit" with a non-zero integer.
  bool IsValidFile() const { return validFile_; }

  const std::string& Path() const { return path_; }

  // Why the file's content was not taken ("" when it was, or when there was
  // no file): it cannot be read, is no regular file, is too large or no text.
  const std::string& LoadError() const { return loadError_; }
  // False when there was no file at all.
  bool Found() const { return found_; }

  // The entries as they would be written, in order (for tests and tools).
  const std::list<std::string>& Lines() const { return lines_; }

  // The lines the file held when loaded, in file order, comments and empty
  // lines left out.
  const std::vector<LoadedLine>& LoadedLines() const { return loaded_; }

  // The destructor leaves the file as it is (used when the program ends on
  // an error: a half-finished run must not overwrite good settings).
  void DiscardChanges() { saveOnDestroy_ = false; }

 private:
  using Line = std::list<std::string>::iterator;

  void Load();
  // The file's text in UTF-8, or "" with loadError_ set.
  std::string ReadText();
  bool Save() const;
  void RebuildIndex();
  // Sets *value to the text after the first '=' of the first line named name.
  bool FindValue(const std::string& name, std::string* value) const;

  std::string path_;
  std::list<std::string> lines_;                 // whole lines, in file order
  // Every line in the order it came: the file's, then lines added. A name
  // given twice counts where it is first in the file, not first in the
  // sorted list (where "AllowFrom=" would come before "AllowFrom=10.1.2.3").
  std::vector<Line> fileOrder_;
  std::unordered_map<std::string, Line> index_;  // lower-case name -> first line with it
  std::vector<LoadedLine> loaded_;
  std::string loadError_;
  bool found_ = false;
  bool validFile_ = false;
  bool saveOnDestroy_ = true;
};
