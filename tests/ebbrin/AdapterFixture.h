// In-process fixture: a CanonAdapter on a fake clock against the simulated
// bodies, with every output line captured instead of written to stdout.
//
//   class MyTest : public AdapterFixture {};
//   TEST_F(MyTest, Something) {
//     startAdapter(worldWithOneBody());        // start() has run, lines hold its output
//     send(R"({"id":1,"cmd":"getState"})");
//     pump();                                  // EdsGetEvent, drainCallbacks, drainCommands, tick
//     EXPECT_EQ(takeLines().back(), R"({"deviceId":null,...})");
//   }
//
// After each test the adapter is torn down (unless the test did so through
// teardownAdapter()) and the stand-in must hold no live handle and have seen
// no bad release.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonAdapter.h"
#include "Clock.h"
#include "EDSDK.h"
#include "Wire.h"
#include "edsim/EdsSim.h"
#include "helper_process.h"

namespace ebbrin::testing {

using nlohmann::json;

// A world with no Canon body.
inline json emptyWorld() { return json{{"canon", json{{"bodies", json::array()}}}}; }

// A Canon body as in a world file; `overrides` members replace the defaults.
inline json body(const json& overrides = json::object()) {
  json b{{"port", "usb 20/1"},
         {"description", "Canon EOS R6"},
         {"productName", "Canon EOS R6"},
         {"serial", "083021001234"},
         {"firmware", "1.8.1"},
         {"props",
          {{"0xB", 1}, {"0x100", "0x0013ff0f"}, {"0x402", "0x48"}, {"0x406", "0x68"},
           {"0x405", "0x20"}, {"0x400", 3}, {"0x106", 0}, {"0x8", 100}, {"0x40A", 950}}},
         {"card",
          json::array({{{"label", "SD1"},
                        {"files", json::array({{{"path", "DCIM/100CANON/IMG_0001.JPG"},
                                                {"size", 524288},
                                                {"group", 0},
                                                {"format", "0x3801"},
                                                {"time", 1765000000}}})}}})}};
  b.update(overrides);
  return b;
}

// A world holding the given Canon bodies.
inline json worldWith(const std::vector<json>& bodies) {
  return json{{"canon", json{{"bodies", bodies}}}};
}

class AdapterFixture : public ::testing::Test {
 protected:
  AdapterFixture() {
    previousSink_ = Wire::setSink([this](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines_.emplace_back(line);
    });
    previousErrSink_ = Wire::setErrorSink([this](std::string_view text) { errText_ += text; });
  }

  ~AdapterFixture() override {
    Wire::setSink(std::move(previousSink_));
    Wire::setErrorSink(std::move(previousErrSink_));
  }

  void TearDown() override {
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u) << edsim::stats().dump();
    EXPECT_EQ(edsim::badReleases(), 0u) << edsim::stats().dump();
    edsim::reset();
  }

  // Settings for tests: the defaults, with downloads going into a private
  // temporary directory.
  AdapterConfig testConfig() const {
    AdapterConfig c;
    c.fallbackDownloadDir = tmp_.path() + "/fallback";
    return c;
  }

  // Installs `world` in the stand-in, creates the adapter on the fake clock
  // and runs start(). With holdEvents the stand-in delivers SDK events only
  // inside EdsGetEvent (that is, inside pump()), on this thread.
  bool startAdapter(const json& world, std::optional<AdapterConfig> config = std::nullopt,
                    bool holdEvents = true) {
    installWorld(world, holdEvents);
    return createAndStart(config);
  }
  // The two halves of startAdapter, for tests that arm stand-in faults
  // (edsim::fail) between them: installing a world forgets armed faults.
  void installWorld(const json& world, bool holdEvents = true) {
    std::string error;
    EXPECT_TRUE(edsim::reset(world, &error)) << error;
    edsim::setHoldEvents(holdEvents);
  }
  bool createAndStart(std::optional<AdapterConfig> config = std::nullopt) {
    adapter_ = std::make_unique<CanonAdapter>(config ? *config : testConfig(), clock_);
    torn_ = false;
    return adapter_->start();
  }

  // Tears the adapter down once (later calls do nothing).
  void teardownAdapter() {
    if (adapter_ && !torn_) {
      torn_ = true;
      adapter_->teardown();
    }
  }

  CanonAdapter& adapter() { return *adapter_; }
  FakeClock& clock() { return clock_; }
  const testsupport::TempDir& tmp() const { return tmp_; }

  // One pass of the main loop's pump.
  void pump() {
    if (adapter_->sdkLoaded) EdsGetEvent();
    adapter_->drainCallbacks();
    adapter_->drainCommands();
    adapter_->tick();
  }
  // Advances the fake clock by `ms`, then pumps once.
  void advanceAndPump(double ms) {
    clock_.advance(ms);
    pump();
  }
  void advance(double ms) { clock_.advance(ms); }

  // Queues a command line as the input reader would.
  void send(const std::string& line) { adapter_->enqueueCommands({line}); }
  void send(const char* line) { send(std::string(line)); }
  void send(const json& command) { send(command.dump()); }
  // Queues a command line and pumps once.
  void sendAndPump(const std::string& line) {
    send(line);
    pump();
  }

  // Output lines written so far (without LF); takeLines() also forgets them.
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // The captured lines parsed as JSON.
  std::vector<json> takeJson() {
    std::vector<json> out;
    for (const auto& l : takeLines()) out.push_back(json::parse(l));
    return out;
  }
  // The lines whose text contains `needle`.
  std::vector<std::string> linesContaining(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // What Wire wrote to standard error.
  const std::string& errText() const { return errText_; }

 private:
  testsupport::TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<CanonAdapter> adapter_;
  bool torn_ = true;
  std::vector<std::string> lines_;
  std::string errText_;
  Wire::Sink previousSink_;
  Wire::Sink previousErrSink_;
};

}  // namespace ebbrin::testing
