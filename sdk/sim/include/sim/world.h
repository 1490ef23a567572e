// Shared pieces of the simulated camera SDKs: reading the world file and
// numbers written as integers or hexadecimal strings.
#pragma once

#include <cstdint>
#include <map>
#include <vector>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct WorldLoad {
  bool ok = false;
  nlohmann::json world;  // the whole world object when ok
  std::string error;     // why it could not be read, when !ok
};

// Reads the world named by TETHER_SIM_WORLD; when that variable is unset or
// empty, returns `defaultWorld`. A file that cannot be read or parsed, or
// whose top level is not an object, gives ok == false with a reason.
WorldLoad loadWorld(const nlohmann::json& defaultWorld);

// Same, from an explicit path (used by tests and by loadWorld).
WorldLoad loadWorldFile(const std::string& path);

// A number that is a JSON integer, a non-negative float with no fraction,
// or a string in decimal or hexadecimal ("0x100"). Anything else: nullopt.
std::optional<std::uint64_t> number(const nlohmann::json& v);

// number() of obj[key] when present, else `fallback`.
std::uint64_t numberOr(const nlohmann::json& obj, const char* key, std::uint64_t fallback);

// A body's "choices" field: for each property id (a key written as a number),
// the list of values the body accepts, in the body's order. Lists given here
// replace those in `out`; values must fit in `maxValue`.
bool parseChoices(const nlohmann::json& field, std::uint64_t maxValue,
                  std::map<std::uint32_t, std::vector<std::uint64_t>>& out, std::string* error);

// The "canon" section of the default world (no TETHER_SIM_WORLD): one EOS R6
// whose card holds a few JPEG and RAW files, shooting JPEG to its card. The
// Canon SDK stand-in and the PTP bodies both start from it.
nlohmann::json defaultCanonSection();

// Environment variable or empty string.
std::string env(const char* name);

}  // namespace sim
