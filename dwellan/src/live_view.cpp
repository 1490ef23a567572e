// Live view: the body's preview frames, pulled on a thread of their own while
// someone watches, and served over loopback HTTP by the live-view server.
//
// Frames are pulled only while the server says someone watches; otherwise the
// thread waits without a timeout until demand starts, the link changes or
// live view is stopped. Every SDK call holds an SdkUse, so a teardown waits
// for a pull in flight; teardown, reconnects and exits stop live view first.
#include <liveview/LiveViewServer.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "dwellan.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

const char* const kLiveViewClosedReason = "The session with the camera was closed.";
const char* const kLiveViewLostReason = "The camera was disconnected.";
const char* const kLiveViewFailingReason = "The camera stopped sending live view frames.";
const char* const kLiveViewReconnectedReason =
    "The camera reconnected; start live view again to see it.";
const char* const kLiveViewExitReason = "The helper is ending; start it again to see live view.";

namespace {

// Frames that fail or do not come for this long end live view.
constexpr std::int64_t kFrameFailMs = 4000;
// How soon to ask again when the body has no new frame yet.
constexpr int kPollMs = 3;
// How soon to ask again after a failed pull.
constexpr int kRetryMs = 50;

struct LiveView {
  std::mutex op;  // serialises starting and stopping
  std::mutex m;   // guards the fields below; never held while calling the server
  std::condition_variable cv;
  std::shared_ptr<liveview::Server> server;  // shared only with a figures reader
  std::thread thread;
  bool ended = true;  // no live view running
  bool stopRequested = false;
  std::uint64_t wakes = 0;  // demand started or the link changed
  std::string url, frameUrl;
};

// Never destroyed: the exit paths may still stop live view while the process ends.
LiveView& lv() {
  static auto* v = new LiveView;
  return *v;
}

void emitStopped(const char* reason) {
  std::string deviceId;
  {
    std::lock_guard<std::mutex> lock(g_m);
    deviceId = g_deviceId;
  }
  std::string line = R"({"type":"event","event":"liveViewStopped","deviceId":")";
  line += jsonEscape(deviceId);
  line += R"(","reason":")";
  line += jsonEscape(reason);
  line += "\"}";
  emitLine(line);
}

// Waits up to `ms` unless live view is being stopped; false when it is.
bool pause(int ms) {
  LiveView& v = lv();
  std::unique_lock<std::mutex> lock(v.m);
  return !v.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return v.stopRequested; });
}

// The live-view thread. Returns the reason it ended by itself, or null when
// it was asked to stop.
const char* pullFrames(liveview::Server* server, std::uint32_t bufferSize) {
  LiveView& v = lv();
  std::vector<std::uint8_t> buffer(bufferSize);
  std::int64_t lastFrameMs = 0;  // 0: not pulling
  auto lastFrameAt = std::chrono::steady_clock::now();
  int frameGapMs = 33;  // the body's frame interval as seen
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(v.m);
      if (v.stopRequested) return nullptr;
      seen = v.wakes;
    }
    SdkUse use;
    SCRSDK::CrDeviceHandle handle = 0;
    {
      std::lock_guard<std::mutex> lock(g_m);
      if (g_phase != kConnected || g_handle == 0) return kLiveViewLostReason;
      use = SdkUse::beginLocked();
      handle = g_handle;
    }
    if (!use.held()) return kLiveViewClosedReason;
    if (!server->wanted()) {
      use.end();
      lastFrameMs = 0;
      std::unique_lock<std::mutex> lock(v.m);
      v.cv.wait(lock, [&] { return v.stopRequested || v.wakes != seen; });
      continue;
    }
    SCRSDK::CrImageDataBlock block;
    block.SetSize(static_cast<std::uint32_t>(buffer.size()));
    block.SetData(buffer.data());
    SCRSDK::CrError err = SCRSDK::GetLiveViewImage(handle, &block);
    if (err == SCRSDK::CrError_InvalidParameter) {
      // Frames grew beyond the buffer: ask for the size again.
      SCRSDK::CrImageInfo info;
      if (SCRSDK::GetLiveViewImageInfo(handle, &info) == 0 && info.GetBufferSize() > buffer.size())
        buffer.resize(info.GetBufferSize());
    }
    use.end();

    const std::int64_t now = clock().nowMs();
    if (lastFrameMs == 0) lastFrameMs = now;
    int waitMs = err == SCRSDK::CrError_Api_NoNewFrame ? kPollMs : kRetryMs;
    const std::uint8_t* data = block.GetImageData();
    const std::uint32_t size = block.GetImageSize();
    if (err == 0 && data != nullptr && size > 0 && size <= buffer.size()) {
      server->publish(std::string(reinterpret_cast<const char*>(data), size));
      lastFrameMs = now;
      auto at = std::chrono::steady_clock::now();
      int gap = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(at - lastFrameAt).count());
      lastFrameAt = at;
      if (gap > 0 && gap < 1000) frameGapMs = (3 * frameGapMs + gap) / 4;
      // Sleep through most of the gap to the next frame, then poll.
      waitMs = frameGapMs / 2;
    } else if (now - lastFrameMs > kFrameFailMs) {
      return kLiveViewFailingReason;
    }
    if (waitMs > 0 && !pause(waitMs)) return nullptr;
  }
}

void liveViewThread(liveview::Server* server, std::uint32_t bufferSize) {
  const char* reason = pullFrames(server, bufferSize);
  if (reason == nullptr) return;
  // Ended by itself: close the streams and tell the host, unless a stop
  // came meanwhile (it then does both).
  LiveView& v = lv();
  std::shared_ptr<liveview::Server> mine;
  {
    std::lock_guard<std::mutex> lock(v.m);
    if (v.stopRequested) return;
    v.ended = true;
    mine = std::move(v.server);
  }
  mine.reset();
  emitStopped(reason);
}

}  // namespace

void startLiveView(std::int64_t id) {
  LiveView& v = lv();
  std::lock_guard<std::mutex> op(v.op);
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(v.m);
    if (!v.ended) payload = R"("url":")" + jsonEscape(v.url) + R"(","frameUrl":")" +
                            jsonEscape(v.frameUrl) + "\"";
  }
  if (!payload.empty()) {
    replyOk(id, payload);
    return;
  }
  if (v.thread.joinable()) v.thread.join();  // ended by itself earlier

  SdkUse use;
  SCRSDK::CrDeviceHandle handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase == kConnected && g_handle != 0) use = SdkUse::beginLocked();
    handle = g_handle;
    if (!use.held()) {
      replyFail(id, "session not open", "NO_SESSION");
      return;
    }
  }
  SCRSDK::CrImageInfo info;
  SCRSDK::CrError err = SCRSDK::GetLiveViewImageInfo(handle, &info);
  use.end();
  if (err == SCRSDK::CrError_NotSupported) {
    replyFail(id, "camera has no live view", "UNSUPPORTED");
    return;
  }
  if (err != 0) {
    replyFail(id, format("live view did not start (0x%x)", err), helperCode(err));
    return;
  }

  std::string why;
  std::shared_ptr<liveview::Server> server = liveview::Server::start({}, &why);
  if (!server) {
    replyFail(id, "live view server did not start: " + why, "INTERNAL");
    return;
  }
  server->setDemandListener([] {
    LiveView& w = lv();
    std::lock_guard<std::mutex> lock(w.m);
    ++w.wakes;
    w.cv.notify_all();
  });
  liveview::Server* raw = server.get();
  {
    std::lock_guard<std::mutex> lock(v.m);
    v.url = raw->streamUrl();
    v.frameUrl = raw->frameUrl();
    v.server = std::move(server);
    v.stopRequested = false;
    v.ended = false;
    payload = R"("url":")" + jsonEscape(v.url) + R"(","frameUrl":")" + jsonEscape(v.frameUrl) + "\"";
  }
  try {
    v.thread = std::thread(liveViewThread, raw, info.GetBufferSize());
  } catch (...) {
    std::shared_ptr<liveview::Server> dropped;
    {
      std::lock_guard<std::mutex> lock(v.m);
      v.ended = true;
      dropped = std::move(v.server);
    }
    dropped.reset();
    replyFail(id, "live view could not start a thread", "INTERNAL");
    return;
  }
  replyOk(id, payload);
}

bool endLiveView(const char* reason) {
  LiveView& v = lv();
  std::lock_guard<std::mutex> op(v.op);
  bool wasRunning;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(v.m);
    wasRunning = !v.ended;
    v.ended = true;
    v.stopRequested = true;
    v.cv.notify_all();
    thread = std::move(v.thread);
  }
  if (thread.joinable()) thread.join();
  std::shared_ptr<liveview::Server> server;
  {
    std::lock_guard<std::mutex> lock(v.m);
    server = std::move(v.server);
  }
  server.reset();  // ends every stream cleanly
  if (wasRunning && reason != nullptr) emitStopped(reason);
  return wasRunning;
}

void stopLiveView(std::int64_t id) {
  (void)endLiveView(nullptr);
  replyOk(id);
}

std::optional<liveview::Server::Stats> liveViewStats(bool reset) {
  LiveView& v = lv();
  std::shared_ptr<liveview::Server> server;
  {
    std::lock_guard<std::mutex> lock(v.m);
    server = v.server;
  }
  if (server == nullptr) return std::nullopt;
  liveview::Server::Stats stats = server->stats();
  if (reset) server->resetStats();
  return stats;
}

void liveViewLinkChanged() {
  LiveView& v = lv();
  std::lock_guard<std::mutex> lock(v.m);
  ++v.wakes;
  v.cv.notify_all();
}

}  // namespace dwellan
