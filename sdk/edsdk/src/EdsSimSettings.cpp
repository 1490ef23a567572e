// Setting choices: the values each setting accepts, which settings the
// shooting mode fixes, and property descriptors.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

namespace {

// What a current full-frame body with a 24-70 f/2.8 zoom offers, in its order.
const std::vector<std::uint32_t>& defaultChoices(std::uint32_t id) {
  static const std::vector<std::uint32_t> none;
  static const std::vector<std::uint32_t> iso = {
      0x00, 0x48, 0x4B, 0x4D, 0x50, 0x53, 0x55, 0x58, 0x5B, 0x5D, 0x60, 0x63, 0x65,
      0x68, 0x6B, 0x6D, 0x70, 0x73, 0x75, 0x78, 0x7B, 0x7D, 0x80, 0x83, 0x85, 0x88};
  // Codes from `first` to `last` in third stops (whole stops 8 apart, thirds at +3 and +5).
  auto thirds = [](std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t stop = first; stop <= last; stop += 8)
      for (std::uint32_t third : {0u, 3u, 5u})
        if (stop + third <= last) v.push_back(stop + third);
    return v;
  };
  static const std::vector<std::uint32_t> tv = thirds(0x10, 0xA0);  // 30" to 1/8000
  static const std::vector<std::uint32_t> av = thirds(0x20, 0x50);  // f/2.8 to f/22
  // Auto, Auto (white priority), Daylight, Shade, Cloudy, Tungsten,
  // Fluorescent, Flash, Manual, Colour temperature.
  static const std::vector<std::uint32_t> wb = {0, 23, 1, 8, 2, 3, 4, 5, 6, 9};
  // -3 to +3 in thirds: signed eighths of a stop in the low byte.
  static const std::vector<std::uint32_t> compensation = {
      0xE8, 0xEB, 0xED, 0xF0, 0xF3, 0xF5, 0xF8, 0xFB, 0xFD, 0x00,
      0x03, 0x05, 0x08, 0x0B, 0x0D, 0x10, 0x13, 0x15, 0x18};
  // Size (bits 24-31), format (20-23: 1 JPEG, 6 RAW, 8 HEIF) and compression
  // (16-19: 2 normal, 3 fine) of the first image, the same of the second in
  // bits 0-15 (0xff0f: none). Sizes: 0 large, 1 medium, 0xE small 1, 0xF small 2.
  static const std::vector<std::uint32_t> quality = {
      0x0013ff0f, 0x0012ff0f, 0x0113ff0f, 0x0112ff0f, 0x0E13ff0f, 0x0E12ff0f, 0x0F13ff0f,
      0x00640f0f,
      0x00640013, 0x00640012, 0x00640113, 0x00640112, 0x00640E13, 0x00640E12, 0x00640F13,
      0x0083ff0f, 0x0183ff0f, 0x0E83ff0f,
      0x00640083};
  switch (id) {
    case kEdsPropID_ISOSpeed: return iso;
    case kEdsPropID_Tv: return tv;
    case kEdsPropID_Av: return av;
    case kEdsPropID_WhiteBalance: return wb;
    case kEdsPropID_ExposureCompensation: return compensation;
    case kEdsPropID_ImageQuality: return quality;
    default: return none;
  }
}

// AE modes in which the body chooses ISO, shutter speed and aperture itself.
bool fullAuto(std::uint32_t mode) {
  return mode == 0x09 || (mode >= 0x0A && mode <= 0x0F) || mode == 0x13 || mode == 0x16 ||
         mode == 0x18;
}

}  // namespace

std::vector<std::uint32_t> choicesOf(const Body& b, std::uint32_t id) {
  if (auto it = b.choices.find(id); it != b.choices.end())
    return std::vector<std::uint32_t>(it->second.begin(), it->second.end());
  return defaultChoices(id);
}

bool writableNow(const Body& b, std::uint32_t id) {
  auto at = b.props.find(kEdsPropID_AEMode);
  if (at == b.props.end()) return true;
  const std::uint32_t mode = at->second;
  switch (id) {
    case kEdsPropID_Tv:  // the body picks the shutter speed in P, Av and A-DEP; Bulb has none
      return mode != 0x00 && mode != 0x02 && mode != 0x04 && mode != 0x05 && !fullAuto(mode);
    case kEdsPropID_Av:  // and the aperture in P, Tv and A-DEP
      return mode != 0x00 && mode != 0x01 && mode != 0x05 && !fullAuto(mode);
    case kEdsPropID_ISOSpeed:
      return !fullAuto(mode);
    default:
      return true;
  }
}

EdsError refusal(const Body& b, std::uint32_t id, std::uint32_t value) {
  if (!writableNow(b, id)) return EDS_ERR_NOT_SUPPORTED;
  auto accepted = choicesOf(b, id);
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), value) == accepted.end())
    return EDS_ERR_DEVICE_INVALID_PARAMETER;
  return EDS_ERR_OK;
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID id, EdsPropertyDesc* desc) {
  return cameraCall("EdsGetPropertyDesc", ref, true, desc != nullptr, [&](Body& b) -> EdsError {
    if (!b.props.count(id)) return EDS_ERR_PROPERTIES_UNAVAILABLE;
    std::memset(desc, 0, sizeof *desc);
    auto accepted = choicesOf(b, id);
    const std::size_t n = std::min<std::size_t>(accepted.size(), std::size(desc->propDesc));
    for (std::size_t i = 0; i < n; ++i) desc->propDesc[i] = static_cast<EdsInt32>(accepted[i]);
    desc->numElements = static_cast<EdsInt32>(n);
    desc->form = n > 0 ? 1 : 0;
    desc->access = writableNow(b, id) ? 1 : 0;
    return EDS_ERR_OK;
  });
}

}  // extern "C"
