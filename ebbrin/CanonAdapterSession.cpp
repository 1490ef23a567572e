// Sessions: open, configure, keep awake and close.
#include "CanonAdapter.h"

namespace ebbrin {

bool CanonAdapter::openSession(CommandId commandId, const std::string&) {
  if (commandId) Wire::fail(*commandId, "openSession is not available yet", "INTERNAL");
  return false;
}

void CanonAdapter::configure(CameraEntry&) {}

void CanonAdapter::announceCapacity(CameraEntry&) {}

void CanonAdapter::readExposure(CameraEntry&) {}

void CanonAdapter::keepAwake(std::int64_t commandId, const std::string&) {
  Wire::fail(commandId, "keepAwake is not available yet", "INTERNAL");
}

bool CanonAdapter::closeSession(CommandId commandId, const std::string&) {
  if (commandId) Wire::fail(*commandId, "closeSession is not available yet", "INTERNAL");
  return false;
}

}  // namespace ebbrin
