#include "server/jobs.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fileservices/modes.h"
#include "fileservices/ramfile.h"
#include "server/engine.h"
#include "server/errors.h"
#include "server/Lodex_api.h"

Auftrag* NewAuftrag() {
  auto* job = static_cast<Auftrag*>(std::calloc(1, sizeof(Auftrag)));
  if (!job) {
    ReportError(13);
    return nullptr;
  }
  Auftrag** tail = &engine.jobs;
  while (*tail) tail = &(*tail)->next;
  *tail = job;
  return job;
}

void TakeRequestFields(Auftrag* job) {
  const uint8_t* r = engine.request;
  job->station[0] = static_cast<char>(r[0]);
  job->station[1] = static_cast<char>(r[1]);
  job->atragnr = r[REC_JOB];
  std::memcpy(job->priority, r + REC_PRIORITY, 4);
  job->priority[4] = '\0';
  std::memcpy(job->mode_word, r + REC_PARAM, 4);
  job->mode_word[4] = '\0';
}

Auftrag* FindAuftrag() {
  const uint8_t* r = engine.request;
  for (Auftrag* job = engine.jobs; job; job = job->next) {
    if (job->flags2 & DELETED) continue;
    if (job->atragnr == r[REC_JOB] && job->station[0] == static_cast<char>(r[0]) &&
        job->station[1] == static_cast<char>(r[1])) {
      return job;
    }
  }
  return nullptr;
}

Auftrag* FindAuftragByPath(const char* path, Auftrag* start) {
  for (Auftrag* job = start ? start : engine.jobs; job; job = job->next) {
    if (!(job->flags2 & DELETED) && std::strcmp(job->node_path, path) == 0) return job;
  }
  return nullptr;
}

void DeleteAuftrag(Auftrag* job) {
  if (job) job->flags2 |= DELETED;
}

void PurgeAuftraege() {
  Auftrag** link = &engine.jobs;
  while (*link) {
    Auftrag* job = *link;
    if (!(job->flags2 & DELETED)) {
      link = &job->next;
      continue;
    }
    *link = job->next;
    // A job deleted while its file is open must not keep the descriptor.
    if (job->stream && !IsConsoleSink(job->stream)) std::fclose(job->stream);
    FreeRamfile(job);
    std::free(job);
  }
}

Auftrag* NextReadyAuftrag() {
  int best = 0x0FFF;
  Auftrag* candidate = nullptr;
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  for (Auftrag* job = engine.jobs; job; job = job->next) {
    if ((job->flags2 & DELETED) || !(job->flags & SEND_PENDING)) continue;
    if (iface) iface->Notify();
    const int value = ParseHex16(job->priority);
    if (value < best) {
      best = value;
      candidate = job;
    }
  }
  return candidate;
}

int get_atragnr(int station) {
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (!iface) return -1;
  if (station < 0 || station >= JOB_COUNTER_STATIONS) return -1;  // no counter for it
  int& counter = engine.jobCounters[station];
  ++counter;
  // Stations above our own use 128..255 after the first round, the others 0..127.
  if (station > iface->GetOwnStation()) {
    if (counter > 255) counter = 128;
  } else {
    if (counter > 127) counter = 0;
  }
  int result = counter;
  for (Auftrag* job = engine.jobs; job; job = job->next) {
    if (job->atragnr != counter || StationNumber(job->station) != station) continue;
    // The number is still held by a job: take the next one.
    if (++engine.atragnrNesting > 127) {
      LogErrorf("get_atragnr(): %s", "Abbruch; keine weiteren Auftragsnummern mehr frei");
      return -1;
    }
    LogError(" get_atragnr(): alten Auftrag gefunden!");
    LogError(" Auftragsnummer erhoeht!");
    result = get_atragnr(station);
    if (result < 0) {
      engine.atragnrNesting = 0;  // every number is taken; the next call starts afresh
      return -1;
    }
  }
  engine.atragnrNesting = 0;
  return result;
}
