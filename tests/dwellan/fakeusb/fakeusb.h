// A scripted stand-in for libusb-1.0: the same C functions, answering from a
// device list the test sets up, and recording every bulk transfer.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace fakeusb {

struct Endpoint {
  std::uint8_t address = 0;     // bit 7 set: IN
  std::uint8_t attributes = 2;  // bits 0-1: 2 bulk, 3 interrupt
};

// An interface with its alternate settings (each a class and endpoints).
struct AltSetting {
  std::uint8_t interfaceClass = 6;
  std::vector<Endpoint> endpoints;
};
struct Interface {
  std::uint8_t number = 0;
  std::vector<AltSetting> alts;
};

struct Device {
  std::uint16_t vendor = 0x054C;
  std::uint16_t product = 0x0D9F;
  bool descriptorFails = false;
  bool configFails = false;
  bool openFails = false;
  std::set<std::uint8_t> claimFails;  // interface numbers whose claim fails
  int transferResult = 0;             // what every bulk transfer returns
  std::vector<Interface> interfaces;
};

struct Transfer {
  int device = 0;                   // index in the scripted list
  std::uint8_t endpoint = 0;
  std::vector<std::uint8_t> data;   // bytes sent (OUT) or empty (IN)
  int length = 0;                   // buffer length passed
  unsigned timeoutMs = 0;
};

struct Claim {
  int device = 0;
  int interfaceNumber = 0;
};

// Replaces the scripted bus and clears every record.
void reset(std::vector<Device> devices, bool initFails = false);
const std::vector<Transfer>& transfers();
const std::vector<Claim>& claims();

// Resources handed out and not yet given back (all 0 when balanced):
// contexts, device lists, configuration descriptors, open handles, claimed interfaces.
struct Outstanding {
  int contexts = 0, lists = 0, configs = 0, handles = 0, claims = 0;
  bool operator==(const Outstanding&) const = default;
};
Outstanding outstanding();

// Common shapes.
Interface stillImageInterface(std::uint8_t number, std::uint8_t in = 0x81, std::uint8_t out = 0x02);

}  // namespace fakeusb
