/*
 * Turns SIGHUP into a reload event and SIGINT or SIGTERM into a stop event by blocking them and
 * reading them from a signalfd, which the owner polls with Wait. It also tells the service manager
 * about state changes and checks whether stderr is the journal by matching JOURNAL_STREAM's device
 * and inode against stderr's. It reports what access a host path allows and resolves the effective
 * user's name.
 */
#include "daemon/service.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/journal.h"

namespace lodexd {

namespace {

sigset_t ServiceSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

ServiceSignals::ServiceSignals() {
  const sigset_t set = ServiceSignalSet();
  // Blocking keeps these signals queued for the signalfd instead of taking their default action;
  // threads started after this inherit the mask.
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
  // A timeout or a poll error gives kNone.
  if (::poll(&waitFor, 1, static_cast<int>(timeout.count())) <= 0) return Event::kNone;
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return Event::kNone;
  switch (info.ssi_signo) {
    case SIGHUP: lastName_ = "SIGHUP"; return Event::kReload;
    case SIGINT: lastName_ = "SIGINT"; return Event::kStop;
    case SIGTERM: lastName_ = "SIGTERM"; return Event::kStop;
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

HostAccess CheckHostAccess(const std::string& nativePath) {
  HostAccess access;
  struct stat info {};
  if (::stat(nativePath.c_str(), &info) == 0) {
    access.exists = true;
    access.isDirectory = S_ISDIR(info.st_mode);
    access.readable = ::access(nativePath.c_str(), R_OK) == 0;
    access.writable = ::access(nativePath.c_str(), W_OK) == 0;
    return access;
  }
  // For a path that does not exist, writable means its parent lets an entry be created:
  // "/data/new.txt" checks "/data". A bare name like "x" has no parent, so it stays false.
  const std::filesystem::path parent = std::filesystem::path(nativePath).parent_path();
  access.writable = !parent.empty() && ::access(parent.c_str(), W_OK | X_OK) == 0;
  return access;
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
  // No passwd entry, so the name falls back to the number, e.g. "uid 1001".
  return "uid " + std::to_string(uid);
}

}  // namespace lodexd
