// The adapter's creation, start, teardown, state machine and tick.
#include "CanonAdapter.h"

#include <cmath>
#include <cstdio>

#include "Eds.h"

namespace ebbrin {

// Runs the adapter's life on the main thread, from bringing up the SDK to giving back what it
// holds. start comes first and makes a scan due at once, tick then does the time-driven work, and
// teardown comes last. Commands and SDK callbacks arrive through two locked queues whose appends
// wake the main loop, so the threads that add them need not touch camera records.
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

// Casting to long long is undefined outside its range, so only values within 9.2e18 either side of
// zero take that path: 900.9 gives 900 and -0.5 gives 0. For the rest, 400 bytes hold even the
// largest double's 309 digits.
std::string wholeNumber(double value) {
  const double t = std::trunc(value);
  if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<long long>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

// The later initialisers read the member config, since cfg has been moved from; this relies on
// config being declared before them. The clock is kept by reference and must outlive the adapter.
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
  if (!config.networkCameras.empty()) {
    std::vector<const EdsChar*> addresses;
    for (const auto& a : config.networkCameras) addresses.push_back(a.c_str());
    const EdsError named =
        EdsSetNetworkCameras(addresses.data(), static_cast<EdsUInt32>(addresses.size()));
    if (named != EDS_ERR_OK) Wire::log("warn", "network cameras not used: " + Eds::name(named));
  }
  const EdsError err = EdsInitializeSDK();
  if (err != EDS_ERR_OK) {
    const std::string name = Eds::name(err);
    // The ready record goes out on this path too, ahead of the error. sdkLoaded stays false, so a
    // later teardown skips the event pump and EdsTerminateSDK.
    Wire::ready();
    Wire::log("error", "EdsInitializeSDK failed: " + name);
    Wire::event("error", Json{{"fatal", true},
                              {"error", "Canon EDSDK failed to initialise (" + name + ")"},
                              {"code", Eds::helperCode(err)}});
    return false;
  }
  sdkLoaded = true;
  // The driver library's own debug output joins the verbose log; Wire
  // serialises records from any thread.
  if (config.verbose) {
    EdsSetLogHandler([](const EdsChar* line, EdsVoid*) { Wire::log("debug", line); }, nullptr);
  }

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

namespace {

// The whole of the delivery at shutdown; a transfer under way is not cut
// short, but none starts after this.
constexpr double kShutdownDeliveryMs = 3000;

}  // namespace

// The order matters: waiting photos are delivered while sessions are still open, the callback
// queue closes before the sessions do, and held references go back before EdsTerminateSDK.
void CanonAdapter::teardown() {
  if (liveView) finishLiveView(true);
  // From here on nothing is discovered or opened.
  shouldExit = true;
  if (sdkLoaded) {
    // What the bodies announced since the last pump is taken in first, so
    // that a photo whose transfer request just arrived is delivered too.
    EdsGetEvent();
    drainCallbacks();
  }
  deliverWaiting(std::nullopt, "before shutdown");
  for (const auto& [id, entry] : devices) {
    if (entry.hasOpenSession) {
      failCaptureOf(id, "The helper shut down before an image arrived.", "NO_SESSION");
    }
  }

  // Callbacks still queued are not handled, and any that a body sends from
  // now until the SDK ends is refused: their object handles go back at once.
  std::vector<Callback> left;
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    callbacksClosed = true;
    // Swapping under the lock that sets the flag means no record can slip in afterwards. The
    // handles are released outside it, so a handler running meanwhile can still take the lock.
    left.swap(callbackQueue);
  }
  for (auto& cb : left) {
    if (auto* obj = std::get_if<ObjectCallback>(&cb); obj && obj->object) EdsRelease(obj->object);
  }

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
    EdsTerminateSDK();
    sdkLoaded = false;
  }
}

// Keys are collected first and looked up again before each transfer, because a failed one may
// remove items. The deadline is shared and checked only before a transfer starts: with four photos
// of 1400 ms each, those starting at 0, 1400 and 2800 ms go ahead, and the fourth, at 4200 ms, is
// logged as having no time left.
void CanonAdapter::deliverWaiting(const std::optional<std::string>& deviceId, const std::string& when) {
  std::vector<std::pair<ItemKey, std::string>> waiting;
  for (const auto& [key, item] : items) {
    if (deviceId && key.first != *deviceId) continue;
    if (!item.resolved && item.transferRef) waiting.emplace_back(key, item.name);
  }
  if (waiting.empty()) return;
  const std::string dir = fallback.prepare();
  Wire::log("info", "delivering " + std::to_string(waiting.size()) + " waiting photo(s) to " + dir + " " + when);
  const TimePoint deadline = now().plusMs(kShutdownDeliveryMs);
  for (const auto& [key, name] : waiting) {
    std::string reason = "no time left";
    if (now() < deadline) {
      const auto found = items.find(key);
      if (found == items.end() || found->second.resolved || !found->second.transferRef) {
        // Dropped with its body by an earlier failure in this pass.
        reason = "the camera was lost";
      } else {
        found->second.failureLogged = true;  // reported below, once
        std::string error;
        if (performDownload(found->second, dir, std::nullopt, &error)) {
          continue;
        }
        reason = error;
      }
    }
    Wire::log("error", "could not deliver " + name + " " + when + ": " + reason);
  }
}

// A repeat of the current state is dropped unless it brings a detail. The event takes its deviceId
// from activeDeviceId, so update that field before calling.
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

  if ((!activeDeviceId || !awaitedBodies.empty()) && !shouldExit && t >= nextScanAt) {
    scan();
    // With the default settings the gaps run 750, 1500, 3000, 6000 and then 8000 ms, as long as
    // nothing else changes scanBackoffMs.
    nextScanAt = t.plusMs(scanBackoffMs);
    scanBackoffMs = std::min(config.discoverMaxMs, scanBackoffMs * 2);
  }

  closeDueBundles(t);
  runTransferBackstop(t);
  pruneResolvedItems();

  // A capture of a body that is no longer the active one still times out.
  if ((state == AdapterState::capturing || captureToken) && t > captureDeadline) {
    // Token and body are copied before the fields are cleared, since the event needs them. The
    // distant deadline keeps the same capture from timing out twice.
    const std::string token = captureToken.value_or("unknown");
    const std::string deviceId = captureDeviceId;
    captureToken.reset();
    captureDeviceId.clear();
    captureDeadline = TimePoint::distantFuture();
    unresolvedCaptures.push_back({token, deviceId});
    Wire::event("captureFailed",
                Json{{"deviceId", deviceId.empty() ? Json(nullptr) : Json(deviceId)},
                     {"captureToken", token},
                     {"error", "No image arrived within " + wholeNumber(config.captureTimeoutMs) +
                                   " ms of the shutter command."},
                     {"code", "IO_ERROR"}});
    if (state == AdapterState::capturing) {
      setState(AdapterState::ready, "Capture timed out; the camera is still connected.");
    }
  }

  if (activeDeviceId && t >= nextHealthCheckAt) {
    nextHealthCheckAt = t.plusSeconds(15);
    // Every open body is probed, the active one first.
    std::vector<std::string> open{*activeDeviceId};
    // Ids are copied out first, so the probing loop stays valid if checkLink removes an entry from
    // devices.
    for (const auto& [id, entry] : devices) {
      if (entry.hasOpenSession && id != *activeDeviceId) open.push_back(id);
    }
    for (const auto& id : open) checkLink(id);
  }

  pullLiveViewFrame(t);
}

void CanonAdapter::enqueueCommands(std::vector<std::string> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard<std::mutex> hold(commandLock);
    for (auto& line : lines) {
      // Counted before the move, which leaves the string's size unspecified. The limits are not
      // applied here: a reader let through at 1000 lines may add 100 and leave 1100 queued.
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
    if (!callbacksClosed) {
      callbackQueue.push_back(std::move(callback));
      // Moving the record only copies its raw handle, so without this reset the release below
      // would also give back the handle the queue now owns.
      callback = CameraAddedCallback{};  // nothing left to give back below
    }
  }
  if (auto* obj = std::get_if<ObjectCallback>(&callback); obj && obj->object) {
    EdsRelease(obj->object);
    return;
  }
  wakeup.notify();
}

HandlerContext* CanonAdapter::handlerContext(const std::string& deviceId) {
  auto& slot = handlerContexts[deviceId];
  // The unique_ptr keeps the address given to the SDK unchanged as the map grows, and later calls
  // for the same body return it again.
  if (!slot) slot = std::make_unique<HandlerContext>(HandlerContext{this, deviceId});
  return slot.get();
}

}  // namespace ebbrin
