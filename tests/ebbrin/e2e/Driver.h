// Which Ebbrin the end-to-end tests drive. By default the program on the
// simulated SDK; with EBBRIN_E2E_DRIVER=gphoto2 (CTest registers the same
// tests a second time that way) the program on libgphoto2, which reaches the
// same world's bodies through the stand-in libusb. A test that needs a fault
// only the simulated SDK can raise is skipped there, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "helper_process.h"

namespace ebbrin::testing {

inline bool onGphoto2() {
  const char* driver = std::getenv("EBBRIN_E2E_DRIVER");
  return driver && std::string(driver) == "gphoto2";
}

inline std::string ebbrinBinary() {
#ifdef EBBRIN_GPHOTO2_BIN
  if (onGphoto2()) return EBBRIN_GPHOTO2_BIN;
#endif
  return EBBRIN_BIN;
}

// The id Ebbrin gives a body on a world port ("usb 3/4"): the simulated SDK
// names it by that port, libgphoto2 by bus and address ("usb:003,004").
inline std::string cameraIdOf(const std::string& port) {
  unsigned bus = 0, address = 0;
  if (!onGphoto2() || std::sscanf(port.c_str(), "usb %u/%u", &bus, &address) != 2) {
    std::string id = "canon-";
    for (char c : port)
      if (c != ' ') id += c == '/' ? '-' : c;
    return id;
  }
  char id[40];
  std::snprintf(id, sizeof id, "canon-usb:%03u,%03u", bus, address);
  return id;
}

// A line Ebbrin writes about a body on a world port, as the program being
// driven writes it: the libgphoto2 program names the body by bus and address
// (id and port), says its driver, and gives the device info's version text
// as the firmware (the simulated body's "3-<firmware>").
inline std::string forDriver(std::string line, const std::string& port = "usb 20/1",
                             const std::string& firmware = "1.8.1") {
  if (!onGphoto2()) return line;
  unsigned bus = 0, address = 0;
  std::sscanf(port.c_str(), "usb %u/%u", &bus, &address);
  char path[24];
  std::snprintf(path, sizeof path, "usb:%03u,%03u", bus, address);
  std::string simulatedId = "canon-", simulatedPort;
  for (char c : port) {
    if (c != ' ') simulatedId += c == '/' ? '-' : c;
    simulatedPort += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  const std::pair<std::string, std::string> changes[] = {
      {"\"" + simulatedId + "\"", "\"" + cameraIdOf(port) + "\""},
      {"\"msg\":\"" + simulatedId + " ", "\"msg\":\"" + cameraIdOf(port) + " "},
      {" on " + simulatedPort + "\"", std::string(" on ") + path + "\""},
      {"\"driver\":\"edsdk\"", "\"driver\":\"gphoto2\""},
      {"\"firmware\":\"" + firmware + "\"", "\"firmware\":\"3-" + firmware + "\""},
      {"firmware " + firmware + ",", "firmware 3-" + firmware + ","}};
  for (const auto& [from, to] : changes)
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  return line;
}

// The file the libgphoto2 layer writes its figures to in `dir`.
inline std::string layerReport(const testsupport::TempDir& dir) { return dir.file("gphoto2-layer.json"); }

// What the program needs besides the world: on libgphoto2, the stand-in
// libusb first on the library path, a private HOME (libgphoto2 keeps its
// settings there) and the layer's report.
inline void useDriver(testsupport::SpawnOptions& options, const testsupport::TempDir& dir) {
  options.binary = ebbrinBinary();
  if (!onGphoto2()) return;
#ifdef SIMUSB_DIR
  const char* path = std::getenv("LD_LIBRARY_PATH");
  options.env["LD_LIBRARY_PATH"] = std::string(SIMUSB_DIR) + (path && *path ? std::string(":") + path : "");
#endif
  options.env["HOME"] = dir.path();
  options.env["TETHER_GPHOTO2_REPORT"] = layerReport(dir);
}

// After the program has ended: every seam handle the layer gave was given
// back, every libgphoto2 object freed exactly once, and the bus saw the
// device closed and its interface released.
inline void expectLayerClean(const testsupport::TempDir& dir, const std::string& busReport, int pulled = 0) {
  if (!onGphoto2()) return;
  const nlohmann::json layer = testsupport::parse(testsupport::readFile(layerReport(dir)));
  // Missing members read as null, never as an abort of the test.
  ASSERT_TRUE(layer.is_object()) << "no layer report";
  EXPECT_EQ(layer.value("liveHandles", -1), 0) << layer;
  EXPECT_EQ(layer.value("badReleases", -1), 0) << layer;
  EXPECT_EQ(layer.value("badFrees", -1), 0) << layer;
  EXPECT_EQ(layer.value("made", nlohmann::json()), layer.value("freed", nlohmann::json())) << layer;
  const nlohmann::json bus = testsupport::parse(testsupport::readFile(busReport));
  ASSERT_TRUE(bus.is_object()) << "no bus report";
  const nlohmann::json usb = bus.value("usb", nlohmann::json::object());
  EXPECT_EQ(usb.value("devicesOpened", -1) - usb.value("devicesClosed", -1), pulled) << bus;
  EXPECT_EQ(usb.value("interfacesClaimed", -1) - usb.value("interfacesReleased", -1), pulled) << bus;
  EXPECT_EQ(usb.value("transfersOutstanding", -1), 0) << bus;
}

}  // namespace ebbrin::testing

// Skips a test on the libgphoto2 program: what it needs only the simulated
// SDK can do.
#define EBBRIN_E2E_SIMULATED_SDK_ONLY(why) \
  if (::ebbrin::testing::onGphoto2()) GTEST_SKIP() << (why)
