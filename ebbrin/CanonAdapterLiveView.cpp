// Live view: the active camera's preview, served to viewers on this machine.
//
// Starting sets the camera's live-view output to the PC (keeping its other
// bits) and opens a loopback HTTP server. Frames are pulled on the main
// thread, in the pump, only while the server has viewers, and at most one per
// pump, so a command or a photo waits for one pull at most. The server wakes
// the main loop when viewers arrive, and the loop's wait shortens to the next
// frame due. Live view ends on "stopLiveView", or with "liveViewStopped" when
// the session closes, the body goes, or the camera sends no frame for a while.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace {

// Twice a body's usual 30 frames a second, so that no frame of such a body is
// missed; a frame pulled twice is published once.
constexpr double kPullIntervalMs = 1000.0 / 60.0;
// A camera that sends no frame for this long (a capture's blackout aside)
// has stopped live view.
constexpr double kFrameFailureMs = 5000;

bool lacksLiveView(EdsError err) {
  return err == EDS_ERR_PROPERTIES_UNAVAILABLE || err == EDS_ERR_NOT_SUPPORTED || err == EDS_ERR_UNIMPLEMENTED;
}

std::string fixed(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(samples.size() - 1)));
  return samples[std::min(at, samples.size() - 1)];
}

}  // namespace

void CanonAdapter::startLiveView(std::int64_t commandId, const std::string& deviceId) {
  CameraEntry* const entry = sessionEntryOrFail(commandId, deviceId);
  if (!entry) return;
  if (liveView) {
    Wire::ok(commandId, Json{{"url", liveView->server->streamUrl()}, {"frameUrl", liveView->server->frameUrl()}});
    return;
  }
  const std::string id = entry->id;
  const std::string name = entry->name;
  const EdsCameraRef camera = entry->ref;

  auto session = std::make_unique<LiveView>();
  session->deviceId = id;
  // Gives back what was made so far and answers the failure; a lost link
  // also drops the body.
  const auto failWith = [&](const std::string& message, const std::string& code, EdsError err) {
    if (session->image) EdsRelease(session->image);
    if (session->stream) EdsRelease(session->stream);
    session.reset();
    Wire::fail(commandId, message, code);
    if (err != EDS_ERR_OK && Eds::isLinkLost(err)) handleDeviceLost(id, lostLinkReason(name));
  };

  // The output device is where a body without live view says so.
  auto failOnOutputDevice = [&](EdsError e) {
    if (lacksLiveView(e)) {
      failWith(name + " has no live view (" + Eds::name(e) + ").", "UNSUPPORTED", e);
    } else {
      failWith("could not start live view: " + Eds::name(e), Eds::helperCode(e), e);
    }
  };

  EdsUInt32 output = 0;
  EdsError err = EdsGetPropertyData(camera, kEdsPropID_Evf_OutputDevice, 0, sizeof output, &output);
  if (err != EDS_ERR_OK) {
    failOnOutputDevice(err);
    return;
  }
  session->savedOutputDevice = output;

  std::string why;
  session->server = liveview::Server::start(liveview::ServerOptions{}, &why);
  if (!session->server) {
    failWith("could not start the live view server: " + why, "IO_ERROR", EDS_ERR_OK);
    return;
  }

  err = EdsCreateMemoryStream(0, &session->stream);
  if (err == EDS_ERR_OK) err = EdsCreateEvfImageRef(session->stream, &session->image);
  if (err != EDS_ERR_OK) {
    failWith("could not start live view: " + Eds::name(err), Eds::helperCode(err), err);
    return;
  }

  const EdsUInt32 toPc = output | kEdsEvfOutputDevice_PC;
  err = EdsSetPropertyData(camera, kEdsPropID_Evf_OutputDevice, 0, sizeof toPc, &toPc);
  if (err != EDS_ERR_OK) {
    failOnOutputDevice(err);
    return;
  }

  session->server->setDemandListener([this] { wakeup.notify(); });
  liveView = std::move(session);
  debug("live view started for " + id);
  Wire::ok(commandId, Json{{"url", liveView->server->streamUrl()}, {"frameUrl", liveView->server->frameUrl()}});
}

void CanonAdapter::stopLiveView(std::int64_t commandId, const std::string& deviceId) {
  const auto found = devices.find(deviceId);
  if (found == devices.end()) {
    Wire::fail(commandId, "no such device: " + deviceId, "DEVICE_NOT_FOUND");
    return;
  }
  if (!liveView || liveView->deviceId != deviceId) {
    Wire::ok(commandId);
    return;
  }
  const std::string id = deviceId;
  const std::string name = found->second.name;
  const EdsError err = finishLiveView(true);
  if (err != EDS_ERR_OK) {
    Wire::fail(commandId, "live view ended, but the camera kept its output on the computer: " + Eds::name(err),
               Eds::helperCode(err));
    if (Eds::isLinkLost(err)) handleDeviceLost(id, lostLinkReason(name));
    return;
  }
  Wire::ok(commandId);
}

void CanonAdapter::endLiveView(const std::string& deviceId, const std::string& reason, bool restoreCamera) {
  if (!liveView || liveView->deviceId != deviceId) return;
  const std::string id = deviceId;
  const std::string why = reason;
  const EdsError err = finishLiveView(restoreCamera);
  if (err != EDS_ERR_OK) {
    Wire::log("warn", "could not give the camera back its live view output: " + Eds::name(err));
  }
  Wire::event("liveViewStopped", Json{{"deviceId", id}, {"reason", why}});
}

EdsError CanonAdapter::finishLiveView(bool restoreCamera) {
  if (!liveView) return EDS_ERR_OK;
  std::unique_ptr<LiveView> session = std::move(liveView);

  if (config.verbose) {
    const liveview::Server::Stats stats = session->server->stats();
    const double handOver = stats.framesPublished > 0
                                ? session->handOverMs / static_cast<double>(stats.framesPublished)
                                : 0;
    debug("live view ended: " + std::to_string(stats.framesPublished) + " frames published, " +
          std::to_string(stats.framesSent) + " sent, " + std::to_string(stats.framesSkipped) +
          " skipped; camera hand-over to publish " + fixed(handOver) + " ms on average; publish to last byte " +
          fixed(percentile(stats.latencyMs, 0.5)) + " ms median, " + fixed(percentile(stats.latencyMs, 0.99)) +
          " ms p99");
  }
  // Every stream ends cleanly before the camera is told.
  session->server.reset();

  EdsError err = EDS_ERR_OK;
  if (restoreCamera) {
    if (const auto found = devices.find(session->deviceId); found != devices.end()) {
      const EdsUInt32 saved = session->savedOutputDevice;
      err = EdsSetPropertyData(found->second.ref, kEdsPropID_Evf_OutputDevice, 0, sizeof saved, &saved);
    }
  }
  EdsRelease(session->image);
  EdsRelease(session->stream);
  return err;
}

void CanonAdapter::pullLiveViewFrame(TimePoint t) {
  if (!liveView) return;
  LiveView& session = *liveView;
  if (!session.server->wanted()) {
    session.pulling = false;
    session.failingSince.reset();
    return;
  }
  if (!session.pulling) {
    session.pulling = true;
    session.nextPullAt = t;
  }
  if (t < session.nextPullAt) return;
  session.nextPullAt = session.nextPullAt.plusMs(kPullIntervalMs);
  if (session.nextPullAt <= t) session.nextPullAt = t.plusMs(kPullIntervalMs);

  const auto found = devices.find(session.deviceId);
  if (found == devices.end()) return;
  const CameraEntry& entry = found->second;

  EdsError err = EdsDownloadEvfImage(entry.ref, session.image);
  const TimePoint handedOver = now();
  EdsVoid* bytes = nullptr;
  EdsUInt64 length = 0;
  if (err == EDS_ERR_OK) err = EdsGetPointer(session.stream, &bytes);
  if (err == EDS_ERR_OK) err = EdsGetLength(session.stream, &length);
  if (err == EDS_ERR_OK && (!bytes || length == 0)) err = EDS_ERR_OBJECT_NOTREADY;

  if (err != EDS_ERR_OK) {
    if (Eds::isLinkLost(err)) {
      const std::string id = entry.id;
      handleDeviceLost(id, lostLinkReason(entry.name));
      return;
    }
    // A capture blacks the preview out for as long as it takes.
    if (!session.failingSince || state == AdapterState::capturing) session.failingSince = t;
    if (t.msSince(*session.failingSince) > kFrameFailureMs) {
      const std::string id = session.deviceId;
      debug("no live view frame for " + wholeNumber(kFrameFailureMs) + " ms: " + Eds::name(err));
      endLiveView(id, "The camera stopped sending live view frames.", true);
    }
    return;
  }
  session.failingSince.reset();

  const auto* data = static_cast<const char*>(bytes);
  const auto size = static_cast<std::size_t>(length);
  if (size == session.lastFrame.size() && std::memcmp(data, session.lastFrame.data(), size) == 0) return;
  session.lastFrame.assign(data, size);
  session.server->publish(session.lastFrame);
  session.handOverMs += now().msSince(handedOver);
}

std::chrono::microseconds CanonAdapter::loopWait(std::chrono::microseconds longest) const {
  if (!liveView || !liveView->server->wanted()) return longest;
  if (!liveView->pulling) return std::chrono::microseconds(0);
  const double ms = liveView->nextPullAt.msSince(now());
  if (ms <= 0) return std::chrono::microseconds(0);
  return std::min(longest, std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(ms * 1000))));
}

}  // namespace ebbrin
