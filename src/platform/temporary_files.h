// Inside the host layer: the files that carry new content until it takes
// its final name (file_replacement.h), and the leftovers of processes that
// died before it did.
//
// New content goes into an unnamed file (O_TMPFILE) where the file system
// can make one; elsewhere (NFS, SMB, FAT) into a file with a temporary name
// (host_names.h: IsReplacementName) of characters every file system takes,
// which listings leave out and no node path reaches. Either carries a lock
// on one byte far beyond any data (an open file description lock) for as
// long as its writer holds it open, so a temporary name whose file nobody
// locks belongs to a process that is gone. An unnamed file is locked before
// it has a name. A named one is locked just after it is made; a sweeper
// removes a name only while it holds that lock itself, and a writer that
// finds the lock taken, or its name gone once it holds the lock, makes
// another: neither can take the other's file. Leftovers are removed when
// their directory is next written and by rmdir. A file system without locks
// keeps its leftovers.
//
// Any thread; the record of directories swept is locked.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// A file of new content in a directory, before it has its final name.
struct NewContent {
  int fd = -1;           // open for writing; the caller's to close
  bool unnamed = false;  // O_TMPFILE: no name until NameNewContent
  std::string tempName;  // its temporary name, while it has one
};

// Makes a file of new content in dirFd with mode (narrowed by the umask and
// the directory's default ACL), marked live. 0 or the errno of the refusal.
int MakeNewContent(int dirFd, mode_t mode, NewContent* content);

// Gives the content the name `name` in dirFd. Unless replace, only where no
// entry holds that name (else EEXIST, and nothing changed); with replace,
// in one rename over whatever holds it. 0 or errno; on failure the content
// keeps no name but a temporary one (see DropTemporaryName).
int NameNewContent(int dirFd, NewContent* content, const std::string& name, bool replace);

// Removes the content's temporary name, if it has one.
void DropTemporaryName(int dirFd, NewContent* content);

// fd (opened by another open file description) is new content that a live
// writer holds.
bool IsLiveNewContent(int fd);

// Removes the leftovers in dirFd: always, or (OnFirstWrite) when this
// process has not swept the directory in the last ten minutes of the
// monotonic clock (platform/clock.h).
void SweepLeftovers(int dirFd);
void SweepLeftoversOnFirstWrite(int dirFd);

}  // namespace platform
