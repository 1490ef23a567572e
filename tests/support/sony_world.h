// The simulated Sony body that Dwellan's tests, soak and benchmark start
// from: manual exposure at 1/125 s, f/2.8, ISO 100, JPEG only, saving to the
// host and the card, and its world file.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// The body, with `extra`'s members over its own.
inline nlohmann::json sonyBody(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json b{{"name", "ILCE-7M4"},
                   {"id", "D12345678"},
                   {"props",
                    {{"0x100", 280}, {"0x103", "0x0001007D"}, {"0x104", 100}, {"0x105", 1}, {"0x106", 1},
                     {"0x108", 0}, {"0x119", 3}}},
                   {"connect", "ok"},
                   {"destinationSettable", true}};
  b.update(extra);
  return b;
}

inline nlohmann::json sonyWorld(std::vector<nlohmann::json> bodies = {sonyBody()}) {
  return nlohmann::json{{"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", bodies}}}};
}

}  // namespace testsupport
