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

}  // namespace ptptest
