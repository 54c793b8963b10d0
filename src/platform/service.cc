/*
 * Helpers for running as a systemd service and for judging what its sandbox allows. ServiceSignals
 * turns four signals into events read from a signalfd. NonBlockingStderr keeps log text in a
 * bounded backlog that Flush pushes out as stderr takes it, so logging never blocks.
 * QueryServiceSandbox asks systemctl for the unit's sandbox settings, and SandboxLetsWrite and
 * SandboxHides test paths against them, resolved through PathThroughLinks.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// Links one path may lead through before it counts as a loop, as the kernel counts.
constexpr int kLinksFollowed = 40;

// The one set that the constructor blocks and the signalfd reads.
sigset_t ServiceSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

ServiceSignals::ServiceSignals() {
  // A reader of a file or socket the service writes that goes away must
  // cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The signals are blocked before the signalfd is made, since a signalfd only sees blocked
  // signals. Threads started later inherit this mask, so construction must come before them, or
  // one of them could take a signal by its default action.
  const sigset_t set = ServiceSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // error_ keeps the errno, and Wait then answers kNone at once.
  if (fd_ < 0) error_ = errno;
}

ServiceSignals::~ServiceSignals() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads one record per call, so signals that arrived together come out over successive calls;
// lastName_ changes only for the four signals in the set.
ServiceSignals::Event ServiceSignals::Wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Event::kNone;
  pollfd waitFor{fd_, POLLIN, 0};
  if (::poll(&waitFor, 1, static_cast<int>(timeout.count())) <= 0) return Event::kNone;
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return Event::kNone;
  switch (info.ssi_signo) {
    case SIGHUP: lastName_ = "SIGHUP"; return Event::kReload;
    case SIGINT: lastName_ = "SIGINT"; return Event::kStop;
    case SIGTERM: lastName_ = "SIGTERM"; return Event::kStop;
    case SIGUSR1: lastName_ = "SIGUSR1"; return Event::kReport;
    default: return Event::kNone;
  }
}

void NotifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

NonBlockingStderr::NonBlockingStderr() {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
}

bool NonBlockingStderr::Write(const std::string& text) {
  // When text would overflow kStderrBacklogBytes, one flush makes room, and if that is not enough
  // the whole text is dropped: with a limit of 100, a backlog of 90 that stays unwritten and text
  // of 20 give false.
  if (backlog_.size() + text.size() > kStderrBacklogBytes) {
    Flush();
    if (backlog_.size() + text.size() > kStderrBacklogBytes) return false;
  }
  backlog_ += text;
  Flush();
  return true;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void NonBlockingStderr::Flush() {
  size_t written = 0;
  while (written < backlog_.size()) {
    // Whole lines up to PIPE_BUF, which a pipe takes all or nothing of; a
    // longer line goes as it is.
    size_t chunk = backlog_.size() - written;
    if (chunk > PIPE_BUF) {
      // Cut after the last newline within the next PIPE_BUF bytes: with PIPE_BUF 4096, written 0
      // and a newline at index 3000, chunk is 3001; when no newline is found, or only one before
      // written, the whole rest goes at once.
      const size_t lineEnd = backlog_.rfind('\n', written + PIPE_BUF - 1);
      chunk = lineEnd != std::string::npos && lineEnd >= written ? lineEnd + 1 - written
                                                                 : chunk;
    }
    const ssize_t n = ::write(STDERR_FILENO, backlog_.data() + written, chunk);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN) {
      written = backlog_.size();  // the stream is gone: nothing will take it
    } else {
      // EAGAIN, or a write of zero bytes, leaves the rest for a later Flush.
      break;
    }
  }
  backlog_.erase(0, written);
}

// Gives 0 once everything is written; at the deadline it gives the number of newlines still held,
// so a lone unterminated line also gives 0. Each round flushes again and checks the time again.
size_t NonBlockingStderr::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Flush();
    if (backlog_.empty()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return static_cast<size_t>(std::count(backlog_.begin(), backlog_.end(), '\n'));
    }
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Stderr counts as the journal only when its fstat matches both numbers in JOURNAL_STREAM, so an
// inherited variable with stderr redirected gives false.
bool StderrIsJournal() {
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!ParseJournalStream(std::getenv("JOURNAL_STREAM"), &device, &inode)) return false;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode;
}

std::string EffectiveUserName() {
  const uid_t uid = ::geteuid();
  // getpwuid_r with a buffer of its own: the daemon's threads may use getpw*.
  std::string buffer(4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Accepts only two unsigned decimal numbers around one colon, each filling its side: '12:34' gives
// 12 and 34, while ':34', '12:', '12:34x', '-1:2' or an overflow give false and leave the outputs
// untouched.
bool ParseJournalStream(const char* value, uint64_t* device, uint64_t* inode) {
  if (value == nullptr) return false;
  const char* end = value + std::strlen(value);
  const char* colon = std::strchr(value, ':');
  if (colon == nullptr || colon == value || colon + 1 == end) return false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  const auto [devEnd, devError] = std::from_chars(value, colon, dev, 10);
  const auto [inoEnd, inoError] = std::from_chars(colon + 1, end, ino, 10);
  if (devError != std::errc() || devEnd != colon || inoError != std::errc() || inoEnd != end) {
    return false;
  }
  *device = dev;
  *inode = ino;
  return true;
}

// Judges the nearest existing ancestor, where a path not yet made would be written:
// '/srv/new/file' with only '/srv' present is judged by '/srv'. Other errors, or a relative path
// with no slash left, give false.
bool OnReadOnlyFileSystem(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct statvfs info {};
    if (::statvfs(at.c_str(), &info) == 0) return (info.f_flag & ST_RDONLY) != 0;
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || at == "/") return false;
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

// Resolves links part by part but keeps going past a missing part, which is kept as spelt; '..'
// applies to the path reached so far, after links.
std::string PathThroughLinks(const std::string& path) {
  // Parts still to walk, last first, so that a link's target goes in front.
  std::vector<std::string> rest;
  const auto push = [&rest](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  // An absolute path starts from '' so that joining gives '/a'; a relative one starts from '.',
  // and a '..' that would climb above it is dropped.
  std::string at = path.empty() || path[0] != '/' ? "." : "";
  int links = 0;
  bool missing = false;  // from here on, spelt as given
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == ".") continue;
    if (part == ".." && !missing) {
      const size_t slash = at.find_last_of('/');
      at = slash == std::string::npos ? at : at.substr(0, slash);
      continue;
    }
    const std::string next = at + "/" + part;
    struct stat st;
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      at = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
    // A link that cannot be read, or the 41st link followed, is treated as missing: the rest is
    // kept as spelt.
    if (n <= 0 || ++links > kLinksFollowed) {
      missing = true;
      at = next;
      continue;
    }
    const std::string led(target, static_cast<size_t>(n));
    // at still ends before the link, so a relative target is walked from the link's directory,
    // while an absolute one restarts at the root.
    if (led[0] == '/') at.clear();
    push(led);
  }
  return at.empty() ? "/" : at;
}

bool TmpIsPrivate() {
  // mountinfo: ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...; systemd mounts a
  // directory "systemd-private-*" of the host's /tmp as the service's /tmp.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    if (mountPoint == "/tmp" && root.find("/systemd-private-") != std::string::npos) return true;
  }
  return false;
}

}  // namespace platform

namespace platform {

// Lifts the soft limit to the hard one and returns the soft limit then in force: UINT64_MAX for
// unlimited, 0 when it cannot be read, and the old value when the raise is refused.
uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform

namespace platform {

namespace {

// "/a//b/./" as "/a/b".
std::string NormalPath(const std::string& path) {
  // lexically_normal keeps a trailing slash ('/a/b/'), hence the loop.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool IsAtOrBelowAsSpelt(const std::string& path, const std::string& directory) {
  const std::string dir = NormalPath(directory);
  const std::string normal = NormalPath(path);
  if (dir == "/") return true;
  // The match must end at a part boundary: '/var/log/x' is below '/var/log', but '/var/logs' is
  // not; '/' covers every path.
  return normal.rfind(dir, 0) == 0 && (normal.size() == dir.size() || normal[dir.size()] == '/');
}

// path, or where its links lead, lies at or below directory (or where
// directory's links lead): how a mount on directory covers it.
bool IsAtOrBelow(const std::string& path, const std::string& directory) {
  // The path is also compared after resolving links on either side, so a link is judged by where
  // it leads.
  const std::string led = PathThroughLinks(path);
  return IsAtOrBelowAsSpelt(path, directory) || IsAtOrBelowAsSpelt(led, directory) ||
         IsAtOrBelowAsSpelt(led, PathThroughLinks(directory));
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// *sandbox is replaced only when LoadState=loaded and is left as it was otherwise; a repeated name
// overwrites the single settings and extends the path lists.
bool ParseUnitSandbox(const std::string& shown, ServiceSandbox* sandbox) {
  ServiceSandbox parsed;
  bool loaded = false;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "LoadState") loaded = value == "loaded";
    if (name == "PrivateTmp") parsed.privateTmp = value == "yes";
    // "yes", "read-only" and "tmpfs" all keep the service from writing there.
    if (name == "ProtectHome") parsed.protectHome = !value.empty() && value != "no";
    if (name == "ProtectSystem") parsed.strict = value == "strict";
    if (name == "User") parsed.user = value;
    if (name == "ReadWritePaths") {
      // A leading '-' marks a path that may be missing.
      for (std::string word : Words(value)) {
        // One leading '-' and then one leading '+' are stripped.
        if (word.rfind('-', 0) == 0) word.erase(0, 1);
        if (word.rfind('+', 0) == 0) word.erase(0, 1);
        parsed.writablePaths.push_back(word);
      }
    }
    if (name == "LogsDirectory") {
      for (const std::string& word : Words(value)) {
        // Each entry is relative to /var/log, with the text from ':' on dropped: 'app:link' adds
        // '/var/log/app'.
        parsed.writablePaths.push_back("/var/log/" + word.substr(0, word.find(':')));
      }
    }
  }
  if (!loaded) return false;
  *sandbox = std::move(parsed);
  return true;
}

bool QueryServiceSandbox(const std::string& unit, ServiceSandbox* sandbox) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the copy dup2'd onto its stdout, so EOF
  // comes once the child exits.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string unitName = unit;  // an argument word, never a shell's
  std::string property =
      "--property=LoadState,PrivateTmp,ProtectHome,ProtectSystem,ReadWritePaths,LogsDirectory,User";
  char program[] = "systemctl";
  char show[] = "show";
  char* argv[] = {program, show, property.data(), unitName.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string shown;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      // Output past 64 KiB is still read but dropped, so the child never blocks on a full pipe;
      // one read may overshoot the cap by up to 4095 bytes.
      if (n > 0 && shown.size() < 65536) shown.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::close(pipeFds[0]);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return ParseUnitSandbox(shown, sandbox);
}

// ProtectHome is checked first. Without ProtectSystem=strict nothing else limits writing; under
// strict, only the private temporary directories and the listed paths are writable.
bool SandboxLetsWrite(const ServiceSandbox& sandbox, const std::string& path) {
  if (SandboxHides(sandbox, path)) return false;
  if (!sandbox.strict) return true;
  if (sandbox.privateTmp && (IsAtOrBelow(path, "/tmp") || IsAtOrBelow(path, "/var/tmp"))) {
    return true;  // its own, and writable
  }
  for (const std::string& writable : sandbox.writablePaths) {
    if (IsAtOrBelow(path, writable)) return true;
  }
  return false;
}

// With ProtectHome set, paths whose links lead into these three count as inside them.
bool SandboxHides(const ServiceSandbox& sandbox, const std::string& path) {
  if (!sandbox.protectHome) return false;
  for (const char* hidden : {"/home", "/root", "/run/user"}) {
    if (IsAtOrBelow(path, hidden)) return true;
  }
  return false;
}

}  // namespace platform
