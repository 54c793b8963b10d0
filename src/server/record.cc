#include "server/record.h"

#include <cstring>

int GetChainString(char* dest, size_t destSize, const uint8_t* record, int p) {
  if (destSize == 0) return RECORD_SIZE - 1;
  dest[0] = '\0';
  if (p < 0 || p >= RECORD_SIZE) return RECORD_SIZE - 1;
  const int q = record[p];
  // A chain byte that points backwards or at its own neighbour carries no
  // string; answering "the end mark" as the next chain byte ends the chain.
  if (q < p + 2) return RECORD_SIZE - 1;
  size_t length = static_cast<size_t>(q - p - 2);
  if (length > destSize - 1) length = destSize - 1;
  size_t i = 0;
  for (; i < length && record[p + 1 + i] != 0; ++i) dest[i] = static_cast<char>(record[p + 1 + i]);
  dest[i] = '\0';
  return q;
}

int PutChainString(uint8_t* record, const char* text, int p) {
  int length = static_cast<int>(std::strlen(text));
  // The string, its separator and the zero byte must end before the end mark.
  const int room = (RECORD_SIZE - 1) - p - 3;
  if (length > room) length = room < 0 ? 0 : room;
  std::memcpy(record + p + 1, text, static_cast<size_t>(length));
  record[p + length + 1] = ' ';
  record[p + length + 2] = 0;
  record[p] = static_cast<uint8_t>(p + length + 2);
  return p + length + 2;
}

namespace {
// Digit value without validation: decimal digits, capital letters from 'A',
// everything else counted from 'a'.
uint32_t HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10u;
  return c - 'a' + 10u;
}
}  // namespace

int ParseHex16(const char* text) {
  uint32_t value = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    value = value * 16u + HexValue(*c);
  }
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

int ParseHex16Field(const uint8_t* field, int n) {
  char text[16];
  int i = 0;
  for (; i < n && i < 15 && field[i] != 0; ++i) text[i] = static_cast<char>(field[i]);
  text[i] = '\0';
  return ParseHex16(text);
}

uint32_t ParseHex32Field(const uint8_t* field) {
  uint32_t value = 0;
  for (int i = 0; i < 8 && field[i] != 0; ++i) value = value * 16u + HexValue(field[i]);
  return value;
}
