// Label tables of libgphoto2 2.5.30's EOS widgets, by SDK property. Where two
// codes share a label, the code listed first is the one a read gives.
#include "Labels.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

namespace edgp {

namespace {

// One code and label pair. Both searches below go from the front and stop at the first match, so
// the order of rows decides which of two duplicates wins.
struct Entry {
  std::uint32_t code;
  const char* label;
};

// Codes rise by 8 for each doubling: 0x48 is 100, 0x50 is 200, 0x58 is 400. The thirds between lie
// at +3 and +5, as 0x4B for 125 and 0x4D for 160.
constexpr Entry kIso[] = {
    {0x00, "Auto"},    {0x28, "6"},      {0x30, "12"},     {0x38, "25"},     {0x40, "50"},
    {0x43, "64"},      {0x45, "80"},     {0x48, "100"},    {0x4B, "125"},    {0x4D, "160"},
    {0x50, "200"},     {0x53, "250"},    {0x55, "320"},    {0x58, "400"},    {0x5B, "500"},
    {0x5D, "640"},     {0x60, "800"},    {0x63, "1000"},   {0x65, "1250"},   {0x68, "1600"},
    {0x6B, "2000"},    {0x6D, "2500"},   {0x70, "3200"},   {0x73, "4000"},   {0x75, "5000"},
    {0x78, "6400"},    {0x7B, "8000"},   {0x7D, "10000"},  {0x80, "12800"},  {0x83, "16000"},
    {0x85, "20000"},   {0x88, "25600"},  {0x8B, "32000"},  {0x8D, "40000"},  {0x90, "51200"},
    {0x93, "64000"},   {0x95, "80000"},  {0x98, "102400"}, {0xA0, "204800"}, {0xA8, "409600"},
    {0xB0, "819200"},  {0xFFFF, "Factory Default"}};

// Bulb: 0x0C first, the code Ebbrin names "Bulb".
constexpr Entry kShutter[] = {
    {0x00, "auto"},   {0x0C, "bulb"},   {0x04, "bulb"},   {0x10, "30"},     {0x13, "25"},
    {0x14, "20.3"},   {0x15, "20"},     {0x18, "15"},     {0x1B, "13"},     {0x1C, "10"},
    {0x1D, "10.3"},   {0x20, "8"},      {0x23, "6.3"},    {0x24, "6"},      {0x25, "5"},
    {0x28, "4"},      {0x2B, "3.2"},    {0x2C, "3"},      {0x2D, "2.5"},    {0x30, "2"},
    {0x33, "1.6"},    {0x34, "1.5"},    {0x35, "1.3"},    {0x38, "1"},      {0x3B, "0.8"},
    {0x3C, "0.7"},    {0x3D, "0.6"},    {0x40, "0.5"},    {0x43, "0.4"},    {0x44, "0.3"},
    {0x45, "0.3"},    {0x48, "1/4"},    {0x4B, "1/5"},    {0x4C, "1/6"},    {0x4D, "1/6"},
    {0x50, "1/8"},    {0x53, "1/10"},   {0x54, "1/10"},   {0x55, "1/13"},   {0x58, "1/15"},
    {0x5B, "1/20"},   {0x5C, "1/20"},   {0x5D, "1/25"},   {0x60, "1/30"},   {0x63, "1/40"},
    {0x64, "1/45"},   {0x65, "1/50"},   {0x68, "1/60"},   {0x6B, "1/80"},   {0x6C, "1/90"},
    {0x6D, "1/100"},  {0x70, "1/125"},  {0x73, "1/160"},  {0x74, "1/180"},  {0x75, "1/200"},
    {0x78, "1/250"},  {0x7B, "1/320"},  {0x7C, "1/350"},  {0x7D, "1/400"},  {0x80, "1/500"},
    {0x83, "1/640"},  {0x84, "1/750"},  {0x85, "1/800"},  {0x88, "1/1000"}, {0x8B, "1/1250"},
    {0x8C, "1/1500"}, {0x8D, "1/1600"}, {0x90, "1/2000"}, {0x93, "1/2500"}, {0x94, "1/3000"},
    {0x95, "1/3200"}, {0x98, "1/4000"}, {0x9B, "1/5000"}, {0x9C, "1/6000"}, {0x9D, "1/6400"},
    {0xA0, "1/8000"}};

// Eight codes make one stop: 0x10 is 1.4, 0x18 is 2, 0x20 is 2.8. Some neighbours share a label,
// so a round trip can change the code: 0x0D is written as "1.2" and read back as 0x0C.
constexpr Entry kAperture[] = {
    {0x08, "1"},   {0x0B, "1.1"}, {0x0C, "1.2"}, {0x0D, "1.2"}, {0x10, "1.4"}, {0x13, "1.6"},
    {0x14, "1.8"}, {0x15, "1.8"}, {0x18, "2"},   {0x1B, "2.2"}, {0x1C, "2.5"}, {0x1D, "2.5"},
    {0x20, "2.8"}, {0x23, "3.2"}, {0x24, "3.5"}, {0x25, "3.5"}, {0x28, "4"},   {0x2B, "4.5"},
    {0x2C, "4.5"}, {0x2D, "5"},   {0x30, "5.6"}, {0x33, "6.3"}, {0x34, "6.7"}, {0x35, "7.1"},
    {0x38, "8"},   {0x3B, "9"},   {0x3C, "9.5"}, {0x3D, "10"},  {0x40, "11"},  {0x43, "13"},
    {0x44, "13"},  {0x45, "14"},  {0x48, "16"},  {0x4B, "18"},  {0x4C, "19"},  {0x4D, "20"},
    {0x50, "22"},  {0x53, "25"},  {0x54, "27"},  {0x55, "29"},  {0x58, "32"},  {0x5B, "36"},
    {0x5C, "38"},  {0x5D, "40"},  {0x60, "45"},  {0x63, "51"},  {0x64, "54"},  {0x65, "57"},
    {0x68, "64"},  {0x6B, "72"},  {0x6C, "76"},  {0x6D, "81"},  {0x70, "91"},  {0x00, "implicit auto"},
    {0xFFFF, "auto"}};

// Codes are eighths of a stop in one two's complement byte: 0x08 is +1 and 0xF8, which is 256 - 8,
// is -1. Whole stops of one are listed twice because both spellings are accepted on reading; the
// first, "1" or "-1", is the one written.
constexpr Entry kCompensation[] = {
    {0x00, "0"},    {0x03, "0.3"},  {0x04, "0.5"},  {0x05, "0.6"},  {0x08, "1"},    {0x08, "1.0"},
    {0x0B, "1.3"},  {0x0C, "1.5"},  {0x0D, "1.6"},  {0x10, "2"},    {0x13, "2.3"},  {0x14, "2.5"},
    {0x15, "2.6"},  {0x18, "3"},    {0x1B, "3.3"},  {0x1C, "3.5"},  {0x1D, "3.6"},  {0x20, "4"},
    {0x23, "4.3"},  {0x24, "4.5"},  {0x25, "4.6"},  {0x28, "5"},    {0xFD, "-0.3"}, {0xFC, "-0.5"},
    {0xFB, "-0.6"}, {0xF8, "-1"},   {0xF8, "-1.0"}, {0xF5, "-1.3"}, {0xF4, "-1.5"}, {0xF3, "-1.6"},
    {0xF0, "-2"},   {0xED, "-2.3"}, {0xEC, "-2.5"}, {0xEB, "-2.6"}, {0xE8, "-3"},   {0xE5, "-3.3"},
    {0xE4, "-3.5"}, {0xE3, "-3.6"}, {0xE0, "-4"},   {0xDD, "-4.3"}, {0xDC, "-4.5"}, {0xDB, "-4.6"},
    {0xD8, "-5"}};

// The numbering has gaps. Code 13, for one, has no row, so labelOf gives "Unknown value 000d" for
// it.
constexpr Entry kWhiteBalance[] = {
    {0, "Auto"},       {1, "Daylight"},   {2, "Cloudy"},    {3, "Tungsten"},
    {4, "Fluorescent"}, {5, "Flash"},     {6, "Manual"},    {7, "Unknown 7"},
    {8, "Shadow"},     {9, "Color Temperature"},
    {10, "Custom Whitebalance: PC-1"}, {11, "Custom Whitebalance: PC-2"},
    {12, "Custom Whitebalance: PC-3"}, {15, "Manual 2"},  {16, "Manual 3"},
    {18, "Manual 4"},  {19, "Manual 5"},  {20, "Custom Whitebalance: PC-4"},
    {21, "Custom Whitebalance: PC-5"}, {23, "AWB White"}};

constexpr Entry kAeMode[] = {
    {0x00, "P"},  {0x01, "TV"}, {0x02, "AV"}, {0x03, "Manual"}, {0x04, "Bulb"}, {0x05, "A_DEP"},
    {0x06, "DEP"}, {0x07, "Custom"}, {0x08, "Lock"}, {0x09, "Green"}, {0x0A, "Night Portrait"},
    {0x0B, "Sports"}, {0x0C, "Portrait"}, {0x0D, "Landscape"}, {0x0E, "Closeup"},
    {0x0F, "Flash Off"}, {0x10, "C2"}, {0x11, "C3"}, {0x13, "Creative Auto"}, {0x14, "Movie"},
    {0x16, "Auto"}, {0x17, "Handheld Night Scene"}, {0x18, "HDR Backlight Control"},
    {0x19, "SCN"}, {0x1B, "Food"}, {0x1E, "Grainy B/W"}, {0x1F, "Soft focus"},
    {0x20, "Toy camera effect"}, {0x21, "Fish-eye effect"}, {0x22, "Water painting effect"},
    {0x23, "Miniature effect"}, {0x24, "HDR art standard"}, {0x25, "HDR art vivid"},
    {0x26, "HDR art bold"}, {0x27, "HDR art embossed"}, {0x2D, "Panning"}, {0x31, "HDR"},
    {0x32, "Self Portrait"}, {0x33, "Hybrid Auto"}, {0x34, "Smooth skin"}, {0x37, "Fv"}};

// Coarse levels as percentages; mains power reads "100%".
constexpr Entry kBattery[] = {{10, "Low"}, {25, "25%"}, {50, "50%"}, {75, "75%"}, {100, "100%"}};

// The codes are sums of bits, 1 for TFT, 2 for PC, 4 for MOBILE and 8 for MOBILE2, so 11 is 8 + 2
// + 1. Only the listed sums are known, and labels must match to the letter.
constexpr Entry kOutput[] = {
    {0, "Off"},  {1, "TFT"},  {2, "PC"},  {3, "TFT + PC"},  {4, "MOBILE"},  {5, "TFT + MOBILE"},
    {6, "PC + MOBILE"},  {7, "TFT + PC + MOBILE"},  {8, "MOBILE2"},  {9, "TFT + MOBILE2"},
    {10, "PC + MOBILE2"},  {11, "TFT + PC + MOBILE2"}};

// Label to code, by exact comparison including case. Nothing is returned when no row matches.
template <std::size_t N>
std::optional<std::uint32_t> find(const Entry (&table)[N], std::string_view label) {
  for (const Entry& e : table)
    if (label == e.label) return e.code;
  return std::nullopt;
}

// Code to label; the argument type picks between the two overloads. The pointer is to a string
// literal, so it stays valid, and it is null when the code has no row.
template <std::size_t N>
const char* find(const Entry (&table)[N], std::uint32_t code) {
  for (const Entry& e : table)
    if (e.code == code) return e.label;
  return nullptr;
}

// "Unknown value 0043": the hexadecimal code, at least four digits.
std::optional<std::uint32_t> unknownValue(std::string_view label) {
  constexpr std::string_view prefix = "Unknown value ";
  if (label.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = label.substr(prefix.size());
  // Eight hexadecimal digits are the most that fit 32 bits.
  if (digits.size() < 4 || digits.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  // The digits must be used up to the end: "0x43" stops at the x and is refused, while "0043"
  // gives 0x43.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Writes the form unknownValue reads, so a code without a row survives the round trip. Four digits
// are the minimum and a 32-bit code needs at most eight, which with the 14 characters before them
// and the terminator makes 23 of the 32 bytes.
std::string unknownLabel(std::uint32_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Unknown value %04x", static_cast<unsigned>(code));
  return buf;
}

// The whole text must be one number that fits 32 bits; trailing characters, a sign, an overflow or
// an empty text give nothing.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- Image format: four nibbles, first image's size and compression (+8
// for RAW), the second's the same; 00 in the low byte: one image.

constexpr Entry kJpegSizes[] = {{0x0, "Large"}, {0x1, "Medium"}, {0xD, "Small"}, {0x2, "Small"}};
// These are whole bytes, not just size nibbles: 0x1C is size 1 with compression 4 plus the 8 that
// marks RAW, and 0x0B is size 0 with 3 plus 8.
constexpr Entry kRawKinds[] = {{0x0C, "RAW"}, {0x1C, "mRAW"}, {0x2C, "sRAW"}, {0x0B, "cRAW"}};

// Parses "<size> <compression> JPEG" into a byte with the size in the high nibble: "Medium Normal
// JPEG" gives 0x12. The two labels tested first carry no compression word and so have fixed bytes.
std::optional<std::uint8_t> jpegByte(std::string_view label) {
  if (label == "Smaller JPEG") return 0xE3;
  if (label == "Tiny JPEG") return 0xF3;
  constexpr std::string_view suffix = " JPEG";
  // The length test comes first because the subtraction after it would wrap on a label shorter
  // than the suffix.
  if (label.size() <= suffix.size() || label.substr(label.size() - suffix.size()) != suffix)
    return std::nullopt;
  label.remove_suffix(suffix.size());
  const auto space = label.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // "Small" has two rows and the first wins, so "Small Fine JPEG" gives 0xD3 and not 0x23.
  const auto size = find(kJpegSizes, label.substr(0, space));
  const std::string_view compression = label.substr(space + 1);
  const int c = compression == "Fine" ? 3 : compression == "Normal" ? 2 : -1;
  if (!size || c < 0) return std::nullopt;
  return static_cast<std::uint8_t>(*size << 4 | static_cast<std::uint32_t>(c));
}

// The inverse of jpegByte, except that size 2 is also written as "Small" and so reads back as size
// 0xD. Compressions other than 2 and 3 have no label.
std::optional<std::string> jpegLabel(std::uint8_t b) {
  if (b == 0xE3) return "Smaller JPEG";
  if (b == 0xF3) return "Tiny JPEG";
  const char* size = find(kJpegSizes, static_cast<std::uint32_t>(b >> 4));
  const std::uint32_t c = b & 0xF;
  if (!size || (c != 2 && c != 3)) return std::nullopt;
  return std::string(size) + (c == 3 ? " Fine" : " Normal") + " JPEG";
}

// Splits at " + " and builds the 16-bit format: "RAW" gives 0x0C00, "Large Fine JPEG" gives
// 0x0300, and "RAW + Large Fine JPEG" gives 0x0C03.
std::optional<std::uint32_t> formatOfLabel(std::string_view label) {
  std::string_view first = label, second;
  if (const auto plus = label.find(" + "); plus != std::string_view::npos) {
    first = label.substr(0, plus);
    second = label.substr(plus + 3);
  }
  std::optional<std::uint32_t> hi;
  // A first image may be a JPEG only when it stands alone, so a pair must begin with a RAW kind;
  // JPEG + JPEG gives nothing.
  if (auto raw = find(kRawKinds, first)) hi = *raw;
  else if (second.empty()) {
    if (auto jpeg = jpegByte(first)) hi = *jpeg;
  }
  if (!hi) return std::nullopt;
  if (second.empty()) return *hi << 8;
  const auto lo = jpegByte(second);
  if (!lo) return std::nullopt;
  return *hi << 8 | *lo;
}

// The inverse of formatOfLabel, under the same rule: 0x0C03 becomes "RAW + Large Fine JPEG", while
// a high byte that is not a RAW kind is tried as a JPEG only if the low byte is 0.
std::optional<std::string> labelOfFormat(std::uint16_t format) {
  const auto hi = static_cast<std::uint8_t>(format >> 8);
  const auto lo = static_cast<std::uint8_t>(format & 0xFF);
  std::optional<std::string> first;
  if (const char* raw = find(kRawKinds, hi)) first = raw;
  else if (lo == 0) first = jpegLabel(hi);
  if (!first) return std::nullopt;
  if (lo == 0) return first;
  const auto second = jpegLabel(lo);
  if (!second) return std::nullopt;
  return *first + " + " + *second;
}

// One image of the SDK's quality word (12 bits: size, type, compression)
// from a condensed byte; sizes D, E, F are the SDK's E, F, 10.
std::uint32_t sdkImage(std::uint8_t b) {
  std::uint32_t size = b >> 4;
  // Skips the gap in the SDK's numbering: 0xD3 becomes size E, type 1, compression 3, that is
  // 0xE13.
  if (size >= 0xD) size += 1;
  const std::uint32_t raw = (b & 0x8) != 0;
  // The RAW bit moves out of the compression into the type, 6 for RAW and 1 for JPEG: 0x0C becomes
  // 0x064.
  return (size & 0xF) << 8 | (raw ? 6u : 1u) << 4 | (b & 0x7);
}

// Folds 12 bits of the quality word back into a byte: 0x064 gives 0x0C, and 0xE13 gives 0xD3.
std::optional<std::uint8_t> condensedImage(std::uint32_t image) {
  std::uint32_t size = (image >> 8) & 0xF;
  const std::uint32_t type = (image >> 4) & 0xF;
  const std::uint32_t compression = image & 0xF;
  if (type != 1 && type != 6) return std::nullopt;  // HEIF has no condensed form
  // A larger compression would reach bit 3, which marks RAW in the condensed byte.
  if (compression > 7) return std::nullopt;
  if (size >= 0xE) size -= 1;
  return static_cast<std::uint8_t>(size << 4 | compression | (type == 6 ? 8u : 0u));
}

// The label table of a setting libgphoto2 fills from a table (none for the
// image format, battery, shots, target and output).
std::span<const Entry> tableOf(EdsPropertyID id) {
  switch (id) {
    case kEdsPropID_ISOSpeed: return kIso;
    case kEdsPropID_Tv: return kShutter;
    case kEdsPropID_Av: return kAperture;
    case kEdsPropID_ExposureCompensation: return kCompensation;
    case kEdsPropID_WhiteBalance: return kWhiteBalance;
    case kEdsPropID_AEMode: return kAeMode;
    // An empty span stands for no table, and isWholeTable answers false to it.
    default: return {};
  }
}

}  // namespace

// Tells whether the labels are exactly those of the setting's table, in any order. Both sides are
// sorted, `labels` being the function's own copy. Duplicates count: the shutter list must hold
// "bulb" twice to match.
bool isWholeTable(EdsPropertyID id, std::vector<std::string> labels) {
  const std::span<const Entry> table = tableOf(id);
  if (table.empty() || labels.size() != table.size()) return false;
  std::vector<std::string> whole;
  for (const Entry& e : table) whole.emplace_back(e.label);
  std::sort(whole.begin(), whole.end());
  std::sort(labels.begin(), labels.end());
  return labels == whole;
}

// Widens the 16-bit format to the SDK's 32-bit quality, first image in the upper half: 0x0C03
// becomes 0x00640013, and 0x0300 becomes 0x0013ff0f.
std::uint32_t qualityOfFormat(std::uint16_t format) {
  const auto hi = static_cast<std::uint8_t>(format >> 8);
  const auto lo = static_cast<std::uint8_t>(format & 0xFF);
  // With no second image the lower half is 0xff0f, whose type nibble is 0; formatOfQuality
  // recognises a single image by that nibble.
  const std::uint32_t second = lo == 0 ? 0xff0fu : sdkImage(lo);
  return sdkImage(hi) << 16 | second;
}

// Goes the other way: 0x00640013 gives 0x0C03, and 0x0013ff0f gives 0x0300. The top nibble of each
// half is masked off and plays no part.
std::optional<std::uint16_t> formatOfQuality(std::uint32_t quality) {
  const auto first = condensedImage((quality >> 16) & 0xFFF);
  if (!first) return std::nullopt;
  const std::uint32_t secondImage = quality & 0xFFF;
  if (((secondImage >> 4) & 0xF) == 0) return static_cast<std::uint16_t>(*first << 8);
  const auto second = condensedImage(secondImage);
  // An unsupported second image fails the whole conversion; it is not reduced to the first image
  // alone.
  if (!second) return std::nullopt;
  return static_cast<std::uint16_t>(*first << 8 | *second);
}

// The libgphoto2 configuration name of a property, or null for one that has no widget here, so
// callers must test the result.
const char* widgetOf(EdsPropertyID id) {
  switch (id) {
    case kEdsPropID_ISOSpeed: return "iso";
    case kEdsPropID_Tv: return "shutterspeed";
    case kEdsPropID_Av: return "aperture";
    case kEdsPropID_ExposureCompensation: return "exposurecompensation";
    case kEdsPropID_WhiteBalance: return "whitebalance";
    case kEdsPropID_AEMode: return "autoexposuremode";
    case kEdsPropID_ImageQuality: return "imageformat";
    case kEdsPropID_BatteryLevel: return "batterylevel";
    case kEdsPropID_AvailableShots: return "availableshots";
    case kEdsPropID_SaveTo: return "capturetarget";
    case kEdsPropID_Evf_OutputDevice: return "output";
    default: return nullptr;
  }
}

// Turns a widget's text into the SDK's value; nothing means the text is not understood. Battery,
// shots and target are settled before the "Unknown value" test, so for them such a text gives
// nothing and not a code.
std::optional<std::uint32_t> codeOf(EdsPropertyID id, std::string_view label) {
  if (id == kEdsPropID_BatteryLevel) return find(kBattery, label);
  if (id == kEdsPropID_AvailableShots) return decimal(label);
  if (id == kEdsPropID_SaveTo) {
    if (label == "Internal RAM") return kEdsSaveTo_Host;
    if (label == "Memory card") return kEdsSaveTo_Camera;
    return std::nullopt;
  }
  if (auto code = unknownValue(label)) {
    // For the image format the hexadecimal digits are libgphoto2's 16-bit format, not an SDK
    // quality: "Unknown value 0c03" must first become 0x00640013.
    if (id == kEdsPropID_ImageQuality) return qualityOfFormat(static_cast<std::uint16_t>(*code));
    return code;
  }
  switch (id) {
    case kEdsPropID_ISOSpeed: return find(kIso, label);
    case kEdsPropID_Tv: return find(kShutter, label);
    case kEdsPropID_Av: return find(kAperture, label);
    case kEdsPropID_ExposureCompensation: return find(kCompensation, label);
    case kEdsPropID_WhiteBalance: return find(kWhiteBalance, label);
    case kEdsPropID_AEMode: return find(kAeMode, label);
    case kEdsPropID_Evf_OutputDevice: return find(kOutput, label);
    case kEdsPropID_ImageQuality: {
      const auto format = formatOfLabel(label);
      if (!format) return std::nullopt;
      return qualityOfFormat(static_cast<std::uint16_t>(*format));
    }
    default: return std::nullopt;
  }
}

// The text to write for an SDK value. A table setting whose code has no row still gets a label, in
// the form codeOf can read back; nothing is returned for a property this function does not handle
// or a quality that cannot be condensed.
std::optional<std::string> labelOf(EdsPropertyID id, std::uint32_t code) {
  const char* label = nullptr;
  switch (id) {
    case kEdsPropID_ISOSpeed: label = find(kIso, code); break;
    case kEdsPropID_Tv: label = find(kShutter, code); break;
    case kEdsPropID_Av: label = find(kAperture, code); break;
    // Only the low byte counts, so a sign-extended 0xFFFFFFFD finds 0xFD, "-0.3". The code itself
    // is masked as well, so that a missing row is also printed from that byte.
    case kEdsPropID_ExposureCompensation: label = find(kCompensation, code & 0xFF); code &= 0xFF; break;
    case kEdsPropID_WhiteBalance: label = find(kWhiteBalance, code); break;
    case kEdsPropID_AEMode: label = find(kAeMode, code); break;
    case kEdsPropID_Evf_OutputDevice: label = find(kOutput, code); break;
    case kEdsPropID_SaveTo:
      if (code == kEdsSaveTo_Host) return "Internal RAM";
      // There is no label of its own for both targets, so kEdsSaveTo_Both reads back as
      // kEdsSaveTo_Camera.
      if (code == kEdsSaveTo_Camera || code == kEdsSaveTo_Both) return "Memory card";
      return std::nullopt;
    case kEdsPropID_ImageQuality: {
      const auto format = formatOfQuality(code);
      if (!format) return std::nullopt;
      if (auto text = labelOfFormat(*format)) return text;
      // Prints the condensed format, not the quality passed in, because codeOf takes the digits as
      // a format.
      return unknownLabel(*format);
    }
    // Battery level and available shots end here: codeOf reads them, but they have no text to
    // write.
    default: return std::nullopt;
  }
  if (label) return std::string(label);
  return unknownLabel(code);
}

// Tells whether a setting can be changed in an exposure mode, given by the codes of kAeMode. The
// modes gathered in fullAuto block shutter, aperture and ISO alike.
bool writableInMode(EdsPropertyID id, std::uint32_t mode) {
  const bool fullAuto = mode == 0x09 || (mode >= 0x0A && mode <= 0x0F) || mode == 0x13 ||
                        mode == 0x16 || mode == 0x18;
  switch (id) {
    case kEdsPropID_Tv:
      // Besides fullAuto, the shutter is blocked in P, AV, Bulb and A_DEP, which leaves it open in
      // TV (0x01) and Manual (0x03).
      return mode != 0x00 && mode != 0x02 && mode != 0x04 && mode != 0x05 && !fullAuto;
    case kEdsPropID_Av:
      // The aperture differs from the shutter in three modes: open in AV (0x02) and Bulb (0x04),
      // blocked in TV (0x01).
      return mode != 0x00 && mode != 0x01 && mode != 0x05 && !fullAuto;
    case kEdsPropID_ISOSpeed:
      return !fullAuto;
    default:
      // Other properties are reported writable in each mode. The tests above name only the
      // blocking modes, so a mode they do not list, such as 0x37, blocks nothing either.
      return true;
  }
}

}  // namespace edgp
