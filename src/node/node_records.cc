/*
 * Packs and unpacks records: requests with space-padded fields, chains of strings, data blocks
 * with a length marker, and hex counts in the parameter field. Numbers are written as uppercase
 * hex and read back in either case; a reader fails on any byte that is not a hex digit.
 */
#include "node/node_records.h"

#include <cstring>

#include "link/station.h"

namespace node {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Maps one ASCII hex digit to 0..15; -1 otherwise, which every reader treats as a malformed field.
int HexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Copies up to limit characters of text (stopping at its end) to record + offset.
void PutField(uint8_t* record, int offset, const char* text, int limit) {
  if (!text) return;
  // No terminator is written: bytes after the text keep the spaces ComposeRequest laid down.
  for (int i = 0; i < limit && text[i]; ++i) record[offset + i] = static_cast<uint8_t>(text[i]);
}

}  // namespace

void ComposeRequest(uint8_t* record, int station, int job, char code, const char* param,
                    const char* priority) {
  std::memset(record, ' ', RECORD_SIZE);
  EncodeStationChars(station, record + REC_STATION);
  record[REC_JOB] = static_cast<uint8_t>(job);
  record[REC_CODE] = static_cast<uint8_t>(code);
  PutField(record, REC_PARAM, param, 8);
  PutField(record, REC_PRIORITY, priority, 4);
  record[REC_END_MARK] = RECORD_END_MARK;
}

bool StringsFit(const std::string_view* strings, size_t count) {
  size_t end = REC_CHAIN;
  // Each string counts as its length plus two bytes; the chain must end at or before
  // kLastChainOffset.
  for (size_t i = 0; i < count; ++i) end += strings[i].size() + 2;
  return end <= static_cast<size_t>(kLastChainOffset);
}

bool PutStrings(uint8_t* record, const std::string_view* strings, size_t count) {
  // A chain that does not fit is rejected before any byte of record changes.
  if (!StringsFit(strings, count)) return false;
  int p = REC_CHAIN;
  char text[RECORD_SIZE];
  for (size_t i = 0; i < count; ++i) {
    if (!strings[i].empty()) std::memcpy(text, strings[i].data(), strings[i].size());
    // PutChainString takes a C string, so each view is copied and terminated first.
    text[strings[i].size()] = '\0';
    p = PutChainString(record, text, p);
  }
  return true;
}

void EncodeBlock(uint8_t* record, const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(BLOCK_DATA_MAX)) size = BLOCK_DATA_MAX;
  if (size > 0) std::memcpy(record + BLOCK_DATA_OFFSET, data, size);
  // A full block carries only the full mark, no end offset.
  if (size == static_cast<size_t>(BLOCK_DATA_MAX)) {
    record[BLOCK_FULL_MARK_OFFSET] = BLOCK_FULL_MARK;
    return;
  }
  std::memset(record + BLOCK_DATA_OFFSET + size, ' ', REC_BLOCK_END - BLOCK_DATA_OFFSET - size);
  const unsigned end = static_cast<unsigned>(BLOCK_DATA_OFFSET + size);
  // The end offset goes out as two uppercase hex digits: an end of 74 is written "4A".
  record[REC_BLOCK_END] = static_cast<uint8_t>(kHexDigits[end >> 4]);
  record[REC_BLOCK_END + 1] = static_cast<uint8_t>(kHexDigits[end & 0xF]);
}

bool DecodeBlock(const uint8_t* record, const uint8_t** data, size_t* size) {
  *data = record + BLOCK_DATA_OFFSET;
  if (record[BLOCK_FULL_MARK_OFFSET] == BLOCK_FULL_MARK) {
    *size = BLOCK_DATA_MAX;
    return true;
  }
  const int high = HexDigitValue(record[REC_BLOCK_END]);
  const int low = HexDigitValue(record[REC_BLOCK_END + 1]);
  if (high < 0 || low < 0) {
    *size = 0;
    return false;
  }
  const int end = high * 16 + low;  // at most 255: the data never reach the end mark
  *size = end > BLOCK_DATA_OFFSET ? static_cast<size_t>(end - BLOCK_DATA_OFFSET) : 0;
  return true;
}

void PutBlockCount(uint8_t* record, uint32_t count) {
  // Eight digits, most significant first: 300 becomes "0000012C".
  for (int i = 7; i >= 0; --i) {
    record[REC_PARAM + i] = static_cast<uint8_t>(kHexDigits[count & 0xF]);
    count >>= 4;
  }
  record[REC_PARAM + 8] = ' ';
}

bool ReadBlockCount(const uint8_t* record, uint32_t* count) {
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const int digit = HexDigitValue(record[REC_PARAM + i]);
    // count is left untouched when any byte is not hex.
    if (digit < 0) return false;
    value = value * 16u + static_cast<uint32_t>(digit);
  }
  *count = value;
  return true;
}

int ReadParam16(const uint8_t* record) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(record[REC_PARAM + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace node
