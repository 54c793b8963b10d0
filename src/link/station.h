// Station numbers, 0 to 255, in their two encodings: one byte in a frame's
// node fields, and two characters inside a record ('0' + n / 10, '0' + n % 10).
// Stations of 100 and more give a first character beyond '9' ("<3" is 123);
// the decoding below maps them back all the same. The link, the engine and
// every table keep the number itself, so a station of 128 or more is the same
// station on the wire, in the peer table and in the reply.
#pragma once

#include <cstdint>

inline constexpr int kStationCount = 256;

// A node byte of a frame: 0xC8 is station 200.
inline int DecodePdvNode(uint8_t byte) { return byte; }

// True for a number a station can have.
inline bool IsStation(int n) { return n >= 0 && n < kStationCount; }

// Writes the two station characters of n (0..255) at chars[0..1].
inline void EncodeStationChars(int n, uint8_t* chars) {
  chars[0] = static_cast<uint8_t>('0' + n / 10);
  chars[1] = static_cast<uint8_t>('0' + n % 10);
}

// The station named by two station characters: first * 10 + second - 528,
// both taken unsigned. For digits this is the decimal number they spell.
inline int DecodeStationChars(const uint8_t* chars) { return chars[0] * 10 + chars[1] - 528; }
inline int DecodeStationChars(const char* chars) {
  return DecodeStationChars(reinterpret_cast<const uint8_t*>(chars));
}
