// Mode words and the opening of host files for a job.
//
// A mode word is four characters at request bytes 6..9, read as hex digit
// values D1..D4: D1 8 or 12 (C: the set/update variant), D2 the directory
// group selector, D3 whose lowest bit counts, D4 the operation. Worker thread.
#pragma once

#include <cstdio>

struct Auftrag;

// Carries out the one operation the request's mode word selects on job.
// 0 on success (the free-space report: its figure), -1 on failure, when an
// error record has been sent unless the operation says otherwise; the
// caller then deletes the job.
int get_mode(Auftrag* job);

// Opens job->host_path with mode "r+b", "w+b" or "ab" (closing a stream the
// job has first) and stores the stream in job->stream. Null on failure; the
// error record has been sent unless the job, its host path or the mode was
// missing.
FILE* do_fopen(Auftrag* job, const char* mode);

// Closes the job's stream. False (error 4 reported) on failure.
// A stream whose close failed cannot be used again, so it is forgotten
// either way; the console sink is only forgotten.
bool CloseJobStream(Auftrag* job);
// The same without a report: 0, or the errno of the failed flush or close.
int CloseJobStreamQuietly(Auftrag* job);
// Back to the start, error indicator cleared. Nothing for the console sink.
void RewindJobStream(Auftrag* job);
// Flushes the job's stream, or every output stream when the job has none.
// Logs "Fehler beim Schreiben des Dateipuffers." on failure. Result 0.
int FlushJobStream(Auftrag* job);
// Closes the streams of every live job whose node_path equals job's.
void CloseByName(Auftrag* job);

// Marks a job deleted that ends before its transfer did, closing its host
// stream quietly first: the purge frees the job but not its stream.
void DropAuftrag(Auftrag* job);

// The stream value that stands for the server's console: data written to a
// job that holds it go to the log line by line. Never read or written as a FILE.
FILE* ConsoleSink();
inline bool IsConsoleSink(const FILE* stream) { return stream == ConsoleSink(); }
