// The handlers that open and end file jobs and single operations.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fileservices/modes.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/handlers.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"

namespace {

constexpr int kDeviceNotFound = 3;
constexpr int kProtocolError = 6;
constexpr int kAccessNotAllowed = 9;
constexpr int kJobAborted = 14;
constexpr int kDirectoryNotFound = 49;
constexpr int kFileNotFound = 50;

constexpr const char* kServerSide = "( SERVER )";

constexpr size_t kLineLimit = 1024;

// A transaction line formatted into size bytes (at most kLineLimit), cut to fit.
__attribute__((format(printf, 2, 3))) void LogTransactionCut(size_t size, const char* format, ...) {
  char line[kLineLimit];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, size < kLineLimit ? size : kLineLimit, format, args);
  va_end(args);
  LogTransaction(line);
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "A1" and "a1" name the server's console, in exactly these two spellings.
bool NamesConsole(const char* path) { return StartsWith(path, "A1") || StartsWith(path, "a1"); }

// String 1 of the request; returns the offset of the next chain byte.
int TakeFirstString(Auftrag* job) {
  return GetChainString(job->node_path, sizeof job->node_path, engine.request, REC_CHAIN);
}

// Opens the host file of an 'A' job; false once the job has been given up.
bool OpenWriteTarget(Auftrag* job) {
  if (NamesConsole(job->node_path)) {
    job->stream = ConsoleSink();
    return true;
  }
  // This server has no devices or channels: opening one always fails.
  if (StartsWith(job->node_path, "/dev/") || StartsWith(job->node_path, "CH")) {
    ReportError(kDeviceNotFound);
    DeleteAuftrag(job);
    return false;
  }
  if (!TranslatePath(job)) {
    ReportError(kFileNotFound);
    DeleteAuftrag(job);
    return false;
  }
  if (!do_fopen(job, "w+b")) {
    DeleteAuftrag(job);
    return false;
  }
  job->flags |= STREAM_OPEN;
  LogTransactionCut(1024, ">> Copy /SN%c%c > %s %s", job->station[0], job->station[1],
                    job->node_path, kServerSide);
  return true;
}

}  // namespace

void A_in() {
  Auftrag* job = FindAuftrag();
  // A repeated 'A' gets its 'J' again; nothing is reopened.
  if (!job) {
    job = NewAuftrag();
    if (!job) return;
    TakeRequestFields(job);
    TakeFirstString(job);
    if (!OpenWriteTarget(job)) return;
  }
  job->flags |= WRITE_JOB | SEND_PENDING;
  job->code = 'J';
}

void D_in() {
  Auftrag* job = FindAuftrag();
  if (!job) {
    NoInstruction("D_in");
    return;
  }
  TakeRequestFields(job);
  job->window = ParseHex16Field(engine.request + REC_PARAM, 4);
  TakeFirstString(job);
  job->node_path[NODE_PATH_KEPT] = '\0';
  if (!TranslatePath(job)) {
    ReportError(kFileNotFound);
    DropAuftrag(job);
    return;
  }
  if (!do_fopen(job, "r+b")) {
    DropAuftrag(job);
    return;
  }
  job->flags |= STREAM_OPEN;
  LogTransactionCut(256, ">> Copy %s > /ST%c%c/ %s", job->node_path, job->station[0],
                    job->station[1], kServerSide);
  // The file is read from its start again, so its count starts again too.
  job->block_count = 0;
  job->flags &= static_cast<uint8_t>(~SOURCE_EXHAUSTED);
  job->code = 'B';
  job->flags |= READ_JOB | SEND_PENDING;
}

void E_in() { ReportError(kAccessNotAllowed); }

void K_in() {
  Auftrag* job = FindAuftrag();
  if (!job) {
    NoInstruction("K_in");
    return;
  }
  if (job->flags & WRITE_JOB) {
    job->code = 'A';
  } else if (job->flags & READ_JOB) {
    job->code = 'D';
  } else {
    LogError("K_in: Fehler, kein gueltiges Flag gesetzt");
    ReportError(kProtocolError);
    return;
  }
  job->flags |= SEND_PENDING;
}

void N_in() {
  Auftrag* job = FindAuftrag();
  if (!job) {
    NoInstruction("N_in");
    return;
  }
  if (get_mode(job) < 0) {
    DropAuftrag(job);
    return;
  }
  LogError("Funktionscode N nicht implementiert");
}

void P_in() {
  if (!FindAuftrag()) {
    NoInstruction("P_in");
    return;
  }
  LogError("Code P nicht implementiert");
}

void R_in() {
  Auftrag* job = NewAuftrag();
  if (!job) return;
  TakeRequestFields(job);
  TakeFirstString(job);
  if (!TranslatePath(job)) {
    ReportError(kDirectoryNotFound);
    DeleteAuftrag(job);
    return;
  }
  if (get_mode(job) < 0) {
    DropAuftrag(job);
    return;
  }
  // The 'U' answer ends the job.
  job->code = 'U';
  job->flags |= DELETE_AFTER_SEND | SEND_PENDING;
}

void S_in() {
  // A new job also when one with the same number exists.
  Auftrag* job = NewAuftrag();
  if (!job) return;
  TakeRequestFields(job);
  TakeFirstString(job);
  if (NamesConsole(job->node_path)) {
    job->stream = ConsoleSink();
  } else {
    if (!TranslatePath(job)) {
      ReportError(kFileNotFound);
      DeleteAuftrag(job);
      return;
    }
    if (get_mode(job) < 0) {
      DropAuftrag(job);
      return;
    }
  }
  job->code = 'K';
  job->flags |= SEND_PENDING;
}

void T_in() {
  Auftrag* job = NewAuftrag();
  if (!job) return;
  const uint8_t* r = engine.request;
  job->atragnr = get_atragnr(StationNumber(reinterpret_cast<const char*>(r)));
  if (job->atragnr == -1) {
    ReportError(kJobAborted);
    DeleteAuftrag(job);
    return;
  }
  // The job runs under our number; the node's own number comes back in the
  // closing 'U'. The mode word is read from the request by get_mode.
  job->station[0] = static_cast<char>(r[0]);
  job->station[1] = static_cast<char>(r[1]);
  job->node_atragnr = r[REC_JOB];
  std::memcpy(job->priority, r + REC_PRIORITY, 4);
  job->priority[4] = '\0';
  const int next = TakeFirstString(job);
  GetChainString(job->second_name, sizeof job->second_name, r, next);
  if (!TranslatePath(job)) {
    ReportError(kDirectoryNotFound);
    DeleteAuftrag(job);
    return;
  }
  if (get_mode(job) < 0) {
    DropAuftrag(job);
    return;
  }
  job->code = 'A';
  job->flags |= SEND_PENDING;
}

void U_in() {
  if (Auftrag* job = FindAuftrag()) {
    DropAuftrag(job);
    return;
  }
  LogErrorf("U_in: %s.", "CANT FIND INSTRUCTION.");
  ReportError(kProtocolError);
}
