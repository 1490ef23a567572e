// Camera event intake: the SDK handlers, the callback queue and its drain.
//
// The handlers run on whatever thread the SDK likes, so they only queue a
// record (enqueueCallback, which also wakes the main loop). Everything else
// happens on the main thread when drainCallbacks takes the queue.
#include <cstdio>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace {

// Carries camera events from the SDK's callbacks to the main thread and acts on them there. The
// handlers wrap their arguments in a record with the device id and queue it; drainCallbacks takes
// the queue and sends each record to ingest, handlePropertyEvent, handleStateEvent or
// handleCameraAdded. An object reference travels inside its record and has one owner at a time,
// ending with ingest or a release. Device entries are looked up by id when a record is handled,
// because the body may have gone since the event was queued.
std::string formatted(const char* format, std::uint32_t a, std::uint32_t b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(a), static_cast<unsigned>(b));
  return buf;
}

std::string formatted(const char* format, std::uint32_t a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(a));
  return buf;
}

// An empty result means the read failed, which keeps it apart from a property whose value is zero.
std::optional<std::uint32_t> readUInt32(EdsCameraRef camera, EdsPropertyID id) {
  EdsUInt32 value = 0;
  if (EdsGetPropertyData(camera, id, 0, sizeof value, &value) != EDS_ERR_OK) return std::nullopt;
  return value;
}

void releaseRef(EdsBaseRef ref) {
  if (ref) EdsRelease(ref);
}

}  // namespace

// ---- Handlers (any thread) ----

EdsError CanonAdapter::cameraAddedHandler(EdsVoid* context) {
  // The context here is the adapter itself, unlike the three handlers below, which get a per-body
  // HandlerContext.
  if (context) static_cast<CanonAdapter*>(context)->enqueueCallback(CameraAddedCallback{});
  return EDS_ERR_OK;
}

// The reference passes to the queued record. Without a context there is no queue to put it in, so
// it is released at once or it would leak.
EdsError CanonAdapter::objectEventHandler(EdsObjectEvent event, EdsBaseRef object,
                                          EdsVoid* context) {
  const auto* body = static_cast<const HandlerContext*>(context);
  if (!body) {
    releaseRef(object);
    return EDS_ERR_OK;
  }
  body->adapter->enqueueCallback(ObjectCallback{event, object, body->deviceId});
  return EDS_ERR_OK;
}

EdsError CanonAdapter::propertyEventHandler(EdsPropertyEvent, EdsPropertyID id,
                                            EdsUInt32 parameter, EdsVoid* context) {
  if (const auto* body = static_cast<const HandlerContext*>(context)) {
    body->adapter->enqueueCallback(PropertyCallback{id, parameter, body->deviceId});
  }
  return EDS_ERR_OK;
}

EdsError CanonAdapter::stateEventHandler(EdsStateEvent event, EdsUInt32 data, EdsVoid* context) {
  if (const auto* body = static_cast<const HandlerContext*>(context)) {
    body->adapter->enqueueCallback(StateCallback{event, data, body->deviceId});
  }
  return EDS_ERR_OK;
}

// ---- Main thread ----

void CanonAdapter::drainCallbacks() {
  // The queue is taken in one swap so that the lock isn't held while events are handled. Events
  // arriving during the loop wait in the queue for the next drain.
  std::vector<Callback> batch;
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    batch.swap(callbackQueue);
  }

  for (auto& record : batch) {
    if (auto* object = std::get_if<ObjectCallback>(&record)) {
      EdsBaseRef ref = object->object;
      // Clearing the record's copy leaves ref as the only holder, so each case below must pass it
      // on or release it exactly once.
      object->object = nullptr;  // handed on or released below
      switch (object->event) {
        case kEdsObjectEvent_DirItemCreated:
          // Created means the file is on the card and nobody waits for it; the request events
          // below pass true because the camera expects a download or a cancel.
          ingest(object->deviceId, ref, false);
          break;
        case kEdsObjectEvent_DirItemRequestTransfer:
        case kEdsObjectEvent_DirItemRequestTransferDT:
          ingest(object->deviceId, ref, true);
          break;
        case kEdsObjectEvent_DirItemCancelTransferDT:
          debug("transfer cancelled by camera");
          releaseRef(ref);
          break;
        case kEdsObjectEvent_VolumeInfoChanged:
        case kEdsObjectEvent_VolumeUpdateItems:
        case kEdsObjectEvent_FolderUpdateItems:
        case kEdsObjectEvent_DirItemRemoved:
        case kEdsObjectEvent_DirItemInfoChanged:
        case kEdsObjectEvent_DirItemContentChanged:
        case kEdsObjectEvent_VolumeAdded:
        case kEdsObjectEvent_VolumeRemoved:
          // Changes to volumes, folders or existing files only mark the listing as outdated; the
          // object itself isn't needed.
          listDirty = true;
          releaseRef(ref);
          break;
        default:
          debug(formatted("unhandled object event 0x%08X", object->event));
          releaseRef(ref);
          break;
      }
    } else if (const auto* property = std::get_if<PropertyCallback>(&record)) {
      handlePropertyEvent(property->deviceId, property->propertyId, property->parameter);
    } else if (const auto* stateEvent = std::get_if<StateCallback>(&record)) {
      handleStateEvent(stateEvent->deviceId, stateEvent->event, stateEvent->data);
    } else {
      // The remaining record type is CameraAddedCallback; a new type added to the variant would
      // land here too unless it gets a branch of its own.
      handleCameraAdded();
    }
  }
}

void CanonAdapter::handlePropertyEvent(const std::string& deviceId, std::uint32_t id,
                                       std::uint32_t parameter) {
  // A body's property events act on that body alone, while its session is open.
  const auto it = devices.find(deviceId);
  if (it == devices.end() || !it->second.hasOpenSession) return;
  CameraEntry& entry = it->second;

  switch (id) {
    case kEdsPropID_SaveTo: {
      const auto value = readUInt32(entry.ref, id);
      // A failed read leaves the entry as it was and skips the deviceChanged event at the end.
      if (!value) return;
      entry.saveTo = *value;
      // Only the value for both targets sets the flag; saving to the card alone or the host alone
      // clears it.
      entry.caps.canSaveToCardAndHost = *value == static_cast<std::uint32_t>(kEdsSaveTo_Both);
      break;
    }
    case kEdsPropID_ImageQuality: {
      const auto value = readUInt32(entry.ref, id);
      if (!value) return;
      entry.imageQuality = *value;
      const Eds::ImageQuality decoded(*value);
      // The flags follow the current quality setting and overwrite what ingest learned from
      // arriving files. A change to RAW only, for example, turns canTransferJPEG off.
      entry.caps.canTransferJPEG = decoded.hasJPEG;
      entry.caps.canTransferRAW = decoded.hasRAW;
      break;
    }
    case kEdsPropID_WhiteBalance:
    case kEdsPropID_AEMode:
    case kEdsPropID_ISOSpeed:
    case kEdsPropID_Av:
    case kEdsPropID_Tv:
      // A change to one exposure property refreshes them through a single readExposure call, and
      // the whole device is then announced.
      readExposure(entry);
      break;
    case kEdsPropID_BatteryLevel:
    case kEdsPropID_AvailableShots: {
      const auto value = readUInt32(entry.ref, id);
      if (!value) return;
      const char* key = id == kEdsPropID_BatteryLevel ? "batteryLevel" : "availableShots";
      // Battery level and remaining shots go out as a small cameraStatus event with one key and
      // aren't stored here, so the return skips the larger deviceChanged event.
      Wire::event("cameraStatus",
                  Json{{"deviceId", entry.id}, {key, static_cast<std::int64_t>(*value)}});
      return;
    }
    default:
      debug(formatted("property event 0x%08X param %u", id, parameter));
      return;
  }
  Wire::event("deviceChanged", Json{{"device", entry.dictionary()}});
}

void CanonAdapter::handleStateEvent(const std::string& deviceId, std::uint32_t event,
                                    std::uint32_t data) {
  // A body's state events act on that body alone.
  switch (event) {
    case kEdsStateEvent_Shutdown:
      Wire::log("warn", "camera reported shutdown");
      // A body without an open session is left alone here; the next scan removes it once it is
      // missing from the camera list.
      if (const auto it = devices.find(deviceId);
          it != devices.end() && it->second.hasOpenSession) {
        handleDeviceLost(deviceId, "The camera powered down or was unplugged.");
      }
      break;
    case kEdsStateEvent_JobStatusChanged:
      debug("job status changed: " + std::to_string(data));
      break;
    case kEdsStateEvent_WillSoonShutDown:
      if (const auto it = devices.find(deviceId);
          it != devices.end() && it->second.hasOpenSession) {
        // Answering the warning restarts the camera's shutdown timer, which keeps a body with an
        // open session awake.
        const EdsError err =
            EdsSendCommand(it->second.ref, kEdsCameraCommand_ExtendShutDownTimer, 0);
        debug("extended shutdown timer: " + Eds::name(err));
      }
      break;
    case kEdsStateEvent_CaptureError:
      Wire::log("error", "camera reported a capture error (data " + std::to_string(data) + ")");
      // With a token set, only the body that owns the capture can fail it, so an error from a
      // second camera leaves the capture running. With no token but the state still capturing, an
      // error from any body ends it and the event carries the token unknown.
      if (captureToken ? captureDeviceId == deviceId : state == AdapterState::capturing) {
        const std::string token = captureToken.value_or("unknown");
        captureToken.reset();
        captureDeviceId.clear();
        captureDeadline = TimePoint::distantFuture();
        Wire::event("captureFailed",
                    Json{{"deviceId", deviceId},
                         {"captureToken", token},
                         {"error", "The camera reported a capture error."},
                         {"code", "IO_ERROR"}});
        // The state may have moved on, for example to recovering after another body was lost, and
        // then it must not be put back to ready.
        if (state == AdapterState::capturing) {
          setState(AdapterState::ready, "Capture failed; the camera is still connected.");
        }
      }
      break;
    case kEdsStateEvent_InternalError:
      Wire::log("error", "EDSDK internal error (data " + std::to_string(data) + ")");
      break;
    case kEdsStateEvent_AfResult:
      debug("AF result: " + std::to_string(data));
      break;
    default:
      debug(formatted("state event 0x%08X data %u", event, data));
      break;
  }
}

}  // namespace ebbrin
