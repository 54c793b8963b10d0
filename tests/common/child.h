// Test helper: code run in a child process made by fork, for what a test
// cannot survive itself (a process killed at a chosen point). The child
// runs only the given code, then ends without returning into the test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace testutil {

// Runs body in a child process; its wait status, or -1 when no child could
// be made. REQUIRES: no other thread of this process holds a lock body
// needs (a child has only the forking thread).
inline int RunInChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

inline bool KilledBy(int status, int signal) {
  return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

inline bool EndedWell(int status) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testutil
