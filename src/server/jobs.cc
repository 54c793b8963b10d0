#include "server/jobs.h"

#include <cstring>
#include <new>

#include "link/station.h"
#include "platform/clock.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/record.h"

Auftrag* NewAuftrag() {
  try {
    Auftrag& job = Jobs().emplace_back();
    job.link_epoch = State().requestLinkEpoch;
    job.last_record = platform::CalendarSeconds();
    job.started_ms = platform::MonotonicMilliseconds();
    return &job;
  } catch (const std::bad_alloc&) {
    ReportError(ErrorCode::kMemoryOverflow);
    return nullptr;
  }
}

void TakeRequestFields(Auftrag* job) {
  const uint8_t* r = Request();
  job->station[0] = static_cast<char>(r[REC_STATION]);
  job->station[1] = static_cast<char>(r[REC_STATION + 1]);
  job->atragnr = r[REC_JOB];
  std::memcpy(job->priority, r + REC_PRIORITY, 4);
  job->priority[4] = '\0';
  std::memcpy(job->mode_word, r + REC_PARAM, 4);
  job->mode_word[4] = '\0';
}

Auftrag* FindAuftrag() {
  const uint8_t* r = Request();
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job)) continue;
    if (job.atragnr == r[REC_JOB] && job.station[0] == static_cast<char>(r[REC_STATION]) &&
        job.station[1] == static_cast<char>(r[REC_STATION + 1])) {
      job.last_record = platform::CalendarSeconds();
      return &job;
    }
  }
  return nullptr;
}

Auftrag* FindAuftragFor(const char* handler) {
  Auftrag* job = FindAuftrag();
  if (!job) NoInstruction(handler);
  return job;
}

void DeleteAuftrag(Auftrag* job) {
  if (!job || IsDeleted(*job)) return;
  job->flags2.Set(JobMark::DELETED);
  // An error reported while this request was handled is what ended it.
  job->error = State().lastError;
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) iface->JobFinished(*job);
}

void AbandonAuftrag(Auftrag* job, const char* reason) {
  if (!job || IsDeleted(*job)) return;
  LogErrorf("Job %d of SN%c%c ended unfinished: %s", job->atragnr & 0xFF, job->station[0],
            job->station[1], reason);
  job->stream.Abandon();
  job->ramfile.Clear();
  // Whatever the request in hand reported, this job ended aborted.
  EngineState& state = State();
  const int handled = state.lastError;
  state.lastError = static_cast<int>(ErrorCode::kJobAborted);
  DeleteAuftrag(job);
  state.lastError = handled;
}

void EndIdleJobs(uint32_t timeout) {
  if (timeout == 0) return;
  EngineState& state = State();
  const uint32_t now = platform::CalendarSeconds();
  if (now == state.lastIdleCheck) return;
  state.lastIdleCheck = now;
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job) || now - job.last_record < timeout) continue;
    AbandonAuftrag(&job, "no record from the node for too long");
  }
}

void PurgeAuftraege() {
  Jobs().remove_if([](const Auftrag& job) { return IsDeleted(job); });
}

Auftrag* NextReadyAuftrag() {
  int best = 0x0FFF;
  Auftrag* candidate = nullptr;
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job) || !job.flags.Has(JobFlag::SEND_PENDING)) continue;
    if (iface) iface->Notify();
    const int value = ParseHex16(job.priority);
    if (value < best) {
      best = value;
      candidate = &job;
    }
  }
  return candidate;
}

int get_atragnr(int station) {
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (!iface) return -1;
  if (station < 0 || station >= JOB_COUNTER_STATIONS) return -1;  // no counter for it
  EngineState& state = State();
  int& counter = state.jobCounters[station];
  ++counter;
  // Stations above our own use 128..255 after the first round, the others 0..127.
  if (station > iface->GetOwnStation()) {
    if (counter > 255) counter = 128;
  } else {
    if (counter > 127) counter = 0;
  }
  int result = counter;
  for (const Auftrag& job : Jobs()) {
    if (job.atragnr != counter || DecodeStationChars(job.station) != station) continue;
    // The number is still held by a job: take the next one.
    if (++state.atragnrNesting > 127) {
      LogErrorf("get_atragnr(): %s", "Abbruch; keine weiteren Auftragsnummern mehr frei");
      return -1;
    }
    LogError(" get_atragnr(): alten Auftrag gefunden!");
    LogError(" Auftragsnummer erhoeht!");
    result = get_atragnr(station);
    if (result < 0) {
      state.atragnrNesting = 0;  // every number is taken; the next call starts afresh
      return -1;
    }
  }
  state.atragnrNesting = 0;
  return result;
}
