// The command-line front end of lodex-node: options, commands, messages and
// the progress bar. Lives in the library so that it can be run in-process.
#pragma once

#include <cstdio>

namespace node {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the exchange failed (message on err)
inline constexpr int kExitUsage = 2;   // the command line is wrong
inline constexpr int kExitInterrupted = 130;  // SIGINT or SIGTERM

// Runs one lodex-node command line (argv[0] is the program name). Results go
// to out, messages and the progress bar (only when err is a terminal) to err.
// While a transfer runs, SIGINT and SIGTERM end it: the server is told to
// drop the job and no partial file is left.
int RunNodeTool(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace node
