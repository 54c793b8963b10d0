// Block transfer: composing every record the server sends for a job
// (file_send), the sending side of a transfer with window pacing, and the
// receiving side (b_in). Worker thread only.
#pragma once

struct Auftrag;

inline constexpr int BLOCK_DATA_MAX = 248;  // data bytes of a full 'B' block (6..253)
inline constexpr int RAM_BLOCK_DATA = 247;  // data bytes of a ramfile or short file block
inline constexpr int RECEIVE_WINDOW = 16;   // blocks between two 'I' of ours

// Composes the record for job->code in the reply buffer and sends it.
void file_send(Auftrag* job);

// The body of a 'B' block from the job's host file (bytes 6..254).
void b_quittung(Auftrag* job);

// Takes the received 'B' block in the request buffer for job. Every 16th
// block writes the data out and flushes them before the 'I'. Received data
// that cannot be stored (a failed write, flush or close, here or at the end
// in C_in/O_in) end the job with error 51 (disk full) or 4 instead of the
// 'I', 'G' or 'C', so a node is never told that a lost file was stored.
void b_in(Auftrag* job);

// Logs the console line (possibly empty) and empties it.
void EmitConsoleLine();
