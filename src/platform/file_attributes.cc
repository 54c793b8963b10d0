#include "platform/file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace platform {
namespace {

constexpr mode_t kPermissionBits = 07777;

// File capabilities: a write clears them, so new content never has them.
constexpr char kCapabilities[] = "security.capability";

// The permission bits the new content takes: the old ones less what any
// write by an ordinary user clears (set-user-ID; set-group-ID where the
// group may execute), so that new content never runs with a privilege the
// old file gave.
mode_t CarriedMode(const struct stat& old) {
  mode_t mode = old.st_mode & kPermissionBits & ~S_ISUID;
  if ((mode & S_IXGRP) != 0) mode &= ~S_ISGID;
  return mode;
}

// A file system without extended attributes has none to carry.
bool NoAttributes(int error) { return error == ENOTSUP || error == ENOSYS; }

// The names of fd's extended attributes this process may see; false when
// they cannot be read.
bool AttributeNames(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> buffer;
  for (int round = 0; round < 4; ++round) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return NoAttributes(errno);
    if (size == 0) return true;
    buffer.resize(static_cast<size_t>(size));
    const ssize_t n = flistxattr(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const std::string name(buffer.data() + at);
      at += name.size() + 1;
      if (!name.empty()) names->push_back(name);
    }
    return true;
  }
  return false;
}

// The value of fd's attribute name; false when it has none or it cannot
// be read.
bool AttributeValue(int fd, const std::string& name, std::string* value) {
  for (int round = 0; round < 4; ++round) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t n = fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return false;
    value->resize(static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::string Described(const char* what, unsigned long value, const char* format = "%s %lu") {
  char text[64];
  std::snprintf(text, sizeof text, format, what, value);
  return text;
}

// Makes newFd's extended attributes those of oldFd; empty, or the name of
// one that could not be given or taken away.
std::string CarryExtendedAttributes(int oldFd, int newFd) {
  std::vector<std::string> oldNames;
  std::vector<std::string> newNames;
  if (!AttributeNames(oldFd, &oldNames)) return "extended attributes";
  if (!AttributeNames(newFd, &newNames)) return oldNames.empty() ? "" : "extended attributes";
  for (const std::string& name : oldNames) {
    if (name == kCapabilities) continue;
    std::string value;
    std::string present;
    if (!AttributeValue(oldFd, name, &value)) return "extended attribute " + name;
    if (AttributeValue(newFd, name, &present) && present == value) continue;
    if (fsetxattr(newFd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return "extended attribute " + name;
    }
  }
  for (const std::string& name : newNames) {
    bool old = false;
    for (const std::string& oldName : oldNames) old = old || oldName == name;
    if (!old && fremovexattr(newFd, name.c_str()) != 0 && errno != ENODATA) {
      return "extended attribute " + name;
    }
  }
  return std::string();
}

}  // namespace

std::string CarryAttributes(int oldFd, const struct stat& old, int newFd) {
  struct stat now;
  if (fstat(newFd, &now) != 0) return "owner";
  // Owner first: a change of owner clears the set-id bits and file
  // capabilities, which come after.
  if (now.st_uid != old.st_uid) {
    if (fchown(newFd, old.st_uid, old.st_gid) != 0) {
      return Described("owner", static_cast<unsigned long>(old.st_uid));
    }
  } else if (now.st_gid != old.st_gid && fchown(newFd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return Described("group", static_cast<unsigned long>(old.st_gid));
  }
  // The old mode first, so that attributes made from it (an NFSv4 ACL)
  // already agree; with the owner's write bit, which setting attributes
  // needs.
  const mode_t mode = CarriedMode(old);
  const mode_t early = mode | S_IWUSR;
  if ((now.st_mode & kPermissionBits) != early) fchmod(newFd, early);
  if (std::string attribute = CarryExtendedAttributes(oldFd, newFd); !attribute.empty()) {
    return attribute;
  }
  // Setting an ACL sets the group bits to its mask; the old mode has the
  // old mask there, so the two agree.
  if (fstat(newFd, &now) != 0) return "permissions";
  if ((now.st_mode & kPermissionBits) != mode && fchmod(newFd, mode) != 0) {
    return Described("permissions", static_cast<unsigned long>(mode), "%s %lo");
  }
  // What the file system made of it: FAT, say, keeps no owners or modes.
  if (fstat(newFd, &now) != 0) return "permissions";
  if (now.st_uid != old.st_uid) return Described("owner", static_cast<unsigned long>(old.st_uid));
  if (now.st_gid != old.st_gid) return Described("group", static_cast<unsigned long>(old.st_gid));
  if ((now.st_mode & kPermissionBits) != mode) {
    return Described("permissions", static_cast<unsigned long>(mode), "%s %lo");
  }
  return std::string();
}

}  // namespace platform
