// Test helper: waiting for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

// Generous enough for a loaded two-core machine under a sanitizer; a passing
// test never waits this long.
inline constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(10);
// Short enough that a waiting test does not lag behind the event.
inline constexpr std::chrono::milliseconds kPollInterval = std::chrono::milliseconds(5);

// Polls condition, sleeping kPollInterval between calls, until it holds or
// timeout passes; returns its last value (it is called once more at the end).
// condition may have side effects, e.g. taking a message or draining a queue.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = kWaitTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace testutil
