// No photo lost: the real Ebbrin against a simulated body saving to host and
// card, fired from the app and from its own button, with the host fetching
// every JPEG as it is announced.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"

namespace {

using nlohmann::json;
using testsupport::ControlClient;
using testsupport::HelperProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::fromBase64;

// Fires a simulated body a hundred times, alternately by command and by its own button, downloads
// each photo as it is announced, and compares the files with the card's originals. Results and
// events share one output stream, so awaitResult and awaitEvent divide it between them: an event
// read while waiting for something else is kept in `events` until it is asked for. The helper must
// be started and its "ready" line read before anything else, the control socket connected before
// the button is used, and the report read only after the exit.
class PhotosE2E : public ::testing::Test {
 protected:
  // Reads lines until the result for `id`; events on the way are kept in `events`.
  std::optional<json> awaitResult(std::int64_t id) {
    // The 10 s limit applies to each line, not to the whole wait; the loop gives up only when no
    // line comes for that long.
    while (auto line = helper.readLine(10s)) {
      json j = testsupport::parse(*line);
      // The default of -1 lets results without an id pass by, since the ids used here start at 1.
      // Other results are dropped, not kept.
      if (j.value("type", "") == "result" && j.value("id", -1) == id) return j;
      if (j.value("type", "") == "event") events.push_back(j);
    }
    return std::nullopt;
  }

  // The first kept (or next read) event named `name`, removed from `events`.
  std::optional<json> awaitEvent(const std::string& name) {
    // Kept events are searched first and from the oldest, so several of the same name are handed
    // out in the order they arrived.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if ((*it)["event"] == name) {
        // Copied out before the erase, which destroys the element the iterator points to.
        json j = *it;
        events.erase(it);
        return j;
      }
    }
    while (auto line = helper.readLine(10s)) {
      json j = testsupport::parse(*line);
      if (j.value("type", "") != "event") continue;
      if (j["event"] == name) return j;
      // An event of another name is kept, so a "shot" that arrives while "itemAdded" is awaited is
      // still there for the count at the end.
      events.push_back(j);
    }
    return std::nullopt;
  }

  TempDir tmp;
  HelperProcess helper;
  ControlClient control;
  std::vector<json> events;
};

TEST_F(PhotosE2E, EveryReleaseReachesTheHostByteForByte) {
  constexpr int kReleasesEach = 50;
  json body{{"port", "usb 20/1"},
            {"description", "Canon EOS R6"},
            {"productName", "Canon EOS R6"},
            {"serial", "083021001234"},
            {"firmware", "1.8.1"},
            {"props", {{"0xB", 1}, {"0x100", "0x00100000"}, {"0x8", 100}, {"0x40A", 950}}},
            {"card", json::array({{{"label", "SD1"}, {"files", json::array()}}})}};
  const std::string world = testsupport::writeJsonFile(
      tmp.file("world.json"), json{{"canon", {{"bodies", json::array({body})}}}});
  const std::string socket = tmp.file("control.sock");
  const std::string report = tmp.file("report.json");
  const std::string hostDir = tmp.file("photos");

  testsupport::SpawnOptions options{"",
                                    {"--download-dir", tmp.file("fallback")},
                                    {{"TETHER_SIM_WORLD", world},
                                     {"TETHER_SIM_CONTROL", socket},
                                     {"TETHER_SIM_REPORT", report}},
                                    {}};
  ebbrin::testing::useDriver(options, tmp);
  ASSERT_TRUE(helper.start(options));
  ASSERT_TRUE(helper.readUntil("\"type\":\"ready\"", 10s));
  ASSERT_TRUE(control.connect(socket));
  ASSERT_TRUE(awaitEvent("deviceAdded"));

  // Raised before each later command, so an id is used once and awaitResult cannot take an earlier
  // answer for the current one.
  std::int64_t id = 1;
  helper.writeLine(json{{"id", 1}, {"cmd", "openSession"}, {"deviceId", ebbrin::testing::kCam}}.dump());
  auto opened = awaitResult(id);
  ASSERT_TRUE(opened && (*opened)["ok"] == true) << (opened ? opened->dump() : "no result");

  std::map<std::string, std::string> fetched;  // item id -> path on the host
  std::map<std::string, int> triggers;
  for (int release = 0; release < 2 * kReleasesEach; ++release) {
    // Even rounds use the command and odd rounds the body's button, which gives 50 of each in 100
    // rounds.
    const bool fromApp = release % 2 == 0;
    if (fromApp) {
      ++id;
      helper.writeLine(
          json{{"id", id}, {"cmd", "takePicture"}, {"deviceId", ebbrin::testing::kCam}}.dump());
      auto fired = awaitResult(id);
      ASSERT_TRUE(fired && (*fired)["ok"] == true) << (fired ? fired->dump() : "no result");
    } else {
      // The button press is acknowledged by the control socket and not by the helper, so the
      // itemAdded event is the first the helper says of it.
      auto pressed = control.request({{"op", "shutter"}});
      ASSERT_TRUE(pressed && (*pressed)["ok"] == true);
    }
    // The event may have come before the result of takePicture; awaitResult has then kept it, and
    // it is found without reading further.
    auto added = awaitEvent("itemAdded");
    ASSERT_TRUE(added) << "release " << release;
    const std::string itemId = (*added)["item"]["id"];

    ++id;
    helper.writeLine(json{{"id", id},
                          {"cmd", "download"},
                          {"deviceId", ebbrin::testing::kCam},
                          {"itemId", itemId},
                          {"destDir", hostDir}}
                         .dump());
    auto done = awaitResult(id);
    ASSERT_TRUE(done && (*done)["ok"] == true) << (done ? done->dump() : "no result");
    // Keyed by item id, so an id announced twice overwrites its entry and the size check after the
    // loop falls short of 100.
    fetched[itemId] = (*done)["path"];
  }

  // Every release was announced as a shot, the last ones included.
  for (int shots = 0; shots < 2 * kReleasesEach; ++shots) {
    // Shots seen during the downloads are waiting in `events`; those are used up first, and only
    // the remainder is read from the helper.
    auto shot = awaitEvent("shot");
    ASSERT_TRUE(shot) << "after " << shots << " shots";
    ++triggers[(*shot)["trigger"].get<std::string>()];
  }
  // The maps are compared whole, so a trigger of any other name fails as well as a wrong count.
  EXPECT_EQ(triggers, (std::map<std::string, int>{{"app", kReleasesEach}, {"body", kReleasesEach}}));

  ASSERT_EQ(fetched.size(), static_cast<std::size_t>(2 * kReleasesEach));
  std::size_t onDisk = 0;
  // The bool adds 1 for a regular file and 0 for anything else. Two photos written to the same
  // path would leave fewer files than entries in `fetched`.
  for (const auto& entry : fs::directory_iterator(hostDir)) onDisk += entry.is_regular_file();
  EXPECT_EQ(onDisk, fetched.size()) << "one file per photo, nothing else";
  for (const auto& [itemId, path] : fetched) {
    // Drops the five characters of the card's prefix: /SD1/A/B.JPG becomes A/B.JPG, the form the
    // "file" op is asked for.
    const std::string cardPath = itemId.substr(std::string("/SD1/").size());
    auto original = control.request({{"op", "file"}, {"path", cardPath}});
    ASSERT_TRUE(original && (*original)["ok"] == true) << itemId;
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing two whole JPEGs; the path is
    // reported instead.
    EXPECT_TRUE(testsupport::readFile(path) == fromBase64((*original)["data"])) << path;
  }

  ++id;
  helper.writeLine(json{{"id", id}, {"cmd", "shutdown"}}.dump());
  ASSERT_TRUE(awaitResult(id));
  EXPECT_EQ(helper.waitExit(10s), 0);
  const json stats = json::parse(testsupport::readFile(report));
  EXPECT_EQ(stats["liveRefs"], 0) << stats.dump();
  EXPECT_EQ(stats["badReleases"], 0) << stats.dump();
  ebbrin::testing::expectLayerClean(tmp, report);
}

}  // namespace
