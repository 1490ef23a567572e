// Worlds with a Sony Alpha for the PTP body tests.
#pragma once

#include <nlohmann/json.hpp>

#include "ptp_world.h"
#include "sim/world.h"

namespace ptptest {

// The default world's ILCE-7M4, with `extra` fields merged in ("props"
// merged property by property).
inline nlohmann::json sonyBody(const nlohmann::json& extra = nlohmann::json::object()) {
  return withFields(sim::defaultSonySection()["bodies"][0], extra);
}

inline nlohmann::json sonyWorld(const nlohmann::json& extra = nlohmann::json::object()) {
  return {{"sony", {{"bodies", {sonyBody(extra)}}}}};
}

// The six settings of the default world's Alpha as libgphoto2 2.5.30 shows
// them: it names the aperture "f-number" and the file format
// "imagequality", and steps shutter speed, f-number and ISO along the list.
inline const std::vector<SettingCase>& sonySettingCases() {
  static const std::vector<SettingCase> cases = {
      {"iso", "0x104", 26, "100", "800", 800},
      {"shutterspeed", "0x103", 56, "1/125", "1/250", 0x000100FA},
      {"f-number", "0x100", 19, "f/2.8", "f/5.6", 560},
      {"whitebalance", "0x108", 16, "Automatic", "Daylight", 17},
      {"exposurecompensation", "0x107", 19, "0", "0.7", 700},
      {"imagequality", "0x106", 3, "Fine", "RAW", 2},
  };
  return cases;
}

}  // namespace ptptest
