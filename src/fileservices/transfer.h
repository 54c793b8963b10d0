// Block transfer: composing every record the server sends for a job
// (file_send), the sending side of a transfer with window pacing, the
// receiving side (b_in), and the handlers of the block exchange. Current
// engine's thread only.
#pragma once

#include "server/record.h"

struct Auftrag;

// Data bytes of a block read from a ramfile, or of a host-file block that is
// not full (a full one carries BLOCK_DATA_MAX and the mark 'G').
inline constexpr int RAM_BLOCK_DATA = BLOCK_DATA_MAX - 1;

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

// Handlers of the block exchange.
void B_in();  // one data block from the node
void C_in();  // end of the node's data, or its answer to our 'O'
void G_in();  // the node's block count after our 'C'
void I_in();  // the node acknowledges a window of blocks
void J_in();  // the node accepts our 'A' and gives its window
void O_in();  // the node ends its data with its block count; answer 'C'
