/*
 * Serves the calendar clock, the monotonic clock and UTC time, and formats UTC times as ISO 8601
 * text. The first two return an installed hook's value when one is set and fall back to the system
 * clock otherwise; UTC time has no hook.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {
namespace {
std::atomic<CalendarClockFn> g_hook{nullptr};
std::atomic<MonotonicClockFn> g_monotonicHook{nullptr};
}  // namespace

uint32_t CalendarSeconds() {
  // Acquire pairs with the release store in the setter, so a hook installed on one thread is the
  // one called on another.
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

int64_t UtcMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Iso8601Utc(int64_t ms) {
  // Floor division: a time before 1970 keeps its milliseconds positive.
  const int64_t millis = ((ms % 1000) + 1000) % 1000;
  // For ms = -1, millis is 999 and seconds is (-1 - 999) / 1000 = -1, which prints as
  // 1969-12-31T23:59:59.999Z.
  const std::time_t seconds = static_cast<std::time_t>((ms - millis) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];  // room for any year the compiler can imagine
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace platform
