// The ramfile: a job's ram buffers (server/ram_buffers.h) used as a text
// source for listings and reports, or as the store of received blocks
// between two writes to the host file.
//
// Received data: a buffer takes 496 data bytes, then a NUL (byte count 497)
// and a new buffer is chained; writing out skips the last byte counted in
// each buffer. Current engine's thread only.
#pragma once

#include "server/ram_buffers.h"

struct Auftrag;

inline constexpr int RAMBUFFER_RECEIVE_DATA = 496;  // data bytes per receive buffer

// Appends a new buffer to chain and returns it. Logs "get_fstr:MEMORY
// OVERFLOW." and returns null when memory is out.
RamBuffer* get_fstr(RamChain& chain);

// Appends received bytes to the job's buffers, creating the first one when
// there is none. False when memory is out (a failing get_fstr has logged
// its line).
bool AppendReceived(Auftrag* job, const uint8_t* data, int length);

// Appends the byte that closes received data (0xFF) to the last buffer.
void CloseReceived(Auftrag* job);

// Writes the job's received data out to its host file. Returns 0, or the
// errno of the failed write. Without a host file nothing is written.
int WriteRamfile(Auftrag* job);
