// Live view: memory streams, evf images and frame downloads.
#include "EdsSimInternal.h"

using namespace edsim::detail;

extern "C" {

EdsError EdsCreateMemoryStream(EdsUInt64, EdsStreamRef* out) {
  if (EdsError f = enter("EdsCreateMemoryStream")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsCreateEvfImageRef(EdsStreamRef, EdsEvfImageRef* out) {
  if (EdsError f = enter("EdsCreateEvfImageRef")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsDownloadEvfImage(EdsCameraRef ref, EdsEvfImageRef) {
  return cameraCall("EdsDownloadEvfImage", ref, true, true,
                    [](Body&) -> EdsError { return EDS_ERR_NOT_SUPPORTED; });
}

EdsError EdsGetPointer(EdsStreamRef, EdsVoid** out) {
  if (EdsError f = enter("EdsGetPointer")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  return EDS_ERR_NOT_SUPPORTED;
}

EdsError EdsGetLength(EdsStreamRef, EdsUInt64* out) {
  if (EdsError f = enter("EdsGetLength")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = 0;
  return EDS_ERR_NOT_SUPPORTED;
}

}  // extern "C"
