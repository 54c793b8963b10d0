// Test helper: the checks a real node makes on what it receives. Our node
// emulator counts what a real node would not accept (a DATA it was not
// synchronised for, a record of a job it never opened or has ended); a test
// that drives it fails on any of them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "node/node_client.h"
#include "node/node_link.h"

namespace nodetest {

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// Adds a test failure for every violation link and client counted.
inline void ExpectNoViolations(const node::NodeLink& link, const node::NodeClient& client,
                               const std::string& who = "the node") {
  EXPECT_EQ(link.Counters().violations, 0u)
      << who << " received frames a real node would not accept:" << Joined(link.Violations());
  EXPECT_EQ(client.ViolationCount(), 0u)
      << who << " received records a real node would not accept:" << Joined(client.Violations());
}

}  // namespace nodetest
