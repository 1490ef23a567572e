// Live view of a simulated body: frames made by time, as real JPEGs.
//
// A body that shows live view makes a new frame every 1/fps seconds from the
// moment its live view starts; whoever asks gets the newest frame at that
// moment (a frame counter that advances with time, never a backlog). Right
// after a start no frame is ready for one frame interval, and around a
// capture the preview blacks out for a moment, as a real body's does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using LiveClock = std::chrono::steady_clock;

// The clock live frames follow. Tests may install their own (nullptr: the
// steady clock again).
void setLiveClock(std::function<LiveClock::time_point()> now);
LiveClock::time_point liveNow();

struct LiveViewSpec {
  bool enabled = true;
  double fps = 30;
  int width = 960;
  int height = 640;
  // Frames served from a ring of this many pictures encoded once (0: each
  // frame encoded when it is first asked for), so that a benchmark measures
  // the helper rather than the encoder.
  std::size_t ring = 0;
  std::chrono::milliseconds blackout{250};  // no frame for this long after a capture
};

// Reads a body's "liveView" field into `spec` (kept as it is for fields not
// given): false turns live view off; true keeps it on with the defaults; an
// object may give "fps", "width", "height", "ring" and "blackoutMs".
bool parseLiveView(const nlohmann::json& field, LiveViewSpec& spec, std::string* error);

// The frames of one body. Thread-safe; encoding happens outside its lock
// only for the caller that needs the frame.
class LiveFrames {
 public:
  LiveFrames(const LiveViewSpec& spec, std::string body);

  struct Frame {
    std::uint64_t number = 0;  // 1 for the first frame after the start
    std::shared_ptr<const std::string> jpeg;
  };
  // The newest frame at `now` of a live view started at `start`; nullopt
  // while none is ready (just started, or blacked out).
  std::optional<Frame> newest(LiveClock::time_point start, LiveClock::time_point now);
  // A capture at `now`: the preview blacks out.
  void blackOut(LiveClock::time_point now);
  // Bytes a buffer needs for any frame.
  std::size_t maxBytes() const;
  const LiveViewSpec& spec() const { return spec_; }

 private:
  std::shared_ptr<const std::string> encode(std::uint64_t number) const;

  const LiveViewSpec spec_;
  const std::string body_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<const std::string>> ring_;  // filled on first use
  std::uint64_t cachedNumber_ = 0;
  std::shared_ptr<const std::string> cached_;
  LiveClock::time_point blackoutUntil_{};
};

}  // namespace sim
