// Discovery and liveness: the camera list scan, the link probe, lost bodies.
#include <set>
#include <utility>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

std::string CanonAdapter::cameraId(const std::string& portName, std::size_t position) {
  std::string id;
  for (const char c : portName) {
    if (c == ' ') continue;
    id += (c == '/') ? '-' : c;
  }
  if (id.empty()) return "canon-" + std::to_string(position);
  return "canon-" + id;
}

void CanonAdapter::scan() {
  const TimePoint t = now();

  EdsCameraListRef list = nullptr;
  const EdsError listErr = EdsGetCameraList(&list);
  if (listErr != EDS_ERR_OK) {
    debug("EdsGetCameraList: " + Eds::name(listErr));
    return;
  }
  if (!list) return;

  EdsUInt32 count = 0;
  if (EdsGetChildCount(list, &count) != EDS_ERR_OK) count = 0;

  // A scan that starts with a session active (one looking for an awaited
  // body) takes in only bodies known before; one that opens a session on its
  // own (auto-open) still takes in every body of this pass.
  const bool sessionActive = activeDeviceId.has_value();
  std::set<std::string> seen;
  for (EdsUInt32 index = 0; index < count; ++index) {
    EdsBaseRef camera = nullptr;
    if (EdsGetChildAtIndex(list, static_cast<EdsInt32>(index), &camera) != EDS_ERR_OK || !camera) {
      continue;
    }

    EdsDeviceInfo info{};
    const EdsError infoErr = EdsGetDeviceInfo(camera, &info);
    if (infoErr != EDS_ERR_OK) {
      Wire::log("warn", "EdsGetDeviceInfo: " + Eds::name(infoErr));
      EdsRelease(camera);
      continue;
    }

    const std::string portName = Eds::textField(info.szPortName, sizeof info.szPortName);
    const std::string description =
        Eds::textField(info.szDeviceDescription, sizeof info.szDeviceDescription);
    const std::string id = cameraId(portName, index);
    seen.insert(id);
    const bool wasKnown = devices.count(id) > 0 || awaitedBodies.count(id) > 0;

    if (const auto known = devices.find(id); known != devices.end()) {
      if (handleAnswers(known->second)) {
        EdsRelease(camera);
        continue;
      }
      // Unplugged and plugged again between two scans: the entry's handle is
      // dead. The body is dropped and taken in afresh on the new handle.
      Wire::log("info", id + " was plugged in again");
      dropBody(id);
    }
    if (const auto cool = openCooloff.find(id); cool != openCooloff.end() && t < cool->second) {
      EdsRelease(camera);
      continue;
    }
    if (sessionActive && !wasKnown) {
      EdsRelease(camera);
      continue;
    }
    awaitedBodies.erase(id);

    CameraEntry fresh;
    fresh.id = id;
    fresh.ref = camera;
    fresh.portName = portName;
    fresh.transport = Eds::transport(camera);
    fresh.name = description.empty() ? "Canon camera" : description;
    if (!description.empty()) fresh.model = description;
    CameraEntry& entry = devices.emplace(id, std::move(fresh)).first->second;
    registerHandlers(entry);
    scanBackoffMs = config.discoverMinMs;

    Wire::event("deviceAdded", Json{{"device", entry.dictionary()}});
    Wire::log("info", "found " + entry.name + " on " + entry.portName);

    // Opening may drop the entry again (a lost link), so only the id is used.
    if (config.autoOpen && !shouldExit) openSession(std::nullopt, id);
  }

  std::vector<std::string> gone;
  for (const auto& [id, entry] : devices) {
    if (seen.count(id) == 0) gone.push_back(id);
  }
  for (const auto& id : gone) {
    // An open body that left the list before the probe noticed: its items
    // and captures go with it.
    if (!dropBody(id)) Wire::log("info", id + " disappeared from the camera list");
  }

  std::vector<std::string> stale;
  for (const auto& [id, until] : openCooloff) {
    if (seen.count(id) == 0) stale.push_back(id);
  }
  for (const auto& id : stale) {
    openCooloff.erase(id);
    openFailures.erase(id);
  }

  if (devices.empty() && state != AdapterState::discovering &&
      state != AdapterState::recovering) {
    setState(AdapterState::discovering, "No Canon body on USB.");
  }

  EdsRelease(list);
}

bool CanonAdapter::dropBody(const std::string& deviceId) {
  const std::string id = deviceId;
  const auto it = devices.find(id);
  if (it == devices.end()) return false;
  if (it->second.hasOpenSession) {
    handleDeviceLost(id, lostLinkReason(it->second.name));
    return true;
  }
  EdsCameraRef ref = it->second.ref;
  devices.erase(it);
  if (ref) EdsRelease(ref);
  awaitedBodies.insert(id);
  Wire::event("deviceRemoved", Json{{"deviceId", id}});
  return false;
}

bool CanonAdapter::handleAnswers(const CameraEntry& entry) {
  EdsDeviceInfo info{};
  return !Eds::isLinkLost(EdsGetDeviceInfo(entry.ref, &info));
}

void CanonAdapter::registerHandlers(CameraEntry& entry) {
  if (entry.handlersRegistered) return;
  HandlerContext* const context = handlerContext(entry.id);
  EdsError err = EdsSetObjectEventHandler(entry.ref, kEdsObjectEvent_All,
                                          &CanonAdapter::objectEventHandler, context);
  if (err == EDS_ERR_OK) {
    err = EdsSetPropertyEventHandler(entry.ref, kEdsPropertyEvent_All,
                                     &CanonAdapter::propertyEventHandler, context);
  }
  if (err == EDS_ERR_OK) {
    err = EdsSetCameraStateEventHandler(entry.ref, kEdsStateEvent_All,
                                        &CanonAdapter::stateEventHandler, context);
  }
  if (err != EDS_ERR_OK) {
    Wire::log("error", "event handler registration failed: " + Eds::name(err));
    return;
  }
  entry.handlersRegistered = true;
  debug("event handlers registered for " + entry.id);
}

void CanonAdapter::checkLink(const std::string& deviceId) {
  const auto it = devices.find(deviceId);
  if (it == devices.end() || !it->second.hasOpenSession) return;
  // Only a lost link drops the body: one that answers busy, or that has no
  // product name, is still there and is asked again at the next check.
  char name[256] = {};
  const EdsError err =
      EdsGetPropertyData(it->second.ref, kEdsPropID_ProductName, 0, sizeof name, name);
  if (err == EDS_ERR_OK) return;
  const std::string id = deviceId;
  if (!Eds::isLinkLost(err)) {
    Wire::log("warn", "liveness probe of " + id + " answered " + Eds::name(err) +
                          "; trying again at the next check");
    return;
  }
  Wire::log("warn", "liveness probe failed for " + id);
  handleDeviceLost(id, "The camera stopped responding.");
}

void CanonAdapter::handleDeviceLost(const std::string& deviceId, const std::string& reason) {
  // Callers may pass a reference into the entry or into activeDeviceId,
  // both of which change below.
  const std::string id = deviceId;
  const std::string why = reason;

  const auto it = devices.find(id);
  if (it == devices.end()) return;
  awaitedBodies.insert(id);
  if (liveView && liveView->deviceId == id) endLiveView(id, why, false);
  failCaptureOf(id, "The camera was lost before an image arrived.", "DEVICE_NOT_FOUND");
  EdsCameraRef ref = it->second.ref;
  devices.erase(it);
  if (ref) EdsRelease(ref);

  // The adapter's state follows the active body: losing another one leaves it be.
  const bool wasActive = activeDeviceId == id || !activeDeviceId;
  if (activeDeviceId == id) {
    activeDeviceId.reset();
    nextHealthCheckAt = TimePoint::distantFuture();
  }

  // Only this body's items, listing and captures go with it.
  releaseAllItemRefs(false, id);
  releaseListed(id);

  std::erase_if(unresolvedCaptures, [&](const UnresolvedCapture& c) { return c.deviceId == id; });

  Wire::event("deviceRemoved", Json{{"deviceId", id}});

  scanBackoffMs = config.discoverMinMs;
  nextScanAt = now().plusMs(scanBackoffMs);
  if (wasActive) {
    setState(AdapterState::recovering, why);
  } else {
    Wire::log("warn", id + ": " + why);
  }
}

void CanonAdapter::handleCameraAdded() {
  debug("camera-added handler fired");
  openCooloff.clear();
  openFailures.clear();
  // With a session active no scan runs for a new body, but a known one that
  // was unplugged and plugged in again is noticed now rather than at the
  // next probe: its old handle no longer answers. The body is dropped and
  // the scan of this pass takes it in afresh.
  if (activeDeviceId) {
    std::vector<std::string> dead;
    for (const auto& [id, entry] : devices) {
      if (!handleAnswers(entry)) dead.push_back(id);
    }
    for (const auto& id : dead) dropBody(id);
  }
  nextScanAt = now();
  scanBackoffMs = config.discoverMinMs;
}

}  // namespace ebbrin
