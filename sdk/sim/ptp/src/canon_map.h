// The one mapping from the Canon SDK stand-in's properties (the ids and
// values a world file's "canon" section writes) to Canon EOS PTP device
// properties. Exposure codes (ISO, shutter speed, aperture, compensation,
// white balance, AE mode) are the same numbers on both sides; the rest are
// translated here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ptpsim::detail {

enum class Encoding {
  Same,                // the SDK value is the PTP value
  ImageFormat,         // SDK image quality <-> EOS image format entries (D120)
  Battery,             // SDK percent <-> EOS battery level codes
  CaptureDestination,  // SDK SaveTo 1/2/3 <-> EOS capture destination 2/4/6
  Text,                // a text property (serial number)
};

struct CanonProperty {
  std::uint32_t sdk;   // the SDK stand-in's property id
  std::uint16_t ptp;   // the EOS device property code
  Encoding encoding;
  const char* label;   // libgphoto2's configuration name, where it has one
};

const std::vector<CanonProperty>& canonProperties();
const CanonProperty* bySdk(std::uint32_t sdk);
const CanonProperty* byPtp(std::uint16_t ptp);

// Value translation for the 4-byte encodings (not ImageFormat, not Text).
std::uint32_t toPtpValue(Encoding e, std::uint32_t sdkValue);
std::optional<std::uint32_t> fromPtpValue(Encoding e, std::uint32_t ptpValue);

// An SDK image quality as EOS image format entries: count, then per image
// 0x10, type (1 JPEG, 6 RAW, 8 HEIF), size, compression.
std::string imageFormatBytes(std::uint32_t quality);
// The reverse; nullopt when the entries are malformed.
std::optional<std::uint32_t> qualityFromImageFormat(std::string_view bytes);

// EOS property codes the body reports beyond the table.
namespace eos {
constexpr std::uint16_t Aperture = 0xD101;
constexpr std::uint16_t ShutterSpeed = 0xD102;
constexpr std::uint16_t ISOSpeed = 0xD103;
constexpr std::uint16_t ExpCompensation = 0xD104;
constexpr std::uint16_t AEMode = 0xD105;
constexpr std::uint16_t WhiteBalance = 0xD109;
constexpr std::uint16_t BatteryPower = 0xD111;
constexpr std::uint16_t Owner = 0xD115;
constexpr std::uint16_t AvailableShots = 0xD11B;
constexpr std::uint16_t CaptureDestination = 0xD11C;
constexpr std::uint16_t ImageFormat = 0xD120;
constexpr std::uint16_t SerialNumber = 0xD1AF;
constexpr std::uint16_t EVFOutputDevice = 0xD1B0;
constexpr std::uint16_t EVFMode = 0xD1B1;
constexpr std::uint16_t Artist = 0xD1D0;
constexpr std::uint16_t Copyright = 0xD1D1;
constexpr std::uint16_t FocusInfoEx = 0xD1D3;
}  // namespace eos

}  // namespace ptpsim::detail
