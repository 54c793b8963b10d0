// The calendar clock in whole seconds, behind a hook that tests replace so
// retry timers can be driven without sleeping.
#pragma once

#include <cstdint>

namespace platform {

using CalendarClockFn = uint32_t (*)();

// Seconds since 1970 (low 32 bits), or whatever the installed hook returns.
// Thread-safe.
uint32_t CalendarSeconds();

// Installs fn as the clock; nullptr restores the system clock. Thread-safe.
void SetCalendarClockHook(CalendarClockFn fn);

}  // namespace platform
