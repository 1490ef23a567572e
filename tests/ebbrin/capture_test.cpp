// Firing the shutter, taking in the camera's files and grouping them into
// shots, in process on the fake clock.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AdapterFixture.h"
#include "Eds.h"

namespace ebbrin::testing {
namespace {

// Values for property 0x100, which decides what a release writes. With kRawAndJpeg one release
// gives a JPEG and a CR3 under the same number, such as IMG_0002.JPG and IMG_0002.CR3.
constexpr const char* kJpegOnly = "0x00100000";
constexpr const char* kRawOnly = "0x00600000";
constexpr const char* kRawAndJpeg = "0x00600010";

std::string takePicture(int id) { return command("takePicture", id); }

class CaptureTest : public AdapterFixture {
 protected:
  // body() replaces a whole member when it merges overrides, so an override holding only 0x100
  // would drop the other properties. The default set is therefore copied and one value in it
  // changed.
  static json propsWithQuality(const char* quality) {
    json props = body()["props"];
    props["0x100"] = quality;
    return json{{"props", props}};
  }

  // Names of the "event" lines and levels of the "log" lines, in order.
  std::vector<std::string> kinds() {
    // A line that is neither an event nor a log gives its type, so a command's answer appears as
    // "result". The call empties the captured lines, so anything that needs their text must look
    // first.
    std::vector<std::string> out;
    for (const auto& j : takeJson()) {
      const auto type = j["type"].get<std::string>();
      if (type == "event") out.push_back(j["event"].get<std::string>());
      else if (type == "log") out.push_back("log:" + j["level"].get<std::string>());
      else out.push_back(type);
    }
    return out;
  }

  int getStateCount(const char* key) {
    // Forgets the lines before and during its own pump, so check earlier output first. The id 990
    // lies outside the ids the tests use; without an answer the test is marked failed and -1 comes
    // back.
    takeLines();
    sendAndPump(R"({"id":990,"cmd":"getState"})");
    for (const auto& j : takeJson()) {
      if (j.value("id", 0) == 990) return j[key].get<int>();
    }
    ADD_FAILURE() << "no getState result";
    return -1;
  }

  // Counts the button's release as well as its press, since both are the same command with
  // different parameters. One capture that goes through therefore adds 2.
  std::size_t pressesSent() {
    std::size_t n = 0;
    for (const auto& c : edsim::commands()) n += c.command == kEdsCameraCommand_PressShutterButton;
    return n;
  }
};

TEST_F(CaptureTest, TokensCountEveryAttemptAndBusyUsesNone) {
  ASSERT_NO_FATAL_FAILURE(openWith());

  // Both commands wait for the same pump. The first press makes a photo, but its event is held
  // until the next EdsGetEvent, so the second command finds cap-1 still in flight.
  send(takePicture(1));
  send(takePicture(2));  // before any photo arrived
  pump();
  EXPECT_EQ(linesContaining(R"("type":"result")"),
            (std::vector<std::string>{
                R"({"captureToken":"cap-1","id":1,"ok":true,"type":"result"})",
                R"({"code":"DEVICE_BUSY","error":"a capture is already in flight","id":2,"ok":false,"type":"result"})"}));
  EXPECT_EQ(pressesSent(), 2u) << "the busy command sends nothing";
  pump();  // the photo arrives; the capture is attributed
  takeLines();

  // This attempt fails in the SDK but has already used cap-2, although its result does not show
  // the token. The refused command 2 used none, so command 4 gets cap-3. The armed fault does not
  // last beyond command 3.
  edsim::fail("EdsSendCommand", EDS_ERR_DEVICE_BUSY);
  sendAndPump(takePicture(3));
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"code":"DEVICE_BUSY","error":"shutter command failed: DEVICE_BUSY","id":3,"ok":false,"type":"result"})"}));

  sendAndPump(takePicture(4));
  EXPECT_EQ(linesContaining(R"("type":"result")"),
            (std::vector<std::string>{
                R"({"captureToken":"cap-3","id":4,"ok":true,"type":"result"})"}));
}

TEST_F(CaptureTest, AutofocusFailureRetriesOnceWithoutAutofocus) {
  struct Case {
    const char* name;
    json overrides;
    std::string result;
  };
  // Without a card the second press fails for a different reason than the first. The result must
  // name that later error, not the autofocus one that led to the retry.
  const std::vector<Case> cases = {
      {"second press succeeds", json{{"afFails", true}},
       R"({"captureToken":"cap-1","id":1,"ok":true,"type":"result"})"},
      {"second press fails with its own code", json{{"afFails", true}, {"card", json::array()}},
       R"({"code":"INTERNAL","error":"shutter command failed: TAKE_PICTURE_NO_CARD_NG","id":1,"ok":false,"type":"result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith(c.overrides));
    sendAndPump(takePicture(1));
    const auto out = takeLines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(),
              R"({"level":"warn","msg":"AF did not lock; retrying without autofocus","type":"log"})");
    EXPECT_EQ(out.back(), c.result);

    // In order: full press (3), release (0), full press without autofocus (0x10003), release (0).
    // The button has to come up before the second press, and also after a press that failed.
    std::vector<std::int32_t> params;
    for (const auto& cmd : edsim::commands()) {
      if (cmd.command == kEdsCameraCommand_PressShutterButton) params.push_back(cmd.param);
    }
    EXPECT_EQ(params, (std::vector<std::int32_t>{3, 0, 0x10003, 0})) << "released after each press";
    // The adapter is torn down inside the loop because the next case's start resets the handle
    // counts, which would hide a leak made by this one.
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

TEST_F(CaptureTest, FailedShutterCommandsByCode) {
  struct Case {
    EdsError code;
    std::vector<std::string> kinds;  // lines before the result
    std::string result;
  };
  // A code that says the body cannot do it withdraws the app trigger from the device record. A
  // lost link removes the device and moves the state to recovering. A busy body changes nothing
  // beyond the failed result.
  const std::vector<Case> cases = {
      {EDS_ERR_UNIMPLEMENTED, {"deviceChanged"},
       R"({"code":"UNSUPPORTED","error":"shutter command failed: UNIMPLEMENTED","id":1,"ok":false,"type":"result"})"},
      {EDS_ERR_NOT_SUPPORTED, {"deviceChanged"},
       R"({"code":"UNSUPPORTED","error":"shutter command failed: NOT_SUPPORTED","id":1,"ok":false,"type":"result"})"},
      {EDS_ERR_COMM_DISCONNECTED, {"deviceRemoved", "state"},
       R"({"code":"DEVICE_NOT_FOUND","error":"shutter command failed: COMM_DISCONNECTED","id":1,"ok":false,"type":"result"})"},
      {EDS_ERR_DEVICE_BUSY, {},
       R"({"code":"DEVICE_BUSY","error":"shutter command failed: DEVICE_BUSY","id":1,"ok":false,"type":"result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Eds::name(c.code));
    ASSERT_NO_FATAL_FAILURE(openWith());
    edsim::fail("EdsSendCommand", c.code);
    sendAndPump(takePicture(1));
    const auto out = takeJson();
    // One more than the listed kinds: the result itself, which comes last, after the events that
    // explain what changed.
    ASSERT_EQ(out.size(), c.kinds.size() + 1);
    for (std::size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(out[i]["event"], c.kinds[i]);
    EXPECT_EQ(out.back().dump(), json::parse(c.result).dump());
    if (c.kinds == std::vector<std::string>{"deviceChanged"}) {
      EXPECT_EQ(out[0]["device"]["canTriggerFromApp"], false);
      EXPECT_EQ(out[0]["device"]["canTakePicture"], false);
    }
    if (c.code == EDS_ERR_COMM_DISCONNECTED) {
      EXPECT_EQ(out[1]["state"], "recovering");
      EXPECT_EQ(out[1]["detail"], "The camera disconnected during capture.");
    }
    const auto cmds = edsim::commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().param, 0) << "the button is released after a failed press";
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

TEST_F(CaptureTest, SecondCameraIsBusyWhileFirstCaptures) {
  json second = body({{"port", "usb 20/2"}});
  ASSERT_TRUE(startAdapter(worldWith({body(), second})));
  pump();
  // Both sessions are open when the captures start, so the refusal cannot come from a missing
  // session. The camera opened last, canon-usb20-1, is the one that fires first.
  sendAndPump(R"({"id":1,"cmd":"openSession","deviceId":"canon-usb20-2"})");
  sendAndPump(R"({"id":2,"cmd":"openSession","deviceId":"canon-usb20-1"})");
  takeLines();
  // Sent without a pump so that both captures are handled in one pass, before the first photo can
  // arrive. The adapter keeps one capture token for all its bodies, so the second camera has to
  // wait too.
  send(std::string(R"({"id":3,"cmd":"takePicture","deviceId":"canon-usb20-1"})"));
  sendAndPump(R"({"id":4,"cmd":"takePicture","deviceId":"canon-usb20-2"})");
  EXPECT_EQ(linesContaining(R"("id":4)"),
            (std::vector<std::string>{
                R"({"code":"DEVICE_BUSY","error":"a capture is already in flight","id":4,"ok":false,"type":"result"})"}));
}

TEST_F(CaptureTest, AppCaptureEndsWhenItsPhotoArrives) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  sendAndPump(takePicture(1));
  EXPECT_EQ(linesContaining(R"("event":"state")"),
            (std::vector<std::string>{
                R"({"detail":"Shutter released from the app.","deviceId":"canon-usb20-1","event":"state","state":"capturing","type":"event"})"}));
  takeLines();

  // The command's own pump had already passed EdsGetEvent when the shutter fired, so the photo is
  // only taken in now.
  pump();
  const auto file = edsim::lastRelease().at(0);
  const std::string created = *CanonAdapter::isoDate(file.time);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"detail":"Capture complete.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})",
                R"({"deviceId":"canon-usb20-1","event":"itemAdded","item":{"captureId":"canon-usb20-1\/g1","createdAt":")" +
                    created + R"(","format":"0x3801","groupId":1,"id":"\/SD1\/DCIM\/100CANON\/IMG_0002.JPG","kind":"jpeg","name":"IMG_0002.JPG","sizeBytes":)" +
                    std::to_string(file.size) + "},\"type\":\"event\"}"}));

  // The window is 1200 ms and starts when the file is taken in. At 1199 ms nothing is written; 2
  // ms more make 1201 and the shot comes out. Other tests advance by exactly 1200, which is
  // already enough.
  advanceAndPump(1199);
  EXPECT_TRUE(takeLines().empty()) << "the bundle stays open for its window";
  advanceAndPump(2);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"ambiguous":false,"captureId":"canon-usb20-1\/g1","deviceId":"canon-usb20-1","event":"shot","hasJPEG":true,"hasRAW":false,"items":[{"captureId":"canon-usb20-1\/g1","createdAt":")" +
                created + R"(","format":"0x3801","groupId":1,"id":"\/SD1\/DCIM\/100CANON\/IMG_0002.JPG","kind":"jpeg","name":"IMG_0002.JPG","role":"primary","sizeBytes":)" +
                std::to_string(file.size) +
                R"(}],"masterItemId":null,"note":null,"primaryItemId":"\/SD1\/DCIM\/100CANON\/IMG_0002.JPG","trigger":"app","type":"event"})"}));
}

TEST_F(CaptureTest, TimedOutCaptureMarksExactlyOneLaterShotAmbiguous) {
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
  sendAndPump(takePicture(1));
  // Exactly 15000 ms is still in time. The limit has to be passed, so the failure comes with the
  // extra millisecond; had it come sooner, takeLines() would have dropped it and the next check
  // would fail.
  advanceAndPump(15000);
  takeLines();
  advanceAndPump(1);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"captureToken":"cap-1","code":"IO_ERROR","deviceId":"canon-usb20-1","error":"No image arrived within 15000 ms of the shutter command.","event":"captureFailed","type":"event"})",
                R"({"detail":"Capture timed out; the camera is still connected.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})"}));
  // The timed-out capture is remembered, since its photo may still turn up and could then be
  // mistaken for one taken with the body's own button.
  EXPECT_EQ(getStateCount("unresolvedCaptures"), 1);

  std::vector<std::string> triggers;
  // The first release uses up the remembered capture: its origin is unknown and it is marked
  // ambiguous. The second finds nothing left to explain it and counts as an ordinary body shot.
  for (int release = 0; release < 2; ++release) {
    edsim::shutter();
    pump();
    if (release == 0) {
      EXPECT_EQ(
          linesContaining(R"("level":"warn")"),
          (std::vector<std::string>{
              "{\"level\":\"warn\",\"msg\":\"frame IMG_0002.JPG arrived after a timed-out capture \xE2\x80\x94 marked ambiguous\",\"type\":\"log\"}"}));
    }
    advanceAndPump(1200);
    for (const auto& j : takeJson()) {
      if (j.value("event", "") == "shot") {
        triggers.push_back(j["trigger"].get<std::string>() +
                           (j["ambiguous"].get<bool>() ? "/ambiguous" : ""));
      }
    }
  }
  EXPECT_EQ(triggers, (std::vector<std::string>{"unknown/ambiguous", "body"}));
  EXPECT_EQ(getStateCount("unresolvedCaptures"), 0);
}

TEST_F(CaptureTest, CameraReportedCaptureErrorEndsCaptureWithoutUnresolvedEntry) {
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
  sendAndPump(takePicture(1));
  takeLines();
  edsim::stateEvent(kEdsStateEvent_CaptureError, 7);
  pump();
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"j({"level":"error","msg":"camera reported a capture error (data 7)","type":"log"})j",
                R"({"captureToken":"cap-1","code":"IO_ERROR","deviceId":"canon-usb20-1","error":"The camera reported a capture error.","event":"captureFailed","type":"event"})",
                R"({"detail":"Capture failed; the camera is still connected.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})"}));
  // The camera itself said the capture failed, so no late photo is expected. Unlike a time-out
  // this leaves no entry, and the next shot would not be marked ambiguous.
  EXPECT_EQ(getStateCount("unresolvedCaptures"), 0);
}

TEST_F(CaptureTest, LinkLossEndsCaptureAndForgetsUnresolvedOnes) {
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
  sendAndPump(takePicture(1));
  advanceAndPump(15001);  // cap-1 times out
  // Now cap-1 is unresolved and cap-2 is in flight, so the loss has to clear both kinds of
  // leftover.
  sendAndPump(takePicture(2));
  takeLines();
  ASSERT_TRUE(edsim::powerOff());
  pump();
  // The capture's failure is written before the device's removal, so a reader still knows the
  // device when it learns how the capture ended.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"log:warn", "captureFailed", "deviceRemoved", "state"}));
  // 20000 ms is well past cap-2's limit of 15000, so a deadline that survived the loss would show
  // here as a second failure.
  advanceAndPump(20000);
  EXPECT_TRUE(linesContaining("captureFailed").empty()) << "no time-out after the loss";
  EXPECT_EQ(getStateCount("unresolvedCaptures"), 0);
}

TEST_F(CaptureTest, ACaptureInFlightEndsOnceWhenItsBodyGoes) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::vector<std::string> kinds;  // of the lines the end writes
    std::string failed;              // the "captureFailed" event among them
  };
  // Builds the expected text with the JSON library, which sorts the keys. It can be compared
  // directly only because no value contains a solidus, which Ebbrin writes escaped and dump() does
  // not.
  const auto failedLine = [](const char* code, const char* error) {
    return json{{"captureToken", "cap-1"}, {"code", code}, {"deviceId", kCam}, {"error", error},
                {"event", "captureFailed"}, {"type", "event"}}
        .dump();
  };
  const std::vector<Case> cases = {
      {"session closed", [this] { sendAndPump(command("closeSession", 2)); },
       {"captureFailed", "sessionClosed", "state", "result"},
       failedLine("NO_SESSION", "The session was closed before an image arrived.")},
      {"body lost",
       [this] {
         ASSERT_TRUE(edsim::unplug());
         // At exactly 15000 ms the capture has not timed out yet, so the loss must be what ends
         // it, with its own code and message.
         advanceAndPump(15000);  // the link probe, just before the capture's deadline
       },
       {"log:warn", "captureFailed", "deviceRemoved", "state"},
       failedLine("DEVICE_NOT_FOUND", "The camera was lost before an image arrived.")},
      {"helper shut down", [this] { teardownAdapter(); }, {"captureFailed"},
       failedLine("NO_SESSION", "The helper shut down before an image arrived.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
    sendAndPump(takePicture(1));
    takeLines();
    c.end();
    // Checked before kinds(), which empties the captured lines.
    EXPECT_EQ(linesContaining("captureFailed"), std::vector<std::string>{c.failed});
    EXPECT_EQ(kinds(), c.kinds);
    EXPECT_EQ(adapter().captureToken, std::nullopt);
    // After the shutdown case the SDK is no longer loaded and there is nothing left to pump. The
    // other cases run on past the deadline to show that the capture does not fail a second time.
    if (adapter().sdkLoaded) {
      advanceAndPump(20000);
      EXPECT_TRUE(linesContaining("captureFailed").empty()) << "exactly one outcome";
    }
    finish();
  }
}

TEST_F(CaptureTest, PhotoAfterDeadlineButBeforeTimeoutCountsAsBody) {
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"silentShutter", true}}));
  sendAndPump(takePicture(1));
  takeLines();
  // Only the clock moves here. The adapter has not had a tick since the deadline passed, so cap-1
  // is still held when the photo comes in.
  advance(15001);
  edsim::shutter();
  pump();  // the file is taken in first, then the tick times the capture out
  // The first two lines are the confirmation that the body's shutter works. The photo was
  // therefore not credited to cap-1, which then fails on its own.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"deviceChanged", "log:info", "itemAdded",
                                               "captureFailed", "state"}));
  advanceAndPump(1200);
  const auto shot = takeJson().at(0);
  // The origin is judged by the deadline, not by whether a token is still held. The shot is not
  // ambiguous either, because cap-1 became unresolved only after the file had been taken in.
  EXPECT_EQ(shot["trigger"], "body");
  EXPECT_EQ(shot["ambiguous"], false);
}

TEST_F(CaptureTest, BodyShutterIsConfirmedOnce) {
  ASSERT_NO_FATAL_FAILURE(openWith());
  edsim::shutter();
  pump();
  const auto first = takeLines();
  // The first body release adds two lines to the photo's own: the changed device record and a log
  // entry. The second release in the same session must bring the photo alone.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(json::parse(first[0])["device"]["bodyTriggerObserved"], true);
  EXPECT_EQ(first[1],
            R"({"level":"info","msg":"body shutter confirmed working on Canon EOS R6","type":"log"})");
  EXPECT_EQ(json::parse(first[2])["event"], "itemAdded");

  edsim::shutter();
  pump();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"itemAdded"}));
  advanceAndPump(1200);
  std::vector<std::string> shots;
  for (const auto& j : takeJson()) shots.push_back(j["captureId"].get<std::string>() + " " +
                                                   j["trigger"].get<std::string>());
  // Both files arrived at the same fake time, so their windows close in one tick. Sorting keeps
  // the check independent of which bundle is written first.
  std::sort(shots.begin(), shots.end());
  EXPECT_EQ(shots, (std::vector<std::string>{"canon-usb20-1/g1 body", "canon-usb20-1/g2 body"}));
}

TEST_F(CaptureTest, RawAndJpegReleaseDeliversTheJpegAndDeclinesTheRaw) {
  // The session sees a JPEG-only body; the body then shoots RAW+JPEG.
  ASSERT_NO_FATAL_FAILURE(openWith(propsWithQuality(kJpegOnly)));
  // Changed on the body after the session has opened, so the adapter first meets RAW when a CR3
  // file arrives, not when it reads the settings at opening.
  ASSERT_TRUE(edsim::update(json{{"props", {{"0x100", kRawAndJpeg}}}}));

  for (int release = 1; release <= 2; ++release) {
    SCOPED_TRACE(release);
    sendAndPump(takePicture(release));
    takeLines();
    pump();
    const auto out = takeJson();
    std::vector<std::string> events;
    for (const auto& j : out) events.push_back(j.value("event", ""));
    // The first CR3 turns canTransferRAW on and the device record is sent again, ahead of the
    // capture's end and the photo. On the second release the flag is already set, so no such line
    // appears.
    if (release == 1) {
      EXPECT_EQ(events, (std::vector<std::string>{"deviceChanged", "state", "itemAdded"}));
      EXPECT_EQ(out[0]["device"]["canTransferRAW"], true);
    } else {
      EXPECT_EQ(events, (std::vector<std::string>{"state", "itemAdded"})) << "RAW announced once";
    }
    EXPECT_EQ(out.back()["item"]["kind"], "jpeg");

    advanceAndPump(1200);
    const auto shot = takeJson().at(0);
    EXPECT_EQ(shot["hasJPEG"], true);
    // The declined CR3 never becomes an item, so the shot describes only what can be fetched: one
    // JPEG, which is also the primary.
    EXPECT_EQ(shot["hasRAW"], false);
    EXPECT_EQ(shot["items"].size(), 1u);
    EXPECT_EQ(shot["primaryItemId"], out.back()["item"]["id"]);
    EXPECT_EQ(shot["items"][0]["role"], "primary");
  }
  // The card starts with IMG_0001, so the two releases make numbers 0002 and 0003. Each CR3
  // request is answered with a cancel instead of being left open.
  EXPECT_EQ(edsim::downloadCancels(),
            (std::vector<std::string>{"DCIM/100CANON/IMG_0002.CR3", "DCIM/100CANON/IMG_0003.CR3"}));
  // One JPEG from each release; the declined RAW files are not counted.
  EXPECT_EQ(getStateCount("pendingItems"), 2);
}

TEST_F(CaptureTest, RawOnlyBodyDeliversNothing) {
  ASSERT_NO_FATAL_FAILURE(openWith(propsWithQuality(kRawOnly)));
  edsim::shutter();
  pump();
  advanceAndPump(1200);
  // Not even the confirmation of the body's shutter is written, though a JPEG from the same button
  // would bring it.
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{"DCIM/100CANON/IMG_0002.CR3"}));
  EXPECT_EQ(getStateCount("pendingItems"), 0);
}

TEST_F(CaptureTest, GroupIdZeroGroupsByBaseName) {
  auto file = [](const char* name) {
    return json{{"path", std::string("DCIM/100CANON/") + name},
                {"size", 1000},
                {"group", 0},
                {"format", "0x3801"},
                {"time", 1765000000}};
  };
  json card = json::array({{{"label", "SD1"},
                            {"files", json::array({file("IMG_0005.JPG"), file("IMG_0005.MOV"),
                                                   file("IMG_0006.JPG")})}}});
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"card", card}, {"groupIds", false}}));
  // The MOV is announced first although the card lists the JPEG first, so the test can tell
  // whether the primary is chosen by kind or merely by arrival.
  for (const char* name : {"IMG_0005.MOV", "IMG_0005.JPG", "IMG_0006.JPG"}) {
    edsim::objectEvent(kEdsObjectEvent_DirItemCreated, std::string("DCIM/100CANON/") + name);
  }
  pump();
  advanceAndPump(1200);
  std::map<std::string, json> shots;
  for (const auto& j : takeJson()) {
    if (j.value("event", "") == "shot") shots[j["captureId"].get<std::string>()] = j;
  }
  ASSERT_EQ(shots.size(), 2u);
  // Without group ids the capture id is "n" plus the file name without its extension, in place of
  // "g" plus a number. IMG_0005.MOV and IMG_0005.JPG thus share one shot, while IMG_0006.JPG gets
  // its own.
  const auto& pair = shots.at("canon-usb20-1/nIMG_0005");
  EXPECT_EQ(pair["primaryItemId"], "/SD1/DCIM/100CANON/IMG_0005.JPG");
  ASSERT_EQ(pair["items"].size(), 2u);
  // Items stay in order of arrival and the role is set apart from it: the MOV is first but
  // "extra", the JPEG second but "primary".
  EXPECT_EQ(pair["items"][0]["name"], "IMG_0005.MOV");
  EXPECT_EQ(pair["items"][0]["role"], "extra");
  EXPECT_EQ(pair["items"][1]["role"], "primary");
  EXPECT_EQ(shots.at("canon-usb20-1/nIMG_0006")["items"].size(), 1u);
}

TEST_F(CaptureTest, RepeatedObjectEventsMakeOneItem) {
  AdapterConfig config = testConfig();
  // The line about the cancelled duplicate has level debug, and the test needs it in the output.
  config.verbose = true;
  ASSERT_NO_FATAL_FAILURE(openWith(json::object(), config));
  const std::string path = "DCIM/100CANON/IMG_0001.JPG";

  // Created on the card, then requested for transfer: the item adopts the request.
  edsim::objectEvent(kEdsObjectEvent_DirItemCreated, path);
  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, path);
  pump();
  EXPECT_EQ(linesContaining("itemAdded").size(), 1u);
  // No download command is sent. After 20000 ms the adapter delivers the file by itself, which it
  // can do only with the transfer request that came second.
  advanceAndPump(20000);  // the backstop delivers it: the request was kept
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
  takeLines();

  // A repeated request for the resolved item is declined.
  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, path);
  pump();
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"level":"debug","msg":"cancelled a duplicate transfer request for IMG_0001.JPG","type":"log"})"}));
  // A single cancel, for the late repeat. The earlier request was taken over by the existing item
  // and not declined as a duplicate.
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{path}));
  // The delivered item is still counted, and the repeated request added no second one.
  EXPECT_EQ(getStateCount("pendingItems"), 1);
}

TEST_F(CaptureTest, ANewFileOnAnEarlierPathIsANewItem) {
  // Two files the camera names alike at one path: a restarted numbering, a swapped card.
  const auto file = [](const char* path, int size, int time) {
    return json{{"path", path}, {"name", "IMG_0005.JPG"}, {"size", size},
                {"group", 0},   {"format", "0x3801"},     {"time", time}};
  };
  ASSERT_NO_FATAL_FAILURE(openWith(json{{"card", json::array({{{"label", "SD1"},
      {"files", json::array({file("DCIM/100CANON/FIRST.JPG", 3000, 1765000000),
                             file("DCIM/100CANON/SECOND.JPG", 4000, 1765090000)})}}})}}));
  const std::string itemId = "/SD1/DCIM/100CANON/IMG_0005.JPG";
  const std::string dir = tmp().path() + "/host";
  const auto download = [&](int id) {
    sendAndPump(json{{"id", id}, {"cmd", "download"}, {"deviceId", kCam}, {"itemId", itemId},
                     {"destDir", dir}}.dump());
  };

  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, "DCIM/100CANON/FIRST.JPG");
  pump();
  // The first file is delivered before the second appears, so the second meets an item that is
  // already resolved. That is the situation in which a repeated request would be cancelled.
  download(1);
  takeLines();

  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, "DCIM/100CANON/SECOND.JPG");
  pump();
  const auto added = linesContaining("itemAdded");
  ASSERT_EQ(added.size(), 1u);
  // The size is that of the second file, so the announcement describes the new photo and not the
  // earlier item under the same id.
  EXPECT_EQ(json::parse(added[0])["item"]["sizeBytes"], 4000);
  EXPECT_TRUE(edsim::downloadCancels().empty()) << "the new file's transfer is not cancelled";
  takeLines();

  download(2);
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0005.JPG"), *edsim::fileBytes("DCIM/100CANON/FIRST.JPG"));
  // The name was taken in the host folder, so the second file is saved with "-2" before its
  // extension and the first one keeps its contents.
  EXPECT_EQ(testsupport::readFile(dir + "/IMG_0005-2.JPG"), *edsim::fileBytes("DCIM/100CANON/SECOND.JPG"));

  // The same file announced again is still a duplicate.
  edsim::objectEvent(kEdsObjectEvent_DirItemRequestTransfer, "DCIM/100CANON/SECOND.JPG");
  pump();
  // This is the only cancel so far. The path alone does not make a duplicate, but the same file
  // coming again does.
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{"DCIM/100CANON/SECOND.JPG"}));
}

TEST_F(CaptureTest, ATransferRequestWithoutASessionIsLoggedByName) {
  // The body's session is still open on its side after the helper dropped it.
  ASSERT_NO_FATAL_FAILURE(openWith());
  edsim::fail("EdsGetPropertyData", EDS_ERR_COMM_DISCONNECTED);
  advanceAndPump(15000);
  ASSERT_TRUE(adapter().devices.empty());
  takeLines();
  ASSERT_EQ(edsim::shutter().size(), 1u);
  pump();
  // The log entry is the sole output: no item is announced for a device the adapter no longer
  // lists. The request is also cancelled on the body, not just ignored.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{logLine(
                             "warn", "declined the transfer of IMG_0002.JPG from canon-usb20-1: "
                                     "no session is open with it")}));
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{"DCIM/100CANON/IMG_0002.JPG"}));
}

}  // namespace
}  // namespace ebbrin::testing
