// Live view: frame information and frames.
#include "simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "sim/jpeg.h"
#include "sim/world.h"

namespace crsim::detail {

using namespace SCRSDK;
using json = nlohmann::json;

CrError Simulator::liveViewInfo(CrDeviceHandle handle, CrImageInfo* info) {
  return connectedCall("GetLiveViewImageInfo", handle, info != nullptr,
                       [](Session&, Body&) -> CrError { return CrError_NotSupported; });
}

CrError Simulator::liveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) {
  return connectedCall("GetLiveViewImage", handle, block != nullptr,
                       [](Session&, Body&) -> CrError { return CrError_NotSupported; });
}

}  // namespace crsim::detail
