#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace platform {
namespace {
std::atomic<CalendarClockFn> g_hook{nullptr};
std::atomic<MonotonicClockFn> g_monotonicHook{nullptr};
}  // namespace

uint32_t CalendarSeconds() {
  CalendarClockFn fn = g_hook.load(std::memory_order_acquire);
  if (fn) return fn();
  return static_cast<uint32_t>(std::time(nullptr));
}

void SetCalendarClockHook(CalendarClockFn fn) { g_hook.store(fn, std::memory_order_release); }

uint64_t MonotonicMilliseconds() {
  MonotonicClockFn fn = g_monotonicHook.load(std::memory_order_acquire);
  if (fn) return fn();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void SetMonotonicClockHook(MonotonicClockFn fn) {
  g_monotonicHook.store(fn, std::memory_order_release);
}

}  // namespace platform
