// Error codes: the numbers a node gets in an error record 'L' and sends in
// its own, their texts (only ever logged), the error record, and the one
// table that turns a refusal of the host into a code.
#pragma once

#include <cstddef>

// Every code the texts know. Numbers outside them (16..29, above 58) share
// the "UNKNOWN ERROR NUMBER" text.
enum class ErrorCode : int {
  kUndefined = 0,
  kUndefinedFunctionCode = 1,
  kInactive = 2,
  kDeviceNotFound = 3,
  kWrongIo = 4,
  kWrongBlocksum = 5,
  kProtocolError = 6,
  kInternalError = 7,
  kPrinterOccupied = 8,
  kAccessNotAllowed = 9,
  kWrongIoMode = 10,
  kSubtaskError = 11,
  kOwnAddressError = 12,
  kMemoryOverflow = 13,
  kJobAborted = 14,
  kNotPossible = 15,
  kFramingError = 30,
  kSerialError = 31,
  kParityError = 32,
  kDataAddressMarkError = 33,
  kTrackNotFound = 34,
  kAbortedCommand = 35,
  kControllerFault = 36,
  kIdFieldNotFound = 37,
  kCrcError = 38,
  kUncorrectableData = 39,
  kBadBlock = 40,
  kDriveNotReady = 41,
  kWriteProtected = 42,
  kDiskChanged = 43,
  kDriveNotPresent = 44,
  kNoVsfmDisk = 45,
  kDirectoryActive = 46,
  kPathListError = 47,
  kDirectoryInSystem = 48,
  kDirectoryNotFound = 49,
  kFileNotFound = 50,
  kDiskFull = 51,
  kFileSystemInconsistent = 52,
  kDriveBusy = 53,
  kFileInSystem = 54,
  kRootDirectoryOrDiskFull = 55,
  kNoDosDisk = 56,
  kFatalBlockError = 57,
  kExclusiveOpen = 58,
};

inline constexpr int ErrorNumber(ErrorCode code) { return static_cast<int>(code); }

// Longest text is 59 characters.
inline constexpr size_t ERROR_TEXT_SIZE = 64;

// Formats the text of code (any number a record can carry) for station into
// buffer (ERROR_TEXT_SIZE bytes).
void ErrorText(int code, int station, char* buffer);

// Sends the error record for the request being handled and logs the code's
// text. Touches no job. Current engine's thread only.
void ReportError(ErrorCode code);

// The common answer of a handler that finds no job for the record: logs
// "<handler>:CANT FIND INSTRUCTION." and reports kWrongIo.
void NoInstruction(const char* handler);

// Handler for a received 'L': ends the job it names and logs the node's code.
void L_in();

// What the host was asked to do when it refused.
enum class HostRequest {
  kOpen,    // a file, for reading, writing, appending or its times
  kDelete,  // a file
  kMakeDirectory,
  kRemoveDirectory,
  kWrite,  // received data into an open file (write, flush, close)
};

// The code a node gets when the host refuses request with errno error.
// directoryMissing (kOpen only): the ENOENT came from a directory on the
// path rather than from the entry itself.
ErrorCode HostErrorCode(HostRequest request, int error, bool directoryMissing = false);
