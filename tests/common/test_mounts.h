// Test helper: file systems mounted for a test on a temporary directory,
// the kinds a test can mount here without a kernel module: tmpfs (of a given
// size, to fill it), overlayfs, and FAT through FUSE (fusefat on an image
// that mkfs.vfat made).
//
// Mounting needs root. The first mount moves the test process into a mount
// namespace of its own where it can (a process of one thread), so that a
// test that dies leaves no mount behind; each mount is also taken away
// (lazily) when its object goes. Not copyable; the test's thread only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_files.h"
#include "common/wait.h"

extern char** environ;

namespace testmounts {

inline constexpr long kFuseMagic = 0x65735546;

// Why file systems cannot be mounted here, or empty when they can.
inline std::string WhyNoMounts() {
  if (::geteuid() != 0) return "mounting a file system needs root";
  return std::string();
}

// Runs program with args, its output thrown away: its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& words) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Runs program to its end: true when it exited with 0.
inline bool Run(const std::vector<std::string>& words) {
  const pid_t pid = Spawn(words);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A mount namespace of this process's own, where it can have one.
inline void PrivateMounts() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

class Mount {
 public:
  ~Mount() {
    if (mounted_) ::umount2(Path().c_str(), MNT_DETACH);
    if (server_ > 0) {
      // A FUSE server ends when its mount goes; one that does not is made to.
      int status = 0;
      if (!testutil::WaitUntil([&] { return ::waitpid(server_, &status, WNOHANG) == server_; })) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &status, 0);
      }
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // The mounted directory.
  std::string Path() const { return dir_.File("mnt"); }
  const std::string& Kind() const { return kind_; }

  // tmpfs of bytes (rounded up to pages). Null with *why when it cannot be.
  static std::unique_ptr<Mount> Tmpfs(size_t bytes, std::string* why) {
    auto m = Prepare("tmpfs", why);
    if (!m) return nullptr;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("lodex", m->Path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = "cannot mount tmpfs: " + std::string(std::strerror(errno));
      return nullptr;
    }
    m->mounted_ = true;
    return m;
  }

  // overlayfs over a lower directory on this host's /tmp, which prepare
  // fills before the mount (lower files are copied up when written).
  static std::unique_ptr<Mount> Overlay(
      std::string* why, const std::function<void(const std::string& lower)>& prepare = {}) {
    auto m = Prepare("overlayfs", why);
    if (!m) return nullptr;
    for (const char* part : {"lower", "upper", "work"}) ::mkdir(m->dir_.File(part).c_str(), 0755);
    if (prepare) prepare(m->dir_.File("lower"));
    const std::string options = "lowerdir=" + m->dir_.File("lower") +
                                ",upperdir=" + m->dir_.File("upper") +
                                ",workdir=" + m->dir_.File("work");
    if (::mount("lodex", m->Path().c_str(), "overlay", 0, options.c_str()) != 0) {
      *why = "cannot mount overlayfs: " + std::string(std::strerror(errno));
      return nullptr;
    }
    m->mounted_ = true;
    return m;
  }

  // FAT (an 8 MiB image from mkfs.vfat) through fusefat. Null with *why:
  // *skip tells that this host lacks FUSE (/dev/fuse), the only reason a
  // test may pass over FAT.
  static std::unique_ptr<Mount> Fat(std::string* why, bool* skip) {
    *skip = false;
    if (::access("/dev/fuse", F_OK) != 0) {
      *skip = true;
      *why = "this host has no /dev/fuse";
      return nullptr;
    }
    auto m = Prepare("fat", why);
    if (!m) return nullptr;
    const std::string image = m->dir_.File("fat.img");
    if (!Run({"mkfs.vfat", "-C", image, "8192"})) {
      *why = "mkfs.vfat (package dosfstools) cannot make a FAT image";
      return nullptr;
    }
    m->server_ = Spawn({"fusefat", "-f", "-s", "-o", "rw+", image, m->Path()});
    struct statfs fs {};
    const bool up = m->server_ > 0 && testutil::WaitUntil([&] {
                      return ::statfs(m->Path().c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
                    });
    if (!up) {
      *why = "fusefat (package fusefat) did not mount the FAT image";
      return nullptr;
    }
    m->mounted_ = true;
    return m;
  }

 private:
  explicit Mount(std::string kind) : kind_(std::move(kind)) {}

  static std::unique_ptr<Mount> Prepare(const std::string& kind, std::string* why) {
    *why = WhyNoMounts();
    if (!why->empty()) return nullptr;
    PrivateMounts();
    std::unique_ptr<Mount> m(new Mount(kind));
    if (!m->dir_.ok() || ::mkdir(m->Path().c_str(), 0777) != 0) {
      *why = "cannot make a directory to mount on";
      return nullptr;
    }
    return m;
  }

  std::string kind_;
  testfiles::TempDir dir_{"mount"};  // the mount point "mnt" and what the mount needs
  bool mounted_ = false;
  pid_t server_ = -1;  // the FUSE server, a child of this process
};

}  // namespace testmounts
