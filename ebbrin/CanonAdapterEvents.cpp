// Camera event intake: the SDK handlers, the callback queue and its drain.
#include "CanonAdapter.h"

namespace ebbrin {

EdsError CanonAdapter::cameraAddedHandler(EdsVoid*) { return EDS_ERR_OK; }

EdsError CanonAdapter::objectEventHandler(EdsObjectEvent, EdsBaseRef object, EdsVoid*) {
  if (object) EdsRelease(object);
  return EDS_ERR_OK;
}

EdsError CanonAdapter::propertyEventHandler(EdsPropertyEvent, EdsPropertyID, EdsUInt32, EdsVoid*) {
  return EDS_ERR_OK;
}

EdsError CanonAdapter::stateEventHandler(EdsStateEvent, EdsUInt32, EdsVoid*) { return EDS_ERR_OK; }

void CanonAdapter::drainCallbacks() {
  std::vector<Callback> batch;
  {
    std::lock_guard<std::mutex> hold(callbackLock);
    batch.swap(callbackQueue);
  }
  for (auto& cb : batch) {
    if (auto* obj = std::get_if<ObjectCallback>(&cb); obj && obj->object) EdsRelease(obj->object);
  }
}

void CanonAdapter::handlePropertyEvent(std::uint32_t, std::uint32_t) {}

void CanonAdapter::handleStateEvent(std::uint32_t, std::uint32_t) {}

}  // namespace ebbrin
