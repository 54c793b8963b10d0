// Test helper: users made for a test. The kernel knows a user and a group
// by their ids alone, so a test user is a pair of ids that no account or
// group of this host has; this process (which must run as root) takes them
// on as its effective ids, with supplementary groups, for a while.
//
// Changing ids changes them for every thread: only for tests whose process
// runs no other thread meanwhile. Not copyable.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testusers {

// Why this process cannot act as other users, or empty when it can.
inline std::string WhyNoOtherUsers() {
  return ::geteuid() == 0 ? std::string() : "acting as other users needs root";
}

// n ids that no user and no group of this host has.
inline std::vector<uint32_t> FreeIds(size_t n) {
  std::vector<uint32_t> ids;
  for (uint32_t id = 61000; ids.size() < n && id < 65000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) ids.push_back(id);
  }
  return ids;
}

// Acts as uid with group gid and the supplementary groups while it lives.
class ActingAs {
 public:
  ActingAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}) {
    const int n = ::getgroups(0, nullptr);
    saved_.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) ::getgroups(n, saved_.data());
    ok_ = ::setgroups(groups.size(), groups.data()) == 0 && ::setegid(gid) == 0 &&
          ::seteuid(uid) == 0;
  }
  ~ActingAs() {
    // Root again first: only root may set the groups back.
    if (::seteuid(0) != 0 || ::setegid(0) != 0) return;
    ::setgroups(saved_.size(), saved_.data());
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_;
  bool ok_ = false;
};

}  // namespace testusers
