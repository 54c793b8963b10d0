// The records a node composes and the fields it reads from the server's
// records: request headers, 'B' data blocks and block counts. Plain functions
// over 256-byte buffers; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/record.h"

namespace node {

// The priority of every request this node sends, and its receive window
// (RECEIVE_WINDOW) as the four hex digits of a 'D' or 'J'.
inline constexpr char kPriority[] = "0010";
inline constexpr char kWindowText[] = "0010";
// An empty block count ('C', 'I'), and the mode words of a file copy: open
// an existing file for reading, create or truncate one for writing.
inline constexpr char kNoCount[] = "00000000";
inline constexpr char kReadMode[] = "8008";
inline constexpr char kWriteMode[] = "8015";
// The last offset the zero byte after the last string may take: the end mark
// at 255 stays intact.
inline constexpr int kLastChainOffset = RECORD_SIZE - 2;

// Fills record with spaces and writes the header: station characters at 0..1,
// job number at 4, code at 5, param (up to 8 characters: a mode word, window
// or error code, or a block count; may be null) from 6, priority (up to 4
// characters, may be null) at 10..13 over it, end mark at 255.
void ComposeRequest(uint8_t* record, int station, int job, char code, const char* param,
                    const char* priority);

// True when the strings fit one record's chain (each takes its length + 2).
bool StringsFit(const std::string_view* strings, size_t count);

// Writes the strings as the chain that starts at offset 14 (PutChainString).
// False, and nothing written, when they do not fit.
bool PutStrings(uint8_t* record, const std::string_view* strings, size_t count);

// Writes a 'B' block body: data (0..248 bytes) at 6, the end offset "%02X"
// of 6 + size at 253..254, or 'G' at 254 for a full block of 248.
// REQUIRES: size <= BLOCK_DATA_MAX; the header is already composed.
void EncodeBlock(uint8_t* record, const uint8_t* data, size_t size);

// The data of a received 'B': *data points into record, *size is 0..249.
// End offsets below 6 carry no data; "FF" takes 6..254. False when the end
// field is neither 'G' at 254 nor two hex digits.
bool DecodeBlock(const uint8_t* record, const uint8_t** data, size_t* size);

// Eight upper-case hex digits at 6..13 and a space at 14 ('G', 'O').
void PutBlockCount(uint8_t* record, uint32_t count);
// Reads the eight hex digits at 6..13; false when any is not a hex digit.
bool ReadBlockCount(const uint8_t* record, uint32_t* count);

// Four hex digits at 6..9 of an 'L' or 'J' record; -1 when not hex.
int ReadParam16(const uint8_t* record);

}  // namespace node
