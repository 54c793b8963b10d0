#include "fileservices/modes.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "fileservices/listings.h"
#include "fileservices/maintenance.h"
#include "platform/code_page.h"
#include "platform/host_files.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

namespace {

constexpr int kModeDigits = 4;
constexpr int kDirectoryOperation = 14;  // D4 of the directory group
constexpr int kFreeSpaceOperation = 13;  // 800D
constexpr int kPlainNotPossible = 12;    // 800C

// ModeKey values outside the directory group.
enum ModeKey {
  kDeleteFile = 1,
  kCloseByName = 4,
  kCloseByNameToo = 6,
  kRewindOrRead = 8,
  kAppend = 9,
  kFlush = 16,
  kFileTime = 17,
  kRewindOrCreate = 21,
  kFileSystemState = 25,
  kMakeDirectory = 26,
  kRemoveDirectory = 27,
  kNotPossible = 28,
};

// Digits are read without validation: anything above '9' counts from 'A',
// so lower-case letters give values above 15 and select nothing.
int DigitValue(uint8_t c) { return c <= '9' ? c - 48 : c - 55; }

// The mode word as the node sent it, for a log line.
std::string ShownWord(const uint8_t* word) {
  return platform::Utf8FromCodePage(std::string(reinterpret_cast<const char*>(word), kModeDigits));
}

int UnknownModeWord(const uint8_t* word) {
  LogErrorf("get_mode(): Unbekanntes Modewort: %s", ShownWord(word).c_str());
  ReportError(ErrorCode::kWrongIo);
  return -1;
}

int NotImplemented(const char* text) {
  LogError(text);
  ReportError(ErrorCode::kNotPossible);
  return -1;
}

int DirectoryGroup(Auftrag* job, const uint8_t* word, int d2) {
  switch (d2) {
    case 0: return DIR_O_in(job);
    case 1: return NotImplemented("dir_a_in(), not implemented yet");
    case 2: return NotImplemented("dir_e_in(), not implemented yet");
    case 3: return NotImplemented("dir_ea_in(), not implemented yet");
    case 6: return find_O_in(job);
    case 7: return find_a_in(job);
    default: return UnknownModeWord(word);
  }
}

int OpenForJob(Auftrag* job, const char* mode) { return do_fopen(job, mode) ? 0 : -1; }

int RewindOrOpen(Auftrag* job, const char* mode) {
  if (job->stream.IsOpen()) {
    RewindJobStream(job);
    return 0;
  }
  return OpenForJob(job, mode);
}

bool OpenAccessFor(const char* mode, platform::OpenAccess* access) {
  switch (mode[0]) {
    case 'R':
    case 'r': *access = platform::OpenAccess::kReadExisting; return true;
    case 'W':
    case 'w': *access = platform::OpenAccess::kWriteTruncate; return true;
    case 'a': *access = platform::OpenAccess::kAppend; return true;
    default: return false;  // "A" included: the nodes never ask for it
  }
}

// The directory part of a host path, for a line about the directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? path : path.substr(0, slash);
}

// Where a replacement would change what the file is, its old content is
// lost as soon as the node's data begin: the operator should know.
void LogWrittenInPlace(const Auftrag& job, const platform::FileReplacement& replacement) {
  using InPlace = platform::FileReplacement::InPlace;
  const std::string path = ShownHostPath(job);
  switch (replacement.WhyInPlace()) {
    case InPlace::kHardLinks:
      LogErrorf("%s has %llu hard links: written in place", path.c_str(),
                static_cast<unsigned long long>(replacement.LinkCount()));
      break;
    case InPlace::kFollowedLink: LogErrorf("%s is a link: written in place", path.c_str()); break;
    case InPlace::kNoNewEntries:
      LogErrorf("%s: its directory takes no new file, written in place", path.c_str());
      break;
    case InPlace::kDirectoryKeepsEntries:
      LogErrorf("%s: its directory is append-only or immutable, written in place", path.c_str());
      break;
    case InPlace::kStickyDirectory:
      LogErrorf("%s belongs to another user in a sticky directory: written in place", path.c_str());
      break;
    case InPlace::kMountPoint:
      LogErrorf("%s is a mount point: written in place", path.c_str());
      break;
    case InPlace::kNotCarried:
      LogErrorf("%s: a new file could not keep its %s: written in place", path.c_str(),
                replacement.NotCarried().c_str());
      break;
    case InPlace::kFileSystem:
      // A property of the volume, not of the file: once per directory.
      if (replacement.FirstInDirectory()) {
        LogErrorf(
            "%s: its file system makes no file beside the one written, so files there "
            "are written in place, not replaced whole",
            DirectoryOf(path).c_str());
      }
      break;
    case InPlace::kNo:
    case InPlace::kNotRegular: break;  // devices are always written as they are
  }
}

// The operation a mode key names when it would change the host; null for
// one that only reads (or changes nothing).
const char* ChangingOperation(int key, int d1) {
  switch (key) {
    case kDeleteFile: return "delete";
    case kAppend: return "append";
    case kFileTime: return d1 == 12 ? "set file time" : nullptr;
    case kRewindOrCreate: return d1 == 8 ? "create" : "update";
    case kMakeDirectory: return "mkdir";
    case kRemoveDirectory: return "rmdir";
    default: return nullptr;
  }
}

}  // namespace

bool OpensToChange(const Auftrag& job) {
  int d[kModeDigits];
  for (int i = 0; i < kModeDigits; ++i) d[i] = DigitValue(static_cast<uint8_t>(job.mode_word[i]));
  const int key = ((d[2] & 1) ? 16 : 0) + d[3];
  return (d[0] == 8 || d[0] == 12) && d[1] == 0 && (key == kAppend || key == kRewindOrCreate);
}

bool RefusedOnReadOnlyRow(const Auftrag* job, const char* operation) {
  if (!job->read_only) return false;
  LogErrorf("%s refused: %s lies in read-only path map row %d", operation,
            ShownHostPath(*job).c_str(), job->path_row);
  ReportError(ErrorCode::kAccessNotAllowed);
  return true;
}

int get_mode(Auftrag* job) {
  const uint8_t* word = Request() + REC_PARAM;
  int d[kModeDigits];
  for (int i = 0; i < kModeDigits; ++i) d[i] = DigitValue(word[i]);
  const int d1 = d[0], d2 = d[1], d3 = d[2], d4 = d[3];

  if (d1 != 8 && d1 != 12) return UnknownModeWord(word);
  if ((d3 == 0 || d3 == 4) && d4 == kDirectoryOperation) return DirectoryGroup(job, word, d2);
  if (d2 != 0) return UnknownModeWord(word);
  if (d3 == 0 && d4 == kFreeSpaceOperation) return free_in(job);
  if (d3 == 0 && d4 == kPlainNotPossible) {
    ReportError(ErrorCode::kNotPossible);
    return -1;
  }

  const int key = ((d3 & 1) ? 16 : 0) + d4;
  if (const char* operation = ChangingOperation(key, d1)) {
    if (RefusedOnReadOnlyRow(job, operation)) return -1;
  }
  switch (key) {
    case kDeleteFile: return DeleteHostFile(job);
    case kCloseByName:
    case kCloseByNameToo: CloseByName(job); return 0;
    case kRewindOrRead: return RewindOrOpen(job, "r+b");
    case kAppend: return OpenForJob(job, "ab");
    case kFlush: return FlushJobStream(job);
    case kFileTime: return d1 == 12 ? SetFileTime(job) : ReadFileTime(job);
    case kRewindOrCreate: return RewindOrOpen(job, d1 == 8 ? "w+b" : "r+b");
    case kFileSystemState:
      LogErrorf("get_mode(): change filesystemstate nicht implementiert, mode=%s",
                ShownWord(word).c_str());
      ReportError(ErrorCode::kNotPossible);
      return -1;
    case kMakeDirectory: return dir_make(job);
    case kRemoveDirectory: return dir_remove(job);
    case kNotPossible: ReportError(ErrorCode::kNotPossible); return -1;
    default: return UnknownModeWord(word);
  }
}

FILE* do_fopen(Auftrag* job, const char* mode) {
  if (!job || job->host_path[0] == '\0' || !mode) return nullptr;
  if (job->stream.IsOpen()) CloseJobStream(job);

  platform::OpenAccess access;
  if (!OpenAccessFor(mode, &access)) {
    LogError("internal error in do_fopen()");
    ReportError(ErrorCode::kAccessNotAllowed);
    return nullptr;
  }

  // A file created or emptied is written aside and replaces the old one
  // only when the node ends its transfer successfully.
  std::unique_ptr<platform::FileReplacement> replacement;
  platform::OpenResult opened;
  if (access == platform::OpenAccess::kWriteTruncate) {
    replacement = std::make_unique<platform::FileReplacement>();
    opened = replacement->Open(HostPathOf(*job));
    if (opened.fd >= 0) LogWrittenInPlace(*job, *replacement);
  } else {
    opened = platform::OpenHostFile(HostPathOf(*job), access);
  }
  if (opened.fd < 0) {
    LogErrorf("cant open %s, errcode=%d", ShownHostPath(*job).c_str(), opened.error);
    ReportError(HostErrorCode(HostRequest::kOpen, opened.error, opened.directoryMissing));
    return nullptr;
  }
  job->found_path = std::move(opened.foundAt);

  FILE* stream = platform::AttachStream(opened.fd, mode);
  if (!stream) {
    const int error = errno;
    platform::CloseFd(opened.fd);
    LogErrorf("_fdopen(%s, %s) failed:%s", ShownHostPath(*job).c_str(), mode, std::strerror(error));
    ReportError(ErrorCode::kAccessNotAllowed);
    return nullptr;
  }
  job->stream.AttachHostFile(stream, std::move(replacement));
  return stream;
}

bool CloseJobStream(Auftrag* job) {
  if (job->stream.Commit() == 0) return true;
  ReportError(ErrorCode::kWrongIo);
  return false;
}

void RewindJobStream(Auftrag* job) {
  if (job->stream.IsHostFile()) std::rewind(job->stream.HostFile());
}

int FlushJobStream(Auftrag* job) {
  if (job->stream.IsConsole()) return 0;  // nothing is buffered there
  // Jobs made by R, S and T have no stream yet: for them everything is flushed.
  FILE* file = job->stream.IsHostFile() ? job->stream.HostFile() : nullptr;
  errno = 0;
  if (std::fflush(file) == 0) return 0;
  const int error = errno != 0 ? errno : EIO;
  LogError("Fehler beim Schreiben des Dateipuffers.");
  // The node must not take unwritten data for stored.
  ReportError(HostErrorCode(HostRequest::kWrite, error));
  return -1;
}

void CloseByName(Auftrag* job) {
  // Copied: the visited jobs include this one.
  char path[NODE_PATH_SIZE];
  std::memcpy(path, job->node_path, sizeof path);
  for (Auftrag& other : Jobs()) {
    if (IsDeleted(other) || std::strcmp(other.node_path, path) != 0) continue;
    if (other.stream.IsOpen()) CloseJobStream(&other);
  }
}
