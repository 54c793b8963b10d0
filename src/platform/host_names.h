// The rules the nodes' host applies to names, kept on this host: which
// names a node may give, and the order in which a directory's entries are
// listed.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A part of a node's path as the nodes' host takes it: trailing dots and
// spaces dropped. 0 with *name set, or EINVAL when nothing is left or the
// part holds a character that the nodes' host forbids in names
// (< > : " | ? * and the codes 1..31), and for the names of this server's
// temporary files (IsReplacementName). part is in code page 1252.
int NodeNamePart(std::string_view part, std::string* name);

// Names of the temporary files that carry a file's new content until it
// replaces the old one, where the host cannot make them unnamed:
// ".~lodex-<pid>-<n>.tmp", of characters every file system takes (FAT
// included). Listings leave them out and NodeNamePart refuses them in any
// letter case, so no node path reaches one. Names that older versions gave
// (".~lodex:<pid>:<n>") are recognised as well.
std::string ReplacementName(long pid, unsigned long long n);
bool IsReplacementName(std::string_view hostName);
// The process id in an older version's name; false for any other name.
bool OlderReplacementNamePid(std::string_view hostName, long* pid);

// The key that orders a host name (UTF-8, or the nodes' own bytes) as the
// nodes' host lists directories: the name in UTF-16, each code unit
// upper-cased, compared by value.
std::u16string ListingOrderKey(std::string_view hostName);

// a before b in a listing: by ListingOrderKey; names whose keys are equal
// (the same name in two cases) by their bytes, so the order is total.
bool ListingOrderLess(std::string_view a, std::string_view b);

}  // namespace platform
