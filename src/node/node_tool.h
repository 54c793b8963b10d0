// The command-line front end of lodex-node: options, commands, messages and
// the progress bar. Lives in the library so that it can be run in-process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "node/node_client.h"

namespace node {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the exchange failed (message on err)
inline constexpr int kExitUsage = 2;   // the command line is wrong
inline constexpr int kExitInterrupted = 130;  // SIGINT or SIGTERM

// Runs one lodex-node command line (argv[0] is the program name). Results go
// to out, messages and the progress bar (only when err is a terminal) to err.
// While an exchange runs, SIGINT and SIGTERM end it: the server is told to
// drop the job and no partial file is left.
// REQUIRES: no other thread uses getopt meanwhile; the options are parsed
// with getopt_long, whose state is global (each call starts it afresh).
int RunNodeTool(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// The tool's spelling of node time stamps, in the server host's local time.
// date is YYYY-MM-DD, time HH:MM[:SS[.mmm]] (hour with one or two digits, one
// to three digits of a second's fraction). False with *error set when either
// is malformed, names no real day or time, or lies outside what a stamp can
// carry.
bool ParseNodeTime(const std::string& date, const std::string& time, NodeTime* stamp,
                   std::string* error);
// "YYYY-MM-DD HH:MM:SS.mmm".
std::string FormatNodeTime(NodeTime stamp);

// Text a server sent (listings, reports), in code page 1252 as the nodes
// speak it, as local text: UTF-8, each CR becomes "\n", an end mark 0xFF at
// the end is dropped.
std::string ServerTextToLocal(std::string_view text);

// A node path or message typed on this host (UTF-8) as a node sends it: code
// page 1252, '?' for a character it has no form for.
std::string NodeTextOf(std::string_view typed);

}  // namespace node
