// Test helper: replaces the calendar clock with a value the test sets.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

class FakeClock {
 public:
  explicit FakeClock(uint32_t start = 1000000) {
    Now().store(start);
    platform::SetCalendarClockHook(&Read);
  }
  ~FakeClock() { platform::SetCalendarClockHook(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(uint32_t seconds) { Now().fetch_add(seconds); }
  uint32_t Get() const { return Now().load(); }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static uint32_t Read() { return Now().load(); }
};
