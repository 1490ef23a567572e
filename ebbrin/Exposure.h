// Exposure: the labels a person reads on the camera for its ISO, shutter,
// aperture, white-balance, shooting-mode and exposure-compensation codes.
#pragma once

#include <cstdint>
#include <string>

namespace ebbrin::Exposure {

// Unknown codes give "0x" and at least two upper-case hexadecimal digits.
std::string isoLabel(std::uint32_t code);
std::string shutterLabel(std::uint32_t code);
std::string apertureLabel(std::uint32_t code);
std::string modeLabel(std::uint32_t code);
// Unknown codes give "WB " and the code in signed decimal.
std::string whiteBalanceLabel(std::int32_t code);
// Exposure compensation: signed eighths of a stop in the low byte, written
// "0", "+1/3", "-1/2", "+2/3", "-2", "+1 1/3". Other steps give "0x" and at
// least two upper-case hexadecimal digits of the whole code.
std::string compensationLabel(std::uint32_t code);

}  // namespace ebbrin::Exposure
