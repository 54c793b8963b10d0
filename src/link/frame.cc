/*
 * Implements the PDV frame helpers: mapping type letters to PDVFrameType and back, checking the
 * magic, sizing and encoding headers, and writing the packet trace. kLetters is indexed by the
 * type code, so ClassifyFrame's results, PdvFrameLetters and EncodePdvHeader all depend on its
 * order matching the enum values 0..6.
 */
#include "link/frame.h"

#include <cstring>
#include <string>

#include "log/Log.h"

namespace {
// Order must equal PDV_SYNC..PDV_NACK; the index is the type code.
constexpr const char* kLetters[] = {"SYNC", "SACK", "SREQ", "DATA", "REPT", "DACK", "NACK"};
}  // namespace

PDVFrameType ClassifyFrame(const uint8_t* frame) {
  const uint8_t* t = frame + PDV_TYPE_OFFSET;
  // The three acknowledgements share "ACK" and differ only in the first letter, so "XACK" is
  // unknown.
  if (t[1] == 'A' && t[2] == 'C' && t[3] == 'K') {
    switch (t[0]) {
      case 'D': return PDV_DACK;
      case 'N': return PDV_NACK;
      case 'S': return PDV_SACK;
      default: return PDV_UNKNOWN;
    }
  }
  if (std::memcmp(t, "SYNC", 4) == 0) return PDV_SYNC;
  if (std::memcmp(t, "SREQ", 4) == 0) return PDV_SREQ;
  if (std::memcmp(t, "DATA", 4) == 0) return PDV_DATA;
  if (std::memcmp(t, "REPT", 4) == 0) return PDV_REPT;
  return PDV_UNKNOWN;
}

bool HasPdvMagic(const uint8_t* frame) {
  return std::memcmp(frame, PDV_MAGIC, PDV_MAGIC_LENGTH) == 0;
}

int PdvFrameLength(int type) {
  // This range check also keeps PdvFrameLetters inside kLetters.
  if (type < 0 || type > PDV_NACK) return 0;
  return (type == PDV_DATA || type == PDV_REPT) ? PDV_DATA_FRAME_LENGTH : PDV_CONTROL_FRAME_LENGTH;
}

const char* PdvFrameLetters(int type) {
  if (type < 0 || type > PDV_NACK) return nullptr;
  return kLetters[type];
}

int EncodePdvHeader(uint8_t* frame, int type, uint32_t sequence, int destStation,
                    int sourceStation) {
  const char* letters = PdvFrameLetters(type);
  if (!letters) return 0;
  // Only the 12 magic bytes are copied, not the string's terminating NUL.
  std::memcpy(frame, PDV_MAGIC, PDV_MAGIC_LENGTH);
  std::memcpy(frame + PDV_TYPE_OFFSET, letters, 4);
  // Big-endian, the inverse of DecodePdvSequence: 0x01020304 becomes bytes 1, 2, 3, 4 at 16..19.
  frame[16] = static_cast<uint8_t>(sequence >> 24);
  frame[17] = static_cast<uint8_t>(sequence >> 16);
  frame[18] = static_cast<uint8_t>(sequence >> 8);
  frame[19] = static_cast<uint8_t>(sequence);
  // Only the low 8 bits are kept, so station 300 is written as 44.
  frame[PDV_DEST_OFFSET] = static_cast<uint8_t>(destStation);
  frame[PDV_SOURCE_OFFSET] = static_cast<uint8_t>(sourceStation);
  return PdvFrameLength(type);
}

void TraceFrame(const uint8_t* frame, int length, const platform::Ipv4Address& peer,
                bool outgoing) {
  // Returns before any formatting, so the trace costs one check when it is off.
  if (!LogCategoryOn(LOG_PACKETS)) return;
  static constexpr char kHex[] = "0123456789ABCDEF";

  LogLine(" ");
  LogPrintf(outgoing ? "--- MSG OUT to %s (length %d) ---" : "--- MSG IN from %s (length %d) ---",
            platform::DottedQuad(peer.ip).c_str(), length);
  // Magic and letters are printable text, so they are shown as one NUL-terminated string.
  char header[17];
  std::memcpy(header, frame, 16);
  header[16] = '\0';
  LogPrintf("      Header: %s", header);
  // Cast to signed, so numbers above 0x7FFFFFFF print as negative.
  LogPrintf(" Sequence Nr: %d", static_cast<int32_t>(DecodePdvSequence(frame)));
  LogPrintf("   Dest Node: %d", DecodePdvNode(frame[PDV_DEST_OFFSET]));
  LogPrintf(" Source Node: %d", DecodePdvNode(frame[PDV_SOURCE_OFFSET]));

  int offset = 0;
  // Full 16-byte rows are logged as hex followed by characters. A 22-byte control frame gives one
  // full row and a last row of 6 bytes.
  for (; offset + 16 <= length; offset += 16) {
    std::string line;
    line.reserve(64);
    for (int i = 0; i < 16; ++i) {
      uint8_t b = frame[offset + i];
      line += kHex[b >> 4];
      line += kHex[b & 0xF];
      line += ' ';
    }
    for (int i = 0; i < 16; ++i) {
      uint8_t b = frame[offset + i];
      // Bytes below 0x20 or above 0x7F are shown as '.'.
      line += (b < 0x20 || b > 0x7F) ? '.' : static_cast<char>(b);
    }
    LogLine(line);
  }
  // The incomplete last group (possibly empty) is logged without characters.
  std::string last;
  for (; offset < length; ++offset) {
    uint8_t b = frame[offset];
    last += kHex[b >> 4];
    last += kHex[b & 0xF];
    last += ' ';
  }
  // A 276-byte frame leaves 4 bytes here. When the length is a multiple of 16, an empty line is
  // logged.
  LogLine(last);
  LogLine("--- EOM ---");
}
