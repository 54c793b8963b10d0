// Records as a node puts them on the wire, for tests that drive the server
// frame by frame: requests built field by field, and the data of a block.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "node/node_link.h"
#include "server/record.h"

namespace wiretest {

using Record = std::array<uint8_t, RECORD_SIZE>;

// A request of station for job number job to the server's default station:
// code, the mode word (or window), priority "0010", and the strings from
// offset 14.
inline Record Request(int station, int job, char code, const char* param,
                      std::initializer_list<std::string> strings = {}) {
  Record r;
  r.fill(' ');
  r[0] = static_cast<uint8_t>(node::kDefaultServerStation);
  r[1] = static_cast<uint8_t>(station);
  r[REC_JOB] = static_cast<uint8_t>(job);
  r[REC_CODE] = static_cast<uint8_t>(code);
  if (param) std::memcpy(r.data() + REC_PARAM, param, std::strlen(param));
  std::memcpy(r.data() + REC_PRIORITY, "0010", 4);
  int p = REC_CHAIN;
  for (const std::string& s : strings) {
    std::memcpy(r.data() + p + 1, s.data(), s.size());
    r[static_cast<size_t>(p + 1) + s.size()] = 0;
    const int next = p + 1 + static_cast<int>(s.size()) + 1;
    r[static_cast<size_t>(p)] = static_cast<uint8_t>(next);
    p = next;
  }
  r[static_cast<size_t>(p)] = 0;
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

// The data a block record ('B') carries: up to its end mark, or all 248
// bytes when it says so with 'G'.
inline std::string BlockData(const uint8_t* r) {
  if (r[REC_BLOCK_END + 1] == 'G') return std::string(r + REC_PARAM, r + 254);
  const int end = std::stoi(std::string(r + REC_BLOCK_END, r + 255), nullptr, 16);
  return std::string(r + REC_PARAM, r + end);
}
inline std::string BlockData(const Record& r) { return BlockData(r.data()); }

}  // namespace wiretest
