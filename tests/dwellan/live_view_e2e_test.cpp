// Live view through the real program: starting, streaming, stopping and
// starting again; what the server lets through; live view beside a capture;
// the ends that the host is told of; and the viewer page in a real browser.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <memory>
#include <thread>

#include "browser.h"
#include "e2e_support.h"
#include "http_client.h"

using namespace dwellan_e2e;

namespace {

struct LiveUrls {
  std::string url, frameUrl;
  std::string page() const { return url.substr(0, url.size() - std::string("live.mjpg").size()); }
};

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Decodes a whole JPEG; nullopt when libjpeg cannot.
std::optional<Picture> decodeJpeg(const std::string& bytes) {
  struct Error {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } err;
  Picture p;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr, int) {};
  jpeg_create_decompress(&cinfo);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  p.width = static_cast<int>(cinfo.output_width);
  p.height = static_cast<int>(cinfo.output_height);
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = &p.rgb[static_cast<std::size_t>(cinfo.output_scanline) * p.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

class LiveView : public DwellanSession {
 protected:
  LiveUrls start(std::int64_t id) {
    std::string line = result(R"({"id":)" + std::to_string(id) + R"(,"cmd":"startLiveView"})", id);
    json j = parse(line);
    EXPECT_EQ(j.value("ok", false), true) << line;
    LiveUrls urls{j.value("url", ""), j.value("frameUrl", "")};
    EXPECT_EQ(line, resultOk(id, R"("url":")" + urls.url + R"(","frameUrl":")" + urls.frameUrl + "\""));
    return urls;
  }
  // Frames the SDK pulled: on libgphoto2 each is a GetObject of the body's
  // preview object.
  std::size_t pulls() {
    return op({{"op", "stats"}})["calls"].value(onGphoto2() ? "GetObject" : "GetLiveViewImage", std::size_t{0});
  }
};

// `count` frames from a viewer, each a whole JPEG that decodes, each showing
// a newer picture than the one before.
void expectFreshFrames(MjpegViewer& viewer, int count) {
  std::optional<Picture> last;
  for (int i = 0; i < count; ++i) {
    auto frame = viewer.next(3000ms);
    ASSERT_TRUE(frame) << viewer.error();
    auto picture = decodeJpeg(*frame);
    ASSERT_TRUE(picture) << "frame " << i << " does not decode";
    if (last) {
      EXPECT_NE(picture->rgb, last->rgb) << "frame " << i << " repeats the one before";
    }
    last = std::move(picture);
  }
}

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> otherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

TEST_F(LiveView, StartsStreamsStopsAndStartsAgain) {
  launch(sonyWorld({sonyBody()}));
  LiveUrls urls = start(2);
  EXPECT_EQ(urls.url.rfind("http://127.0.0.1:", 0), 0u) << urls.url;
  EXPECT_EQ(urls.frameUrl, urls.url.substr(0, urls.url.size() - 9) + "frame.jpg");
  LiveUrls again = start(3);  // running: the same addresses
  EXPECT_EQ(again.url, urls.url);

  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(urls.url));
  EXPECT_EQ(viewer.head().status, 200);
  expectFreshFrames(viewer, 5);
  auto single = httpGet(urls.frameUrl);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 200);
  EXPECT_TRUE(decodeJpeg(single->body));

  EXPECT_EQ(result(R"({"id":4,"cmd":"stopLiveView"})", 4), resultOk(4));
  while (viewer.next(3000ms)) {
  }
  EXPECT_TRUE(viewer.ended()) << "the stream did not end: " << viewer.error();
  EXPECT_FALSE(httpGet(urls.frameUrl, 1000ms));
  EXPECT_EQ(result(R"({"id":5,"cmd":"stopLiveView"})", 5), resultOk(5));  // not running: ok too

  LiveUrls second = start(6);
  EXPECT_NE(second.url, urls.url);
  MjpegViewer another;
  ASSERT_TRUE(another.open(second.url));
  expectFreshFrames(another, 3);
  EXPECT_TRUE(proc.quietFor(300ms));  // stopping on request is no event
  shutdownClean();
}

TEST_F(LiveView, ServesOnlyItsOwnPathsOnLoopbackAndAtMostEightStreams) {
  launch(sonyWorld({sonyBody()}));
  LiveUrls urls = start(2);
  auto parsed = parseUrl(urls.url);
  ASSERT_TRUE(parsed);
  const std::string token = parsed->path.substr(1, parsed->path.find('/', 1) - 1);
  EXPECT_GE(token.size(), 32u);  // 128 bits at least
  std::string wrong = urls.url;
  wrong.replace(wrong.find(token), token.size(), std::string(token.size(), 'a'));
  auto notFound = httpGet(wrong);
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);

  if (auto address = otherAddress()) {
    HttpConnection outside;
    EXPECT_FALSE(outside.connect(*address, parsed->port)) << "reachable on " << *address;
  }

  std::vector<std::unique_ptr<MjpegViewer>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<MjpegViewer>());
    ASSERT_TRUE(viewers.back()->open(urls.url)) << i;
    EXPECT_EQ(viewers.back()->head().status, 200) << i;
  }
  auto ninth = httpGet(urls.url);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 503);
  for (auto& v : viewers) EXPECT_TRUE(v->next(3000ms)) << v->error();
  shutdownClean();
}

// Frames are pulled only while someone watches: nobody watching costs no
// calls into the SDK.
TEST_F(LiveView, PullsFramesOnlyWhileSomeoneWatches) {
  launch(sonyWorld({sonyBody()}));
  LiveUrls urls = start(2);
  std::size_t idle = pulls();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls(), idle);
  {
    MjpegViewer viewer;
    ASSERT_TRUE(viewer.open(urls.url));
    ASSERT_TRUE(viewer.next(3000ms)) << viewer.error();
  }
  // The closed stream is noticed, and a pull already under way ends (on
  // libgphoto2 the layer goes on pulling for 200 ms after the last request).
  std::this_thread::sleep_for(1000ms);
  std::size_t after = pulls();
  EXPECT_GT(after, idle);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls(), after);
  shutdownClean();
}

// The shutter works while live view runs; the photo arrives as without it
// and the preview comes back.
TEST_F(LiveView, SurvivesACapture) {
  launch(sonyWorld({sonyBody()}));
  LiveUrls urls = start(2);
  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(urls.url));
  ASSERT_TRUE(viewer.next(3000ms));
  Lines shot = command(R"({"id":3,"cmd":"takePicture"})", 3);
  EXPECT_EQ(shot.back(), resultOk(3));
  std::string added = among(shot, "\"itemAdded\"");
  json item = parse(added)["item"];
  ASSERT_TRUE(item.is_object()) << added;
  const std::string name = item["id"];
  EXPECT_EQ(result(R"({"id":4,"cmd":"download","itemId":")" + name + R"(","destDir":")" + dir.file("photos") + "\"}", 4),
            resultOk(4, R"("path":")" + dir.file("photos") + "/" + name + R"(","bytes":)" +
                            std::to_string(item["sizeBytes"].get<std::size_t>())));
  EXPECT_TRUE(decodeJpeg(readFile(dir.file("photos") + "/" + name)));
  expectFreshFrames(viewer, 3);
  shutdownClean();
}

// Live view that ends without stopLiveView is reported, and its streams end.
struct Ending {
  const char* name;
  std::string action;  // "close", "unplug" or "fail"
  std::string reason;
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class LiveViewEnds : public ::testing::TestWithParam<Ending>, public SessionDriver {};

TEST_P(LiveViewEnds, WithTheEventAndItsStreamsClosed) {
  const Ending& e = GetParam();
  launch(sonyWorld({sonyBody()}));
  std::string line = result(R"({"id":2,"cmd":"startLiveView"})", 2);
  const std::string url = parse(line).value("url", "");
  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(url)) << line;
  ASSERT_TRUE(viewer.next(3000ms));
  if (e.action == "close") {
    proc.writeLine(R"({"id":3,"cmd":"closeSession"})");
  } else if (e.action == "unplug") {
    op({{"op", "unplug"}});
  } else if (onGphoto2()) {
    op({{"op", "fail"}, {"call", "GetObject"}, {"code", "0x2002"}, {"times", 100000}});
  } else {
    op({{"op", "fail"}, {"call", "GetLiveViewImage"}, {"code", "0x8000"}, {"times", 100000}});
  }
  EXPECT_EQ(next("liveViewStopped", 10000ms),
            R"({"type":"event","event":"liveViewStopped","deviceId":"sony-D12345678","reason":")" + e.reason + "\"}");
  while (viewer.next(3000ms)) {
  }
  EXPECT_TRUE(viewer.ended()) << viewer.error();
  if (e.action == "unplug") op({{"op", "plug"}, {"body", sonyBody()}});
  shutdownClean();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LiveViewEnds,
    ::testing::Values(Ending{"SessionClosed", "close", "The session with the camera was closed."},
                      Ending{"BodyUnplugged", "unplug", "The camera was disconnected."},
                      Ending{"FramesFail", "fail", "The camera stopped sending live view frames."}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(LiveView, NeedsASessionAndABodyWithLiveView) {
  launch(sonyWorld({sonyBody({{"liveView", false}})}), /*open=*/false);
  EXPECT_EQ(result(R"({"id":2,"cmd":"startLiveView"})", 2), resultFail(2, "session not open", "NO_SESSION"));
  ASSERT_EQ(result(R"({"id":1,"cmd":"openSession"})", 1), resultOk(1));
  EXPECT_EQ(result(R"({"id":3,"cmd":"startLiveView"})", 3), resultFail(3, "camera has no live view", "UNSUPPORTED"));
  // A refused start is the SDK's own answer.
  if (onGphoto2()) return shutdownClean();
  op({{"op", "fail"}, {"call", "GetLiveViewImageInfo"}, {"code", "0x8402"}});
  EXPECT_EQ(result(R"({"id":4,"cmd":"startLiveView"})", 4),
            resultFail(4, "live view did not start (0x8402)", "DEVICE_BUSY"));
  shutdownClean();
}

// The viewer page in headless Chromium: two screenshots a second apart both
// show a frame, and they differ.
TEST_F(LiveView, ViewerPageShowsTheBodyInABrowser) {
  if (chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed: no browser test";
  launch(sonyWorld({sonyBody()}));
  LiveUrls urls = start(2);
  ScreenshotOptions options;
  std::string error;
  const auto shots = screenshots(urls.page(), 2, 1000ms, options, &error);
  ASSERT_EQ(shots.size(), 2u) << error;
  for (const auto& shot : shots) EXPECT_GT(shot.shareAbove(40), 0.3) << "no frame on the page";
  EXPECT_GT(shots[0].differenceFrom(shots[1]), 0.0005) << "the two screenshots show the same frame";
  shutdownClean();
}
