// Test helper: the process log's mask for one scope.
#pragma once

#include <cstdint>

#include "log/Log.h"

namespace testutil {

// Sets LogMask to mask and puts the mask it found back when the object goes,
// also when an assertion ends the test early. Threads may log meanwhile
// (LogMask is atomic); they see one mask or the other.
class ScopedLogMask {
 public:
  explicit ScopedLogMask(uint32_t mask) : previous_(LogMask.exchange(mask)) {}
  ~ScopedLogMask() { LogMask.store(previous_); }
  ScopedLogMask(const ScopedLogMask&) = delete;
  ScopedLogMask& operator=(const ScopedLogMask&) = delete;

 private:
  uint32_t previous_;
};

}  // namespace testutil
