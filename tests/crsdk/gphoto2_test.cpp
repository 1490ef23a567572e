// The seam on libgphoto2 (crsdk_gphoto2), in process, driving the simulated
// Alpha through the distribution's libgphoto2 and the stand-in libusb: what
// the layer announces, its callbacks, photos in the spool, lost links, and
// after each test every libgphoto2 object freed once and every USB device
// closed with its interface released.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "crgp/CrGphoto2.h"
#include "crsdk/CrSdk.h"
#include "helper_process.h"
#include "ptpsim/usb_host.h"
#include "sim/world.h"
#include "worker.h"

using nlohmann::json;
using namespace std::chrono_literals;
using namespace SCRSDK;

namespace {

std::string hex(const char* what, std::uint32_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s 0x%x", what, code);
  return buf;
}

class Recorder : public IDeviceCallback {
 public:
  void OnConnected(std::uint32_t) override { add("connected"); }
  void OnDisconnected(std::uint32_t error) override { add(hex("disconnected", error)); }
  void OnCompleteDownload(char* filename, std::uint32_t) override { add(std::string("download ") + filename); }
  void OnWarning(std::uint32_t warning) override { add(hex("warning", warning)); }
  void OnError(std::uint32_t error) override { add(hex("error", error)); }
  void OnPropertyChanged() override {}

  // Waits until a line equal to `line` (or starting with it, when `prefix`)
  // has arrived; the lines so far either way.
  std::string last(const std::string& line) {
    auto lines = waitFor(line);
    return lines.empty() ? "<none>" : lines.back();
  }
  std::vector<std::string> waitFor(const std::string& line, bool prefix = false,
                                   std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
      return false;
    });
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  void add(std::string line) {
    // The layer raises every callback from its own thread.
    if (!crgp::detail::worker().onThread()) line += " (off the layer's thread)";
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

json sonyBody() { return sim::defaultSonySection()["bodies"][0]; }

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

class GphotoLayer : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // libgphoto2 keeps what it allocates in camlibs it unloads, where no
    // suppression can name it; the bodies' threads are still checked.
    __lsan_disable();
#endif
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("TETHER_SIM_CONTROL", dir_.file("control.sock").c_str(), 1);
    setenv("TETHER_SIM_REPORT", dir_.file("report.json").c_str(), 1);
    ptpsim::usb::setRigFactory(nullptr);
    // libgphoto2's own log on stderr with TETHER_GP_DEBUG set.
    void (*toStderr)(const char*, void*) = [](const char* text, void*) { std::fprintf(stderr, "%s\n", text); };
    SetLogHandler(std::getenv("TETHER_GP_DEBUG") ? toStderr : nullptr, nullptr);
    ::mkdir(spool().c_str(), 0700);
  }

  void useWorld(const json& world) {
    setenv("TETHER_SIM_WORLD", testsupport::writeJsonFile(dir_.file("world.json"), world).c_str(), 1);
  }

  std::string spool() const { return dir_.file("spool"); }

  // After the layer is released: every libgphoto2 object freed exactly once,
  // and the bus saw every device it opened closed and its interface released.
  void TearDown() override {
    if (handle_) (void)ReleaseDevice(handle_);
    if (info_) info_->Release();
    (void)SCRSDK::Release();
    crgp::Accounting a = crgp::accounting();
    EXPECT_TRUE(a.live.empty()) << testing::PrintToString(a.live);
    EXPECT_EQ(a.badFrees, 0u);
    EXPECT_EQ(a.made, a.freed);
    ASSERT_TRUE(ptpsim::usb::releaseRig());
    for (const char* name : {"TETHER_SIM_WORLD", "TETHER_SIM_CONTROL", "TETHER_SIM_REPORT"}) unsetenv(name);
    json usb = testsupport::parse(testsupport::readFile(dir_.file("report.json")))["usb"];
    EXPECT_EQ(usb["devicesOpened"].get<int>(), usb["devicesClosed"].get<int>() + unplugged_) << usb;
    EXPECT_EQ(usb["interfacesClaimed"].get<int>(), usb["interfacesReleased"].get<int>() + unplugged_) << usb;
    EXPECT_EQ(usb["transfersOutstanding"], 0) << usb;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }

  // The first entry of an enumeration as one line, or "none".
  std::string firstEntry() {
    ICrEnumCameraObjectInfo* list = nullptr;
    if (EnumCameraObjects(&list) != 0 || !list) return "error";
    std::string line = "none";
    if (const ICrCameraObjectInfo* e = list->GetCameraObjectInfo(0)) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "%s|%s|0x%04x|%s|type %u|status %u|%s|count %u", e->GetName(), e->GetModel(),
                    e->GetUsbPid(), std::string(reinterpret_cast<const char*>(e->GetId()), e->GetIdSize()).c_str(),
                    e->GetIdType(), e->GetConnectionStatus(), e->GetAdaptorName(), list->GetCount());
      line = buf;
      info_ = CreateCameraObjectInfo(e->GetName(), e->GetModel(), e->GetUsbPid(), e->GetId(), e->GetIdSize(),
                                     e->GetIdType(), e->GetConnectionStatus(), e->GetAdaptorName(),
                                     e->GetPairingNecessity(), e->GetSshSupport());
    }
    list->Release();
    return line;
  }

  // The first entry once the layer's detection has found one (it opens the
  // bodies it finds after Init returns).
  std::string awaitEntry() {
    std::string line = firstEntry();
    for (int i = 0; i < 100 && line == "none"; ++i) {
      std::this_thread::sleep_for(100ms);
      line = firstEntry();
    }
    return line;
  }

  // Init, the body enumerated, connected, its spool set.
  void connect() {
    ASSERT_TRUE(Init(0));
    ASSERT_NE(awaitEntry(), "none");
    ASSERT_EQ(Connect(info_, &recorder_, &handle_), CrError_None);
    ASSERT_EQ(recorder_.last("connected"), "connected");
    ASSERT_EQ(SetSaveInfo(handle_, spool().c_str(), "", -1), CrError_None);
    recorder_.clear();
  }

  json control(const json& request) {
    json answer = ptpsim::usb::control(request);
    EXPECT_EQ(answer.value("ok", false), true) << request << " " << answer;
    return answer;
  }

  std::uint64_t property(std::uint32_t code, CrError* error = nullptr) {
    CrDeviceProperty* props = nullptr;
    std::int32_t count = 0;
    CrError e = GetSelectDeviceProperties(handle_, 1, &code, &props, &count);
    if (error) *error = e;
    std::uint64_t v = e == 0 && count == 1 ? props[0].GetCurrentValue() : ~0ull;
    if (props) (void)ReleaseDeviceProperties(handle_, props);
    return v;
  }

  testsupport::TempDir dir_;
  Recorder recorder_;
  ICrCameraObjectInfo* info_ = nullptr;
  CrDeviceHandle handle_ = 0;
  int unplugged_ = 0;  // bodies unplugged under an open session
};

TEST_F(GphotoLayer, AnnouncesSonyBodiesOnlyWithTheSerialOfTheirDeviceInfo) {
  // A Canon body on the same bus is never announced.
  json world = {{"canon", sim::defaultCanonSection()}, {"sony", {{"bodies", {sonyBody()}}}}};
  useWorld(world);
  ASSERT_TRUE(Init(0));
  EXPECT_EQ(awaitEntry(), "ILCE-7M4|ILCE-7M4|0x0da7|D12345678|type 1|status 1|USB|count 1");
  EXPECT_STREQ(GetPlatformName(), "linux");
}

TEST_F(GphotoLayer, PressAndReleaseDeliverThePhotoIntoTheSpool) {
  useWorld({{"sony", {{"bodies", {sonyBody()}}}}});
  connect();
  ASSERT_EQ(SendCommand(handle_, CrCommandId_Release, CrCommandParam_Down), CrError_None);
  ASSERT_EQ(SendCommand(handle_, CrCommandId_Release, CrCommandParam_Up), CrError_None);
  auto lines = recorder_.waitFor("download ", true);
  auto files = filesIn(spool());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"warning 0x20011", "download " + spool() + "/" + files[0]}));
  // The body's own bytes, under a name of the layer's.
  json taken = control({{"op", "release"}, {"id", "D12345678"}});
  ASSERT_EQ(taken["files"].size(), 1u) << taken;
  json bytes = control({{"op", "file"}, {"id", "D12345678"}, {"name", taken["files"][0]["name"]}});
  EXPECT_EQ(testsupport::readFile(spool() + "/" + files[0]), testsupport::fromBase64(bytes["data"].get<std::string>()));
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".JPG");
}

// With the host reading the log, libgphoto2's lines come around the press
// and release, and photos and live-view frames move with no log function
// registered (one would have libgphoto2 format a hex dump of every block).
TEST_F(GphotoLayer, NoLogFunctionIsRegisteredWhileImageDataMoves) {
  struct Log {
    std::mutex m;
    std::vector<std::string> lines;
  } log;
  SetLogHandler(
      [](const char* text, void* context) {
        auto* l = static_cast<Log*>(context);
        std::lock_guard<std::mutex> g(l->m);
        l->lines.emplace_back(text);
      },
      &log);
  auto take = [&log] {
    std::lock_guard<std::mutex> g(log.m);
    return std::exchange(log.lines, {});
  };
  const std::size_t loggedBefore = crgp::accounting().imageCallsLogged;
  useWorld({{"sony", {{"bodies", {sonyBody()}}}}});
  connect();
  (void)take();
  ASSERT_EQ(SendCommand(handle_, CrCommandId_Release, CrCommandParam_Down), CrError_None);
  ASSERT_EQ(SendCommand(handle_, CrCommandId_Release, CrCommandParam_Up), CrError_None);
  recorder_.waitFor("download ", true);
  auto files = filesIn(spool());
  ASSERT_EQ(files.size(), 1u);
  CrImageInfo info;
  EXPECT_EQ(GetLiveViewImageInfo(handle_, &info), CrError_None);
  const std::vector<std::string> lines = take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "photo capt0000.jpg into " + spool() + "/" + files[0]), lines.end())
      << testing::PrintToString(lines);
  // libgphoto2's own, from the press: the half press sent.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ptp_usb_sendreq: Sending PTP_OC 0x9207 (SetControlDeviceB) (0xd2c1) request..."),
            lines.end())
      << testing::PrintToString(lines);
  EXPECT_EQ(crgp::accounting().imageCallsLogged, loggedBefore);
}

TEST_F(GphotoLayer, LostLinkIsReportedAndTheSameHandleComesBack) {
  useWorld({{"sony", {{"bodies", {sonyBody()}}}}});
  connect();
  control({{"op", "unplug"}, {"id", "D12345678"}});
  // libgphoto2 never closes a handle whose interface it could not release.
  unplugged_ = 1;
  EXPECT_EQ(recorder_.last("disconnected 0x8201"), "disconnected 0x8201");
  CrError error = 0;
  (void)property(CrDeviceProperty_FNumber, &error);
  EXPECT_EQ(error, CrError_Connect_Disconnected);
  recorder_.clear();
  control({{"op", "plug"}, {"body", {{"id", "D12345678"}}}});
  EXPECT_EQ(recorder_.last("connected"), "connected");
  EXPECT_EQ(property(CrDeviceProperty_FNumber), 280u);
}

struct WriteCase {
  const char* what;
  std::uint32_t code;
  std::uint64_t value;
  CrError answer;
  std::uint64_t after;
};

TEST_F(GphotoLayer, WritesAreAnsweredByTheValueReadBack) {
  // Manual exposure (mode 1) unless a case says otherwise.
  useWorld({{"sony", {{"bodies", {sonyBody()}}}}});
  connect();
  const WriteCase cases[] = {
      {"stepped aperture", CrDeviceProperty_FNumber, 400, CrError_None, 400},
      {"white balance", CrDeviceProperty_WhiteBalance, 17, CrError_None, 17},
      {"file type", CrDeviceProperty_FileType, 3, CrError_None, 3},
      {"compensation", CrDeviceProperty_ExposureBiasCompensation, 700, CrError_None, 700},
      {"ISO not offered", CrDeviceProperty_IsoSensitivity, 123, CrError_InvalidParameter, 100},
      {"mode is read only", CrDeviceProperty_ExposureProgramMode, 2, CrError_Api_Refused, 1},
      {"destination cannot be sent", CrDeviceProperty_StillImageStoreDestination, 2, CrError_Api_Refused, 3},
      {"destination already there", CrDeviceProperty_StillImageStoreDestination, 3, CrError_None, 3},
  };
  for (const auto& c : cases) {
    CrDeviceProperty p;
    p.SetCode(c.code);
    p.SetCurrentValue(c.value);
    EXPECT_EQ(SetDeviceProperty(handle_, &p), c.answer) << c.what;
    EXPECT_EQ(property(c.code), c.after) << c.what;
  }
  // In aperture priority the body picks the shutter speed.
  control({{"op", "set"}, {"id", "D12345678"}, {"prop", "0x105"}, {"value", 3}});
  CrDeviceProperty shutter;
  shutter.SetCode(CrDeviceProperty_ShutterSpeed);
  shutter.SetCurrentValue(0x000100FA);
  for (int i = 0; i < 50 && property(CrDeviceProperty_ExposureProgramMode) != 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SetDeviceProperty(handle_, &shutter), CrError_Api_Refused);
}

TEST(GphotoLayerThread, BoundedWaitsAndCallsOffTheThreadAbort) {
  auto& w = crgp::detail::worker();
  ASSERT_TRUE(w.start([] { return 5; }));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(w.call(
      [&] {
        std::this_thread::sleep_for(200ms);
        ran = true;
      },
      20));
  EXPECT_TRUE(w.call([] {}, 5000));
  EXPECT_TRUE(ran.load());
  w.stop({});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(crgp::detail::requireWorker("gp_camera_new"), "gp_camera_new called off the layer's thread");
}

}  // namespace
