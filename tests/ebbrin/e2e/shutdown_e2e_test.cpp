// Shutting down or closing the session inside the transfer window: the real
// Ebbrin, a body saving to the host only, and photos the host has not fetched
// yet. However the helper is told to stop, and when the host closes the
// session first, the photos reach the fallback folder before the camera's
// transfers end.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"

namespace {

using ebbrin::testing::body;
using nlohmann::json;
using testsupport::ControlClient;
using testsupport::HelperProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Each value selects one case of the switch in the test. A further way to stop needs an
// enumerator, a case there and an entry in the instantiation at the end, or it never runs.
enum class Stop { shutdownCommand, endOfInput, sigterm, closeSessionFirst };

class ShutdownE2E : public ::testing::TestWithParam<Stop> {};

TEST_P(ShutdownE2E, PhotosWaitingForTheirTransferAreDeliveredBeforeExit) {
  TempDir tmp;
  HelperProcess helper;
  ControlClient control;
  // The card starts without files, so the itemAdded events awaited below come from the presses.
  const json camera = body({{"card", json::array({{{"label", "SD1"}, {"files", json::array()}}})}});
  const std::string fallback = tmp.file("fallback");
  testsupport::SpawnOptions options{
      "",
      {"--auto", "--host-only", "--download-dir", fallback},
      {{"TETHER_SIM_WORLD", testsupport::writeJsonFile(tmp.file("world.json"), ebbrin::testing::worldWith({camera}))},
       {"TETHER_SIM_CONTROL", tmp.file("control.sock")},
       {"TETHER_SIM_REPORT", tmp.file("report.json")}},
      {}};
  ebbrin::testing::useDriver(options, tmp);
  ASSERT_TRUE(helper.start(options));
  ASSERT_TRUE(helper.readUntil(R"("state":"ready")", 10s));
  ASSERT_TRUE(control.connect(tmp.file("control.sock")));

  constexpr int kPhotos = 2;
  std::vector<std::string> expected;
  for (int i = 0; i < kPhotos; ++i) {
    const auto pressed = control.request({{"op", "shutter"}});
    ASSERT_TRUE(pressed && (*pressed)["ok"] == true);
    // The photo must be announced while the shutter is still held, so both photos are known to the
    // helper before it is told to stop.
    ASSERT_TRUE(helper.readUntil(R"("event":"itemAdded")", 10s)) << "photo " << i;
    const auto made = control.request({{"op", "release"}});
    ASSERT_TRUE(made && (*made)["ok"] == true && (*made)["files"].size() == 1);
    // The bytes are fetched now because the comparison runs after the helper has exited.
    const auto bytes = control.request({{"op", "file"}, {"path", (*made)["files"][0]["path"]}});
    ASSERT_TRUE(bytes && (*bytes)["ok"] == true);
    expected.push_back(testsupport::fromBase64((*bytes)["data"]));
  }
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kPhotos));
  control.close();

  switch (GetParam()) {
    case Stop::shutdownCommand: ASSERT_TRUE(helper.writeLine(R"({"id":9,"cmd":"shutdown"})")); break;
    case Stop::endOfInput: helper.closeStdin(); break;
    case Stop::sigterm: helper.sendSignal(SIGTERM); break;
    case Stop::closeSessionFirst:
      // No answer is awaited between the two lines, so the shutdown may arrive while the close is
      // still waiting for the photos.
      ASSERT_TRUE(helper.writeLine(
          json{{"id", 8}, {"cmd", "closeSession"}, {"deviceId", ebbrin::testing::kCam}}.dump()));
      ASSERT_TRUE(helper.writeLine(R"({"id":9,"cmd":"shutdown"})"));
      break;
  }
  std::vector<json> transferred;
  bool closedBeforeDelivery = false;
  for (const auto& line : helper.readAll(10s)) {
    const json j = testsupport::parse(line);
    if (j.value("event", "") == "itemTransferred") transferred.push_back(j);
    // Judged when the sessionClosed line is read, by the transfers printed before it: with two
    // photos, a close after one transfer sets the flag and a close after both does not. A run that
    // prints no sessionClosed passes here and rests on the count below.
    if (j.value("event", "") == "sessionClosed" && transferred.size() < static_cast<std::size_t>(kPhotos)) closedBeforeDelivery = true;
  }
  EXPECT_FALSE(closedBeforeDelivery);
  // SIGTERM must end in the same ordinary exit with status 0 as the shutdown command.
  EXPECT_EQ(helper.waitExit(10s), std::optional<int>(0)) << helper.stderrText();

  // The loop indexes both lists, so a wrong count has to end the test here.
  ASSERT_EQ(transferred.size(), static_cast<std::size_t>(kPhotos));
  for (int i = 0; i < kPhotos; ++i) {
    EXPECT_EQ(transferred[i]["deviceId"], ebbrin::testing::kCam);
    const std::string path = transferred[i]["path"];
    // Searching back from position 0 makes this a prefix test, and the added slash keeps a sibling
    // such as "fallback2/" from matching.
    EXPECT_EQ(path.rfind(fallback + "/", 0), 0u) << path;
    // Index i pairs the lists, so the transfers must come in shooting order. A mismatch prints the
    // path, not the photo's bytes.
    EXPECT_TRUE(testsupport::readFile(path) == expected[i]) << path;
  }
  const json report = json::parse(testsupport::readFile(tmp.file("report.json")));
  EXPECT_EQ(report["liveRefs"], 0) << report.dump();
  EXPECT_EQ(report["badReleases"], 0) << report.dump();
  ebbrin::testing::expectLayerClean(tmp, tmp.file("report.json"));
}

INSTANTIATE_TEST_SUITE_P(EveryWayToStop, ShutdownE2E,
                         ::testing::Values(Stop::shutdownCommand, Stop::endOfInput, Stop::sigterm,
                                           Stop::closeSessionFirst));

}  // namespace
