/*
 * Holds a fixed table that pairs SDK property ids with PTP property codes, and converts single
 * values between the two numberings. A caller finds a row by either id, then passes that row's
 * encoding with the value to the converter for the direction it needs. The lookups return null and
 * the converters nullopt when there is no match, so both results need a check before use. Nothing
 * here changes after initialisation.
 */
#include "sony_map.h"

#include <utility>

namespace ptpsim::detail {

const std::vector<SonyProperty>& sonyProperties() {
  // Built once, on the first call, and never modified, so the row pointers handed out by the two
  // lookups below stay valid between calls.
  static const std::vector<SonyProperty> table = {
      {0x100, sonyptp::FNumber, dtc::UInt16, SonyEncoding::Same, SonyWrite::Step, "f-number"},
      {0x103, sonyptp::ShutterSpeed, dtc::UInt32, SonyEncoding::Same, SonyWrite::Step, "shutterspeed"},
      {0x104, sonyptp::ISO, dtc::UInt32, SonyEncoding::Same, SonyWrite::Step, "iso"},
      {0x105, sonyptp::ExposureProgram, dtc::UInt16, SonyEncoding::Same, SonyWrite::Value, "expprogram"},
      {0x106, sonyptp::CompressionSetting, dtc::UInt8, SonyEncoding::FileFormat, SonyWrite::Value, "imagequality"},
      {0x107, sonyptp::ExposureCompensation, dtc::Int16, SonyEncoding::Same, SonyWrite::Value,
       "exposurecompensation"},
      {0x108, sonyptp::WhiteBalance, dtc::UInt16, SonyEncoding::WhiteBalance, SonyWrite::Value, "whitebalance"},
      {0x119, sonyptp::StoreDestination, dtc::UInt16, SonyEncoding::Destination, SonyWrite::Value,
       "capturetarget"},
  };
  return table;
}

// Linear scan that returns the first match, so a second row with the same id would never be found.
const SonyProperty* sonyBySdk(std::uint32_t sdk) {
  for (const auto& p : sonyProperties())
    if (p.sdk == sdk) return &p;
  return nullptr;
}

const SonyProperty* sonyByPtp(std::uint16_t ptp) {
  for (const auto& p : sonyProperties())
    if (p.ptp == ptp) return &p;
  return nullptr;
}

namespace {

// SDK white balance code, PTP 5005 code (the Sony values libgphoto2 labels).
constexpr std::pair<std::uint16_t, std::uint16_t> kWhiteBalance[] = {
    {0, 0x0002},     // Auto
    {1, 0x8030},     // Underwater auto
    {17, 0x0004},    // Daylight
    {18, 0x8011},    // Shade
    {19, 0x8010},    // Cloudy
    {20, 0x0006},    // Tungsten
    {32, 0x0005},    // Fluorescent
    {33, 0x8001},    // Fluorescent: warm white
    {34, 0x8002},    // Fluorescent: cool white
    {35, 0x8003},    // Fluorescent: day white
    {36, 0x8004},    // Fluorescent: daylight
    {48, 0x0007},    // Flash
    {256, 0x8012},   // Colour temperature
    {257, 0x8020},   // Custom 1
    {258, 0x8021},   // Custom 2
    {259, 0x8022},   // Custom 3
    {260, 0x8023},   // Custom
};

}  // namespace

// The coded encodings look only at the low 16 bits: white balance 0x10011 is masked to 17 and
// gives 0x0004.
std::optional<std::uint64_t> sonyToPtp(SonyEncoding e, std::uint64_t v) {
  switch (e) {
    case SonyEncoding::WhiteBalance:
      for (const auto& [sdk, ptp] : kWhiteBalance)
        if (sdk == (v & 0xFFFF)) return ptp;
      return std::nullopt;
    case SonyEncoding::FileFormat:
      // JPEG fine, RAW, RAW+JPEG fine, RAW (compressed: the same code), HEIF fine.
      switch (v & 0xFFFF) {
        case 1: return 0x03;
        case 2: return 0x10;
        case 3: return 0x13;
        case 4: return 0x10;
        case 5: return 0x33;
        default: return std::nullopt;
      }
    case SonyEncoding::Destination:
      switch (v & 0xFFFF) {
        case 1: return 0x0001;
        case 2: return 0x0010;
        case 3: return 0x0011;
        default: return std::nullopt;
      }
    // Passed through whole, without the 16-bit mask or any range check.
    case SonyEncoding::Same:
      return v;
  }
  return std::nullopt;
}

// Unlike sonyToPtp, this compares the full value, so stray high bits give nullopt.
std::optional<std::uint64_t> sonyFromPtp(SonyEncoding e, std::uint64_t v) {
  switch (e) {
    case SonyEncoding::WhiteBalance:
      // Each code appears once on either side of the table, so a white balance value survives a
      // round trip.
      for (const auto& [sdk, ptp] : kWhiteBalance)
        if (ptp == v) return sdk;
      return std::nullopt;
    case SonyEncoding::FileFormat:
      switch (v) {
        case 0x03: return 1;
        // SDK types 2 and 4 share this code, so 4 goes out as 0x10 and comes back as 2.
        case 0x10: return 2;
        case 0x13: return 3;
        case 0x33: return 5;
        default: return std::nullopt;
      }
    case SonyEncoding::Destination:
      switch (v) {
        case 0x0001: return 1;
        case 0x0010: return 2;
        case 0x0011: return 3;
        default: return std::nullopt;
      }
    case SonyEncoding::Same:
      return v;
  }
  // Reached only if e holds a value outside the enumerators, since every case returns.
  return std::nullopt;
}

}  // namespace ptpsim::detail
