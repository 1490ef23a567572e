// Setting choices: property descriptors.
#include "EdsSimInternal.h"

using namespace edsim::detail;

extern "C" {

EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID, EdsPropertyDesc* desc) {
  return cameraCall("EdsGetPropertyDesc", ref, true, desc != nullptr,
                    [](Body&) -> EdsError { return EDS_ERR_NOT_SUPPORTED; });
}

}  // extern "C"
