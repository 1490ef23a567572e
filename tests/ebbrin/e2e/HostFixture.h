// End-to-end fixture: the real ebbrin binary driven as the host drives it,
// with the simulated bodies behind the control socket and the stand-in's
// handle accounting checked when the helper has ended.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"
#include "host_session.h"

namespace ebbrin::testing {

using namespace std::chrono_literals;

class HostFixture : public ::testing::Test {
 protected:
  // Starts ebbrin with --auto on `world` and waits until the session with
  // the default body is open.
  void startOpen(const json& world, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--auto", "--download-dir", tmp_.file("fallback")});
    testsupport::SpawnOptions options;
    options.args = args;
    options.env = {{"TETHER_SIM_WORLD", testsupport::writeJsonFile(tmp_.file("world.json"), world)},
                   {"TETHER_SIM_CONTROL", tmp_.file("control.sock")},
                   {"TETHER_SIM_REPORT", tmp_.file("report.json")}};
    useDriver(options, tmp_);
    ASSERT_TRUE(host_.start(options)) << host_.error();
    ASSERT_TRUE(host_.event("sessionOpened")) << host_.error();
    ASSERT_TRUE(control_.connect(tmp_.file("control.sock")));
  }

  // A command for the default body, "deviceId" added; its result.
  json send(json cmd) {
    if (!cmd.contains("deviceId")) cmd["deviceId"] = kCam;
    auto result = host_.command(cmd);
    EXPECT_TRUE(result) << host_.error();
    return result.value_or(json::object());
  }
  // The same, for commands that must succeed.
  json ok(json cmd) {
    json result = send(cmd);
    EXPECT_EQ(result.value("ok", false), true) << result.dump();
    return result;
  }

  std::optional<json> event(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    auto e = host_.event(name, timeout);
    EXPECT_TRUE(e) << host_.error();
    return e;
  }

  // A control op on the simulated bodies that must succeed; its answer.
  json op(const json& request) {
    const auto answer = control_.request(request);
    EXPECT_TRUE(answer.has_value()) << request.dump();
    EXPECT_EQ(answer.value_or(json::object()).value("ok", false), true)
        << answer.value_or(json::object()).dump();
    return answer.value_or(json::object());
  }
  // The default body's property `id` now.
  std::uint32_t property(std::uint32_t id) { return op({{"op", "property"}, {"prop", id}}).value("value", 0u); }

  // Sends "shutdown", checks the exit status and that every SDK handle was
  // given back exactly once.
  void endAndCheckHandles() {
    control_.close();
    EXPECT_EQ(host_.shutdown(), std::optional<int>(0)) << host_.error();
    const json report = json::parse(testsupport::readFile(tmp_.file("report.json")), nullptr, false);
    EXPECT_EQ(report.value("liveRefs", -1), 0) << report.dump();
    EXPECT_EQ(report.value("badReleases", -1), 0) << report.dump();
    expectLayerClean(tmp_, tmp_.file("report.json"), pulled_);
  }

  // A body in session was unplugged or powered off: on libgphoto2 its USB
  // device is never closed (its interface release fails), as with a cable.
  void pulledInSession() { ++pulled_; }

  const testsupport::TempDir& tmp() const { return tmp_; }
  testsupport::HostSession& host() { return host_; }

 private:
  testsupport::TempDir tmp_;
  testsupport::HostSession host_;
  testsupport::ControlClient control_;
  int pulled_ = 0;
};

}  // namespace ebbrin::testing
