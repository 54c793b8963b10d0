// Mode words and the opening of host files for a job.
//
// A mode word is four characters at request bytes 6..9, read as hex digit
// values D1..D4: D1 8 or 12 (C: the set/update variant), D2 the directory
// group selector, D3 whose lowest bit counts, D4 the operation. Current
// engine's thread only.
#pragma once

#include <cstdio>

struct Auftrag;

// Carries out the one operation the request's mode word selects on job.
// 0 on success (the free-space report: its figure), -1 on failure, when an
// error record has been sent unless the operation says otherwise; the
// caller then deletes the job.
int get_mode(Auftrag* job);

// Opens job->host_path with mode "r+b", "w+b" or "ab" as the job's stream,
// closing a stream the job has first. Null on failure; the error record has
// been sent unless the job, its host path or the mode was missing.
FILE* do_fopen(Auftrag* job, const char* mode);

// The job's mode word opens its host file to change it: to create, update
// or append.
bool OpensToChange(const Auftrag& job);

// Refuses an operation that would change the host below a read-only path
// map row: logs it with the row, reports error 9 (ACCESS NOT ALLOWED) and
// returns true. False, with nothing done, when the job's row allows it.
bool RefusedOnReadOnlyRow(const Auftrag* job, const char* operation);

// Closes the job's stream. False (error 4 reported) when the close failed;
// the stream is gone either way.
bool CloseJobStream(Auftrag* job);
// Back to the start, error indicator cleared. Nothing for the console.
void RewindJobStream(Auftrag* job);
// Flushes the job's host file, or every output stream when the job has
// none. Logs "Fehler beim Schreiben des Dateipuffers." on failure. Result 0.
int FlushJobStream(Auftrag* job);
// Closes the streams of every live job whose node_path equals job's.
void CloseByName(Auftrag* job);
