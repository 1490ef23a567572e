// Reading libgphoto2's property-change text.
#include "EventText.h"

namespace edgp {

std::optional<std::uint16_t> changedProperty(std::string_view text) {
  constexpr std::string_view prefix = "PTP Property ";
  constexpr std::string_view verb = " changed";
  // The shortest match is 13 + 4 + 8 = 25 characters. Checking that first keeps the four digit
  // reads and the substr calls below in range.
  if (text.size() < prefix.size() + 4 + verb.size()) return std::nullopt;
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[prefix.size() + i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
    // Each digit shifts the earlier ones up four bits: "d103" goes 0xD, 0xD1, 0xD10, 0xD103. Four
    // digits fill 16 bits, so the final cast loses nothing. An upper-case digit has already
    // returned none.
    code = code << 4 | digit;
  }
  const std::string_view rest = text.substr(prefix.size() + 4);
  if (rest.substr(0, verb.size()) != verb) return std::nullopt;
  // Either the end, or the widget's name and value after a comma.
  if (rest.size() != verb.size() && rest[verb.size()] != ',') return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

// A code outside this table gives none, not an error: 0xD1A5 parses in changedProperty but has no
// SDK property here.
std::optional<EdsPropertyID> sdkProperty(std::uint16_t eosCode) {
  switch (eosCode) {
    case 0xD101: return kEdsPropID_Av;
    case 0xD102: return kEdsPropID_Tv;
    case 0xD103: return kEdsPropID_ISOSpeed;
    case 0xD104: return kEdsPropID_ExposureCompensation;
    case 0xD105: return kEdsPropID_AEMode;
    case 0xD109: return kEdsPropID_WhiteBalance;
    case 0xD111: return kEdsPropID_BatteryLevel;
    case 0xD11B: return kEdsPropID_AvailableShots;
    case 0xD11C: return kEdsPropID_SaveTo;
    case 0xD120: return kEdsPropID_ImageQuality;
    case 0xD1B0: return kEdsPropID_Evf_OutputDevice;
    default: return std::nullopt;
  }
}

}  // namespace edgp
