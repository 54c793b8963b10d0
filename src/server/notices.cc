// Station announcement, messages between node and operator, printer notice.
#include <cstdio>

#include "link/station.h"
#include "platform/code_page.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/handlers.h"
#include "server/jobs.h"
#include "server/record.h"

namespace {

constexpr int kMessageShown = 77;  // characters of a message the operator sees
constexpr int kNoticeLineSize = 1024;
// Counter values whose next job number starts the lower (1) or upper (129) range.
constexpr int kLowerRangeReset = 0;
constexpr int kUpperRangeReset = 128;
constexpr int kPrinterStationDigits = 4;

}  // namespace

void F_in() {
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (iface == nullptr) return;
  EngineState& state = State();
  if (state.announced) {
    iface->FQuittung();
    return;
  }
  const int n = DecodeStationChars(Request() + REC_STATION);
  iface->SetOwnStation(n);
  iface->FQuittung();
  LogErrorf("    Willkommen! Ihre Station ist die Nr. %d.", n);
  // Now that we are station n, stations below it take numbers from the lower
  // range and stations above it from the upper one; both start afresh.
  for (int station = 0; station < JOB_COUNTER_STATIONS; ++station) {
    if (station < n) {
      state.jobCounters[station] = kLowerRangeReset;
    } else if (station > n) {
      state.jobCounters[station] = kUpperRangeReset;
    }
  }
  state.announced = true;
}

void M_in() {
  const uint8_t* r = Request();
  char line[kNoticeLineSize];
  std::snprintf(line, sizeof line, ">> Nachricht von Station Nr.:%c%c", r[0], r[1]);
  ShowUserMessage(line);
  char message[kMessageShown + 1];
  GetChainString(message, sizeof message, r, REC_CHAIN);
  ShowUserMessage(platform::Utf8FromCodePage(message).c_str());

  FreeJobNumber();
  Auftrag* job = NewAuftrag();
  if (job == nullptr) return;
  TakeRequestFields(job);
  job->journal_kind = "message";
  job->code = 'Q';
  job->flags.Set(JobFlag::SEND_PENDING, JobFlag::DELETE_AFTER_SEND);
}

void Q_in() {
  Auftrag* job = FindAuftragFor("Q_in");
  if (job == nullptr) return;
  const uint8_t* r = Request();
  LogTransactionf(">> /ST/%c%c %s", r[0], r[1], "MESSAGE RECEIVED (NETWORK).");
  DeleteAuftrag(job);
}

void H_in() {
  int station = 0;
  for (int i = 0; i < kPrinterStationDigits; ++i) {
    const uint8_t c = Request()[REC_PARAM + i];
    if (c < '0' || c > '9') break;
    station = station * 10 + (c - '0');
  }
  LogErrorf(">> Drucker zur Zeit von Station %d belegt.", station);
  if (Auftrag* job = FindAuftrag()) {
    DeleteAuftrag(job);
  } else {
    LogError("H_in: kann Auftrag nicht finden.");
  }
}
