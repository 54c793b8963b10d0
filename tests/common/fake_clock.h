// Test helper: replaces the calendar clock with a value the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

// Advances a fake clock by one second every period while it lives, so that
// the server's two-second repetitions come quickly without sleeping tests.
class ClockTicker {
 public:
  ClockTicker(FakeClock& clock, std::chrono::milliseconds period)
      : thread_([this, &clock, period] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stopped_.wait_for(lock, period, [&] { return stop_; })) clock.Advance(1);
        }) {}
  ~ClockTicker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};
