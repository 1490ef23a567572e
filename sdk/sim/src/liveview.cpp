/*
 * Serves live view pictures by turning elapsed time into a frame number and encoding that frame
 * when it is asked for. parseLiveView() fills the spec from JSON, and LiveFrames then answers from
 * a ring of prepared pictures or encodes each new number, keeping the latest. No thread of its own
 * runs: the caller passes in the time. The ring, the kept frame and the blackout deadline share
 * one mutex, which is not held during encoding.
 */
#include "sim/liveview.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "sim/jpeg.h"
#include "sim/world.h"

namespace sim {

namespace {

std::mutex g_clockLock;
std::function<LiveClock::time_point()> g_clock;

// The pictures compress far below a byte a pixel, so a buffer of width x
// height bytes, and never less than this, holds any frame.
constexpr std::size_t kMinBuffer = 256 * 1024;

}  // namespace

// An empty function brings the real clock back.
void setLiveClock(std::function<LiveClock::time_point()> now) {
  std::lock_guard<std::mutex> g(g_clockLock);
  g_clock = std::move(now);
}

LiveClock::time_point liveNow() {
  // The clock is copied under the lock and called outside it, so it may call setLiveClock() itself
  // without a deadlock.
  std::function<LiveClock::time_point()> clock;
  {
    std::lock_guard<std::mutex> g(g_clockLock);
    clock = g_clock;
  }
  return clock ? clock() : LiveClock::now();
}

bool parseLiveView(const nlohmann::json& field, LiveViewSpec& spec, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (field.is_boolean()) {
    spec.enabled = field.get<bool>();
    return true;
  }
  if (!field.is_object()) return fail("\"liveView\" must be false, true or an object");
  // Changes go to a copy, so a bad field leaves spec as it was, and fields not named keep their
  // values.
  LiveViewSpec next = spec;
  next.enabled = true;
  if (auto it = field.find("fps"); it != field.end()) {
    if (!it->is_number() || it->get<double>() <= 0 || it->get<double>() > 1000)
      return fail("liveView \"fps\" must be a number above 0 and at most 1000");
    next.fps = it->get<double>();
  }
  for (auto [key, out] : {std::pair{"width", &next.width}, std::pair{"height", &next.height}}) {
    if (auto it = field.find(key); it != field.end()) {
      auto n = number(*it);
      // number() wraps negative input to a huge value, so -1 fails the upper limit.
      if (!n || *n < 16 || *n > 4096) return fail(std::string("liveView \"") + key + "\" must be 16 to 4096");
      *out = static_cast<int>(*n);
    }
  }
  if (auto it = field.find("ring"); it != field.end()) {
    auto n = number(*it);
    if (!n || *n > 1000) return fail("liveView \"ring\" must be 0 to 1000");
    next.ring = static_cast<std::size_t>(*n);
  }
  if (auto it = field.find("blackoutMs"); it != field.end()) {
    auto n = number(*it);
    if (!n || *n > 60000) return fail("liveView \"blackoutMs\" must be 0 to 60000");
    next.blackout = std::chrono::milliseconds(*n);
  }
  spec = next;
  return true;
}

LiveFrames::LiveFrames(const LiveViewSpec& spec, std::string body) : spec_(spec), body_(std::move(body)) {}

std::shared_ptr<const std::string> LiveFrames::encode(std::uint64_t number) const {
  JpegSpec picture;
  picture.body = body_;
  picture.frame = number;
  // The time drawn is the system's, not that of a clock set through setLiveClock().
  picture.time = static_cast<std::int64_t>(std::time(nullptr));
  picture.width = spec_.width;
  picture.height = spec_.height;
  picture.scene = true;
  return std::make_shared<const std::string>(makeJpeg(picture));
}

std::optional<LiveFrames::Frame> LiveFrames::newest(LiveClock::time_point start,
                                                    LiveClock::time_point now) {
  if (!spec_.enabled || now < start) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - start).count();
  // At 30 fps, 2.5 seconds give frame 75. Number 0 means the first frame period has not passed
  // yet.
  const auto number = static_cast<std::uint64_t>(elapsed * spec_.fps);
  if (number == 0) return std::nullopt;
  {
    std::lock_guard<std::mutex> g(m_);
    if (now < blackoutUntil_) return std::nullopt;
    // The number goes on counting while the pictures repeat: with a ring of 3, frames 1 to 4 use
    // entries 0, 1, 2 and 0.
    if (spec_.ring > 0 && ring_.size() == spec_.ring)
      return Frame{number, ring_[(number - 1) % spec_.ring]};
    if (spec_.ring == 0 && cached_ && cachedNumber_ == number) return Frame{number, cached_};
  }
  if (spec_.ring > 0) {
    std::vector<std::shared_ptr<const std::string>> ring;
    for (std::size_t i = 1; i <= spec_.ring; ++i) ring.push_back(encode(i));
    std::lock_guard<std::mutex> g(m_);
    // Two threads may both have built a ring; the first one stored stays.
    if (ring_.size() != spec_.ring) ring_ = std::move(ring);
    return Frame{number, ring_[(number - 1) % spec_.ring]};
  }
  auto jpeg = encode(number);
  std::lock_guard<std::mutex> g(m_);
  // A slower thread may finish an older frame late; it returns that frame but must not replace a
  // newer one.
  if (!cached_ || cachedNumber_ < number) {
    cached_ = jpeg;
    cachedNumber_ = number;
  }
  return Frame{number, jpeg};
}

void LiveFrames::blackOut(LiveClock::time_point now) {
  std::lock_guard<std::mutex> g(m_);
  // Taking the maximum means a new blackout cannot shorten one still running.
  blackoutUntil_ = std::max(blackoutUntil_, now + spec_.blackout);
}

std::size_t LiveFrames::maxBytes() const {
  return std::max(kMinBuffer, static_cast<std::size_t>(spec_.width) * static_cast<std::size_t>(spec_.height));
}

}  // namespace sim
