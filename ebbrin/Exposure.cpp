// Exposure: fixed code-to-label tables and their lookups.
#include "Exposure.h"

#include <cstdio>
#include <unordered_map>

namespace ebbrin::Exposure {

namespace {

using Table = std::unordered_map<std::uint32_t, std::string>;

// Labels come from constant tables filled on first use: each public function picks its table, and
// a miss returns the code itself as text, so an unknown setting still shows something distinct.
// Compensation has no table and is computed from its bits. Results are returned as copies, so no
// caller holds a reference into a table.
const Table& isoTable() {
  // Apart from 0x00, eight codes make one full stop, with the third stops 3 and 5 above it: 0x48
  // is 100, 0x4B is 125, 0x4D is 160 and 0x50 is 200.
  static const Table t{
      {0x00, "Auto"}, {0x28, "6"},     {0x30, "12"},    {0x38, "25"},    {0x40, "50"},
      {0x48, "100"},  {0x4B, "125"},   {0x4D, "160"},   {0x50, "200"},   {0x53, "250"},
      {0x55, "320"},  {0x58, "400"},   {0x5B, "500"},   {0x5D, "640"},   {0x60, "800"},
      {0x63, "1000"}, {0x65, "1250"},  {0x68, "1600"},  {0x6B, "2000"},  {0x6D, "2500"},
      {0x70, "3200"}, {0x73, "4000"},  {0x75, "5000"},  {0x78, "6400"},  {0x80, "12800"},
      {0x88, "25600"}, {0x90, "51200"}, {0x98, "102400"},
  };
  return t;
}

// Long exposures: the seconds value with the seconds mark (") standing in for
// the decimal point, or after a whole number.
const Table& tvTable() {
  // Built by a lambda because the fraction labels are generated from their denominators; it runs
  // once, on the first call.
  static const Table t = [] {
    // Labels can repeat, as 0x14 and 0x15 both read 20 seconds, so a label cannot be turned back
    // into one code. The entry for 0x2B reads as 3.2 seconds.
    Table m{
        {0x0C, "Bulb"},
        {0x10, "30\""}, {0x13, "25\""}, {0x14, "20\""}, {0x15, "20\""},
        {0x18, "15\""}, {0x1B, "13\""}, {0x1C, "10\""}, {0x1D, "10\""},
        {0x20, "8\""},  {0x23, "6\""},  {0x24, "6\""},  {0x25, "5\""},
        {0x28, "4\""},  {0x2B, "3\"2"}, {0x2C, "3\""},  {0x2D, "2\"5"},
        {0x30, "2\""},  {0x33, "1\"6"}, {0x34, "1\"5"}, {0x35, "1\"3"},
        {0x38, "1\""},  {0x3B, "0\"8"}, {0x3C, "0\"7"}, {0x3D, "0\"6"},
        {0x40, "0\"5"}, {0x43, "0\"4"}, {0x44, "0\"3"}, {0x45, "0\"3"},
    };
    // Each pair is a code and the denominator of its label: 0x70 with 125 becomes "1/125".
    const std::pair<std::uint32_t, int> fractions[] = {
        {0x48, 4},    {0x4B, 5},    {0x4C, 6},    {0x4D, 6},    {0x50, 8},    {0x53, 10},
        {0x54, 10},   {0x55, 13},   {0x58, 15},   {0x5B, 20},   {0x5C, 20},   {0x5D, 25},
        {0x60, 30},   {0x63, 40},   {0x64, 45},   {0x65, 50},   {0x68, 60},   {0x6B, 80},
        {0x6C, 90},   {0x6D, 100},  {0x70, 125},  {0x73, 160},  {0x74, 180},  {0x75, 200},
        {0x78, 250},  {0x7B, 320},  {0x7C, 350},  {0x7D, 400},  {0x80, 500},  {0x83, 640},
        {0x84, 750},  {0x85, 800},  {0x88, 1000}, {0x8B, 1250}, {0x8C, 1500}, {0x8D, 1600},
        {0x90, 2000}, {0x93, 2500}, {0x94, 3000}, {0x95, 3200}, {0x98, 4000}, {0x9B, 5000},
        {0x9C, 6000}, {0x9D, 6400}, {0xA0, 8000},
    };
    // emplace leaves an existing code alone, so a code also present in the list of seconds would
    // keep that label. The two ranges do not meet: seconds end at 0x45 and fractions start at
    // 0x48.
    for (const auto& [code, n] : fractions) m.emplace(code, "1/" + std::to_string(n));
    return m;
  }();
  return t;
}

const Table& avTable() {
  // Eight codes are again one stop, here a factor of about 1.4 in the f-number: 0x20 is 2.8 and
  // 0x28 is 4.0. Labels carry one decimal below 10 and none from 10 up. Neighbours such as 0x0C
  // and 0x0D share a label.
  static const Table t{
      {0x08, "1.0"}, {0x0B, "1.1"}, {0x0C, "1.2"}, {0x0D, "1.2"}, {0x10, "1.4"},
      {0x13, "1.6"}, {0x14, "1.8"}, {0x15, "1.8"}, {0x18, "2.0"}, {0x1B, "2.2"},
      {0x1C, "2.5"}, {0x1D, "2.5"}, {0x20, "2.8"}, {0x23, "3.2"}, {0x24, "3.5"},
      {0x25, "3.5"}, {0x28, "4.0"}, {0x2B, "4.5"}, {0x2C, "4.5"}, {0x2D, "5.0"},
      {0x30, "5.6"}, {0x33, "6.3"}, {0x34, "6.7"}, {0x35, "7.1"}, {0x38, "8.0"},
      {0x3B, "9.0"}, {0x3C, "9.5"}, {0x3D, "10"},  {0x40, "11"},  {0x43, "13"},
      {0x44, "13"},  {0x45, "14"},  {0x48, "16"},  {0x4B, "18"},  {0x4C, "19"},
      {0x4D, "20"},  {0x50, "22"},  {0x53, "25"},  {0x54, "27"},  {0x55, "29"},
      {0x58, "32"},  {0x5B, "36"},  {0x5C, "38"},  {0x5D, "40"},  {0x60, "45"},
  };
  return t;
}

const Table& aeModeTable() {
  // Zero is a real mode here, "P", not a sign of a missing value. Codes in the gaps, such as 0x10,
  // come out in hexadecimal.
  static const Table t{
      {0x00, "P"},        {0x01, "Tv"},        {0x02, "Av"},
      {0x03, "M"},        {0x04, "Bulb"},      {0x05, "A-DEP"},
      {0x06, "DEP"},      {0x07, "Custom"},    {0x08, "Lock"},
      {0x09, "Green"},    {0x0A, "Night portrait"}, {0x0B, "Sports"},
      {0x0C, "Portrait"}, {0x0D, "Landscape"}, {0x0E, "Close-up"},
      {0x0F, "No flash"}, {0x13, "Creative auto"}, {0x18, "Scene intelligent auto"},
  };
  return t;
}

// The keys are signed, unlike those of Table, so this map cannot go through lookup. Its gaps and
// negative codes get the decimal form: 7 gives "WB 7" and -1 gives "WB -1".
const std::unordered_map<std::int32_t, std::string>& wbTable() {
  static const std::unordered_map<std::int32_t, std::string> t{
      {0, "Auto"},         {1, "Daylight"},  {2, "Cloudy"},    {3, "Tungsten"},
      {4, "Fluorescent"},  {5, "Flash"},     {6, "Manual"},    {8, "Shade"},
      {9, "Colour temp"},  {10, "Custom 1"}, {11, "Custom 2"}, {12, "Custom 3"},
      {15, "Manual 2"},    {16, "Manual 3"}, {18, "Manual 4"}, {19, "Manual 5"},
      {20, "Custom 4"},    {21, "Custom 5"}, {23, "Auto (white priority)"},
  };
  return t;
}

std::string hexCode(std::uint32_t code) {
  char buf[16];
  // Two digits is a minimum, not a limit: 5 gives "0x05" and 0x1234 gives "0x1234". The longest
  // result, ten characters and the NUL, fits the buffer.
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(code));
  return buf;
}

std::string lookup(const Table& table, std::uint32_t code) {
  // The whole 32-bit code must match, with no masking: 0x148 is not taken for 0x48 and gives
  // "0x148".
  if (auto it = table.find(code); it != table.end()) return it->second;
  return hexCode(code);
}

}  // namespace

std::string isoLabel(std::uint32_t code) { return lookup(isoTable(), code); }
std::string shutterLabel(std::uint32_t code) { return lookup(tvTable(), code); }
std::string apertureLabel(std::uint32_t code) { return lookup(avTable(), code); }
std::string modeLabel(std::uint32_t code) { return lookup(aeModeTable(), code); }

std::string whiteBalanceLabel(std::int32_t code) {
  const auto& table = wbTable();
  if (auto it = table.find(code); it != table.end()) return it->second;
  return "WB " + std::to_string(code);
}

std::string compensationLabel(std::uint32_t code) {
  // The cast reads the low byte as two's complement, so 0xFD is -3; higher bits do not affect the
  // steps. Widening to int lets -128 be negated below without overflow.
  const int steps = static_cast<std::int8_t>(code & 0xFF);
  if (steps == 0) return "0";
  const int magnitude = steps < 0 ? -steps : steps;
  const int whole = magnitude / 8;
  // Third stops are 3 and 5 eighths, the half stop 4.
  const char* fraction = nullptr;
  // The remainder is the part of a stop left over: 11 steps are 1 whole and 3 eighths, giving "+1
  // 1/3". Remainders 1, 2, 6 and 7 have no label.
  switch (magnitude % 8) {
    case 0: fraction = ""; break;
    case 3: fraction = "1/3"; break;
    case 4: fraction = "1/2"; break;
    case 5: fraction = "2/3"; break;
    // Uses the original code, not the signed steps, so -2 held as 0xFE gives "0xFE" with no sign.
    default: return hexCode(code);
  }
  std::string label = steps < 0 ? "-" : "+";
  // A zero whole part is left out, and the space appears only between two parts: 0xF5 is -11 and
  // gives "-1 1/3", 0xFB is -5 and gives "-2/3", 0xF0 is -16 and gives "-2".
  if (whole > 0) label += std::to_string(whole);
  if (whole > 0 && *fraction != '\0') label += ' ';
  return label + fraction;
}

}  // namespace ebbrin::Exposure
