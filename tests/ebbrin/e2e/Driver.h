// Which Ebbrin the end-to-end tests drive. By default the program on the
// simulated SDK; with EBBRIN_E2E_DRIVER=gphoto2 (CTest registers the same
// tests a second time that way) the program on libgphoto2, which reaches the
// same world's bodies through the stand-in libusb. A test that needs a fault
// only the simulated SDK can raise is skipped there, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
inline void expectLayerClean(const testsupport::TempDir& dir, const std::string& busReport) {
  if (!onGphoto2()) return;
  const nlohmann::json layer = testsupport::parse(testsupport::readFile(layerReport(dir)));
  ASSERT_TRUE(layer.is_object()) << "no layer report";
  EXPECT_EQ(layer["liveHandles"], 0) << layer;
  EXPECT_EQ(layer["badReleases"], 0) << layer;
  EXPECT_EQ(layer["badFrees"], 0) << layer;
  EXPECT_EQ(layer["made"], layer["freed"]) << layer;
  const nlohmann::json bus = testsupport::parse(testsupport::readFile(busReport));
  ASSERT_TRUE(bus.is_object()) << "no bus report";
  EXPECT_EQ(bus["usb"]["devicesOpened"], bus["usb"]["devicesClosed"]) << bus;
  EXPECT_EQ(bus["usb"]["interfacesClaimed"], bus["usb"]["interfacesReleased"]) << bus;
  EXPECT_EQ(bus["usb"]["transfersOutstanding"], 0) << bus;
}

}  // namespace ebbrin::testing

// Skips a test on the libgphoto2 program: what it needs only the simulated
// SDK can do.
#define EBBRIN_E2E_SIMULATED_SDK_ONLY(why) \
  if (::ebbrin::testing::onGphoto2()) GTEST_SKIP() << (why)
