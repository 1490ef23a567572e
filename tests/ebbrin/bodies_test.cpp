// Two bodies at once, both opened by "--auto": each body's events act on that
// body alone, its photos are announced, bundled and delivered under its own
// id, and one body's end never touches the other's items, captures or state.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

constexpr const char* kPortA = "usb 20/1";
constexpr const char* kPortB = "usb 3/4";
// The id the tests expect for the body on kPortB: the space is dropped and the slash becomes a
// hyphen, just as "usb 20/1" gives canon-usb20-1. Change the two constants together.
constexpr const char* kCamB = "canon-usb3-4";
// Both cards hold IMG_0001.JPG, so each body's next photo has this path.
constexpr const char* kShot = "/SD1/DCIM/100CANON/IMG_0002.JPG";
constexpr const char* kShotPath = "DCIM/100CANON/IMG_0002.JPG";

class BodiesTest : public AdapterFixture {
 protected:
  // Both bodies found and opened; B, opened last, is the active one.
  void openBoth(const json& overrides = json::object()) {
    AdapterConfig config = testConfig();
    config.autoOpen = true;
    // `overrides` goes to both bodies and is applied to B after its port and serial. It must
    // therefore name neither of these, or the two bodies would share them.
    json b = body({{"port", kPortB}, {"serial", "083021005678"}});
    b.update(overrides);
    ASSERT_TRUE(startAdapter(worldWith({body(overrides), b}), config));
    pump();
    pump();  // the SaveTo changes the opens made come back as property events
    ASSERT_TRUE(adapter().devices.at(kCam).hasOpenSession);
    ASSERT_TRUE(adapter().devices.at(kCamB).hasOpenSession);
    ASSERT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCamB));
    takeLines();
  }

  // One release of each body's own button, taken in; the "itemAdded" events.
  std::vector<json> shootBoth() {
    // Each release gets its own pump, so A's photo is taken in before B's and callers may rely on
    // that order in the result.
    EXPECT_FALSE(edsim::shutter(kPortA).empty());
    pump();
    EXPECT_FALSE(edsim::shutter(kPortB).empty());
    pump();
    return events("itemAdded");
  }

  // Takes every captured line, not just the matching ones. A second call for another event name
  // finds only what was written after the first.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (const auto& j : takeJson()) {
      if (j.value("event", "") == name) out.push_back(j);
    }
    return out;
  }

  // The item id is kShot for both bodies, so `deviceId` alone decides whose photo is fetched.
  // Lines other than the result are forgotten, and a null value comes back when no line carries
  // `id`.
  json download(int id, const std::string& deviceId, const std::string& dir) {
    send(json{{"id", id}, {"cmd", "download"}, {"deviceId", deviceId}, {"itemId", kShot},
              {"destDir", dir}});
    pump();
    for (const auto& j : takeJson()) {
      if (j.value("id", -1) == id) return j;
    }
    return json();
  }
};

TEST_F(BodiesTest, EachBodysPhotoIsAnnouncedBundledAndDeliveredUnderItsOwnId) {
  ASSERT_NO_FATAL_FAILURE(openBoth());
  const auto added = shootBoth();
  ASSERT_EQ(added.size(), 2u) << "the second body's photo on the same path is no duplicate";
  EXPECT_EQ(added[0]["deviceId"], kCam);
  EXPECT_EQ(added[1]["deviceId"], kCamB);
  EXPECT_EQ(added[0]["item"]["id"], kShot);
  EXPECT_EQ(added[1]["item"]["id"], kShot);

  advanceAndPump(1200);
  std::vector<std::string> shotBodies;
  for (const auto& shot : events("shot")) shotBodies.push_back(shot["deviceId"]);
  // Both bundles close in the same pump and their order is not under test. Sorted, canon-usb20-1
  // comes before canon-usb3-4, because '2' is less than '3'.
  std::sort(shotBodies.begin(), shotBodies.end());
  EXPECT_EQ(shotBodies, (std::vector<std::string>{kCam, kCamB}));

  for (const auto& [deviceId, port] : {std::pair{kCam, kPortA}, std::pair{kCamB, kPortB}}) {
    SCOPED_TRACE(deviceId);
    // Both photos are named IMG_0002.JPG, so each body gets a folder of its own and neither file
    // name can collide with the other.
    const std::string dir = tmp().path() + "/" + deviceId;
    const json result = download(1, deviceId, dir);
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(testsupport::readFile(result["path"]), *edsim::fileBytes(kShotPath, "", port));
  }
  EXPECT_EQ(edsim::downloadCompletes(kPortA), (std::vector<std::string>{kShotPath}));
  EXPECT_EQ(edsim::downloadCompletes(kPortB), (std::vector<std::string>{kShotPath}));
}

TEST_F(BodiesTest, OneBodysEndLeavesTheOtherBodysItemsCapturesAndState) {
  struct Case {
    const char* name;
    const char* ended;     // the body that ends
    const char* survivor;  // the body left alone
    const char* survivorPort;
    std::function<void()> end;
  };
  // The first two cases end A, which is open but not active; the last ends B, the active body. The
  // state may change only in the last one.
  const std::vector<Case> cases = {
      {"idle body reports shutdown", kCam, kCamB, kPortB,
       [] { ASSERT_TRUE(edsim::stateEvent(kEdsStateEvent_Shutdown, 0, kPortA)); }},
      {"inactive body closed", kCam, kCamB, kPortB,
       [this] { send(command("closeSession", 50, kCam)); }},
      {"active body closed", kCamB, kCam, kPortA,
       [this] { send(command("closeSession", 50, kCamB)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a silent shutter the app's capture brings no photo, so cap-1 is still in flight when
    // the other body ends. Releases through edsim::shutter still make files.
    ASSERT_NO_FATAL_FAILURE(openBoth({{"silentShutter", true}}));
    ASSERT_EQ(shootBoth().size(), 2u);
    advanceAndPump(1200);
    send(command("takePicture", 40, c.survivor));
    pump();
    // The first token, although both bodies have already taken a photo: releases of a body's own
    // button use no token.
    ASSERT_EQ(adapter().captureToken, std::optional<std::string>("cap-1"));
    const AdapterState stateBefore = adapter().state;
    takeLines();

    c.end();
    pump();
    const auto out = takeLines();
    const bool activeEnded = std::string(c.ended) == kCamB;
    for (const auto& line : out) {
      EXPECT_EQ(line.find("captureFailed"), std::string::npos) << line;
      if (!activeEnded) {
        EXPECT_EQ(line.find(R"("event":"state")"), std::string::npos) << "the active body's state stays";
      }
    }
    EXPECT_EQ(adapter().captureToken, std::optional<std::string>("cap-1"));
    if (!activeEnded) {
      EXPECT_EQ(adapter().state, stateBefore);
    }
    EXPECT_TRUE(edsim::downloadCancels(c.survivorPort).empty());
    // Items are keyed by device and item id together. Both bodies hold an item called kShot here,
    // and only the ended body's entry may go.
    EXPECT_EQ(adapter().items.count({c.survivor, kShot}), 1u);
    EXPECT_EQ(adapter().items.count({c.ended, kShot}), 0u);

    // Finding the entry is not enough: the download shows that the survivor's transfer request can
    // still be fulfilled.
    const json result = download(2, c.survivor, tmp().path() + "/survivor");
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(testsupport::readFile(result.value("path", "")),
              *edsim::fileBytes(kShotPath, "", c.survivorPort));
    finish();
  }
}

TEST_F(BodiesTest, ReopeningAnOpenInactiveBodyMakesItTheActiveOne) {
  ASSERT_NO_FATAL_FAILURE(openBoth());
  sendAndPump(command("closeSession", 1, kCamB));
  // Closing the active body does not promote the other one. A's session stays open, but no body is
  // active until a command makes it so.
  ASSERT_EQ(adapter().activeDeviceId, std::nullopt);
  takeLines();

  sendAndPump(command("openSession", 2, kCam));
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"detail":"Tethered. Shoot with the camera's own shutter.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})",
                R"({"id":2,"ok":true,"type":"result"})"}));
  EXPECT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
  // The two opens are the ones openBoth() caused. Command 2 found A's session already open and
  // only switched the active body.
  EXPECT_EQ(edsim::calls("EdsOpenSession"), 2u) << "no second open of the same body";

  sendAndPump(command("takePicture", 3, kCam));
  pump();
  advanceAndPump(1200);
  const auto shots = events("shot");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0]["deviceId"], kCam);
  EXPECT_EQ(shots[0]["trigger"], "app");
}

TEST_F(BodiesTest, ABodyLostBesideAnOpenSessionComesBack) {
  struct Case {
    const char* name;
    std::function<void()> lose;  // leaves A plugged in again after a loss
  };
  // In the first case the loss and the return are both waiting when the pump runs; in the second
  // they are 8000 ms apart, with a command sent in between.
  const std::vector<Case> cases = {
      {"replugged at once",
       [this] {
         ASSERT_TRUE(edsim::unplug(kPortA));
         ASSERT_TRUE(edsim::plug(body()));
         pump();
       }},
      {"unplugged, noticed by a command, plugged in later",
       [this] {
         ASSERT_TRUE(edsim::unplug(kPortA));
         sendAndPump(command("keepAwake", 60, kCam));
         advanceAndPump(8000);
         ASSERT_TRUE(edsim::plug(body()));
         pump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openBoth());
    ASSERT_NO_FATAL_FAILURE(c.lose());
    // events() also clears the lines, so the check for new bodies at the end of the loop sees only
    // what the third body might cause.
    const auto added = events("deviceAdded");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["device"]["id"], kCam);
    ASSERT_EQ(adapter().devices.count(kCam), 1u);
    EXPECT_TRUE(adapter().devices.at(kCam).hasOpenSession) << "opened again by --auto";
    EXPECT_TRUE(adapter().devices.at(kCamB).hasOpenSession);
    // An open flag could be stale, so both bodies must also deliver a photo through their
    // sessions.
    ASSERT_EQ(shootBoth().size(), 2u);
    // A body that was never known is still left until no session is active.
    ASSERT_TRUE(edsim::plug(body({{"port", "usb 5/6"}})));
    advanceAndPump(8000);
    EXPECT_TRUE(events("deviceAdded").empty());
    finish();
  }
}

}  // namespace
}  // namespace ebbrin::testing
