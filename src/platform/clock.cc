#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {
std::atomic<CalendarClockFn> g_hook{nullptr};
}  // namespace

uint32_t CalendarSeconds() {
  CalendarClockFn fn = g_hook.load(std::memory_order_acquire);
  if (fn) return fn();
  return static_cast<uint32_t>(std::time(nullptr));
}

void SetCalendarClockHook(CalendarClockFn fn) { g_hook.store(fn, std::memory_order_release); }

}  // namespace platform
