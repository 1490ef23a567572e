// Live frames of the simulated bodies follow this clock while a test holds it.
#pragma once

#include <chrono>
#include <mutex>

#include "sim/liveview.h"

namespace testsupport {

class FakeLiveClock {
 public:
  FakeLiveClock() {
    sim::setLiveClock([this] {
      std::lock_guard<std::mutex> g(m_);
      return now_;
    });
  }
  ~FakeLiveClock() { sim::setLiveClock(nullptr); }
  FakeLiveClock(const FakeLiveClock&) = delete;
  FakeLiveClock& operator=(const FakeLiveClock&) = delete;

  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(m_);
    now_ += d;
  }

 private:
  std::mutex m_;
  sim::LiveClock::time_point now_ = sim::LiveClock::time_point() + std::chrono::hours(1);
};

}  // namespace testsupport
