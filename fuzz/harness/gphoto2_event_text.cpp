// The libgphoto2 layer's event-text reader under fuzzing.
#include <cstdio>
#include <string>

#include "EventText.h"
#include "harness.h"

namespace tether_fuzz {

Outcome runGphoto2EventText(std::string_view input) {
  Outcome out;
  // The check runs one way: a text from which no code is read passes unjudged.
  const auto code = edgp::changedProperty(input);
  if (!code) return out;
  // Rebuilds the text the code must have come from, padded to four lower-case digits: 0x5 gives
  // "0005", so "PTP Property 5 changed" would not match.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(*code));
  const std::string expected = std::string("PTP Property ") + digits + " changed";
  // substr stops at the end of the input, so a shorter text compares unequal instead of being read
  // past its end.
  if (input.substr(0, expected.size()) != expected) {
    out.problem = "a property read from text that does not name it: " + std::string(input);
    return out;
  }
  if (input.size() > expected.size() && input[expected.size()] != ',') {
    out.problem = "a property read from a text with more after \"changed\": " + std::string(input);
    return out;
  }
  // A code that maps to no SDK property is accepted.
  if (const auto id = edgp::sdkProperty(*code)) {
    switch (*id) {
      case kEdsPropID_Av: case kEdsPropID_Tv: case kEdsPropID_ISOSpeed:
      case kEdsPropID_ExposureCompensation: case kEdsPropID_AEMode: case kEdsPropID_WhiteBalance:
      case kEdsPropID_BatteryLevel: case kEdsPropID_AvailableShots: case kEdsPropID_SaveTo:
      case kEdsPropID_ImageQuality: case kEdsPropID_Evf_OutputDevice:
        break;
      default:
        out.problem = "an unexpected SDK property " + std::to_string(*id);
    }
  }
  return out;
}

}  // namespace tether_fuzz
