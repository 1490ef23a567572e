// How the layer's thread paces a body in session: one event poll per pass,
// the passes a poll interval apart, and while live view is watched a frame
// pulled at the frame interval, the rest between passes only filling the
// time until the next frame is due. The thread rests on its own condition
// variable, so a posted call never waits for the rest to end.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace edgp {

using Clock = std::chrono::steady_clock;

// From one event poll of a body to the next: about half of it is the
// average delay of a photo's announcement, and each poll costs the body a
// KeepDeviceOn and a GetEvent.
constexpr int kEventWaitMs = 50;
// Frames are pulled a little more often than a body's 30 fps, so a frame
// late by a few milliseconds still catches each of the body's frames.
constexpr auto kFrameInterval = std::chrono::milliseconds(25);

// The rest after a pass at `now`: the poll interval, or, when a frame is due
// at `frameDue`, what is left until then (none once it is due).
inline int eventWaitMs(Clock::time_point now, std::optional<Clock::time_point> frameDue) {
  if (!frameDue) return kEventWaitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*frameDue - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kEventWaitMs));
}

// When the frame after one due at `due` and pulled at `now` is due: an
// interval on, in step with the last, unless the pull came later than a
// whole interval (then an interval from now, with no burst to catch up).
inline Clock::time_point nextFrameDue(Clock::time_point due, Clock::time_point now) {
  return now - due > kFrameInterval ? now + kFrameInterval : due + kFrameInterval;
}

}  // namespace edgp
