#include "platform/service.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform {

namespace {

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
  const sigset_t set = ServiceSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) error_ = errno;
}

ServiceSignals::~ServiceSignals() {
  if (fd_ >= 0) ::close(fd_);
}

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
