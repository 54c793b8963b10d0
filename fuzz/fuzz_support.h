// Small helpers for the fuzz targets: reading an input byte by byte, and
// stopping at a broken invariant so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant is a finding like a crash: print it and abort.
#define FUZZ_CHECK(cond, ...)                                               \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n  ", __FILE__,     \
                   __LINE__, #cond);                                        \
      std::fprintf(stderr, __VA_ARGS__);                                    \
      std::fprintf(stderr, "\n");                                           \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// Reads a fuzz input front to back; past its end every read gives zeros.
class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Be16() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  uint32_t Be32() {
    const uint32_t high = Be16();
    return (high << 16) | Be16();
  }
  // Up to n bytes from the current position; *taken tells how many.
  const uint8_t* Take(size_t n, size_t* taken) {
    *taken = n < Remaining() ? n : Remaining();
    const uint8_t* at = data_ + pos_;
    pos_ += *taken;
    return at;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};
