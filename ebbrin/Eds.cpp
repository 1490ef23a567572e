// Eds: names and helper codes of SDK results, image quality, text properties.
#include "Eds.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace ebbrin::Eds {

namespace {

// Turns SDK result codes, an image-quality value and raw text buffers into the words and flags
// used elsewhere. One table holds both the name and the helper code of a known result; the two
// lookups over it differ only in what a miss returns. Text read from the SDK goes through
// textField, which relies on utf8SequenceLength, so what driver, transport and propertyString
// return is valid UTF-8. A failed SDK read becomes a default or an empty optional, so callers see
// no error code. The only lasting state is two function-local statics, filled on first use and
// only read afterwards.
struct CodeInfo {
  const char* name;
  const char* helperCode;
};

// Both strings of an entry are literals, so the pointers stay valid for the whole run. A code
// listed twice would silently keep just one of its entries.
const std::unordered_map<EdsError, CodeInfo>& codeTable() {
  static const std::unordered_map<EdsError, CodeInfo> table{
      {0x0, {"OK", "INTERNAL"}},
      {0x1, {"UNIMPLEMENTED", "UNSUPPORTED"}},
      {0x2, {"INTERNAL_ERROR", "INTERNAL"}},
      {0x3, {"MEM_ALLOC_FAILED", "INTERNAL"}},
      {0x7, {"NOT_SUPPORTED", "UNSUPPORTED"}},
      {0x20, {"FILE_IO_ERROR", "IO_ERROR"}},
      {0x23, {"FILE_OPEN_ERROR", "IO_ERROR"}},
      {0x28, {"FILE_WRITE_ERROR", "IO_ERROR"}},
      {0x40, {"DIR_NOT_FOUND", "IO_ERROR"}},
      {0x50, {"PROPERTIES_UNAVAILABLE", "UNSUPPORTED"}},
      {0x60, {"INVALID_PARAMETER", "INTERNAL"}},
      {0x61, {"INVALID_HANDLE", "INTERNAL"}},
      {0x80, {"DEVICE_NOT_FOUND", "DEVICE_NOT_FOUND"}},
      {0x81, {"DEVICE_BUSY", "DEVICE_BUSY"}},
      {0x82, {"DEVICE_INVALID", "INTERNAL"}},
      {0x84, {"DEVICE_MEMORY_FULL", "INTERNAL"}},
      {0x86, {"DEVICE_INVALID_PARAMETER", "INTERNAL"}},
      {0x87, {"DEVICE_NO_DISK", "IO_ERROR"}},
      {0x88, {"DEVICE_DISK_ERROR", "IO_ERROR"}},
      {0x8B, {"DEVICE_NOT_INSTALLED", "DEVICE_NOT_FOUND"}},
      {0xC0, {"COMM_PORT_IS_IN_USE", "DEVICE_BUSY"}},
      {0xC1, {"COMM_DISCONNECTED", "DEVICE_NOT_FOUND"}},
      {0xC2, {"COMM_DEVICE_INCOMPATIBLE", "INTERNAL"}},
      {0xC3, {"COMM_BUFFER_FULL", "IO_ERROR"}},
      {0xC4, {"COMM_USB_BUS_ERR", "IO_ERROR"}},
      {0xE4, {"DEVICE_NOT_LAUNCHED", "DEVICE_NOT_FOUND"}},
      {0x2003, {"SESSION_NOT_OPEN", "NO_SESSION"}},
      {0x2019, {"PTP_DEVICE_BUSY", "DEVICE_BUSY"}},
      {0x201E, {"SESSION_ALREADY_OPEN", "INTERNAL"}},
      {0x8D01, {"TAKE_PICTURE_AF_NG", "INTERNAL"}},
      {0x8D02, {"TAKE_PICTURE_RESERVED", "INTERNAL"}},
      {0x8D03, {"TAKE_PICTURE_MIRROR_UP_NG", "INTERNAL"}},
      {0x8D04, {"TAKE_PICTURE_SENSOR_CLEANING_NG", "INTERNAL"}},
      {0x8D05, {"TAKE_PICTURE_SILENCE_NG", "INTERNAL"}},
      {0x8D06, {"TAKE_PICTURE_NO_CARD_NG", "INTERNAL"}},
      {0x8D07, {"TAKE_PICTURE_CARD_NG", "INTERNAL"}},
      {0x8D08, {"TAKE_PICTURE_CARD_PROTECT_NG", "INTERNAL"}},
      {0x8D0A, {"TAKE_PICTURE_STROBO_CHARGE_NG", "INTERNAL"}},
      {0x8D0B, {"TAKE_PICTURE_NO_LENS_NG", "INTERNAL"}},
      {0x8D0E, {"TAKE_PICTURE_MOVIE_MODE_NG", "INTERNAL"}},
      {0xA102, {"OBJECT_NOTREADY", "DEVICE_BUSY"}},
  };
  return table;
}

// Length of the valid UTF-8 sequence at s[i..n), or 0 when invalid.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  // Needs i < n, because the lead byte is read before the length check; textField's loop
  // guarantees it.
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte only, the one place where the lead byte can narrow the
  // usual continuation range.
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 could only encode ASCII in an overlong form, so two-byte sequences start at
  // C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a UTF-16 surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text counts as invalid
  // and is not read past n.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string name(EdsError code) {
  const auto& table = codeTable();
  if (auto it = table.find(code); it != table.end()) return it->second.name;
  // Eight padded digits, the prefix and the NUL take 11 bytes, so 16 is enough; 0x1234 gives
  // "0x00001234".
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

std::string helperCode(EdsError code) {
  const auto& table = codeTable();
  if (auto it = table.find(code); it != table.end()) return it->second.helperCode;
  return "INTERNAL";
}

// Kept apart from the helper codes, which do not decide this: 0x61 maps to INTERNAL and 0xC4 to
// IO_ERROR yet both count as lost, while 0x8B maps to DEVICE_NOT_FOUND and does not.
bool isLinkLost(EdsError code) {
  switch (code) {
    case 0x61: case 0x80: case 0x82: case 0xC1: case 0xC4: case 0xE4: case 0x2003:
      return true;
    default:
      return false;
  }
}

ImageQuality::ImageQuality(std::uint32_t v) : value(v) {
  // Either slot can hold either format, so both flags may be set: 0x00600010 has primary 6 and
  // secondary 1, giving RAW and JPEG. Other format numbers set neither.
  const std::uint32_t primary = (v >> 20) & 0xF;
  const std::uint32_t secondary = (v >> 4) & 0xF;
  hasRAW = primary == 6 || secondary == 6;
  hasJPEG = primary == 1 || primary == 8 || secondary == 1 || secondary == 8;
}

std::string textField(const char* bytes, std::size_t size) {
  // Plain char may be signed; as unsigned bytes, values from 0x80 up compare correctly in the
  // range tests.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t n = 0;
  while (n < size && s[n] != 0) ++n;
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8SequenceLength(s, i, n);
    // Only one byte is skipped, so a valid character after a broken lead survives: E2 followed by
    // "A" gives U+FFFD and then "A". A replacement takes three bytes, so the result can outgrow
    // the reserved n.
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(bytes + i, len);
      i += len;
    }
  }
  return out;
}

const Driver& driver() {
  // Asked once, on the first call; the answer is kept for the rest of the run, and so is the
  // fallback pair if that first query fails.
  static const Driver named = [] {
    EdsDriverInfo info{};
    if (EdsGetDriverInfo(&info) != EDS_ERR_OK) return Driver{"edsdk", "darwin"};
    return Driver{textField(info.szDriver, sizeof info.szDriver),
                  textField(info.szPlatform, sizeof info.szPlatform)};
  }();
  return named;
}

std::string transport(EdsCameraRef camera) {
  char buffer[32] = {};
  if (EdsGetCameraTransport(camera, buffer, sizeof buffer) != EDS_ERR_OK) return "usb";
  std::string text = textField(buffer, sizeof buffer);
  return text.empty() ? "usb" : text;
}

std::optional<std::string> propertyString(EdsCameraRef camera, EdsPropertyID id) {
  char buffer[256];
  // Zeroing makes the text end where the SDK stopped writing, even if it wrote no NUL.
  std::memset(buffer, 0, sizeof buffer);
  if (EdsGetPropertyData(camera, id, 0, sizeof buffer, buffer) != EDS_ERR_OK) return std::nullopt;
  std::string text = textField(buffer, sizeof buffer);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace ebbrin::Eds
