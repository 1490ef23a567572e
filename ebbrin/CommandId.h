// The "id" of a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Wire.h"

namespace ebbrin {

// The "id" of a command, given the parsed line and its text: a JSON number
// whose written value is exactly a 64-bit signed integer (7, 7.0, 70e-1).
// A number that only rounds to one (9007199254740993.0, 1.0000000000000000001,
// -9223372036854775809) is not an id, so no answer ever carries another id
// than the one sent.
std::optional<std::int64_t> commandIdOf(const Json& id, std::string_view line);

// The 64-bit integer a JSON number text denotes exactly, if it denotes one.
std::optional<std::int64_t> exactInteger(std::string_view number);

}  // namespace ebbrin
