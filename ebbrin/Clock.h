// Time for the adapter: time points with sub-second precision, durations in
// milliseconds as doubles, and a clock seam so that tests can run every timer
// on a fake clock.
//
// A clock tells two times. now() is monotonic: every deadline and interval is
// measured on it, so a step of the wall clock (a time-zone fix, an NTP
// correction, a user setting the date) never freezes or fires a timer.
// wallNow() is the calendar time, for dates in records only.
#pragma once

#include <chrono>
#include <compare>

namespace ebbrin {

// A point in time, in seconds: since 1970-01-01T00:00:00Z on the wall clock,
// since an arbitrary origin on the monotonic clock. distantPast() and distantFuture() compare before and after every real time.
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
  // Monotonic time: never goes back, never jumps with the calendar.
  virtual TimePoint now() const = 0;
  // Calendar time, seconds since 1970-01-01T00:00:00Z; for dates only.
  virtual TimePoint wallNow() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return since(std::chrono::steady_clock::now()); }
  TimePoint wallNow() const override { return since(std::chrono::system_clock::now()); }

 private:
  template <typename T>
  static TimePoint since(T t) {
    return TimePoint::fromSeconds(std::chrono::duration<double>(t.time_since_epoch()).count());
  }
};

// A clock that moves only when told to. Used from one thread at a time.
// advance() moves both times; stepWall() moves only the calendar, as a clock
// correction would.
class FakeClock final : public Clock {
 public:
  // 2025-12-06T05:46:40Z: an ordinary present-day time.
  static constexpr double kDefaultStart = 1765000000.0;

  explicit FakeClock(TimePoint start = TimePoint::fromSeconds(kDefaultStart))
      : now_(start), wall_(start) {}
  TimePoint now() const override { return now_; }
  TimePoint wallNow() const override { return wall_; }
  void advance(double ms) {
    now_ = now_.plusMs(ms);
    wall_ = wall_.plusMs(ms);
  }
  // Sets the monotonic time; the calendar moves by the same amount.
  void set(TimePoint t) { advance(t.msSince(now_)); }
  void stepWall(double ms) { wall_ = wall_.plusMs(ms); }

 private:
  TimePoint now_;
  TimePoint wall_;
};

}  // namespace ebbrin
