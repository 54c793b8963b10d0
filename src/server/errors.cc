#include "server/errors.h"

#include <cstdio>
#include <cstring>

#include "server/engine.h"
#include "server/Lodex_api.h"

namespace {

struct ErrorEntry {
  int code;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {0, ">> #LODEX:SN%02d/:UNDEFINED ERROR (NETWORK)"},
    {1, ">> #LODEX:SN%02d/:UNDEFINED USER-FUNCTIONCODE (NETWORK)"},
    {2, ">> #LODEX:SN%02d/:INAKTIV (NETWORK)"},
    {3, ">> #LODEX:SN%02d/:DEVICE NOT FOUND (NETWORK)"},
    {4, ">> #LODEX:SN%02d/:WRONG I/O (NETWORK)"},
    {5, ">> #LODEX:SN%02d/:WRONG BLOCKSUM (NETWORK)"},
    {6, ">> #LODEX:SN%02d/:PROTOCOL ERROR (NETWORK)"},
    {7, ">> #LODEX:SN%02d/:INTERNAL ERROR (NETWORK)"},
    {8, ">> #LODEX:SN%02d/:PRINTER OCCUPIED BY SOMEONE ELSE (NETWORK)"},
    {9, ">> #LODEX:SN%02d/:ACCESS NOT ALLOWED (NETWORK)"},
    {10, ">> #LODEX:SN%02d/:WRONG I/O (MODE)"},
    {11, ">> #LODEX:SN%02d/:SUBTASK ERROR (NETWORK)"},
    {12, ">> #LODEX:SN%02d/:OWN ADDRESS ERROR (NETWORK)"},
    {13, ">> #LODEX:SN%02d/:MEMORY OVERFLOW (NETWORK)"},
    {14, ">> #LODEX:SN%02d/:JOB ABORTED (NETWORK)"},
    {15, ">> #LODEX:SN%02d/:NOT POSSIBLE ON THIS SYSTEM (NETWORK)"},
    {30, ">> #LODEX:SN%02d/:FRAMING ERROR (NETWORK)"},
    {31, ">> #LODEX:SN%02d/:SERIAL ERROR (NETWORK)"},
    {32, ">> #LODEX:SN%02d/:PARITY ERROR (NETWORK)"},
    {33, ">> #LODEX:SN%02d/:DATA ADRESS MARK ERROR (NETWORK)"},
    {34, ">> #LODEX:SN%02d/:TRACK xxx NOT FOUND (NETWORK)"},
    {35, ">> #LODEX:SN%02d/:ABORTED COMMAND ERROR (NETWORK)"},
    {36, ">> #LODEX:SN%02d/:CONTROLLER FAULT (NETWORK)"},
    {37, ">> #LODEX:SN%02d/:ID FIELD NOT FOUND (NETWORK)"},
    {38, ">> #LODEX:SN%02d/:CRC ERROR IN ID OR DATA (NETWORK)"},
    {39, ">> #LODEX:SN%02d/:UNCORRECTABLE DATA ERROR (NETWORK)"},
    {40, ">> #LODEX:SN%02d/:BAD BLOCK FOUND (NETWORK)"},
    {41, ">> #LODEX:SN%02d/:DRIVE NOT READY (NETWORK)"},
    {42, ">> #LODEX:SN%02d/:DEVICE WRITE PROTECTED (NETWORK)"},
    {43, ">> #LODEX:SN%02d/:DISK CHANGED (NETWORK)"},
    {44, ">> #LODEX:SN%02d/:DRIVE NOT PRESENT (NETWORK)"},
    {45, ">> #LODEX:SN%02d/:NO VSFM DISK (NETWORK)"},
    {46, ">> #LODEX:SN%02d/:DIRECTORY ACTIVE (NETWORK)"},
    {47, ">> #LODEX:SN%02d/:PATH LIST ERROR (NETWORK)"},
    {48, ">> #LODEX:SN%02d/:DIRECTORY IN SYSTEM (NETWORK)"},
    {49, ">> #LODEX:SN%02d/:DIRECTORY NOT FOUND (NETWORK)"},
    {50, ">> #LODEX:SN%02d/:FILE NOT FOUND (NETWORK)"},
    {51, ">> #LODEX:SN%02d/:DISK FULL ERROR (NETWORK)"},
    {52, ">> #LODEX:SN%02d/:FILE SYSTEM NOT CONSISTENT (NETWORK)"},
    {53, ">> #LODEX:SN%02d/:DRIVE BUSY (RAW) (NETWORK)"},
    {54, ">> #LODEX:SN%02d/:FILE IN SYSTEM (NETWORK)"},
    {55, ">> #LODEX:SN%02d/:ROOT DIRECTORY OR DISK FULL (NETWORK)"},
    {56, ">> #LODEX:SN%02d/:NO DOS DISK (NETWORK)"},
    {57, ">> #LODEX:SN%02d/:FATAL ERROR IN BLOCK x (NETWORK)"},
    {58, ">> #LODEX:SN%02d/:EXCLUSIV OPEN (NO ACCESS RIGHT)"},
};

constexpr const char* kUnknownError = ">> #LODEX:SN%02d/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)";

const char* ErrorFormat(int code) {
  for (const ErrorEntry& e : kErrors) {
    if (e.code == code) return e.text;
  }
  return kUnknownError;
}

}  // namespace

void ErrorText(int code, int station, char* buffer) {
  std::snprintf(buffer, ERROR_TEXT_SIZE, ErrorFormat(code), station);
}

void ReportError(int code) {
  uint8_t* reply = engine.reply;
  const uint8_t* request = engine.request;
  ClearReply();
  reply[0] = request[0];
  reply[1] = request[1];
  reply[REC_JOB] = request[REC_JOB];
  reply[REC_CODE] = 'L';
  // "%04X" of the code with its terminator at offset 10.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(code) & 0xFFFFu);
  std::memcpy(reply + REC_PARAM, digits, 5);
  reply[REC_END_MARK] = RECORD_END_MARK;
  SendReply();
  if (CurrentLodexInterface()) {
    char text[ERROR_TEXT_SIZE];
    ErrorText(code, StationNumber(reinterpret_cast<const char*>(request)), text);
    LogError(text);
  }
}

void L_in() {
  if (Auftrag* job = FindAuftrag()) {
    DeleteAuftrag(job);
  } else {
    LogError("L_in: Kein Auftrag mit dieser Auftragsnummer!");
  }
  const int code = ParseHex16Field(engine.request + REC_PARAM, 4);
  // The station characters read as a decimal number.
  const int station = (engine.request[0] - '0') * 10 + (engine.request[1] - '0');
  char text[ERROR_TEXT_SIZE];
  ErrorText(code, station, text);
  LogTransaction(text);
}
