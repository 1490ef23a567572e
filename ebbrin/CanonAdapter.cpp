// The adapter's creation, start, teardown, state machine and tick.
#include "CanonAdapter.h"

#include <cmath>
#include <cstdio>

#include "Eds.h"

namespace ebbrin {

const char* stateName(AdapterState state) {
  switch (state) {
    case AdapterState::absent: return "absent";
    case AdapterState::discovering: return "discovering";
    case AdapterState::connecting: return "connecting";
    case AdapterState::ready: return "ready";
    case AdapterState::capturing: return "capturing";
    case AdapterState::recovering: return "recovering";
  }
  return "absent";
}

std::string wholeNumber(double value) {
  const double t = std::trunc(value);
  if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<long long>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

CanonAdapter::CanonAdapter(AdapterConfig cfg, const Clock& clock)
    : config(std::move(cfg)),
      scanBackoffMs(config.discoverMinMs),
      fallback(config.fallbackDownloadDir, config.privateFallback),
      clock_(clock) {}

const Clock& CanonAdapter::systemClock() {
  static const SystemClock clock;
  return clock;
}

void CanonAdapter::debug(const std::string& msg) const {
  if (config.verbose) Wire::log("debug", msg);
}

bool CanonAdapter::start() {
  const EdsError err = EdsInitializeSDK();
  if (err != EDS_ERR_OK) {
    const std::string name = Eds::name(err);
    Wire::ready();
    Wire::log("error", "EdsInitializeSDK failed: " + name);
    Wire::event("error", Json{{"fatal", true},
                              {"error", "Canon EDSDK failed to initialise (" + name + ")"},
                              {"code", Eds::helperCode(err)}});
    return false;
  }
  sdkLoaded = true;

  const EdsError reg = EdsSetCameraAddedHandler(&CanonAdapter::cameraAddedHandler, this);
  if (reg != EDS_ERR_OK) {
    Wire::log("warn", "EdsSetCameraAddedHandler failed: " + Eds::name(reg) +
                          " \u2014 falling back to polled discovery");
  }

  Wire::ready();
  setState(AdapterState::discovering, "Looking for a Canon body over USB.");
  nextScanAt = now();
  return true;
}

void CanonAdapter::teardown() {
  if (liveView) finishLiveView(true);
  for (auto& [id, entry] : devices) {
    if (entry.hasOpenSession) {
      const EdsError err = EdsCloseSession(entry.ref);
      if (err != EDS_ERR_OK) Wire::log("warn", "EdsCloseSession: " + Eds::name(err));
    }
    if (entry.ref) EdsRelease(entry.ref);
    entry.ref = nullptr;
  }
  devices.clear();
  releaseAllItemRefs(true);
  releaseListed();
  if (sdkLoaded) {
    // Callbacks still queued are not handled; their object handles go back
    // before the SDK goes away.
    std::vector<Callback> left;
    {
      std::lock_guard<std::mutex> hold(callbackLock);
      left.swap(callbackQueue);
    }
    for (auto& cb : left) {
      if (auto* obj = std::get_if<ObjectCallback>(&cb); obj && obj->object) EdsRelease(obj->object);
    }
    EdsTerminateSDK();
    sdkLoaded = false;
  }
}

void CanonAdapter::setState(AdapterState newState, std::optional<std::string> detail) {
  if (newState == state && !detail) return;
  state = newState;
  Json payload{{"state", stateName(newState)}};
  if (activeDeviceId) payload["deviceId"] = *activeDeviceId;
  if (detail) payload["detail"] = *detail;
  Wire::event("state", payload);
}

void CanonAdapter::tick() {
  const TimePoint t = now();

  if (!activeDeviceId && t >= nextScanAt) {
    scan();
    nextScanAt = t.plusMs(scanBackoffMs);
    scanBackoffMs = std::min(config.discoverMaxMs, scanBackoffMs * 2);
  }

  closeDueBundles(t);
  runTransferBackstop(t);
  pruneResolvedItems();

  if (state == AdapterState::capturing && t > captureDeadline) {
    const std::string token = captureToken.value_or("unknown");
    captureToken.reset();
    captureDeadline = TimePoint::distantFuture();
    unresolvedCaptures.push_back(token);
    Wire::event("captureFailed",
                Json{{"deviceId", activeDeviceId ? Json(*activeDeviceId) : Json(nullptr)},
                     {"captureToken", token},
                     {"error", "No image arrived within " + wholeNumber(config.captureTimeoutMs) +
                                   " ms of the shutter command."},
                     {"code", "IO_ERROR"}});
    setState(AdapterState::ready, "Capture timed out; the camera is still connected.");
  }

  if (activeDeviceId && t >= nextHealthCheckAt) {
    nextHealthCheckAt = t.plusSeconds(15);
    const std::string id = *activeDeviceId;
    checkLink(id);
  }

  pullLiveViewFrame(t);
}

void CanonAdapter::enqueueCommands(std::vector<std::string> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard<std::mutex> hold(commandLock);
    for (auto& line : lines) {
      commandQueueBytes += line.size();
      commandQueue.push_back(std::move(line));
    }
  }
  wakeup.notify();
}

void CanonAdapter::waitForCommandRoom() {
  std::unique_lock<std::mutex> hold(commandLock);
  commandRoom.wait(hold, [this] {
    return commandQueue.size() < kCommandQueueLines && commandQueueBytes < kCommandQueueBytes;
  });
}

void CanonAdapter::enqueueCallback(Callback callback) {
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    callbackQueue.push_back(std::move(callback));
  }
  wakeup.notify();
}

}  // namespace ebbrin
