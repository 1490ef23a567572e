// Eds: the SDK's numbers turned into the words Ebbrin writes: result-code
// names, helper error codes, the link-lost test, image quality and text
// properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "EDSDK.h"

namespace ebbrin::Eds {

// "OK", "DEVICE_BUSY", ...; any other code as "0x%08X".
std::string name(EdsError code);
// The helper error code a failed command carries ("INTERNAL" for unknown codes).
std::string helperCode(EdsError code);
// True for the seven codes that mean the camera link is gone.
bool isLinkLost(EdsError code);

// The image-quality property decoded: primary format in bits 20-23, secondary
// in bits 4-7; 6 is RAW, 1 and 8 are JPEG-class.
struct ImageQuality {
  explicit ImageQuality(std::uint32_t v);
  std::uint32_t value = 0;
  bool hasRAW = false;
  bool hasJPEG = false;
};

// A text property read into a zeroed 256-byte buffer; none when the read fails
// or the text is empty. A buffer without NUL is cut at 256 bytes; invalid
// UTF-8 sequences become U+FFFD.
std::optional<std::string> propertyString(EdsCameraRef camera, EdsPropertyID id);

// The implementation behind the seam, as the records name it: "driver"
// ("edsdk", "gphoto2") and "platform".
struct Driver {
  std::string name;
  std::string platform;
};
const Driver& driver();
// How a camera is attached ("usb", "ptpip"); "usb" when the seam cannot say.
std::string transport(EdsCameraRef camera);

// Bytes up to the first NUL (at most `size`), with invalid UTF-8 replaced by U+FFFD.
std::string textField(const char* bytes, std::size_t size);

}  // namespace ebbrin::Eds
