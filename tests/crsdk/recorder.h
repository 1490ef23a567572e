// Shared pieces of the stand-in's tests: a callback object that records what
// it is told as text lines, and a fixture that opens sessions and checks the
// handle accounting after teardown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crsdk/CrSdk.h"
#include "crsim/CrSim.h"

namespace crsdktest {

class Recorder : public SCRSDK::IDeviceCallback {
 public:
  void OnConnected(std::uint32_t) override;
  void OnDisconnected(std::uint32_t error) override;
  void OnPropertyChanged() override;
  void OnCompleteDownload(char* filename, std::uint32_t type) override;
  void OnWarning(std::uint32_t warning) override;
  void OnError(std::uint32_t error) override;

  // Lines so far, after the stand-in has delivered everything queued.
  std::vector<std::string> lines();
  // Waits (up to `timeout`) until at least `n` lines arrived.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear();

 private:
  void add(std::string line);
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A Sony body like the default one, with fields replaced by `overrides`.
nlohmann::json body(const nlohmann::json& overrides = nlohmann::json::object());
// A world holding the given Sony bodies.
nlohmann::json world(const std::vector<nlohmann::json>& bodies);

// Each test starts from a fresh stand-in and ends by releasing the SDK and
// checking that every handle was given back exactly once.
class StandIn : public ::testing::Test {
 protected:
  void TearDown() override;

  // Enumerates, copies entry 0 into a camera-info object, releases the list.
  SCRSDK::ICrCameraObjectInfo* findFirst();
  // findFirst + Connect + OnConnected awaited; returns the handle.
  SCRSDK::CrDeviceHandle open(Recorder& cb);
  // Disconnect, ReleaseDevice and the camera-info object.
  void close(SCRSDK::CrDeviceHandle handle);

  SCRSDK::ICrCameraObjectInfo* info_ = nullptr;
  std::size_t expectedBadReleases_ = 0;
};

}  // namespace crsdktest
