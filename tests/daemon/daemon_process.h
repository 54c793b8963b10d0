// Test helpers for the winlodexd program: the program run as a child process
// with its stderr read line by line, and a service manager's notify socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/wait.h"

extern char** environ;

namespace daemontest {

// The built program: LODEX_TOOL_DIR (set by CTest) or the build's bin/.
inline std::string DaemonProgram() {
  const char* dir = std::getenv("LODEX_TOOL_DIR");
  return std::string(dir ? dir : "bin") + "/winlodexd";
}

// Reads what becomes ready on fd within timeout into *text; false at the end
// of the stream or when nothing came.
inline bool ReadSome(int fd, std::chrono::milliseconds timeout, std::string* text) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  text->append(buffer, static_cast<size_t>(n));
  return true;
}

// winlodexd as a child process. Its stderr comes through a pipe and is taken
// line by line; its environment is this process's without JOURNAL_STREAM and
// NOTIFY_SOCKET, plus extraEnvironment ("NAME=value"). With journal, the
// child's JOURNAL_STREAM names the pipe, as systemd names the journal's
// stream. The destructor kills a child that still runs. Not copyable.
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment = {}, bool journal = false) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    readEnd_ = pipeEnds[0];
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("JOURNAL_STREAM=", 0) == 0 || text.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
      environment.push_back(text);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    if (journal) {
      struct stat info {};
      ::fstat(pipeEnds[1], &info);
      environment.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                            std::to_string(info.st_ino));
    }
    std::vector<std::string> words = {DaemonProgram()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (error != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
      pid_ = -1;
    }
  }

  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  // Waits for a line that contains part, among the lines after the last
  // one found this way; the line, or "" (with a test failure listing what
  // came) when none comes within timeout.
  std::string WaitForLine(const std::string& part,
                          std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; cursor_ < lines_.size(); ++cursor_) {
        if (lines_[cursor_].find(part) != std::string::npos) return lines_[cursor_++];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadLines(left)) break;
    }
    ADD_FAILURE() << "no line with '" << part << "'; the daemon wrote:\n" << AllText();
    return "";
  }

  // Every line so far, as written (journal prefixes included).
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string AllText() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text + pending_;
  }

  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Waits for the child to end, reading its stderr meanwhile; its exit status
  // (-1 when it did not end within timeout, 128 + N when signal N ended it).
  // As WaitForExit, reading none of its output meanwhile: a reader that
  // has stalled (a journal that takes nothing). -1 when it does not end.
  int WaitForExitWithoutReading(std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!testutil::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
      return -1;
    }
    exited_ = true;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  int WaitForExit(std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = testutil::WaitUntil(
        [&] {
          ReadLines(std::chrono::milliseconds(0));
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        timeout);
    if (!ended) return -1;
    exited_ = true;
    while (ReadLines(std::chrono::milliseconds(0))) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

 private:
  // Reads what comes within timeout and splits off whole lines; false when
  // nothing came.
  bool ReadLines(std::chrono::milliseconds timeout) {
    if (readEnd_ < 0 || !ReadSome(readEnd_, timeout, &pending_)) return false;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int readEnd_ = -1;
  bool exited_ = false;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  std::string pending_;
};

// A service manager's notify socket: a datagram socket at path that collects
// what the daemon reports through sd_notify.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      ADD_FAILURE() << "cannot make the notify socket " << path;
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Environment() const { return "NOTIFY_SOCKET=" + path_; }

  // Waits for a message that holds the line state ("READY=1") among the
  // messages after the last one found; false when none comes.
  bool WaitFor(const std::string& state,
               std::chrono::milliseconds timeout = testutil::kWaitTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; cursor_ < messages_.size(); ++cursor_) {
        const std::string lines = "\n" + messages_[cursor_] + "\n";
        if (lines.find("\n" + state + "\n") != std::string::npos) {
          ++cursor_;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string message;
      if (left.count() <= 0 || !ReadSome(fd_, left, &message)) return false;
      messages_.push_back(message);
    }
  }

  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
  size_t cursor_ = 0;
};

}  // namespace daemontest
