// What the libgphoto2 layer tells about itself beyond the seam: the figures
// the tests check after teardown, and the network bodies it is given.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace edgp {

// libgphoto2's objects, each made and freed through the layer's own wrappers.
enum class GpKind { Camera, File, Widget, List, Context, PortList, Abilities };
constexpr std::size_t kGpKinds = 7;
const char* kindName(GpKind kind);

struct Figures {
  std::size_t liveHandles = 0;  // seam handles not given back
  std::size_t badReleases = 0;  // EdsRelease of an unknown handle
  std::array<long, kGpKinds> made{};
  std::array<long, kGpKinds> freed{};
  long badFrees = 0;  // a free of an object the layer did not make, or freed already
  // Calls moving image data made while a libgphoto2 log function was
  // registered (none unless Ebbrin's verbose log is on).
  long bulkCallsLogged = 0;
};
Figures figures();

// Bodies on the network, "ADDRESS" or "ADDRESS:PORT" (15740 when absent; a
// host name is resolved to IPv4), as EdsSetNetworkCameras takes them. False,
// and none taken, when one does not resolve.
bool setNetworkCameras(const std::vector<std::string>& addresses);

}  // namespace edgp
