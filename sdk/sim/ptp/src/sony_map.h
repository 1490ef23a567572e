// The one mapping from the Sony SDK stand-in's properties (the ids and values
// a world file's "sony" section writes) to Sony Alpha PTP device properties.
// F-number, shutter speed, ISO, exposure program and exposure compensation
// carry the same numbers on both sides; white balance, file format and the
// still image store destination are translated here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ptpsim::detail {

// PTP data type codes of the values a Sony descriptor carries.
namespace dtc {
constexpr std::uint16_t Int8 = 0x0001;
constexpr std::uint16_t UInt8 = 0x0002;
constexpr std::uint16_t Int16 = 0x0003;
constexpr std::uint16_t UInt16 = 0x0004;
constexpr std::uint16_t UInt32 = 0x0006;
}  // namespace dtc

// How the host changes a property: SetControlDeviceA writes a value,
// SetControlDeviceB steps along the list (+1 / -1, or a signed jump).
enum class SonyWrite { Value, Step };

enum class SonyEncoding {
  Same,          // the SDK value is the PTP value
  WhiteBalance,  // SDK white balance codes <-> PTP 5005 codes
  FileFormat,    // SDK file type 1..5 <-> compression setting 5004
  Destination,   // SDK 1 host / 2 card / 3 both <-> D222 0x01 / 0x10 / 0x11
};

struct SonyProperty {
  std::uint32_t sdk;   // the SDK stand-in's property id
  std::uint16_t ptp;   // the Sony PTP device property code
  std::uint16_t type;  // PTP data type
  SonyEncoding encoding;
  SonyWrite write;
  const char* label;   // libgphoto2 2.5.30's configuration name
};

const std::vector<SonyProperty>& sonyProperties();
const SonyProperty* sonyBySdk(std::uint32_t sdk);
const SonyProperty* sonyByPtp(std::uint16_t ptp);

// Value translation; nullopt for a value the other side has no code for.
std::optional<std::uint64_t> sonyToPtp(SonyEncoding e, std::uint64_t sdkValue);
std::optional<std::uint64_t> sonyFromPtp(SonyEncoding e, std::uint64_t ptpValue);

// Sony PTP property codes the body reports beyond the table.
namespace sonyptp {
constexpr std::uint16_t CompressionSetting = 0x5004;
constexpr std::uint16_t WhiteBalance = 0x5005;
constexpr std::uint16_t FNumber = 0x5007;
constexpr std::uint16_t FocusMode = 0x500A;
constexpr std::uint16_t ExposureProgram = 0x500E;
constexpr std::uint16_t StillCaptureMode = 0x5013;
constexpr std::uint16_t ImageSize = 0xD203;
constexpr std::uint16_t ShutterSpeed = 0xD20D;
constexpr std::uint16_t AspectRatio = 0xD211;
constexpr std::uint16_t FocusFound = 0xD213;
constexpr std::uint16_t ObjectInMemory = 0xD215;
constexpr std::uint16_t BatteryLevel = 0xD218;
constexpr std::uint16_t ISO = 0xD21E;
constexpr std::uint16_t StoreDestination = 0xD222;
constexpr std::uint16_t ExposureCompensation = 0xD224;
constexpr std::uint16_t PriorityMode = 0xD25A;
constexpr std::uint16_t HalfPress = 0xD2C1;   // S1: 2 pressed, 1 let go
constexpr std::uint16_t FullPress = 0xD2C2;   // S2: 2 pressed, 1 let go
constexpr std::uint16_t AfOn = 0xD2C3;
constexpr std::uint16_t MovieButton = 0xD2C8;
constexpr std::uint16_t BulbButton = 0xD2C7;
}  // namespace sonyptp

}  // namespace ptpsim::detail
