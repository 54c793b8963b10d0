// How the daemon's log lines look on stderr: UTF-8, no time stamp (the
// journal adds one), and, when stderr is the journal, each line led by its
// syslog priority as sd-daemon(3) describes ("<3>" errors, "<4>" warnings,
// "<6>" the rest), so that the journal files it at the right level.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/Log.h"

namespace lodexd {

// "<3>" for kError, "<4>" for kWarning, "<6>" for kInfo.
const char* JournalPrefix(LogSeverity severity);

// What the daemon writes to stderr for one log line: the line as valid UTF-8
// (bytes that are not UTF-8 read as code page 1252, so that the journal
// never stores a line as binary data), ended by '\n'. A line break inside
// it (CR LF, CR or LF) starts another output line; every other control
// character is shown escaped ("\x1B", "\u009B"). With journal, every output
// line starts with the prefix of severity.
std::string StderrLines(std::string_view line, LogSeverity severity, bool journal);

}  // namespace lodexd
