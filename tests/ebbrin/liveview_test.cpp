// Live view in process, on the fake clock: frames are pulled only while a
// viewer watches, at the pull rate, with the main loop's wait shortened to
// the next frame; a camera that stops sending frames ends live view.
#include <chrono>
#include <thread>

#include "AdapterFixture.h"
#include "http_client.h"

namespace ebbrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kOutputDevice = 0x500;

class LiveViewTest : public AdapterFixture {
 protected:
  // Opens the default body (fields of `overrides` replace the defaults) and
  // starts its live view; the stream's URL.
  std::string startLiveView(const json& overrides = json::object()) {
    openWith(overrides);
    sendAndPump(command("startLiveView", 1));
    const auto result = json::parse(takeLines().back());
    EXPECT_EQ(result.value("ok", false), true) << result.dump();
    return result.value("url", "");
  }

  // A viewer that asks for the stream and then reads nothing.
  void watch(const std::string& url) {
    const auto parsed = testsupport::parseUrl(url);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(viewer_.connect(parsed->host, parsed->port));
    ASSERT_TRUE(viewer_.get(*parsed));
    ASSERT_TRUE(waitForDemand());
  }
  // The viewer goes; the server notices when it next writes a frame, so the
  // loop runs on meanwhile.
  void stopWatching() {
    viewer_.close();
    for (int i = 0; i < 400 && adapter().liveView->server->wanted(); ++i) {
      advanceAndPump(1000.0 / 60);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(adapter().liveView->server->wanted());
  }
  // Waits (real time: the server takes the request on its own threads)
  // until the viewer wants frames.
  bool waitForDemand() {
    for (int i = 0; i < 400; ++i) {
      if (adapter().liveView && adapter().liveView->server->wanted()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static std::size_t pulls() { return edsim::calls("EdsDownloadEvfImage"); }

  testsupport::HttpConnection viewer_;
};

TEST_F(LiveViewTest, FramesArePulledOnlyWhileSomeoneWatchesAtThePullRate) {
  const std::string url = startLiveView();
  EXPECT_EQ(edsim::property(kOutputDevice), std::optional<std::uint32_t>(3u));
  for (int i = 0; i < 5; ++i) advanceAndPump(100);
  EXPECT_EQ(pulls(), 0u) << "nobody watches";
  EXPECT_EQ(adapter().loopWait(50ms), std::chrono::microseconds(50ms));

  adapter().wakeup.waitFor(0ms);  // forget earlier notices
  watch(url);
  EXPECT_TRUE(adapter().wakeup.waitFor(0ms)) << "a new viewer wakes the main loop";
  EXPECT_EQ(adapter().loopWait(50ms), std::chrono::microseconds(0)) << "the first frame is due at once";

  pump();
  EXPECT_EQ(pulls(), 1u);
  pump();
  EXPECT_EQ(pulls(), 1u) << "one pull per frame interval, however often the loop runs";
  const auto wait = adapter().loopWait(50ms);
  EXPECT_GT(wait, 16ms);
  EXPECT_LE(wait, 17ms);
  advanceAndPump(10);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_LE(adapter().loopWait(50ms), 7ms);
  advanceAndPump(7);
  EXPECT_EQ(pulls(), 2u);
  for (int i = 0; i < 60; ++i) advanceAndPump(1000.0 / 60);
  EXPECT_EQ(pulls(), 62u);

  stopWatching();
  const std::size_t pulled = pulls();
  for (int i = 0; i < 5; ++i) advanceAndPump(100);
  EXPECT_EQ(pulls(), pulled);
  EXPECT_EQ(adapter().loopWait(50ms), std::chrono::microseconds(50ms));
  EXPECT_TRUE(linesContaining("liveViewStopped").empty());
}

TEST_F(LiveViewTest, ACameraThatStopsSendingFramesEndsLiveViewAfterFiveSeconds) {
  struct Case {
    const char* what;
    bool capturing;  // a capture in flight: the preview is blacked out
    bool ends;
  };
  const Case cases[] = {
      {"frames refused", false, true},
      {"blacked out by a capture that takes long", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = startLiveView({{"silentShutter", true}});
    watch(url);
    if (c.capturing) sendAndPump(command("takePicture", 2));
    edsim::fail("EdsDownloadEvfImage", EDS_ERR_DEVICE_BUSY, 100000);
    pump();
    for (int i = 0; i < 50; ++i) advanceAndPump(100);
    EXPECT_TRUE(linesContaining("liveViewStopped").empty()) << "not within 5 s";
    advanceAndPump(100);
    advanceAndPump(100);
    const auto stopped = linesContaining("liveViewStopped");
    if (c.ends) {
      EXPECT_EQ(stopped, std::vector<std::string>{
                             R"({"deviceId":"canon-usb20-1","event":"liveViewStopped","reason":"The camera stopped sending live view frames.","type":"event"})"});
      EXPECT_FALSE(adapter().liveView);
      EXPECT_EQ(edsim::property(kOutputDevice), std::optional<std::uint32_t>(1u)) << "the body's screen back";
    } else {
      EXPECT_TRUE(stopped.empty());
      EXPECT_TRUE(adapter().liveView);
    }
    viewer_.close();
    takeLines();
    finish();
  }
}

}  // namespace
}  // namespace ebbrin::testing
