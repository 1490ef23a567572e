// Worlds with a Sony Alpha for the PTP body tests.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/world.h"

namespace ptptest {

// The default world's ILCE-7M4, with `extra` fields merged in ("props"
// merged property by property).
inline nlohmann::json sonyBody(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json body = sim::defaultSonySection()["bodies"][0];
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.key() == "props")
      for (auto p = it->begin(); p != it->end(); ++p) body["props"][p.key()] = p.value();
    else
      body[it.key()] = it.value();
  }
  return body;
}

inline nlohmann::json sonyWorld(const nlohmann::json& extra = nlohmann::json::object()) {
  return {{"sony", {{"bodies", {sonyBody(extra)}}}}};
}

}  // namespace ptptest
