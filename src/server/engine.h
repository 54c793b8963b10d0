// The file-manager engine: its state, the current engine of a thread, and
// the ways out through the engine's interface.
//
// The engine's operations (the handlers A_in .. U_in, get_mode, file_send,
// get_atragnr, ...) are free functions. They work on the current engine of
// the calling thread: the server's worker installs its server's engine
// (CurrentEngineScope) and is the only thread that touches it. Two servers
// in one process therefore never share jobs, buffers or counters.
#pragma once

#include <cstdint>
#include <vector>

#include "server/Lodex_api.h"
#include "server/jobs.h"
#include "server/record.h"

inline constexpr int CONSOLE_LINE_SIZE = 80;  // the console job's line, terminator included
inline constexpr size_t kJobHints = 4096;      // FindAuftrag's remembered answers

// A job FindAuftrag found for a station and job number, taken again without
// a walk through the jobs while nothing can have changed the answer (see
// jobs.cc). key 0: empty.
struct JobHint {
  uint32_t key = 0;
  uint32_t generation = 0;  // the station's EngineState::hintGenerations when found
  Auftrag* job = nullptr;
};

struct EngineState {
  uint8_t request[RECORD_SIZE] = {};  // the record being handled
  uint8_t reply[RECORD_SIZE] = {};    // the record being composed
  JobList jobs;                       // oldest first
  uint64_t jobChanges = 0;            // jobs made and ended so far (a job list's version)
  size_t jobsToPurge = 0;             // marked deleted since the last purge
  uint64_t readyMarks = 0;            // SEND_PENDING set on a job so far (JobFlags)
  // Every job with SEND_PENDING set, and some that had it: NextReadyAuftrag
  // looks at these instead of the whole list, and drops those no longer ready.
  std::vector<Auftrag*> readyJobs;
  JobHint jobHints[kJobHints] = {};
  uint32_t hintGenerations[256] = {};  // per station byte: changed when a job's key may have
  size_t hintedJobs = 0;               // jobs in the list as the hints know it
  int jobCounters[JOB_COUNTER_STATIONS] = {};
  int atragnrNesting = 0;
  char consoleLine[CONSOLE_LINE_SIZE] = {};  // the console job's current line
  int consoleLength = 0;
  bool announced = false;  // an 'F' has been handled
  // The link epoch of the station whose record is being handled (the link
  // layer counts a node's fresh starts); new jobs remember it.
  uint32_t requestLinkEpoch = 0;
  // The life a record composed now belongs to: the request's while a
  // request is handled, the job's while the pump composes for it.
  uint32_t replyLinkEpoch = 0;
  // The newest life of each station's link seen so far; jobs of older
  // lives are ended, requests of older lives not served.
  uint32_t stationEpochs[256] = {};
  int lastError = -1;      // error number reported while handling this request; -1: none
};

// One engine: its state and the interface through which it reaches the
// outside (null: it sends and logs nothing). Destroying it frees its jobs
// and closes their streams. Not copyable.
class Engine {
 public:
  explicit Engine(Lodex_MessageInterface* iface) : iface_(iface) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Lodex_MessageInterface* Interface() const { return iface_; }
  EngineState& State() { return state_; }

 private:
  Lodex_MessageInterface* const iface_;
  EngineState state_;
};

// Makes engine the calling thread's current engine while it lives, and the
// one before it current again afterwards.
class CurrentEngineScope {
 public:
  explicit CurrentEngineScope(Engine& engine);
  ~CurrentEngineScope();
  CurrentEngineScope(const CurrentEngineScope&) = delete;
  CurrentEngineScope& operator=(const CurrentEngineScope&) = delete;

 private:
  Engine* previous_;
};

// The calling thread's current engine, or null.
Engine* CurrentEngine();

// Parts of the current engine's state. REQUIRES: a current engine.
EngineState& State();
inline uint8_t* Request() { return State().request; }
inline uint8_t* Reply() { return State().reply; }
inline JobList& Jobs() { return State().jobs; }

// The current engine's interface; null without one or without an engine.
Lodex_MessageInterface* CurrentLodexInterface();

// Writes the header of a record the server sends for job (code at 5).
void ComposeHeader(const Auftrag* job, char code);

// Fills the reply buffer with spaces.
void ClearReply();

// Hands the reply buffer to the interface.
void SendReply();

// Ways out through the interface; all do nothing without one. The formatted
// forms cut their text at 8191 characters.
void LogError(const char* text);
void LogErrorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTransaction(const char* text);
void LogTransactionf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowUserMessage(const char* text);
