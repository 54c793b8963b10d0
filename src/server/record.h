// The 256-byte record of the file-manager protocol, the same layout in both
// directions, and the helpers that read and write its fields.
//
//   0..1  station (on the wire: destination and source node numbers)
//   2..3  spare          4 job number          5 function code 'A'..'U'
//   6..9  parameter (mode word, window, error code)   6..13 block count
//  10..13 priority        14 first chain byte  15.. chained strings
// 253..254 block end ('B')                     255 end mark 0x04
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/frame.h"

inline constexpr int RECORD_SIZE = PDV_RECORD_LENGTH;
inline constexpr int REC_STATION = 0;
inline constexpr int REC_JOB = 4;
inline constexpr int REC_CODE = 5;
inline constexpr int REC_PARAM = 6;
inline constexpr int REC_PRIORITY = 10;
inline constexpr int REC_CHAIN = 14;
inline constexpr int REC_BLOCK_END = 253;
inline constexpr int REC_END_MARK = 255;
inline constexpr uint8_t RECORD_END_MARK = 0x04;

// 'B' blocks, both directions: data from offset 6; the end offset e of the
// data as two upper-case hex digits at 253..254, or 'G' at 254 for a full
// block, whose data fill 6..253.
inline constexpr int BLOCK_DATA_OFFSET = REC_PARAM;
inline constexpr int BLOCK_DATA_MAX = 248;
inline constexpr int BLOCK_FULL_MARK_OFFSET = REC_BLOCK_END + 1;
inline constexpr uint8_t BLOCK_FULL_MARK = 'G';
// Blocks between two acknowledgements 'I' of the receiver: the window the
// server announces in its 'J' and 'D' ("0010") and the one it receives with.
inline constexpr int RECEIVE_WINDOW = 16;

// Reads the string that belongs to the chain byte at p (the chain byte holds
// q, the offset of the next one) into dest (at least destSize bytes, always
// terminated) and returns the byte at q. A chain that points below p + 2 or
// outside the record yields an empty string and 0.
int GetChainString(char* dest, size_t destSize, const uint8_t* record, int p);

// Writes text after the chain byte at p, then a space and a zero byte; stores
// p + length + 2 at p and returns it. Text that does not fit the record is cut.
int PutChainString(uint8_t* record, const char* text, int p);

// Hex digits up to the terminating zero, without validation; the low 16 bits
// as a signed number ("8000" gives -32768).
int ParseHex16(const char* text);
// The same for a field of exactly n characters (stops early at a zero byte).
int ParseHex16Field(const uint8_t* field, int n);
// Eight hex digits as an unsigned 32-bit number (block counts).
uint32_t ParseHex32Field(const uint8_t* field);
