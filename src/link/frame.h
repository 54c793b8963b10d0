// PDV frames: the byte layout every datagram between server and node carries,
// its classification and the packet trace.
//
//   0..11  magic "VESTRAL LDX "      16..19 sequence number, big-endian
//  12..15  type letters              20     destination station (signed byte)
//                                    21     source station (signed byte)
//  22..275 DATA and REPT only: bytes 2..255 of the 256-byte record at 20..275.
#pragma once

#include <cstdint>

#include "link/station.h"
#include "platform/udp_endpoint.h"

inline constexpr char PDV_MAGIC[] = "VESTRAL LDX ";
inline constexpr int PDV_MAGIC_LENGTH = 12;
inline constexpr int PDV_CONTROL_FRAME_LENGTH = 22;
inline constexpr int PDV_DATA_FRAME_LENGTH = 276;
inline constexpr int PDV_RECORD_OFFSET = 20;
inline constexpr int PDV_RECORD_LENGTH = 256;
// Inside the record: the job number, which the link looks at only to take
// back the replies of a job that was given up.
inline constexpr int PDV_RECORD_JOB_OFFSET = 4;

inline constexpr int PDV_TYPE_OFFSET = 12;
inline constexpr int PDV_SEQUENCE_OFFSET = 16;
inline constexpr int PDV_DEST_OFFSET = 20;
inline constexpr int PDV_SOURCE_OFFSET = 21;

// Internal code of each frame type; the wire carries only the letters.
enum PDVFrameType : int {
  PDV_SYNC = 0,
  PDV_SACK = 1,
  PDV_SREQ = 2,
  PDV_DATA = 3,
  PDV_REPT = 4,
  PDV_DACK = 5,
  PDV_NACK = 6,
  PDV_UNKNOWN = 7,
};

// The type of a frame from its letters at 12..15 (exact, case-sensitive).
PDVFrameType ClassifyFrame(const uint8_t* frame);

// True when the first 12 bytes are the magic.
bool HasPdvMagic(const uint8_t* frame);

// Frame length when sent (22 or 276), or 0 for a code outside 0..6.
int PdvFrameLength(int type);

// The four letters of a type code 0..6, or nullptr.
const char* PdvFrameLetters(int type);

// Writes magic, letters, sequence number and the two node bytes (low 8 bits)
// into frame (at least 276 bytes); bytes from 22 on stay as they are.
// Returns the length to send, or 0 for an invalid type (nothing written).
int EncodePdvHeader(uint8_t* frame, int type, uint32_t sequence, int destStation,
                    int sourceStation);

inline uint32_t DecodePdvSequence(const uint8_t* frame) {
  const uint8_t* p = frame + PDV_SEQUENCE_OFFSET;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Writes the packet trace of one frame if LOG_PACKETS is set, else nothing.
// frame must hold at least max(length, 22) bytes.
void TraceFrame(const uint8_t* frame, int length, const platform::Ipv4Address& peer, bool outgoing);
