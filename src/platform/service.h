// What a service needs of the operating system and the service manager: the
// signals that stop and reload it, readiness reports, whether stderr is the
// journal, and who it runs as.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// SIGHUP, SIGINT, SIGTERM and SIGUSR1, taken by one thread through a signalfd;
// SIGPIPE ignored for the whole process. The
// constructor blocks them for the calling thread, so it must run before any
// other thread starts: threads inherit the mask, and no handler runs at all.
// The signals stay blocked after destruction: a second stop signal that comes
// while the process ends cleanly must not kill it. Not copyable.
class ServiceSignals {
 public:
  enum class Event { kNone, kReload, kStop, kReport };

  ServiceSignals();
  ~ServiceSignals();
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;

  // False when the signalfd could not be made (errno in Error()).
  bool ok() const { return fd_ >= 0; }
  int Error() const { return error_; }

  // Waits up to timeout for one of the signals: kReload for SIGHUP, kStop for
  // SIGINT and SIGTERM, kReport for SIGUSR1, kNone when none came. Owner's
  // thread only.
  Event Wait(std::chrono::milliseconds timeout);
  // The name of the last signal Wait returned ("SIGTERM").
  const char* LastSignalName() const { return lastName_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  const char* lastName_ = "";
};

// Tells the service manager a state ("READY=1", "RELOADING=1",
// "STOPPING=1", "STATUS=..."); nothing without one (NOTIFY_SOCKET unset).
void NotifyServiceManager(const std::string& state);

// True when stderr is the journal's stream: JOURNAL_STREAM names the device
// and inode that stderr has.
bool StderrIsJournal();

// Reads JOURNAL_STREAM's value, "DEVICE:INODE" in decimal. False for anything
// else (null included).
bool ParseJournalStream(const char* value, uint64_t* device, uint64_t* inode);

// True when stderr is a terminal.
bool StderrIsTerminal();

// stderr written without ever waiting: a journal, pipe or socket that
// stalls must not keep the service from its signals. Text it does not take
// at once waits here (up to kStderrBacklogBytes; beyond that lines are
// dropped and counted) and goes out on the next Write or Flush, whole
// lines at a time so that a pipe never holds half a line of it. One owner
// thread.
class NonBlockingStderr {
 public:
  static constexpr size_t kStderrBacklogBytes = 1 << 20;

  // Makes stderr non-blocking. Never for a terminal, whose flags a shell
  // shares.
  NonBlockingStderr();
  // Adds text (whole lines) and writes what the stream takes now. False
  // when the backlog had no room for it: the caller counts it as dropped.
  bool Write(const std::string& text);
  // Writes what the stream takes of the backlog now.
  void Flush();
  // True when text waits for the stream.
  bool Pending() const { return !backlog_.empty(); }
  // Waits up to timeout for the backlog to go out; the lines that did not
  // (0 when all did).
  size_t Drain(std::chrono::milliseconds timeout);

 private:
  std::string backlog_;
};

// The name of the user this process runs as ("uid N" without a name).
std::string EffectiveUserName();

// True when path, or while it does not exist its nearest existing ancestor,
// lies on a file system mounted read-only for this process (as a unit's
// ProtectSystem= leaves everything outside its ReadWritePaths=).
bool OnReadOnlyFileSystem(const std::string& path);

// Where path leads: every symbolic link along it followed (a link that
// leads to nothing included), "." and ".." taken; from the first part that
// does not exist on, the parts as spelt. For telling where a directory an
// operator named lies, not for opening it (a link may change meanwhile).
std::string PathThroughLinks(const std::string& path);

// True when this process's /tmp is a private one that a service manager
// mounted for it (systemd's PrivateTmp=): not the /tmp other programs see.
bool TmpIsPrivate();

// What a service unit's sandbox lets its service see and write, for checks
// made outside it (an operator's shell), where this process's own mounts
// tell nothing about the unit's.
struct ServiceSandbox {
  bool privateTmp = false;   // PrivateTmp=: its own /tmp and /var/tmp
  bool protectHome = false;  // ProtectHome=: /home, /root and /run/user hidden
  // ProtectSystem=strict: it may write only writablePaths (ReadWritePaths=
  // and its LogsDirectory= below /var/log).
  bool strict = false;
  std::vector<std::string> writablePaths;
  std::string user;  // User=: whom it runs as ("" for root)
};

// Reads the lines of `systemctl show` (NAME=VALUE) for the properties
// LoadState, PrivateTmp, ProtectHome, ProtectSystem, ReadWritePaths,
// LogsDirectory and User. False when the unit is not loaded (not installed here).
bool ParseUnitSandbox(const std::string& shown, ServiceSandbox* sandbox);

// Asks the service manager (`systemctl show`) for unit's sandbox. False
// when there is none to ask or the unit is not installed.
bool QueryServiceSandbox(const std::string& unit, ServiceSandbox* sandbox);

// Whether the service of sandbox may write below path, and whether it sees
// path at all; both follow the links along path as the host has them now.
bool SandboxLetsWrite(const ServiceSandbox& sandbox, const std::string& path);
bool SandboxHides(const ServiceSandbox& sandbox, const std::string& path);

// Raises the soft limit of open files to the hard one: each open job of a
// node holds a descriptor or two, and a desktop session's soft limit (1024)
// would refuse files long before the job numbers run out. Returns the limit
// in force afterwards (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

}  // namespace platform
