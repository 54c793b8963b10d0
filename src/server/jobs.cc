#include "server/jobs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "link/station.h"
#include "platform/clock.h"
#include "server/Lodex_api.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/record.h"

namespace {

uint32_t HintKey(const uint8_t* r) {
  return 1u | uint32_t{r[REC_STATION]} << 8 | uint32_t{r[REC_STATION + 1]} << 16 |
         uint32_t{r[REC_JOB]} << 24;
}

uint32_t& HintGeneration(EngineState& state, const uint8_t* r) {
  return state.hintGenerations[static_cast<uint8_t>(r[REC_STATION] * 10 + r[REC_STATION + 1])];
}

// Drops every hint when the list changed other than through NewAuftrag and
// PurgeAuftraege (its size tells): a hint may then name a freed job.
void CheckHints(EngineState& state) {
  if (state.hintedJobs == state.jobs.size()) return;
  std::fill(std::begin(state.jobHints), std::end(state.jobHints), JobHint{});
  state.readyJobs.clear();
  for (Auftrag& job : state.jobs) {
    job.readyListed = job.flags.Has(JobFlag::SEND_PENDING);
    if (job.readyListed) state.readyJobs.push_back(&job);
  }
  state.hintedJobs = state.jobs.size();
}

bool Matches(const Auftrag& job, const uint8_t* r) {
  return !IsDeleted(job) && job.atragnr == r[REC_JOB] &&
         job.station[0] == static_cast<char>(r[REC_STATION]) &&
         job.station[1] == static_cast<char>(r[REC_STATION + 1]);
}

}  // namespace

void JobFlags::NoteReady(Auftrag* job) {
  if (CurrentEngine() == nullptr) return;
  EngineState& state = State();
  ++state.readyMarks;
  if (job->readyListed) return;
  job->readyListed = true;
  state.readyJobs.push_back(job);
}

uint64_t Auftrag::NextJobSerial() {
  static std::atomic<uint64_t> serials{0};
  return serials.fetch_add(1, std::memory_order_relaxed);
}

Auftrag* NewAuftrag() {
  try {
    EngineState& state = State();
    CheckHints(state);
    Auftrag& job = state.jobs.emplace_back();
    ++state.hintedJobs;
    ++state.jobChanges;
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


// FindAuftrag answers with the first live job in list order whose station
// and number match. A hint is that answer as a walk found it; it still is
// while (1) the job is live and matches, (2) no older job took the key since:
// keys of existing jobs change only while a request of the same station
// other than a block is handled, which moves the station's generation on
// (ForgetJobHints), and jobs made since come later in the list, and (3) the
// job is still in the list: a purge drops hints of the jobs it frees, and a
// list changed by other means (its size tells) drops them all.
Auftrag* FindAuftrag() {
  const uint8_t* r = Request();
  EngineState& state = State();
  CheckHints(state);
  const uint32_t key = HintKey(r);
  const uint32_t generation = HintGeneration(state, r);
  JobHint& hint = state.jobHints[(key * 2654435761u) >> 20 & (kJobHints - 1)];
  if (hint.key == key && hint.generation == generation && Matches(*hint.job, r)) return hint.job;
  for (Auftrag& job : state.jobs) {
    if (!Matches(job, r)) continue;
    hint = JobHint{key, generation, &job};
    return &job;
  }
  return nullptr;
}

void ForgetJobHints() {
  ++HintGeneration(State(), Request());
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
  ++State().jobChanges;
  ++State().jobsToPurge;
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
  // Every request is followed by a purge: only a walk that finds something
  // is worth its cost with hundreds of jobs open.
  EngineState& state = State();
  if (state.jobsToPurge == 0) return;
  CheckHints(state);
  for (JobHint& hint : state.jobHints) {
    if (hint.job && IsDeleted(*hint.job)) hint = JobHint{};
  }
  std::erase_if(state.readyJobs, [](const Auftrag* job) { return IsDeleted(*job); });
  state.jobs.remove_if([](const Auftrag& job) { return IsDeleted(job); });
  state.hintedJobs = state.jobs.size();
  state.jobsToPurge = 0;
}

Auftrag* NextReadyAuftrag(bool (*mayCompose)(const Auftrag&, void*), void* context) {
  int best = 0x0FFF;
  Auftrag* candidate = nullptr;
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  EngineState& state = State();
  CheckHints(state);
  // Only the jobs SEND_PENDING was set on can be ready; those that are no
  // longer leave the list here. Among the ready, the smallest value wins,
  // the older job (the earlier in the job list) on equal values.
  size_t kept = 0;
  for (Auftrag* job : state.readyJobs) {
    if (IsDeleted(*job) || !job->flags.Has(JobFlag::SEND_PENDING)) {
      job->readyListed = false;
      continue;
    }
    state.readyJobs[kept++] = job;
    // Only a smaller value, or an older job of the same, can replace the
    // candidate: a job that could not be chosen is not asked whether it may
    // compose.
    const int value = ParseHex16(job->priority);
    if (value > best || (value == best && (candidate == nullptr || job->serial > candidate->serial))) {
      continue;
    }
    if (mayCompose && !mayCompose(*job, context)) continue;
    if (iface) iface->Notify();
    best = value;
    candidate = job;
  }
  state.readyJobs.resize(kept);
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
