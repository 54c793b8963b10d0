// Test helper: a lodex-node command line run in this process, with what it
// wrote caught for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "node/node_tool.h"

namespace testutil {

// What one lodex-node command line did.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Everything written to file so far; closes it.
inline std::string ReadAndClose(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Runs "lodex-node args..." through node::RunNodeTool, its results and
// messages written to temporary files and read back. exitCode stays -1, with
// a test failure, when those files cannot be made.
// REQUIRES: no other lodex-node run in this process at the same time (the
// tool takes SIGINT and SIGTERM while it runs).
inline ToolRun RunTool(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"lodex-node"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ToolRun run;
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "cannot create temporary files";
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return run;
  }
  run.exitCode = node::RunNodeTool(static_cast<int>(argv.size()), argv.data(), out, err);
  run.out = ReadAndClose(out);
  run.err = ReadAndClose(err);
  return run;
}

}  // namespace testutil
