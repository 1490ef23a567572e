// In-process fixture: Dwellan's core against the SDK stand-in, on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <crsdk/CrSdk.h>
#include <crsim/CrSim.h>
#include <nlohmann/json.hpp>

#include "dwellan.h"
#include "dwellan_support.h"
#include "fakeusb/fakeusb.h"
#include "helper_process.h"
#include "state.h"

namespace dwellan_test {

using nlohmann::json;

inline json defaultProps() {
  return json{{"0x100", 280}, {"0x103", "0x0001007D"}, {"0x104", 100}, {"0x105", 1},
              {"0x106", 1},   {"0x108", 0},            {"0x119", 3}};
}

inline json body(json props = defaultProps(), json extra = json::object()) {
  json b{{"name", "ILCE-7M4"}, {"id", "D12345678"}, {"props", std::move(props)},
         {"connect", "ok"},    {"destinationSettable", true}};
  b.update(extra);
  return b;
}

inline const std::string kDeviceChanged =
    R"({"type":"event","event":"deviceChanged","device":{"id":"sony-D12345678","name":"ILCE-7M4","make":"Sony","model":"ILCE-7M4","serial":"D12345678","transport":"usb","hasOpenSession":true,"canTakePicture":true,"canUsePhysicalShutter":true,"canTransferJPEG":true,"canTransferRAW":false,"settings":{"mode":"M","shutter":"1/125","aperture":"2.8","iso":"100","whiteBalance":"Auto"}}})";

class SessionTest : public ::testing::Test {
 protected:
  void start(std::vector<json> bodies) {
    crsim::reset(json{{"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", bodies}}}});
    dwellan::resetState();
    dwellan::setClock(&clock);
    dwellan::setStartParent(-1);
    dwellan::useSpoolDir(spool.path());
    fakeusb::reset({});
    ASSERT_TRUE(SCRSDK::Init(0));
  }

  void TearDown() override {
    finish();
    dwellan::setClock(nullptr);
    crsim::reset();
  }

  // Ends the session and the SDK and checks that every handle was given back
  // once (also between the cases of one test).
  void finish() {
    dwellan::teardownAndRelease();
    dwellan::releaseSdk();
    crsim::waitIdle();
    EXPECT_EQ(crsim::liveRefs(), 0u);
    EXPECT_EQ(crsim::badReleases(), 0u);
    EXPECT_EQ(crsim::handleRaces(), 0u);
    EXPECT_EQ(crsim::staleHandleCalls(), 0u);
  }

  // Discovery runs on the 6th tick while idle.
  void discover() {
    ASSERT_EQ(dwellan::maintenanceTick(6), std::nullopt);
    lines.take();
  }

  void openSession() {
    discover();
    ASSERT_EQ(dwellan::openSession(1), std::nullopt);
    auto out = lines.take();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), R"({"type":"result","id":1,"ok":true})");
    crsim::waitIdle();
    // The store destination request raises a property notice; read it now.
    ASSERT_EQ(dwellan::maintenanceTick(1), std::nullopt);
    lines.take();
  }

  // The line of the given event among `out` (empty when absent).
  static std::string eventLine(const std::vector<std::string>& out, const std::string& event) {
    for (const auto& l : out)
      if (l.rfind(R"({"type":"event","event":")" + event + "\"", 0) == 0) return l;
    return {};
  }

  FakeClock clock;
  testsupport::TempDir spool;
  CapturedLines lines;
};

}  // namespace dwellan_test
