/*
 * Builds, from JSON text parsed anew on each call, a section with one Canon body, its properties
 * and a card of five files.
 */
#include "sim/world.h"

namespace sim {

// Hex values are written as strings because JSON has no hex literals; number() in world.cpp reads
// both forms. A JPG and a CR3 of the same shot share group and time, as the two IMG_0002 files do
// with group 2. Malformed text would make parse() throw.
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

}  // namespace sim
