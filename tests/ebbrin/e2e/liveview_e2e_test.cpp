// Live view through the real ebbrin binary: the camera's preview streamed to
// viewers over loopback HTTP while the session runs, a capture in between,
// and the ways live view ends.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "browser.h"
#include "http_client.h"
#include "jpeg_image.h"

namespace ebbrin::testing {
namespace {

using testsupport::MjpegViewer;

// Opens a session on a simulated body, starts live view, and reads the stream and single frames
// over HTTP as a viewer would. Commands and control ops go through HostFixture, while MjpegViewer
// and httpGet talk to the served addresses directly, so both sides of the helper are checked at
// once. A viewer has to be opened before the action that ends live view, since expectStreamEnds
// judges how that open connection finishes. The tests cover a restart, a capture during the
// stream, the ways a stream ends, refusals, and the page in a browser.
constexpr std::uint32_t kOutputDevice = 0x500;
// A bit to be added to the property, not a value to replace it: a body that starts at 1 must read
// 3 while live view runs, and 1 again afterwards.
constexpr std::uint32_t kToPc = 2;

class LiveViewE2ETest : public HostFixture {
 protected:
  // Starts live view on the default body; its "url" and "frameUrl".
  std::pair<std::string, std::string> start() {
    // A missing member becomes an empty string, so it shows up as a failed match or a failed open
    // in the test instead of an exception here.
    const json result = ok({{"cmd", "startLiveView"}});
    return {result.value("url", ""), result.value("frameUrl", "")};
  }

  // Reads what the viewer still has on its way; the stream must then end
  // cleanly, soon.
  void expectStreamEnds(MjpegViewer& viewer) {
    int parts = 0;
    // The loop stops at the first read that yields no part, or after 1000 parts, so a stream that
    // never stops fails instead of hanging the test. ended() then tells a clean end from a timeout
    // or an error.
    while (viewer.next(5s) && ++parts < 1000) {
    }
    EXPECT_TRUE(viewer.ended()) << viewer.error() << " after " << parts << " more parts";
  }

  // Reads `count` parts from the viewer; each must be a JPEG picture unlike
  // the one before it.
  void expectMovingPictures(MjpegViewer& viewer, int count) {
    // Empty for the first part, which has nothing to be compared with: a count of 3 decodes three
    // pictures and makes two comparisons.
    std::optional<testsupport::Image> previous;
    for (int i = 0; i < count; ++i) {
      const auto part = viewer.next(5s);
      // This ASSERT leaves only the helper method, so callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop the test as well.
      ASSERT_TRUE(part) << "part " << i << ": " << viewer.error();
      const auto picture = testsupport::decodeJpeg(*part);
      ASSERT_TRUE(picture) << "part " << i << " is not a JPEG";
      EXPECT_GT(picture->width, 0);
      if (previous) {
        EXPECT_GT(picture->differenceFrom(*previous), 0.0) << "part " << i << " repeats the last";
      }
      previous = picture;
    }
  }
};

TEST_F(LiveViewE2ETest, StartsStreamsStopsAndStartsAgain) {
  startOpen(worldWith({body()}));
  // Read before live view starts, because both later checks are relative to it: this value with
  // the PC bit added, then this value alone.
  const std::uint32_t before = property(kOutputDevice);

  const auto [url, frameUrl] = start();
  // The port may be any number, and the path must hold a part of at least 22 URL-safe characters.
  // Either file name passes for either address, so the two checks on the last path segment pin
  // which is which.
  const std::regex served(R"(http://127\.0\.0\.1:\d+/[0-9A-Za-z_-]{22,}/(live\.mjpg|frame\.jpg))");
  EXPECT_TRUE(std::regex_match(url, served)) << url;
  EXPECT_TRUE(std::regex_match(frameUrl, served)) << frameUrl;
  EXPECT_EQ(url.substr(url.rfind('/')), "/live.mjpg");
  EXPECT_EQ(frameUrl.substr(frameUrl.rfind('/')), "/frame.jpg");
  EXPECT_EQ(property(kOutputDevice), before | kToPc) << "the PC added, the body's own screen kept";
  EXPECT_EQ(start(), std::make_pair(url, frameUrl)) << "asked again, the same stream";

  const auto frame = testsupport::httpGet(frameUrl);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->header("content-type"), "image/jpeg");
  EXPECT_TRUE(testsupport::decodeJpeg(frame->body));

  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(url));
  ASSERT_NO_FATAL_FAILURE(expectMovingPictures(viewer, 10));

  ok({{"cmd", "stopLiveView"}});
  expectStreamEnds(viewer);
  EXPECT_EQ(property(kOutputDevice), before) << "the body's own setting given back";
  // An empty result is what is wanted: the request must get no answer at all, not an error status.
  EXPECT_FALSE(testsupport::httpGet(frameUrl, 1s)) << "nothing serves there any more";
  ok({{"cmd", "stopLiveView"}});  // not running: nothing to do

  // The new addresses are used as returned and not compared with the first pair; only the moving
  // pictures matter.
  const auto [again, againFrame] = start();
  MjpegViewer second;
  ASSERT_TRUE(second.open(again));
  ASSERT_NO_FATAL_FAILURE(expectMovingPictures(second, 5));
  ok({{"cmd", "stopLiveView"}});
  endAndCheckHandles();
}

TEST_F(LiveViewE2ETest, APictureTakenDuringLiveViewIsDeliveredAndThePreviewComesBack) {
  startOpen(worldWith({body()}));
  const auto [url, frameUrl] = start();
  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(url));
  // Three parts are read first so that the preview is known to be running when the shutter fires.
  ASSERT_NO_FATAL_FAILURE(expectMovingPictures(viewer, 3));

  ok({{"cmd", "takePicture"}});
  const auto added = event("itemAdded");
  ASSERT_TRUE(added);
  const json done = ok({{"cmd", "download"}, {"itemId", (*added)["item"]["id"]}, {"destDir", tmp().file("photos")}});
  const auto photo = testsupport::decodeJpeg(testsupport::readFile(done.value("path", "")));
  ASSERT_TRUE(photo);

  // The viewer is still the connection opened before the shot, so the stream has to survive the
  // capture without the host connecting again.
  ASSERT_NO_FATAL_FAILURE(expectMovingPictures(viewer, 5));
  ok({{"cmd", "stopLiveView"}});
  endAndCheckHandles();
}

TEST_F(LiveViewE2ETest, EndsWithAnEventWhenTheSessionClosesOrTheBodyGoes) {
  startOpen(worldWith({body()}));
  const std::string lost = "Lost the link to Canon EOS R6. Looking for it again.";
  // One way for live view to end. The action's key decides its route: "cmd" goes to the helper as
  // a command, "op" to the simulated body through the control socket.
  struct Ending {
    const char* what;
    json action;  // a command, or a control op
    // Any one of these is accepted, for endings where more than one reason can legitimately win.
    std::set<std::string> reasons;
  };
  const Ending endings[] = {
      {"session closed", {{"cmd", "closeSession"}, {"deviceId", kCam}}, {"The session with the camera was closed."}},
      // libgphoto2's layer reports every lost link as the body's shutdown.
      {"unplugged", {{"op", "unplug"}},
       onGphoto2() ? std::set<std::string>{"The camera powered down or was unplugged.", lost}
                   : std::set<std::string>{lost}},
      // The body's notice and the failing frame pull race each other.
      {"powered off", {{"op", "powerOff"}}, {"The camera powered down or was unplugged.", lost}},
  };
  // Each round needs an open session at its start, so each has to restore one before it finishes.
  for (const auto& e : endings) {
    SCOPED_TRACE(e.what);
    const auto [url, frameUrl] = start();
    MjpegViewer viewer;
    ASSERT_TRUE(viewer.open(url));
    ASSERT_NO_FATAL_FAILURE(expectMovingPictures(viewer, 2));
    if (e.action.contains("cmd")) {
      ok(e.action);
    } else {
      op(e.action);
      // Marks a body that left with its session still open; it applies to the two control ops and
      // not to closeSession, after which the body is still there.
      pulledInSession();
    }
    const auto stopped = event("liveViewStopped");
    ASSERT_TRUE(stopped);
    // The reason is checked against the set first and then put into the expected event, so the
    // full comparison pins every other member whichever reason came.
    const std::string reason = stopped->value("reason", "");
    EXPECT_EQ(e.reasons.count(reason), 1u) << reason;
    EXPECT_EQ(stopped->dump(), json({{"deviceId", kCam}, {"event", "liveViewStopped"}, {"reason", reason},
                                     {"type", "event"}})
                                   .dump());
    expectStreamEnds(viewer);

    // Back to a session for the next ending.
    if (e.action.contains("cmd")) {
      // After closeSession the body is still plugged in, so a command reopens it. After an unplug
      // or power-off a body is plugged in again, and its session opens without a command.
      ok({{"cmd", "openSession"}});
    } else {
      op({{"op", "plug"}, {"body", body()}});
    }
    ASSERT_TRUE(event("sessionOpened"));
  }
  endAndCheckHandles();
}

TEST_F(LiveViewE2ETest, RefusedWithTheReason) {
  startOpen(worldWith({body()}));
  struct Refusal {
    const char* what;
    json command;
    // Closes the session before the command is sent. Nothing reopens it, so the entry that sets
    // this has to stay last in the table.
    bool closeFirst;
    std::string code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"no device", {{"cmd", "startLiveView"}}, false, "INTERNAL", "deviceId required"},
      {"an unknown device", {{"cmd", "startLiveView"}, {"deviceId", "canon-x"}}, false, "DEVICE_NOT_FOUND",
       "no such device: canon-x"},
      {"stopping on an unknown device", {{"cmd", "stopLiveView"}, {"deviceId", "canon-x"}}, false,
       "DEVICE_NOT_FOUND", "no such device: canon-x"},
      {"no session", {{"cmd", "startLiveView"}, {"deviceId", kCam}}, true, "NO_SESSION",
       std::string("session not open for ") + kCam},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.closeFirst) ok({{"cmd", "closeSession"}});
    // Sent through host().command and not ok(), whose startLiveView works without naming a device;
    // here a missing deviceId must stay missing to get its refusal. No answer at all becomes an
    // empty object, which fails both checks.
    const json result = host().command(r.command).value_or(json::object());
    EXPECT_EQ(result.value("code", ""), r.code) << result.dump();
    EXPECT_EQ(result.value("error", ""), r.message) << result.dump();
  }

  // A body without live view.
  op({{"op", "plug"}, {"body", body({{"port", "usb 3/4"}, {"liveView", false}})}});
  ASSERT_TRUE(event("sessionOpened"));
  const json none = send({{"cmd", "startLiveView"}, {"deviceId", cameraIdOf("usb 3/4")}});
  EXPECT_EQ(none.value("code", ""), "UNSUPPORTED") << none.dump();
  // rfind with position 0 tests only the beginning, so the message may go on after these words.
  EXPECT_EQ(none.value("error", "").rfind("Canon EOS R6 has no live view", 0), 0u) << none.dump();
  endAndCheckHandles();
}

TEST_F(LiveViewE2ETest, TheViewerPageShowsTheMovingPreviewInABrowser) {
  if (testsupport::chromiumPath().empty()) GTEST_SKIP() << "no Chromium on this machine";
  startOpen(worldWith({body()}));
  const auto [url, frameUrl] = start();
  const std::string page = url.substr(0, url.rfind('/') + 1);
  std::string why;
  const auto shots = testsupport::screenshots(page, 2, 1s, {}, &why);
  // Checked before the pictures are used, because shots[0] and shots[1] are indexed below.
  ASSERT_EQ(shots.size(), 2u) << why;
  // The page is black; a frame fills most of it, and moves on.
  for (const auto& shot : shots) EXPECT_GT(shot.shareAbove(40), 0.5) << "no frame on the page";
  EXPECT_GT(shots[1].differenceFrom(shots[0]), 0.0005) << "the two screenshots show the same frame";
  ok({{"cmd", "stopLiveView"}});
  endAndCheckHandles();
}

}  // namespace
}  // namespace ebbrin::testing
