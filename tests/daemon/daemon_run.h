// Test helper: a winlodexd command line that does not serve (--help,
// --version, --check-path, mistakes) run in this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/tool_run.h"
#include "daemon/daemon.h"

namespace daemontest {

// Runs "winlodexd args..." through lodexd::RunDaemon, its output and messages
// caught. exitCode stays -1, with a test failure, when they cannot be caught.
// REQUIRES: args do not make it serve.
inline testutil::ToolRun RunWinlodexd(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"winlodexd"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  testutil::ToolRun run;
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "cannot create temporary files";
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return run;
  }
  run.exitCode = lodexd::RunDaemon(static_cast<int>(argv.size()), argv.data(), out, err);
  run.out = testutil::ReadAndClose(out);
  run.err = testutil::ReadAndClose(err);
  return run;
}

}  // namespace daemontest
