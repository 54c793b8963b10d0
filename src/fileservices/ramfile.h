// The ramfile: a chain of 500-byte buffers holding a job's in-memory data.
//
// Two conventions share the structure:
// - text source (listings, reports): each buffer's text is a NUL-terminated
//   string; the whole content ends with one 0xFF byte after its last character;
// - receive buffer: raw data bytes of received blocks (0 and 0xFF included);
//   a buffer takes 496 data bytes, then a NUL (byte count 497) and a new buffer
//   is chained; writing out skips the last byte counted in each buffer.
// Worker thread only.
#pragma once

#include <cstdint>

struct Auftrag;

inline constexpr int RAMBUFFER_TEXT_SIZE = 500;
inline constexpr int RAMBUFFER_RECEIVE_DATA = 496;  // data bytes per receive buffer
inline constexpr int RAMFILE_END = 0xFF;            // end of a text source

struct RamBuffer {
  uint8_t* read;    // next text byte to hand out (text source)
  uint8_t* write;   // where the next received byte goes
  int32_t count;    // bytes stored by the receive side, terminator included
  uint8_t text[RAMBUFFER_TEXT_SIZE];
  RamBuffer* next;
};

// A zero-filled buffer with both cursors at the start of its text, or null
// when memory is out (nothing logged).
RamBuffer* NewRamBuffer();

// Appends a new buffer to the end of the chain that starts at first (which
// may be null) and returns it. Logs "get_fstr:MEMORY OVERFLOW." and returns
// null when memory is out.
RamBuffer* get_fstr(RamBuffer* first);

// The last buffer of the job's chain, or null.
RamBuffer* LastRamBuffer(Auftrag* job);

// Next text byte of the job's text source, or RAMFILE_END when it has ended.
int ReadRamfileByte(Auftrag* job);

// Appends received bytes to the job's receive buffers, creating the first
// buffer when there is none. False when memory is out (a failing get_fstr
// has logged its line).
bool AppendReceived(Auftrag* job, const uint8_t* data, int length);

// Appends the byte that closes received data (0xFF) to the last buffer.
void CloseReceived(Auftrag* job);

// Writes the job's receive buffers out to its stream. Returns 0, or the errno
// of the failed write.
int WriteRamfile(Auftrag* job);

// Frees the job's buffers.
void FreeRamfile(Auftrag* job);
