// Time for the adapter: wall-clock time points with sub-second precision,
// durations in milliseconds as doubles, and a clock seam so that tests can
// run every timer on a fake clock.
#pragma once

#include <chrono>
#include <compare>

namespace ebbrin {

// A point on the wall clock, in seconds since 1970-01-01T00:00:00Z.
// distantPast() and distantFuture() compare before and after every real time.
class TimePoint {
 public:
  constexpr TimePoint() = default;

  static constexpr TimePoint fromSeconds(double secondsSinceEpoch) {
    return TimePoint(secondsSinceEpoch);
  }
  // About 31 million years either side of 1970: beyond any real time, and
  // finite, so arithmetic on them never yields NaN.
  static constexpr TimePoint distantPast() { return TimePoint(-1e15); }
  static constexpr TimePoint distantFuture() { return TimePoint(1e15); }

  constexpr double secondsSinceEpoch() const { return seconds_; }

  // This time point moved by `ms` milliseconds (may be negative).
  constexpr TimePoint plusMs(double ms) const { return TimePoint(seconds_ + ms / 1000.0); }
  constexpr TimePoint plusSeconds(double s) const { return TimePoint(seconds_ + s); }

  // Milliseconds from `earlier` to this time point (negative when this one is earlier).
  constexpr double msSince(TimePoint earlier) const { return (seconds_ - earlier.seconds_) * 1000.0; }

  constexpr auto operator<=>(const TimePoint&) const = default;

 private:
  constexpr explicit TimePoint(double s) : seconds_(s) {}
  double seconds_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return TimePoint::fromSeconds(std::chrono::duration<double>(since).count());
  }
};

// A clock that moves only when told to. Used from one thread at a time.
class FakeClock final : public Clock {
 public:
  // 2025-12-06T05:46:40Z: an ordinary present-day time.
  static constexpr double kDefaultStart = 1765000000.0;

  explicit FakeClock(TimePoint start = TimePoint::fromSeconds(kDefaultStart)) : now_(start) {}
  TimePoint now() const override { return now_; }
  void advance(double ms) { now_ = now_.plusMs(ms); }
  void set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

}  // namespace ebbrin
