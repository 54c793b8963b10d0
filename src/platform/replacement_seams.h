// Seams of file replacement (file_replacement.h) for tests: the host made to
// behave as one whose file systems cannot make unnamed files, and a call at
// each step of a replacement, where a test stops its process to see what a
// crash there leaves.
//
// Any thread; the settings are read at each step.
#pragma once

namespace platform {

// The steps of a replacement, in their order. A step is reported once it
// is done.
enum class ReplacementStep {
  kNewContentMade,     // the file of new content exists (named or not), marked live
  kAttributesCarried,  // it holds the old file's owner, group, mode and attributes
  kSynced,             // its data are on the disk
  kLinkedAsTemporary,  // an unnamed file got a temporary name, to be renamed
  kNamed,              // it holds the final name
  kDirectorySynced,    // the directory's new entry is on the disk
};

struct ReplacementSeams {
  // Behave as a file system without unnamed files (NFS, SMB, FAT).
  bool noUnnamedFiles = false;
  // Behave as a file system that refuses every file beside the target with
  // this errno (0: none does).
  int newContentRefusal = 0;
  // Called after each step in the replacing thread; null: nothing.
  void (*atStep)(ReplacementStep step) = nullptr;
};

// Installs seams; ReplacementSeams{} restores the host's own behaviour.
void SetReplacementSeams(const ReplacementSeams& seams);

// Inside the host layer: the seams in force.
bool UnnamedFilesRefused();
int NewContentRefusal();
void ReachStep(ReplacementStep step);

}  // namespace platform
