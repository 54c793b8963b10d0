// Test helper: a TZ setting for one scope, so local-time results do not
// depend on the machine's zone.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testutil {

// Sets TZ to zone (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3", which
// needs no zone database) and puts the previous value back, or unsets TZ
// when there was none, when the object goes. Nested objects restore in turn.
// REQUIRES: no other thread reads TZ or converts local times meanwhile
// (setenv is not thread-safe); construct before starting such threads and
// destroy after joining them.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* current = ::getenv("TZ")) previous_ = current;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testutil
