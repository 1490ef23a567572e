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

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonAdapter.h"
#include "CanonWorld.h"
#include "Clock.h"
#include "EDSDK.h"
#include "Wire.h"
#include "edsim/EdsSim.h"
#include "helper_process.h"

namespace ebbrin::testing {

// JSON text of a string as the writer puts it: every solidus escaped.
inline std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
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
    finish();
    edsim::reset();
  }

  // Tears the adapter down and checks the stand-in's handle accounting (a
  // later start resets it).
  void finish() {
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u) << edsim::stats().dump();
    EXPECT_EQ(edsim::badReleases(), 0u) << edsim::stats().dump();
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

  // Starts with one body (fields of `overrides` replace the defaults), lets
  // the first scan find it and forgets the lines written so far.
  void findBody(const json& overrides = json::object(),
                std::optional<AdapterConfig> config = std::nullopt) {
    ASSERT_TRUE(startAdapter(worldWith({body(overrides)}), config));
    pump();
    ASSERT_EQ(adapter_->devices.count(kCam), 1u);
    takeLines();
  }

  // Opens the default body's session with command `id`, checks its ok
  // result and forgets the lines written so far.
  void openSessionAndForget(int id = 900) {
    sendAndPump(command("openSession", id));
    pump();
    const std::string ok = R"({"id":)" + std::to_string(id) + R"(,"ok":true,"type":"result"})";
    ASSERT_FALSE(linesContaining(ok).empty()) << ::testing::PrintToString(lines());
    takeLines();
  }

  // Starts with one body (fields of `overrides` replace the defaults), opens
  // its session with command 900 and forgets the lines written so far.
  void openWith(const json& overrides = json::object(),
                std::optional<AdapterConfig> config = std::nullopt) {
    ASSERT_TRUE(startAdapter(worldWith({body(overrides)}), config));
    pump();
    ASSERT_NO_FATAL_FAILURE(openSessionAndForget(900));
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
