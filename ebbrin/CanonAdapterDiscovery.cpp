// Discovery and liveness: the camera list scan, the link probe, lost bodies.
#include "CanonAdapter.h"

namespace ebbrin {

void CanonAdapter::scan() {}

void CanonAdapter::checkLink(const std::string&) {}

void CanonAdapter::handleDeviceLost(const std::string&, const std::string&) {}

void CanonAdapter::registerHandlers(CameraEntry&) {}

void CanonAdapter::handleCameraAdded() {}

}  // namespace ebbrin
