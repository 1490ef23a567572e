// Live view: frames by time, the buffer a frame needs, blackout around a
// capture, bodies without live view and injected failures.
#include <mutex>

#include "recorder.h"
#include "fake_live_clock.h"

namespace crsdktest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using testsupport::FakeLiveClock;

class CrSimLiveView : public StandIn {
 protected:
  // A frame into a buffer of `size` bytes: the result, and the frame number
  // drawn into the picture ("" when none came).
  std::pair<SCRSDK::CrError, std::string> pull(SCRSDK::CrDeviceHandle h, std::size_t size) {
    std::vector<std::uint8_t> buffer(size);
    SCRSDK::CrImageDataBlock block;
    block.SetSize(static_cast<std::uint32_t>(size));
    block.SetData(buffer.data());
    SCRSDK::CrError e = SCRSDK::GetLiveViewImage(h, &block);
    if (e != 0) return {e, ""};
    EXPECT_EQ(block.GetImageData(), buffer.data());
    std::string jpeg(reinterpret_cast<const char*>(block.GetImageData()), block.GetImageSize());
    EXPECT_EQ(jpeg.compare(0, 2, "\xFF\xD8"), 0);
    EXPECT_EQ(jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9"), 0);
    EXPECT_NE(jpeg.find("ILCE-7M4"), std::string::npos);
    auto at = jpeg.find(";frame=");
    std::string number = jpeg.substr(at + 7, jpeg.find(';', at + 1) - at - 7);
    EXPECT_EQ(number, std::to_string(block.GetFrameNo()));
    return {e, number};
  }
};

TEST_F(CrSimLiveView, NewestFrameByTimeOnceEachAndDarkAroundACapture) {
  FakeLiveClock clock;
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  SCRSDK::CrImageInfo info;
  ASSERT_EQ(SCRSDK::GetLiveViewImageInfo(h, &info), 0u);
  const std::size_t size = info.GetBufferSize();
  EXPECT_GE(size, 1024u * 680u);
  using Pull = std::pair<SCRSDK::CrError, std::string>;
  const Pull none{SCRSDK::CrError_Api_NoNewFrame, ""};

  EXPECT_EQ(pull(h, size), none);  // the first frame is not due yet
  clock.advance(40ms);
  EXPECT_EQ(pull(h, size), Pull(0, "1"));
  EXPECT_EQ(pull(h, size), none);  // nothing newer
  clock.advance(1000ms);
  EXPECT_EQ(pull(h, size), Pull(0, "31"));  // the newest, not a backlog
  ASSERT_TRUE(crsim::shutter());
  clock.advance(100ms);
  EXPECT_EQ(pull(h, size), none);
  clock.advance(200ms);
  EXPECT_EQ(pull(h, size), Pull(0, "40"));

  clock.advance(40ms);
  EXPECT_EQ(pull(h, 16), Pull(SCRSDK::CrError_InvalidParameter, ""));
  crsim::fail("GetLiveViewImage", 0x8F01);
  EXPECT_EQ(pull(h, size), Pull(0x8F01, ""));
  EXPECT_EQ(pull(h, size), Pull(0, "41"));
  ASSERT_TRUE(crsim::unplug());
  EXPECT_EQ(pull(h, size), Pull(SCRSDK::CrError_Connect_Disconnected, ""));
  close(h);
}

TEST_F(CrSimLiveView, ABodyWithoutLiveViewAnswersNotSupported) {
  crsim::reset(world({body({{"liveView", false}})}));
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  SCRSDK::CrImageInfo info;
  EXPECT_EQ(SCRSDK::GetLiveViewImageInfo(h, &info), SCRSDK::CrError_NotSupported);
  EXPECT_EQ(pull(h, 1 << 20).first, SCRSDK::CrError_NotSupported);
  close(h);
}

}  // namespace
}  // namespace crsdktest
