// Decoding JPEG pictures in tests: live-view frames and delivered photos
// must be pictures, not merely bytes that start like one.
#pragma once

#include <optional>
#include <string>

#include "browser.h"

namespace testsupport {

// Decodes JPEG bytes to RGB with libjpeg; nullopt if they are not a whole,
// decodable JPEG picture.
std::optional<Image> decodeJpeg(const std::string& bytes);

}  // namespace testsupport
