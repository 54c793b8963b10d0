// Test helper: replaces the calendar clock and the monotonic millisecond
// clock with values the test sets. Advancing by seconds moves both.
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
    NowMs().store(uint64_t{start} * 1000);
    platform::SetCalendarClockHook(&Read);
    platform::SetMonotonicClockHook(&ReadMs);
  }
  ~FakeClock() {
    platform::SetCalendarClockHook(nullptr);
    platform::SetMonotonicClockHook(nullptr);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(uint32_t seconds) {
    NowMs().fetch_add(uint64_t{seconds} * 1000);
    Now().fetch_add(seconds);
  }
  // Moves the monotonic clock alone: round trips shorter than a second.
  void AdvanceMilliseconds(uint64_t ms) { NowMs().fetch_add(ms); }
  // Steps the calendar clock alone, either way, as NTP or an operator does;
  // intervals run on the monotonic clock and must not notice.
  void StepCalendar(int64_t seconds) {
    Now().fetch_add(static_cast<uint32_t>(seconds));
  }
  uint32_t Get() const { return Now().load(); }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static std::atomic<uint64_t>& NowMs() {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  static uint32_t Read() { return Now().load(); }
  static uint64_t ReadMs() { return NowMs().load(); }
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
