// The calendar clock in whole seconds and a monotonic clock in milliseconds,
// each behind a hook that tests replace so retry timers and round trips can
// be driven without sleeping.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using CalendarClockFn = uint32_t (*)();

// Seconds since 1970 (low 32 bits), or whatever the installed hook returns.
// Thread-safe.
uint32_t CalendarSeconds();

// Installs fn as the clock; nullptr restores the system clock. Thread-safe.
void SetCalendarClockHook(CalendarClockFn fn);

using MonotonicClockFn = uint64_t (*)();

// Milliseconds of a clock that never goes back (not the calendar), or
// whatever the installed hook returns. Thread-safe.
uint64_t MonotonicMilliseconds();

// Installs fn as the monotonic clock; nullptr restores the system's.
// Thread-safe.
void SetMonotonicClockHook(MonotonicClockFn fn);

// Milliseconds since 1970 UTC of the system clock (time stamps). Thread-safe.
int64_t UtcMilliseconds();
// "2026-12-13T05:16:45.123Z" for ms since 1970 UTC.
std::string Iso8601Utc(int64_t ms);

}  // namespace platform
