// The handlers that open and end file jobs and single operations.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fileservices/modes.h"
#include "link/station.h"
#include "platform/code_page.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/handlers.h"
#include "server/jobs.h"
#include "server/pathmap.h"
#include "server/record.h"
#include "server/transfer_journal.h"

namespace {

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

// The node's path for a log line, in UTF-8.
std::string ShownNodePath(const Auftrag* job) {
  return platform::Utf8FromCodePage(
      std::string_view(job->node_path, strnlen(job->node_path, NODE_PATH_SIZE)));
}

// "A1" and "a1" name the server's console, in exactly these two spellings.
bool NamesConsole(const char* path) { return StartsWith(path, "A1") || StartsWith(path, "a1"); }

// String 1 of the request; returns the offset of the next chain byte.
int TakeFirstString(Auftrag* job) {
  const int next = GetChainString(job->node_path, sizeof job->node_path, Request(), REC_CHAIN);
  std::memcpy(job->opening_path, job->node_path, sizeof job->opening_path);
  return next;
}

// An 'A' for the file of the job that holds its number goes on with that
// job while nothing has moved yet: after the 'S' that opened the file to
// append or update it, the 'A' starts the writing; the same 'A' again asks for
// its 'J' again. Any other 'A' for a number in use opens a new job.
bool ContinuesJob(const Auftrag& job) {
  if (job.server_numbered || job.block_count != 0 || !job.ramfile.Empty() ||
      job.flags.Has(JobFlag::READ_JOB)) {
    return false;
  }
  char path[NODE_PATH_SIZE];
  GetChainString(path, sizeof path, Request(), REC_CHAIN);
  return std::strncmp(path, job.opening_path, sizeof path) == 0;
}

// Ends a job that failed; the error record has been sent.
void GiveUp(Auftrag* job, ErrorCode code) {
  ReportError(code);
  DeleteAuftrag(job);
}

// Opens the host file of an 'A' job; false once the job has been given up.
bool OpenWriteTarget(Auftrag* job) {
  if (NamesConsole(job->node_path)) {
    job->stream.AttachConsole();
    return true;
  }
  // This server has no devices or channels: opening one always fails.
  if (StartsWith(job->node_path, "/dev/") || StartsWith(job->node_path, "CH")) {
    GiveUp(job, ErrorCode::kDeviceNotFound);
    return false;
  }
  if (!TranslatePath(job)) {
    GiveUp(job, ErrorCode::kFileNotFound);
    return false;
  }
  if (RefusedOnReadOnlyRow(job, "write")) {
    DeleteAuftrag(job);
    return false;
  }
  if (!do_fopen(job, "w+b")) {
    DeleteAuftrag(job);
    return false;
  }
  LogTransactionCut(1024, ">> Copy /SN%c%c > %s %s", job->station[0], job->station[1],
                    ShownNodePath(job).c_str(), kServerSide);
  return true;
}

}  // namespace

void A_in() {
  Auftrag* job = FindNodeNumberedAuftrag();
  if (job && !ContinuesJob(*job)) {
    AbandonAuftrag(job, "the node opened its job number anew");
    job = nullptr;
  }
  if (!job) {
    job = NewAuftrag();
    if (!job) return;
    TakeRequestFields(job);
    TakeFirstString(job);
    if (!OpenWriteTarget(job)) return;
  }
  job->flags.Set(JobFlag::WRITE_JOB, JobFlag::SEND_PENDING);
  job->code = 'J';
}

void D_in() {
  Auftrag* job = FindAuftragFor("D_in");
  if (!job) return;
  TakeRequestFields(job);
  job->window = ParseHex16Field(Request() + REC_PARAM, 4);
  TakeFirstString(job);
  job->node_path[NODE_PATH_KEPT] = '\0';
  if (!TranslatePath(job)) {
    GiveUp(job, ErrorCode::kFileNotFound);
    return;
  }
  if (!do_fopen(job, "r+b")) {
    DeleteAuftrag(job);
    return;
  }
  LogTransactionCut(256, ">> Copy %s > /ST%c%c/ %s", ShownNodePath(job).c_str(), job->station[0],
                    job->station[1], kServerSide);
  // The file is read from its start again, so its count starts again too.
  job->block_count = 0;
  job->flags.Clear(JobFlag::SOURCE_EXHAUSTED);
  job->code = 'B';
  job->flags.Set(JobFlag::READ_JOB, JobFlag::SEND_PENDING);
}

void E_in() { ReportError(ErrorCode::kAccessNotAllowed); }

void K_in() {
  Auftrag* job = FindAuftragFor("K_in");
  if (!job) return;
  if (job->flags.Has(JobFlag::WRITE_JOB)) {
    job->code = 'A';
  } else if (job->flags.Has(JobFlag::READ_JOB)) {
    job->code = 'D';
  } else {
    LogError("K_in: Fehler, kein gueltiges Flag gesetzt");
    ReportError(ErrorCode::kProtocolError);
    return;
  }
  job->flags.Set(JobFlag::SEND_PENDING);
}

void N_in() {
  Auftrag* job = FindAuftragFor("N_in");
  if (!job) return;
  if (get_mode(job) < 0) {
    DeleteAuftrag(job);
    return;
  }
  LogError("Funktionscode N nicht implementiert");
}

void P_in() {
  if (FindAuftragFor("P_in")) LogError("Code P nicht implementiert");
}

void R_in() {
  FreeJobNumber();
  Auftrag* job = NewAuftrag();
  if (!job) return;
  TakeRequestFields(job);
  TakeFirstString(job);
  if (!TranslatePath(job)) {
    GiveUp(job, ErrorCode::kDirectoryNotFound);
    return;
  }
  if (get_mode(job) < 0) {
    DeleteAuftrag(job);
    return;
  }
  // The 'U' answer ends the job.
  job->code = 'U';
  job->flags.Set(JobFlag::DELETE_AFTER_SEND, JobFlag::SEND_PENDING);
}

void S_in() {
  FreeJobNumber();
  Auftrag* job = NewAuftrag();
  if (!job) return;
  TakeRequestFields(job);
  TakeFirstString(job);
  if (NamesConsole(job->node_path)) {
    job->stream.AttachConsole();
  } else {
    if (!TranslatePath(job)) {
      GiveUp(job, ErrorCode::kFileNotFound);
      return;
    }
    if (get_mode(job) < 0) {
      DeleteAuftrag(job);
      return;
    }
  }
  job->code = 'K';
  job->flags.Set(JobFlag::SEND_PENDING);
}

void T_in() {
  FreeJobNumber();
  Auftrag* job = NewAuftrag();
  if (!job) return;
  job->server_numbered = true;
  const uint8_t* r = Request();
  job->atragnr = get_atragnr(DecodeStationChars(r + REC_STATION));
  if (job->atragnr == -1) {
    GiveUp(job, ErrorCode::kJobAborted);
    return;
  }
  // The job runs under our number; the node's own number comes back in the
  // closing 'U'. The mode word is read from the request by get_mode.
  job->station[0] = static_cast<char>(r[REC_STATION]);
  job->station[1] = static_cast<char>(r[REC_STATION + 1]);
  job->node_atragnr = r[REC_JOB];
  std::memcpy(job->priority, r + REC_PRIORITY, 4);
  job->priority[4] = '\0';
  // The mode word stays out of the job: its closing 'U' carries blanks there,
  // as nodes have always received. The journal is told what it asked for.
  const char mode[5] = {static_cast<char>(r[REC_PARAM]), static_cast<char>(r[REC_PARAM + 1]),
                        static_cast<char>(r[REC_PARAM + 2]), static_cast<char>(r[REC_PARAM + 3]),
                        '\0'};
  job->journal_kind = JournalKindOfModeWord(mode);
  const int next = TakeFirstString(job);
  GetChainString(job->second_name, sizeof job->second_name, r, next);
  if (!TranslatePath(job)) {
    GiveUp(job, ErrorCode::kDirectoryNotFound);
    return;
  }
  if (get_mode(job) < 0) {
    DeleteAuftrag(job);
    return;
  }
  job->code = 'A';
  job->flags.Set(JobFlag::SEND_PENDING);
}

void U_in() {
  if (Auftrag* job = FindAuftrag()) {
    DeleteAuftrag(job);
    return;
  }
  LogErrorf("U_in: %s.", "CANT FIND INSTRUCTION.");
  ReportError(ErrorCode::kProtocolError);
}
