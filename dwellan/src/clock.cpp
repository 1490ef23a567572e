/*
 * Implements the clock on std::chrono's steady clock and holds the process-wide pointer that
 * clock() hands out and setClock() swaps.
 */
#include "clock.h"

#include <chrono>
#include <thread>

namespace dwellan {

namespace {
// Never destroyed: detached threads may still ask for the time while the
// process ends.
SteadyClock& steady() {
  static SteadyClock* c = new SteadyClock;
  return *c;
}
Clock* g_clock = &steady();
}  // namespace

std::int64_t SteadyClock::nowMs() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // Whole milliseconds, rounded down: 1999999 ns gives 1.
  return static_cast<std::int64_t>(ns / 1000000);
}

void SteadyClock::sleepMs(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SteadyClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::int64_t deadlineMs, const std::function<bool()>& pred) {
  while (!pred()) {
    std::int64_t left = deadlineMs - nowMs();
    if (left <= 0) return pred();
    // Any wake-up, even a spurious one, goes back to test pred and recompute what is left, so the
    // deadline stays fixed.
    cv.wait_for(lock, std::chrono::milliseconds(left));
  }
  return true;
}

Clock& clock() { return *g_clock; }
// Only the pointer is kept, so c must outlive its use.
void setClock(Clock* c) { g_clock = c ? c : &steady(); }

}  // namespace dwellan
