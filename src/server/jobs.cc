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
      return &job;
    }
  }
  return nullptr;
}

Auftrag* FindNodeNumberedAuftrag() {
  const uint8_t* r = Request();
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job)) continue;
    const bool holds = (job.atragnr & 0xFF) == r[REC_JOB] ||
                       (job.server_numbered && job.node_atragnr == r[REC_JOB]);
    if (holds && job.station[0] == static_cast<char>(r[REC_STATION]) &&
        job.station[1] == static_cast<char>(r[REC_STATION + 1])) {
      return &job;
    }
  }
  return nullptr;
}

void FreeJobNumber() {
  if (Auftrag* old = FindNodeNumberedAuftrag()) {
    AbandonAuftrag(old, "the node opened its job number anew");
  }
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
  // What it left queued for its node must not arrive after the job ended:
  // the node may already be using the number for a job of its own again.
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) {
    iface->WithdrawRecords(DecodeStationChars(job->station), job->atragnr & 0xFF);
  }
  // Whatever the request in hand reported, this job ended aborted.
  EngineState& state = State();
  const int handled = state.lastError;
  state.lastError = static_cast<int>(ErrorCode::kJobAborted);
  DeleteAuftrag(job);
  state.lastError = handled;
}

bool ObserveStationLife(int station, uint32_t epoch) {
  if (!IsStation(station)) return true;
  uint32_t& newest = State().stationEpochs[station];
  if (SeqBefore(epoch, newest)) return false;
  if (epoch == newest) return true;
  newest = epoch;
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job) || DecodeStationChars(job.station) != station) continue;
    if (SeqBefore(job.link_epoch, epoch)) AbandonAuftrag(&job, "the node's link started afresh");
  }
  return true;
}

void EndJobsOfEndedLives(const StationLife (&lives)[256]) {
  for (int station = 0; station < kStationCount; ++station) {
    if (lives[station].known) ObserveStationLife(station, lives[station].linkEpoch);
  }
}

void EndIdleJobs(uint64_t timeoutMs, const StationLife (&lives)[256]) {
  if (timeoutMs == 0) return;
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job)) continue;
    const int station = DecodeStationChars(job.station);
    if (IsStation(station) && lives[station].known && lives[station].silentMs < timeoutMs) {
      continue;
    }
    AbandonAuftrag(&job, "its station has been silent for too long");
  }
}

void PurgeAuftraege() {
  Jobs().remove_if([](const Auftrag& job) { return IsDeleted(job); });
}

Auftrag* NextReadyAuftrag(bool (*mayCompose)(const Auftrag&, void*), void* context) {
  int best = 0x0FFF;
  Auftrag* candidate = nullptr;
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job) || !job.flags.Has(JobFlag::SEND_PENDING)) continue;
    if (mayCompose && !mayCompose(job, context)) continue;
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
    // Held as a job's number, or as the node's number of a transfer we lead.
    const bool held = job.atragnr == counter ||
                      (job.server_numbered && !IsDeleted(job) && job.node_atragnr == counter);
    if (!held || DecodeStationChars(job.station) != station) continue;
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
