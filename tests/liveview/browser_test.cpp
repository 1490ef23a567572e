// The viewer page in a real browser: headless Chromium shows the stream
// while a publisher feeds it changing JPEGs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser.h"
#include "liveview/LiveViewServer.h"
#include "sim/jpeg.h"

namespace {

using namespace std::chrono_literals;

TEST(LiveViewBrowser, ViewerPageShowsTheChangingStream) {
  if (testsupport::chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed: no browser test";
  std::string error;
  auto server = liveview::Server::start({}, &error);
  ASSERT_TRUE(server) << error;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (std::uint64_t n = 1; !stop; ++n) {
      sim::JpegSpec spec;
      spec.body = "Viewer";
      spec.frame = n;
      spec.time = 1700000000 + static_cast<std::int64_t>(n);
      spec.width = 320;
      spec.height = 240;
      server->publish(sim::makeJpeg(spec));
      std::this_thread::sleep_for(50ms);
    }
  });
  testsupport::ScreenshotOptions options;
  options.width = 640;
  options.height = 480;
  const auto shots = testsupport::screenshots(server->pageUrl(), 2, 1000ms, options, &error);
  stop = true;
  publisher.join();
  ASSERT_EQ(shots.size(), 2u) << error;
  for (const auto& shot : shots) {
    ASSERT_EQ(shot.width, 640);
    // The page is black; a frame fills most of it.
    EXPECT_GT(shot.shareAbove(40), 0.5) << "no frame on the page";
  }
  EXPECT_GT(shots[0].differenceFrom(shots[1]), 0.0005) << "the two screenshots show the same frame";
}

}  // namespace
