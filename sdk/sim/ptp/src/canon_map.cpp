/*
 * Translates camera properties between SDK ids and values and the codes carried over PTP. One
 * table pairs the two ids and names an encoding, which selects the conversion in toPtpValue and
 * fromPtpValue. Image quality is a packed 32-bit number on one side and a list of records on the
 * other, so it has its own pair of functions.
 */
#include "canon_map.h"

#include "ptpsim/pack.h"

namespace ptpsim::detail {

const std::vector<CanonProperty>& canonProperties() {
  static const std::vector<CanonProperty> table = {
      {0x0008, eos::BatteryPower, Encoding::Battery, "batterylevel"},
      {0x000B, eos::CaptureDestination, Encoding::CaptureDestination, "capturetarget"},
      {0x0015, eos::SerialNumber, Encoding::Text, "eosserialnumber"},
      {0x0100, eos::ImageFormat, Encoding::ImageFormat, "imageformat"},
      {0x0106, eos::WhiteBalance, Encoding::Same, "whitebalance"},
      {0x0400, eos::AEMode, Encoding::Same, "autoexposuremode"},
      {0x0402, eos::ISOSpeed, Encoding::Same, "iso"},
      {0x0405, eos::Aperture, Encoding::Same, "aperture"},
      {0x0406, eos::ShutterSpeed, Encoding::Same, "shutterspeed"},
      {0x0408, eos::ExpCompensation, Encoding::Same, "exposurecompensation"},
      {0x040A, eos::AvailableShots, Encoding::Same, "availableshots"},
      {0x0500, eos::EVFOutputDevice, Encoding::Same, "output"},
  };
  return table;
}

// The pointer stays valid for the life of the program, since it points into a static table that
// never changes.
const CanonProperty* bySdk(std::uint32_t sdk) {
  for (const auto& p : canonProperties())
    if (p.sdk == sdk) return &p;
  return nullptr;
}

const CanonProperty* byPtp(std::uint16_t ptp) {
  for (const auto& p : canonProperties())
    if (p.ptp == ptp) return &p;
  return nullptr;
}

std::uint32_t toPtpValue(Encoding e, std::uint32_t v) {
  switch (e) {
    case Encoding::Battery:
      // EOS levels: 0 low, 5 a quarter, 1 half, 4 three quarters, 2 full (and mains power).
      if (v == 0xFFFFFFFF || v > 87) return 2;
      // Tests run from high to low, so 50 fails here, passes the next test and gives 1. The codes
      // are not in order of charge.
      if (v > 62) return 4;
      if (v > 37) return 1;
      if (v > 10) return 5;
      return 0;
    case Encoding::CaptureDestination:
      // Maps 1, 2, 3 to 2, 4, 6; any other value also becomes 2, which reads back as 1.
      return v == 2 ? 4 : v == 3 ? 6 : 2;
    default:
      return v;
  }
}

std::optional<std::uint32_t> fromPtpValue(Encoding e, std::uint32_t v) {
  switch (e) {
    case Encoding::Battery:
      return std::nullopt;  // read only
    case Encoding::CaptureDestination:
      if (v == 2) return 1;
      if (v == 4) return 2;
      if (v == 6) return 3;
      return std::nullopt;
    default:
      return v;
  }
}

namespace {

// One image of an SDK quality: size, format, compression; nullopt for "none".
struct Image {
  std::uint32_t size, type, compression;
};

// Size is in bits 8-15, type in 4-7, compression in 0-3: 0x0013 gives size 0, type 1, compression
// 3.
std::optional<Image> imageOf(std::uint32_t bits16) {
  const std::uint32_t type = (bits16 >> 4) & 0xF;
  if (type != 1 && type != 6 && type != 8) return std::nullopt;
  return Image{(bits16 >> 8) & 0xFF, type, bits16 & 0xF};
}

}  // namespace

std::string imageFormatBytes(std::uint32_t quality) {
  std::vector<Image> images;
  if (auto a = imageOf(quality >> 16)) images.push_back(*a);
  if (auto b = imageOf(quality & 0xFFFF)) images.push_back(*b);
  // Keeps the count above zero, which qualityFromImageFormat would refuse.
  if (images.empty()) images.push_back(Image{0, 1, 3});
  Packer out;
  out.u32(static_cast<std::uint32_t>(images.size()));
  for (const auto& i : images) out.u32(0x10).u32(i.type).u32(i.size).u32(i.compression);
  return out.take();
}

std::optional<std::uint32_t> qualityFromImageFormat(std::string_view bytes) {
  Reader in(bytes);
  const std::uint32_t n = in.u32();
  if (n != 1 && n != 2) return std::nullopt;
  // Type 0 marks an absent image, so one record of type 1, size 0, compression 3 yields
  // 0x0013FF0F.
  std::uint32_t halves[2] = {0xFF0F, 0xFF0F};
  for (std::uint32_t i = 0; i < n; ++i) {
    if (in.u32() != 0x10) return std::nullopt;
    const std::uint32_t type = in.u32(), size = in.u32(), compression = in.u32();
    // The limits keep each field within its own bits when shifted together below.
    if (!in.ok() || (type != 1 && type != 6 && type != 8) || size > 0xFF || compression > 0xF)
      return std::nullopt;
    halves[i] = (size << 8) | (type << 4) | compression;
  }
  return (halves[0] << 16) | halves[1];
}

}  // namespace ptpsim::detail
