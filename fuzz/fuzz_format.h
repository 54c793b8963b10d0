// The layout of the fuzz inputs, shared by the fuzz targets and the seed
// generator so that seeds and targets read the same bytes the same way.
//
// frame_fuzzer input:
//   byte 0      settings (kFrameSetting* bits)
//   byte 1      own station when kFrameSettingFixedStation is set (signed)
//   bytes 2..5  calendar clock at the start, big-endian seconds
//   then operations until the input ends; each starts with one byte whose
//   value modulo kFrameOpModulus selects it (most values feed a datagram, so
//   random bytes mostly become frames):
//     datagram      address byte, length (2 bytes, big-endian, low 11 bits),
//                   then that many bytes (fewer when the input ends)
//     queue reply   selector byte (even, with peers known: for the peer
//                   numbered selector / 2 modulo the peer count; else for
//                   the station int8(selector)), pattern byte for the body
//     take message  (the operation byte's bit 4 clear: into a buffer)
//     service       (bit 4 set: repeated while it asks for more)
//     reset peer    index byte (signed)
//     advance clock seconds byte (low 3 bits)
//     own station   station byte (signed; bit 4 of the operation byte set
//                   means -1, learning)
//     send result   mode byte: 0 sends succeed, 1 fail, 2 come up short
//
// engine_fuzzer input: consecutive 256-byte records (the last one padded
// with blanks), at most kEngineMaxRecords per input, each handled and
// followed by a pump. A record whose spare byte 3 (which the engine never
// reads) holds a value n from 1 to 31 is handled n + 1 times, so that a
// whole receive window of 16 blocks fits in one input; no input handles
// more than kEngineMaxHandled records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzfmt {

inline constexpr uint8_t kFrameSettingPacketTrace = 0x01;
inline constexpr uint8_t kFrameSettingFixedStation = 0x02;
inline constexpr uint8_t kFrameSettingOwner = 0x04;

inline constexpr uint8_t kFrameOpModulus = 16;
// Values 0..kFrameOpLastDatagram (modulo kFrameOpModulus) feed a datagram.
inline constexpr uint8_t kFrameOpDatagram = 0;
inline constexpr uint8_t kFrameOpLastDatagram = 8;
inline constexpr uint8_t kFrameOpQueueReply = 9;
inline constexpr uint8_t kFrameOpTakeMessage = 10;
inline constexpr uint8_t kFrameOpService = 11;
inline constexpr uint8_t kFrameOpResetPeer = 12;
inline constexpr uint8_t kFrameOpAdvanceClock = 13;
inline constexpr uint8_t kFrameOpOwnStation = 14;
inline constexpr uint8_t kFrameOpSendResult = 15;
static_assert(kFrameOpQueueReply == kFrameOpLastDatagram + 1 &&
              kFrameOpSendResult == kFrameOpModulus - 1);
inline constexpr uint8_t kFrameOpVariant = 0x10;  // the alternative form of an operation

inline constexpr uint16_t kDatagramLengthMask = 0x07FF;

enum SendResult : uint8_t { kSendOk = 0, kSendFails = 1, kSendShort = 2 };

// Where a datagram comes from: ip 127.0.0.(1 + low nibble), port 4700 + high nibble.
inline constexpr uint32_t AddressIp(uint8_t selector) { return 0x7F000001u + (selector & 0x0Fu); }
inline constexpr uint16_t AddressPort(uint8_t selector) {
  return static_cast<uint16_t>(4700u + (selector >> 4));
}

inline constexpr size_t kEngineRecordSize = 256;
inline constexpr size_t kEngineMaxRecords = 16;
inline constexpr size_t kEngineRepeatByte = 3;
inline constexpr uint8_t kEngineMaxRepeat = 31;
inline constexpr size_t kEngineMaxHandled = 64;

// How many times the engine fuzzer handles a record.
inline constexpr size_t EngineRepeats(const uint8_t* record) {
  const uint8_t n = record[kEngineRepeatByte];
  return n >= 1 && n <= kEngineMaxRepeat ? n + 1u : 1u;
}

// The node path prefixes the engine fuzzer maps into its share.
inline constexpr const char* kSharePrefix = "/ED";          // the share itself
inline constexpr const char* kShareSubPrefix = "/SUB";      // its subdirectory "sub/"
inline constexpr const char* kShareEmptyPrefix = "/EMPTY";  // its directory "emptydir"

}  // namespace fuzzfmt
