// Capture command, object intake and shot bundling.
#include "CanonAdapter.h"

namespace ebbrin {

void CanonAdapter::takePicture(std::int64_t commandId, const std::string&) {
  Wire::fail(commandId, "takePicture is not available yet", "INTERNAL");
}

EdsError CanonAdapter::press(CameraEntry&, std::uint32_t) { return EDS_ERR_NOT_SUPPORTED; }

void CanonAdapter::ingest(EdsBaseRef ref, bool) {
  if (ref) EdsRelease(ref);
}

void CanonAdapter::attachToBundle(PendingItem&, const std::string&) {}

void CanonAdapter::closeDueBundles(TimePoint) {}

void CanonAdapter::emitShot(const ShotBundle&) {}

}  // namespace ebbrin
