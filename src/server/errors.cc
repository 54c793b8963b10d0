/*
 * Turns error numbers into log texts and answers a failed request with an error record 'L'.
 * ReportError builds that record's header from the request buffer rather than from a job, stores
 * the number in lastError and sends it, then logs the number's text for the request's station.
 * L_in handles an 'L' that the node sends: it ends the named job and logs the node's number.
 * HostErrorCode maps an errno to the number a node gets, depending on the kind of host request.
 */
#include "server/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/station.h"
#include "server/engine.h"
#include "server/jobs.h"
#include "server/record.h"

namespace {

struct ErrorEntry {
  ErrorCode code;
  const char* text;
};

// Order does not matter, because ErrorFormat scans the whole table. Each text takes the station
// once through %02d, so station 5 is printed as SN05.
constexpr ErrorEntry kErrors[] = {
    {ErrorCode::kUndefined, ">> #LODEX:SN%02d/:UNDEFINED ERROR (NETWORK)"},
    {ErrorCode::kUndefinedFunctionCode, ">> #LODEX:SN%02d/:UNDEFINED USER-FUNCTIONCODE (NETWORK)"},
    {ErrorCode::kInactive, ">> #LODEX:SN%02d/:INAKTIV (NETWORK)"},
    {ErrorCode::kDeviceNotFound, ">> #LODEX:SN%02d/:DEVICE NOT FOUND (NETWORK)"},
    {ErrorCode::kWrongIo, ">> #LODEX:SN%02d/:WRONG I/O (NETWORK)"},
    {ErrorCode::kWrongBlocksum, ">> #LODEX:SN%02d/:WRONG BLOCKSUM (NETWORK)"},
    {ErrorCode::kProtocolError, ">> #LODEX:SN%02d/:PROTOCOL ERROR (NETWORK)"},
    {ErrorCode::kInternalError, ">> #LODEX:SN%02d/:INTERNAL ERROR (NETWORK)"},
    {ErrorCode::kPrinterOccupied, ">> #LODEX:SN%02d/:PRINTER OCCUPIED BY SOMEONE ELSE (NETWORK)"},
    {ErrorCode::kAccessNotAllowed, ">> #LODEX:SN%02d/:ACCESS NOT ALLOWED (NETWORK)"},
    {ErrorCode::kWrongIoMode, ">> #LODEX:SN%02d/:WRONG I/O (MODE)"},
    {ErrorCode::kSubtaskError, ">> #LODEX:SN%02d/:SUBTASK ERROR (NETWORK)"},
    {ErrorCode::kOwnAddressError, ">> #LODEX:SN%02d/:OWN ADDRESS ERROR (NETWORK)"},
    {ErrorCode::kMemoryOverflow, ">> #LODEX:SN%02d/:MEMORY OVERFLOW (NETWORK)"},
    {ErrorCode::kJobAborted, ">> #LODEX:SN%02d/:JOB ABORTED (NETWORK)"},
    {ErrorCode::kNotPossible, ">> #LODEX:SN%02d/:NOT POSSIBLE ON THIS SYSTEM (NETWORK)"},
    {ErrorCode::kFramingError, ">> #LODEX:SN%02d/:FRAMING ERROR (NETWORK)"},
    {ErrorCode::kSerialError, ">> #LODEX:SN%02d/:SERIAL ERROR (NETWORK)"},
    {ErrorCode::kParityError, ">> #LODEX:SN%02d/:PARITY ERROR (NETWORK)"},
    {ErrorCode::kDataAddressMarkError, ">> #LODEX:SN%02d/:DATA ADRESS MARK ERROR (NETWORK)"},
    {ErrorCode::kTrackNotFound, ">> #LODEX:SN%02d/:TRACK xxx NOT FOUND (NETWORK)"},
    {ErrorCode::kAbortedCommand, ">> #LODEX:SN%02d/:ABORTED COMMAND ERROR (NETWORK)"},
    {ErrorCode::kControllerFault, ">> #LODEX:SN%02d/:CONTROLLER FAULT (NETWORK)"},
    {ErrorCode::kIdFieldNotFound, ">> #LODEX:SN%02d/:ID FIELD NOT FOUND (NETWORK)"},
    {ErrorCode::kCrcError, ">> #LODEX:SN%02d/:CRC ERROR IN ID OR DATA (NETWORK)"},
    {ErrorCode::kUncorrectableData, ">> #LODEX:SN%02d/:UNCORRECTABLE DATA ERROR (NETWORK)"},
    {ErrorCode::kBadBlock, ">> #LODEX:SN%02d/:BAD BLOCK FOUND (NETWORK)"},
    {ErrorCode::kDriveNotReady, ">> #LODEX:SN%02d/:DRIVE NOT READY (NETWORK)"},
    {ErrorCode::kWriteProtected, ">> #LODEX:SN%02d/:DEVICE WRITE PROTECTED (NETWORK)"},
    {ErrorCode::kDiskChanged, ">> #LODEX:SN%02d/:DISK CHANGED (NETWORK)"},
    {ErrorCode::kDriveNotPresent, ">> #LODEX:SN%02d/:DRIVE NOT PRESENT (NETWORK)"},
    {ErrorCode::kNoVsfmDisk, ">> #LODEX:SN%02d/:NO VSFM DISK (NETWORK)"},
    {ErrorCode::kDirectoryActive, ">> #LODEX:SN%02d/:DIRECTORY ACTIVE (NETWORK)"},
    {ErrorCode::kPathListError, ">> #LODEX:SN%02d/:PATH LIST ERROR (NETWORK)"},
    {ErrorCode::kDirectoryInSystem, ">> #LODEX:SN%02d/:DIRECTORY IN SYSTEM (NETWORK)"},
    {ErrorCode::kDirectoryNotFound, ">> #LODEX:SN%02d/:DIRECTORY NOT FOUND (NETWORK)"},
    {ErrorCode::kFileNotFound, ">> #LODEX:SN%02d/:FILE NOT FOUND (NETWORK)"},
    {ErrorCode::kDiskFull, ">> #LODEX:SN%02d/:DISK FULL ERROR (NETWORK)"},
    {ErrorCode::kFileSystemInconsistent, ">> #LODEX:SN%02d/:FILE SYSTEM NOT CONSISTENT (NETWORK)"},
    {ErrorCode::kDriveBusy, ">> #LODEX:SN%02d/:DRIVE BUSY (RAW) (NETWORK)"},
    {ErrorCode::kFileInSystem, ">> #LODEX:SN%02d/:FILE IN SYSTEM (NETWORK)"},
    {ErrorCode::kRootDirectoryOrDiskFull,
     ">> #LODEX:SN%02d/:ROOT DIRECTORY OR DISK FULL (NETWORK)"},
    {ErrorCode::kNoDosDisk, ">> #LODEX:SN%02d/:NO DOS DISK (NETWORK)"},
    {ErrorCode::kFatalBlockError, ">> #LODEX:SN%02d/:FATAL ERROR IN BLOCK x (NETWORK)"},
    {ErrorCode::kExclusiveOpen, ">> #LODEX:SN%02d/:EXCLUSIV OPEN (NO ACCESS RIGHT)"},
};

constexpr const char* kUnknownError = ">> #LODEX:SN%02d/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)";

// A number that no entry carries, such as 20, gets the unknown-number text.
const char* ErrorFormat(int code) {
  for (const ErrorEntry& e : kErrors) {
    if (ErrorNumber(e.code) == code) return e.text;
  }
  return kUnknownError;
}

// No room for the data: the volume, the quota, or the largest file this
// process may write.
bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

void ErrorText(int code, int station, char* buffer) {
  // snprintf keeps at most ERROR_TEXT_SIZE - 1 characters. For code 50 and station 5 the buffer
  // holds ">> #LODEX:SN05/:FILE NOT FOUND (NETWORK)".
  std::snprintf(buffer, ERROR_TEXT_SIZE, ErrorFormat(code), station);
}

void ReportError(ErrorCode code) {
  uint8_t* reply = Reply();
  const uint8_t* request = Request();
  // Fields not written below stay spaces.
  ClearReply();
  reply[REC_STATION] = request[REC_STATION];
  reply[REC_STATION + 1] = request[REC_STATION + 1];
  reply[REC_JOB] = request[REC_JOB];
  reply[REC_CODE] = 'L';
  // "%04X" of the code with its terminator at offset 10.
  char digits[16];
  // The mask keeps four hex digits, so kFileNotFound (50) becomes "0032".
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(ErrorNumber(code)) & 0xFFFFu);
  std::memcpy(reply + REC_PARAM, digits, 5);
  reply[REC_END_MARK] = RECORD_END_MARK;
  // Set before sending, so a DeleteAuftrag that the handler calls afterwards stores this number as
  // the job's error.
  State().lastError = ErrorNumber(code);
  SendReply();
  // Without an interface LogError would do nothing, so the text is not formatted.
  if (CurrentLodexInterface()) {
    char text[ERROR_TEXT_SIZE];
    ErrorText(ErrorNumber(code), DecodeStationChars(request + REC_STATION), text);
    LogError(text);
  }
}

void NoInstruction(const char* handler) {
  LogErrorf("%s:%s.", handler, "CANT FIND INSTRUCTION.");
  ReportError(ErrorCode::kWrongIo);
}

void L_in() {
  // No reply is sent for a received 'L'. The job is only marked deleted, and the purge after
  // dispatch frees it.
  if (Auftrag* job = FindAuftrag()) {
    DeleteAuftrag(job);
  } else {
    LogError("L_in: Kein Auftrag mit dieser Auftragsnummer!");
  }
  // The node's number is read from the four hex characters of the parameter field and logged as a
  // transaction, whether or not a job was found.
  const int code = ParseHex16Field(Request() + REC_PARAM, 4);
  char text[ERROR_TEXT_SIZE];
  ErrorText(code, DecodeStationChars(Request() + REC_STATION), text);
  LogTransaction(text);
}

ErrorCode HostErrorCode(HostRequest request, int error, bool directoryMissing) {
  switch (request) {
    case HostRequest::kOpen:
      // ENOENT names the file unless the caller saw that a directory on the path is missing.
      if (error == ENOENT) {
        return directoryMissing ? ErrorCode::kDirectoryNotFound : ErrorCode::kFileNotFound;
      }
      if (error == ENOTDIR) return ErrorCode::kDirectoryNotFound;
      // Any other refusal to open, such as EACCES, reads as access not allowed.
      return ErrorCode::kAccessNotAllowed;
    case HostRequest::kDelete:
      switch (error) {
        case ENOENT:
        // A directory where a file was named counts as no file.
        case EISDIR: return ErrorCode::kFileNotFound;
        case EACCES:
        case EPERM: return ErrorCode::kAccessNotAllowed;
        case ENODEV: return ErrorCode::kDeviceNotFound;
        case EBUSY: return ErrorCode::kDriveBusy;
        case ENOTDIR: return ErrorCode::kDirectoryNotFound;
        default: return ErrorCode::kWrongIo;
      }
    case HostRequest::kMakeDirectory:
      // Whatever the reason, an existing directory included.
      return ErrorCode::kDirectoryInSystem;
    // Every failure to remove a directory is reported as not found.
    case HostRequest::kRemoveDirectory: return ErrorCode::kDirectoryNotFound;
    // ENOSPC, EDQUOT and EFBIG give disk full (51); every other write error gives wrong I/O (4).
    case HostRequest::kWrite: return IsDiskFull(error) ? ErrorCode::kDiskFull : ErrorCode::kWrongIo;
  }
  // Reached only for a value outside the enum's named requests.
  return ErrorCode::kWrongIo;
}
