#include "sim/world.h"

namespace sim {

nlohmann::json defaultCanonSection() {
  return nlohmann::json::parse(R"({
    "initError": 0,
    "bodies": [{
      "port": "usb 20/1",
      "description": "Canon EOS R6",
      "productName": "Canon EOS R6",
      "serial": "083021001234",
      "firmware": "1.8.1",
      "props": {"0xB": 1, "0x100": "0x0013ff0f", "0x402": "0x48", "0x406": "0x68",
                "0x405": "0x20", "0x400": 3, "0x106": 0, "0x408": 0, "0x8": 100, "0x40A": 950},
      "card": [{"label": "SD1", "files": [
        {"path": "DCIM/100CANON/IMG_0001.JPG", "size": 524288, "group": 0, "format": "0x3801", "time": 1765000000},
        {"path": "DCIM/100CANON/IMG_0002.JPG", "size": 491520, "group": 2, "format": "0x3801", "time": 1765000060},
        {"path": "DCIM/100CANON/IMG_0002.CR3", "size": 1048576, "group": 2, "format": "0xB108", "time": 1765000060},
        {"path": "DCIM/100CANON/IMG_0003.JPG", "size": 532480, "group": 3, "format": "0x3801", "time": 1765000120},
        {"path": "DCIM/100CANON/IMG_0003.CR3", "size": 1052672, "group": 3, "format": "0xB108", "time": 1765000120}
      ]}],
      "afFails": false,
      "groupIds": true
    }]
  })");
}

nlohmann::json defaultSonySection() {
  return nlohmann::json::parse(R"({
    "initOk": true,
    "version": "0x02010300",
    "bodies": [{
      "name": "ILCE-7M4",
      "id": "D12345678",
      "props": {"0x100": 280, "0x103": "0x0001007D", "0x104": 100, "0x105": 1,
                "0x106": 1, "0x107": 0, "0x108": 0, "0x119": 3},
      "connect": "ok",
      "destinationSettable": true
    }]
  })");
}

const std::vector<std::uint64_t>& sonyDefaultChoices(std::uint32_t code) {
  static const std::vector<std::uint64_t> none;
  // Auto (0xFFFFFF), then 100 to 25600 in thirds.
  static const std::vector<std::uint64_t> iso = {0xFFFFFF, 100,  125,  160,  200,  250,  320,
                                                 400,      500,  640,  800,  1000, 1250, 1600,
                                                 2000,     2500, 3200, 4000, 5000, 6400, 8000,
                                                 10000,    12800, 16000, 20000, 25600};
  // 30" to 1/8000: numerator in the upper 16 bits, denominator in the lower.
  static const std::vector<std::uint64_t> shutter = [] {
    std::vector<std::uint64_t> v;
    const std::uint64_t longs[][2] = {{30, 1}, {25, 1}, {20, 1}, {15, 1}, {13, 1}, {10, 1}, {8, 1},
                                      {6, 1},  {5, 1},  {4, 1},  {32, 10}, {25, 10}, {2, 1},
                                      {16, 10}, {13, 10}, {10, 10}, {8, 10}, {6, 10}, {5, 10},
                                      {4, 10}, {3, 10}};
    for (const auto& l : longs) v.push_back(l[0] << 16 | l[1]);
    for (std::uint64_t d : {4, 5, 6, 8, 10, 13, 15, 20, 25, 30, 40, 50, 60, 80, 100, 125, 160, 200,
                            250, 320, 400, 500, 640, 800, 1000, 1250, 1600, 2000, 2500, 3200, 4000,
                            5000, 6400, 8000})
      v.push_back(1u << 16 | d);
    return v;
  }();
  // f/2.8 to f/22 in thirds, in hundredths.
  static const std::vector<std::uint64_t> aperture = {280,  320,  350,  400,  450,  500,  560,
                                                      630,  710,  800,  900,  1000, 1100, 1300,
                                                      1400, 1600, 1800, 2000, 2200};
  // Auto, Daylight, Shade, Cloudy, Tungsten, the fluorescents, Flash,
  // Underwater auto, Colour temperature, Custom 1-3.
  static const std::vector<std::uint64_t> whiteBalance = {0,  17, 18, 19, 20,  32,  33,  34,
                                                          35, 36, 48, 1,  256, 257, 258, 259};
  // -3 to +3 EV in thirds as the body shows them, 16-bit two's complement.
  static const std::vector<std::uint64_t> bias = [] {
    std::vector<std::uint64_t> v;
    for (int ev : {-3000, -2700, -2300, -2000, -1700, -1300, -1000, -700, -300, 0, 300, 700, 1000,
                   1300, 1700, 2000, 2300, 2700, 3000})
      v.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(ev)));
    return v;
  }();
  // RAW, RAW+JPEG, JPEG.
  static const std::vector<std::uint64_t> fileType = {2, 3, 1};
  switch (code) {
    case 0x104: return iso;
    case 0x103: return shutter;
    case 0x100: return aperture;
    case 0x108: return whiteBalance;
    case 0x107: return bias;
    case 0x106: return fileType;
    default: return none;
  }
}

bool sonyWritableInMode(std::uint32_t mode, std::uint32_t code) {
  const bool fullAuto = mode == 0x8000 || mode == 0x8001;
  switch (code) {
    case 0x103:  // the body picks the shutter speed in P and A
      return mode != 2 && mode != 3 && !fullAuto;
    case 0x100:  // and the aperture in P and S
      return mode != 2 && mode != 4 && !fullAuto;
    case 0x104:
      return !fullAuto;
    default:
      return true;
  }
}

}  // namespace sim
