// Inside the host layer: what a file carries besides its data (owner,
// group, permission bits, extended attributes and with them its ACLs),
// given to the file that replaces it.
//
// Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// Gives the file newFd exactly the owner, group, permission bits and
// extended attributes of the file oldFd (whose status is old): attributes
// the new file got from its directory and the old one lacks are removed.
// What a write into the old file would have cleared is not given: the
// set-user-ID bit, the set-group-ID bit where the group may execute, and
// file capabilities (security.capability).
// Owner and group are changed only where they differ, so a process may keep
// a group it belongs to and a file system that has no owners (FAT) needs
// nothing changed. Empty when all of it was given, else what could not be
// ("owner 1001", "group 100", "permissions 2775", "extended attribute
// system.posix_acl_access").
std::string CarryAttributes(int oldFd, const struct stat& old, int newFd);

}  // namespace platform
