// In-process test support for Dwellan: captured output lines and a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "wire.h"

namespace dwellan_test {

// Collects every line Dwellan writes while alive.
class CapturedLines {
 public:
  CapturedLines() {
    dwellan::setLineCapture([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~CapturedLines() { dwellan::setLineCapture(nullptr); }

  // Lines written since the last take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(taken_), lines_.end());
    taken_ = lines_.size();
    return out;
  }
  // Waits until `count` lines beyond the taken ones exist; returns them (taken).
  std::vector<std::string> takeAtLeast(std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, timeout, [&] { return lines_.size() - taken_ >= count; });
    }
    return take();
  }
  // Waits until the exact line was written (taken or not).
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// A clock that moves only when told (sleeps move it by their length). A wait
// for a condition gives real threads `graceMs` of real time to satisfy it,
// then jumps the clock to the deadline.
class FakeClock final : public dwellan::Clock {
 public:
  std::int64_t nowMs() override { return now_.load(); }
  void sleepMs(std::int64_t ms) override { now_ += ms; }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t deadlineMs, const std::function<bool()>& pred) override {
    auto realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (!pred()) {
      if (now_.load() >= deadlineMs) return pred();
      if (std::chrono::steady_clock::now() >= realEnd) {
        std::int64_t cur = now_.load();
        while (cur < deadlineMs && !now_.compare_exchange_weak(cur, deadlineMs)) {
        }
        return pred();
      }
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  void advance(std::int64_t ms) { now_ += ms; }

  std::atomic<std::int64_t> graceMs{3000};

 private:
  std::atomic<std::int64_t> now_{1'000'000};
};

}  // namespace dwellan_test
