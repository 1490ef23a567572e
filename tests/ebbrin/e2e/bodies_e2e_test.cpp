// Two bodies on the bus at once, both opened by "--auto": the real Ebbrin
// announces and delivers each body's photo under that body's own id, even
// when both cards give the photo the same path.
#include <gtest/gtest.h>

#include <map>
#include <string>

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

// Runs the real program against a world of two bodies and follows one photo from each through to
// disk. The control socket fires the shutters and hands out the original bytes, while the helper's
// output lines give the events and answers. The first loop records which item id each body
// reported, and the second downloads by those ids and compares the files with the originals. The
// program is then shut down and its handle accounting checked.
TEST(BodiesE2E, EachBodysPhotoArrivesUnderItsOwnId) {
  TempDir tmp;
  HelperProcess helper;
  ControlClient control;
  using ebbrin::testing::cameraIdOf;
  // Keyed by the id the driven program will use. Both loops follow the map's order, which differs
  // by driver: "canon-usb20-1" sorts before "canon-usb3-4", but "canon-usb:003,004" before
  // "canon-usb:020,001".
  const std::map<std::string, std::string> ports = {{cameraIdOf("usb 20/1"), "usb 20/1"},
                                                    {cameraIdOf("usb 3/4"), "usb 3/4"}};
  const json emptyCard = json::array({{{"label", "SD1"}, {"files", json::array()}}});
  const json world = ebbrin::testing::worldWith(
      {body({{"card", emptyCard}}), body({{"port", "usb 3/4"}, {"card", emptyCard}})});
  testsupport::SpawnOptions options;
  options.args = {"--auto", "--download-dir", tmp.file("fallback")};
  options.env = {{"TETHER_SIM_WORLD", testsupport::writeJsonFile(tmp.file("world.json"), world)},
                 {"TETHER_SIM_CONTROL", tmp.file("control.sock")},
                 {"TETHER_SIM_REPORT", tmp.file("report.json")}};
  ebbrin::testing::useDriver(options, tmp);
  ASSERT_TRUE(helper.start(options));
  // Either body may open first, so the sessions are counted, not matched to an id.
  for (int opened = 0; opened < 2; ++opened) {
    ASSERT_TRUE(helper.readUntil(R"("event":"sessionOpened")", 10s)) << opened;
  }
  ASSERT_TRUE(control.connect(tmp.file("control.sock")));

  std::map<std::string, std::string> itemOf;  // device id -> item id
  for (const auto& [deviceId, port] : ports) {
    // One shutter at a time, so the next itemAdded line can only belong to this port.
    const auto pressed = control.request({{"op", "shutter"}, {"port", port}});
    ASSERT_TRUE(pressed && (*pressed)["ok"] == true);
    const auto added = helper.readUntil(R"("event":"itemAdded")", 10s);
    ASSERT_TRUE(added);
    const json event = testsupport::parse(*added);
    EXPECT_EQ(event["deviceId"], deviceId);
    itemOf[deviceId] = event["item"]["id"];
  }
  // The test rests on this clash: with different item ids, a mix-up between bodies could go
  // unnoticed.
  EXPECT_EQ(itemOf[cameraIdOf("usb 20/1")], itemOf[cameraIdOf("usb 3/4")]) << "both cards use one path";

  int id = 10;
  for (const auto& [deviceId, port] : ports) {
    SCOPED_TRACE(deviceId);
    ++id;
    ASSERT_TRUE(helper.writeLine(json{{"id", id}, {"cmd", "download"}, {"deviceId", deviceId},
                                      {"itemId", itemOf[deviceId]}, {"destDir", tmp.file("photos")}}
                                     .dump()));
    const auto answer = helper.readUntil("\"id\":" + std::to_string(id), 10s);
    ASSERT_TRUE(answer);
    const json result = testsupport::parse(*answer);
    ASSERT_EQ(result["ok"], true) << result.dump();
    // The item id begins with the card label, which the control socket's path leaves out:
    // "/SD1/a/b" becomes "a/b".
    const std::string cardPath = itemOf[deviceId].substr(std::string("/SD1/").size());
    const auto original = control.request({{"op", "file"}, {"path", cardPath}, {"port", port}});
    ASSERT_TRUE(original && (*original)["ok"] == true);
    EXPECT_TRUE(testsupport::readFile(result["path"]) == testsupport::fromBase64((*original)["data"]))
        << "the right body's photo, not written over the other one";
  }

  control.close();
  ASSERT_TRUE(helper.writeLine(R"({"id":99,"cmd":"shutdown"})"));
  // The report is read only after the exit, when the final handle counts are known.
  EXPECT_EQ(helper.waitExit(10s), std::optional<int>(0)) << helper.stderrText();
  const json report = json::parse(testsupport::readFile(tmp.file("report.json")));
  EXPECT_EQ(report["liveRefs"], 0) << report.dump();
  EXPECT_EQ(report["badReleases"], 0) << report.dump();
  ebbrin::testing::expectLayerClean(tmp, tmp.file("report.json"));
}

}  // namespace
