// Time for Dwellan: milliseconds of a monotonic clock. Everything that waits
// or measures time goes through here, so tests can run the timers on a fake
// clock without sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace dwellan {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of the monotonic clock (never 0 in practice; 0 means "not set").
  virtual std::int64_t nowMs() = 0;
  virtual void sleepMs(std::int64_t ms) = 0;
  // Waits on cv (lock held around every test of pred) until pred() holds or
  // this clock reaches deadlineMs. Returns pred().
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::int64_t deadlineMs, const std::function<bool()>& pred) = 0;
};

class SteadyClock final : public Clock {
 public:
  std::int64_t nowMs() override;
  void sleepMs(std::int64_t ms) override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t deadlineMs, const std::function<bool()>& pred) override;
};

// The clock in use (the steady clock unless a test installed another).
Clock& clock();
// nullptr restores the steady clock. Not thread-safe: call while no other
// Dwellan thread runs.
void setClock(Clock* c);

}  // namespace dwellan
