// The file-manager engine's state and its ways out. The engine is plain
// operations over this one state, touched only by the server's worker thread.
#pragma once

#include <cstdint>

#include "server/jobs.h"
#include "server/record.h"

struct EngineState {
  uint8_t request[RECORD_SIZE];  // the record being handled
  uint8_t reply[RECORD_SIZE];    // the record being composed
  Auftrag* jobs;                 // the job list, oldest first
  int jobCounters[JOB_COUNTER_STATIONS];
  int atragnrNesting;
  char consoleLine[80];  // the console sink's current line
  int consoleLength;
  bool announced;  // an 'F' has been handled
};

extern EngineState engine;

// Frees every job and returns the engine to its state at start-up.
void ResetEngine();

// Handles one received record (its station byte 1 is the sending station):
// rewrites the station characters, dispatches, purges.
void HandleRequest(const uint8_t* record);

// Composes and sends the records of every ready job, then purges.
void Pump();

// Dispatches the request buffer by its function code.
void Dispatch();

// The common answer of a handler that finds no job: logs and reports error 4.
void NoInstruction(const char* handler);

// Writes the header of a record the server sends for job (code at 5).
void ComposeHeader(const Auftrag* job, char code);

// Fills the reply buffer with spaces.
void ClearReply();

// Hands the reply buffer to the current interface.
void SendReply();

// Ways out through the current interface; all do nothing without one.
void LogError(const char* text);
void LogErrorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogTransaction(const char* text);
void LogTransactionf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowUserMessage(const char* text);
