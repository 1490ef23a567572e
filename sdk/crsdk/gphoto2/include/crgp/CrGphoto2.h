// What the libgphoto2 implementation of the Sony SDK seam shows beyond the
// seam: its accounting of libgphoto2 objects, for tests to check after the
// layer is released.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace crgp {

struct Accounting {
  // libgphoto2 objects the layer holds now, by kind ("Camera", "CameraFile",
  // "CameraWidget", ...); empty once everything is freed.
  std::map<std::string, std::size_t> live;
  // Objects made and freed since the process started.
  std::size_t made = 0;
  std::size_t freed = 0;
  // Frees of an object the layer did not hold (a second free): never done,
  // counted instead.
  std::size_t badFrees = 0;
  // Calls that move image data (event waits, file copies, preview pulls)
  // made while libgphoto2 had a log function registered: 0 keeps it from
  // formatting a hex dump of every block of a photo.
  std::size_t imageCallsLogged = 0;
};

Accounting accounting();

}  // namespace crgp
