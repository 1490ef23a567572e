// Real, decodable JPEG images for the simulated bodies' photos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

struct JpegSpec {
  std::string body;          // body name drawn into the picture
  std::uint64_t frame = 0;   // frame number drawn into the picture
  std::int64_t time = 0;     // seconds since 1970, drawn as UTC date and time
  int width = 640;
  int height = 480;
  std::size_t minBytes = 0;  // pad (inside an APP segment) to at least this size
  bool scene = false;        // a subject crossing the picture with the frame number (live view)
};

// Encodes a picture showing the body, frame number and time. Always returns a
// complete JPEG file (starts with FF D8, ends with FF D9). With minBytes set the
// picture carries film grain and, when still short, padding segments.
std::string makeJpeg(const JpegSpec& spec);

// Sets a camera-like resolution for a picture of about `bytes` bytes (a few MB
// gives a few megapixels), and minBytes to `bytes`.
void fitTo(JpegSpec& spec, std::size_t bytes);

}  // namespace sim
