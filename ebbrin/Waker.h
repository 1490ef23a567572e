// Wakes the main loop early: the loop waits at most a bounded time, and any
// thread that queues work for it (a command line, an SDK callback, a stop
// request) notifies it so the wait ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ebbrin {

class Waker {
 public:
  // Ends the current wait, or the next one if no wait is running.
  void notify() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits until notified or `timeout` has passed; true when notified.
  // A notification that came before the wait ends it at once.
  bool waitFor(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    const bool woken = cv_.wait_for(hold, timeout, [this] { return pending_; });
    pending_ = false;
    return woken;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace ebbrin
