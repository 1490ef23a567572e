// The libgphoto2 layer of the Canon seam driven as Ebbrin drives it, over
// the simulated EOS body on the stand-in libusb and the distribution's
// libgphoto2. After every test: every seam handle given back, every
// libgphoto2 object freed exactly once, and the bus's report shows the
// device closed and its interface released.
#include <gphoto2/gphoto2-result.h>
#include <gphoto2/gphoto2-setting.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "EDSDK.h"
#include "LayerProbe.h"
#include "helper_process.h"
#include "other_program.h"
#include "ptpsim/usb_host.h"
#include "sim/world.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each time the layer opens a body the bus sees two opens: the layer's own
// try of the claim, then libgphoto2's.
constexpr int kOpensPerCameraOpen = 2;

struct Seen {
  std::vector<std::pair<EdsObjectEvent, EdsBaseRef>> objects;
  std::vector<std::pair<EdsPropertyEvent, EdsPropertyID>> properties;
  std::vector<EdsStateEvent> states;
  int added = 0;
};

EdsError onObject(EdsObjectEvent event, EdsBaseRef ref, EdsVoid* ctx) {
  static_cast<Seen*>(ctx)->objects.emplace_back(event, ref);
  return EDS_ERR_OK;
}
EdsError onProperty(EdsPropertyEvent event, EdsPropertyID id, EdsUInt32, EdsVoid* ctx) {
  static_cast<Seen*>(ctx)->properties.emplace_back(event, id);
  return EDS_ERR_OK;
}
EdsError onState(EdsStateEvent event, EdsUInt32, EdsVoid* ctx) {
  static_cast<Seen*>(ctx)->states.push_back(event);
  return EDS_ERR_OK;
}
EdsError onAdded(EdsVoid* ctx) {
  ++static_cast<Seen*>(ctx)->added;
  return EDS_ERR_OK;
}

class Gphoto2Layer : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // libgphoto2 leaks in camera drivers it unloads before the leak check
    // could name them; the layer's own objects are counted instead.
    __lsan_disable();
#endif
    setenv("HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directory(spool());
    setenv("TMPDIR", spool().c_str(), 1);
    setenv("TETHER_SIM_CONTROL", dir_.file("control.sock").c_str(), 1);
    setenv("TETHER_SIM_REPORT", dir_.file("report.json").c_str(), 1);
    ptpsim::usb::setRigFactory(nullptr);
  }

  void TearDown() override {
    for (EdsBaseRef ref : held_) EXPECT_EQ(EdsRelease(ref), EDS_ERR_OK);
    if (started_) {
      EXPECT_EQ(EdsTerminateSDK(), EDS_ERR_OK);
    }
    if (shortTimeout_) shortTimeout(false);
    const edgp::Figures f = edgp::figures();
    EXPECT_EQ(f.liveHandles, 0u);
    EXPECT_EQ(f.badReleases, 0u);
    EXPECT_EQ(f.badFrees, 0);
    for (std::size_t k = 0; k < edgp::kGpKinds; ++k)
      EXPECT_EQ(f.made[k], f.freed[k]) << edgp::kindName(static_cast<edgp::GpKind>(k));
    EXPECT_TRUE(std::filesystem::is_empty(spool())) << "a spool file was left";
    ASSERT_TRUE(ptpsim::usb::releaseRig());
    for (const char* name : {"TETHER_SIM_WORLD", "TETHER_SIM_CONTROL", "TETHER_SIM_REPORT", "TMPDIR"})
      unsetenv(name);
    const json report = testsupport::parse(testsupport::readFile(dir_.file("report.json")));
    EXPECT_EQ(report["usb"]["devicesOpened"].get<int>() - report["usb"]["devicesClosed"].get<int>(),
              unplugged_)
        << report;
    EXPECT_EQ(report["usb"]["interfacesClaimed"].get<int>() - report["usb"]["interfacesReleased"].get<int>(),
              unplugged_)
        << report;
    EXPECT_EQ(report["usb"]["transfersOutstanding"], 0) << report;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }

  std::string spool() const { return dir_.file("spool"); }

  // libgphoto2's USB timeout of an opened body, 400 ms or its own again (0).
  // Only while the layer's thread is not running: libgphoto2's settings are
  // unlocked globals, read when a camera opens.
  void shortTimeout(bool on) {
    shortTimeout_ = on;
    EXPECT_EQ(gp_setting_set(const_cast<char*>("ptp2"), const_cast<char*>("normal_timeout"),
                             const_cast<char*>(on ? "400" : "0")),
              GP_OK);
  }

  // Starts the layer on a world of the default body with `fields` and waits
  // until it is detected; the camera handle.
  EdsCameraRef start(const json& fields = json::object(), const json& others = json::object()) {
    json body = sim::defaultCanonSection()["bodies"][0];
    body.update(fields);
    json world = others;
    world["canon"] = {{"bodies", {body}}};
    setenv("TETHER_SIM_WORLD", testsupport::writeJsonFile(dir_.file("world.json"), world).c_str(), 1);
    EXPECT_EQ(EdsInitializeSDK(), EDS_ERR_OK);
    started_ = true;
    EdsSetCameraAddedHandler(onAdded, &seen_);
    EdsCameraRef camera = nullptr;
    until([&] {
      EdsCameraListRef list = nullptr;
      EdsUInt32 n = 0;
      if (EdsGetCameraList(&list) != EDS_ERR_OK) return false;
      EdsGetChildCount(list, &n);
      if (n == 1) EdsGetChildAtIndex(list, 0, &camera);
      EdsRelease(list);
      return camera != nullptr;
    });
    if (camera) held_.push_back(camera);
    EdsSetObjectEventHandler(camera, kEdsObjectEvent_All, onObject, &seen_);
    EdsSetPropertyEventHandler(camera, kEdsPropertyEvent_All, onProperty, &seen_);
    EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, onState, &seen_);
    return camera;
  }

  EdsCameraRef open(const json& fields = json::object()) {
    EdsCameraRef camera = start(fields);
    EXPECT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
    return camera;
  }

  // Lets the layer deliver events until `done` holds (at most 30 s: a bound
  // for slow sanitizer runs, not a figure).
  bool until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      EdsGetEvent();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "waited in vain";
    return false;
  }

  // The first object event `event` from now on; its item (kept for release).
  EdsBaseRef nextObject(EdsObjectEvent event) {
    EdsBaseRef found = nullptr;
    until([&] {
      for (auto& [e, ref] : seen_.objects)
        if (ref) {
          held_.push_back(ref);
          if (e == event && !found) found = ref;
          ref = nullptr;
        }
      return found != nullptr;
    });
    return found;
  }

  static std::uint32_t property(EdsCameraRef camera, EdsPropertyID id) {
    std::uint32_t v = 0xDEAD;
    EXPECT_EQ(EdsGetPropertyData(camera, id, 0, sizeof v, &v), EDS_ERR_OK) << std::hex << id;
    return v;
  }

  static void set(EdsCameraRef camera, EdsPropertyID id, std::uint32_t v) {
    ASSERT_EQ(EdsSetPropertyData(camera, id, 0, sizeof v, &v), EDS_ERR_OK) << std::hex << id;
  }

  static EdsError press(EdsCameraRef camera, EdsInt32 how) {
    const EdsError e = EdsSendCommand(camera, kEdsCameraCommand_PressShutterButton, how);
    EdsSendCommand(camera, kEdsCameraCommand_PressShutterButton, kEdsCameraCommand_ShutterButton_OFF);
    return e;
  }

  // Downloads an item into a file; the result and the file's bytes.
  std::pair<EdsError, std::string> download(EdsBaseRef item, const std::string& path) {
    EdsDirectoryItemInfo info{};
    EXPECT_EQ(EdsGetDirectoryItemInfo(item, &info), EDS_ERR_OK);
    EdsStreamRef stream = nullptr;
    EXPECT_EQ(EdsCreateFileStream(path.c_str(), kEdsFileCreateDisposition_CreateAlways,
                                  kEdsAccess_ReadWrite, &stream),
              EDS_ERR_OK);
    const EdsError e = EdsDownload(item, info.size, stream);
    EdsRelease(stream);
    return {e, e == EDS_ERR_OK ? testsupport::readFile(path) : std::string()};
  }

  // An item of the body's last release: downloaded whole, byte for byte,
  // and its transfer completed.
  void expectLastRelease(EdsBaseRef item, const std::string& name) {
    ASSERT_TRUE(item);
    const auto [result, bytes] = download(item, dir_.file(name));
    EXPECT_EQ(result, EDS_ERR_OK);
    EXPECT_TRUE(bytes == lastRelease());
    EXPECT_EQ(EdsDownloadComplete(item), EDS_ERR_OK);
  }

  // The bytes of the body's last release.
  static std::string lastRelease() {
    const json release = ptpsim::usb::control({{"op", "release"}});
    const json file = ptpsim::usb::control({{"op", "file"}, {"path", release["files"][0]["path"]}});
    return testsupport::fromBase64(file.value("data", ""));
  }

  testsupport::TempDir dir_;
  Seen seen_;
  std::vector<EdsBaseRef> held_;
  bool started_ = false;
  bool shortTimeout_ = false;
  // Devices pulled out in session: libgphoto2's release of the interface
  // fails on them and it never closes them, as with a real cable.
  int unplugged_ = 0;
};

TEST_F(Gphoto2Layer, NamesTheBodyByItsPortAndReadsItsSettings) {
  EdsCameraRef camera = start();
  EdsDeviceInfo info{};
  ASSERT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_OK);
  EXPECT_STREQ(info.szPortName, "usb:020,001");
  EXPECT_STREQ(info.szDeviceDescription, "Canon EOS R6");
  char transport[16] = {};
  ASSERT_EQ(EdsGetCameraTransport(camera, transport, sizeof transport), EDS_ERR_OK);
  EXPECT_STREQ(transport, "usb");
  EdsDriverInfo driver{};
  ASSERT_EQ(EdsGetDriverInfo(&driver), EDS_ERR_OK);
  EXPECT_STREQ(driver.szDriver, "gphoto2");
  EXPECT_STREQ(driver.szPlatform, "linux");

  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
  for (EdsPropertyID id : {kEdsPropID_ISOSpeed, kEdsPropID_Tv, kEdsPropID_Av, kEdsPropID_WhiteBalance,
                           kEdsPropID_AEMode, kEdsPropID_ImageQuality, kEdsPropID_AvailableShots}) {
    EXPECT_EQ(property(camera, id), ptpsim::usb::control({{"op", "property"}, {"prop", id}})["value"])
        << std::hex << id;
  }
  EXPECT_EQ(property(camera, kEdsPropID_BatteryLevel), 100u);
  char name[256] = {};
  ASSERT_EQ(EdsGetPropertyData(camera, kEdsPropID_ProductName, 0, sizeof name, name), EDS_ERR_OK);
  EXPECT_STREQ(name, "Canon EOS R6");

  EdsPropertyDesc desc{};
  ASSERT_EQ(EdsGetPropertyDesc(camera, kEdsPropID_ISOSpeed, &desc), EDS_ERR_OK);
  EXPECT_GT(desc.numElements, 1);
  EXPECT_EQ(desc.access, 1);

  set(camera, kEdsPropID_ISOSpeed, 0x60);
  EXPECT_EQ(ptpsim::usb::control({{"op", "property"}, {"prop", kEdsPropID_ISOSpeed}})["value"], 0x60);
  EXPECT_EQ(property(camera, kEdsPropID_ISOSpeed), 0x60u);
  const std::uint32_t offered = 0x12345;
  EXPECT_EQ(EdsSetPropertyData(camera, kEdsPropID_ISOSpeed, 0, sizeof offered, &offered),
            EDS_ERR_DEVICE_INVALID_PARAMETER);

  // A change on the body arrives as one property event.
  ptpsim::usb::control({{"op", "set"}, {"prop", kEdsPropID_WhiteBalance}, {"value", 2}});
  until([&] {
    for (auto& [e, id] : seen_.properties)
      if (e == kEdsPropertyEvent_PropertyChanged && id == kEdsPropID_WhiteBalance) return true;
    return false;
  });
  EXPECT_EQ(property(camera, kEdsPropID_WhiteBalance), 2u);
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

struct ShotCase {
  const char* label;
  std::uint32_t saveTo;
  EdsObjectEvent event;
  bool cameraName;  // the item keeps the camera's file name
};

class Gphoto2Shots : public Gphoto2Layer, public ::testing::WithParamInterface<ShotCase> {};

// Image data moves with no libgphoto2 log function registered (one would
// have libgphoto2 format a hex dump of every block it reads).
TEST_P(Gphoto2Shots, AReleaseFromTheAppArrivesAndDownloadsByteForByte) {
  const long loggedBefore = edgp::figures().bulkCallsLogged;
  EdsCameraRef camera = open();
  set(camera, kEdsPropID_SaveTo, GetParam().saveTo);
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  EdsBaseRef item = nextObject(GetParam().event);
  ASSERT_TRUE(item);
  EdsDirectoryItemInfo info{};
  ASSERT_EQ(EdsGetDirectoryItemInfo(item, &info), EDS_ERR_OK);
  const json release = ptpsim::usb::control({{"op", "release"}});
  const std::string cameraName =
      std::filesystem::path(release["files"][0]["path"].get<std::string>()).filename();
  EXPECT_EQ(std::string(info.szFileName) == cameraName, GetParam().cameraName) << info.szFileName;
  EXPECT_EQ(info.format, 0x3801u);
  const auto [result, bytes] = download(item, dir_.file("photo.jpg"));
  ASSERT_EQ(result, EDS_ERR_OK);
  EXPECT_TRUE(bytes == lastRelease());
  EXPECT_EQ(EdsDownloadComplete(item), EDS_ERR_OK);
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
  EXPECT_EQ(edgp::figures().bulkCallsLogged, loggedBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Gphoto2Shots,
    ::testing::Values(ShotCase{"CardAndHost", kEdsSaveTo_Both, kEdsObjectEvent_DirItemRequestTransfer, true},
                      ShotCase{"CardOnly", kEdsSaveTo_Camera, kEdsObjectEvent_DirItemCreated, true},
                      ShotCase{"HostOnly", kEdsSaveTo_Host, kEdsObjectEvent_DirItemRequestTransfer, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct RamBusyCase {
  const char* label;
  const char* call;  // the operation the body answers busy once
  bool delivered;    // libgphoto2 still hands the photo over
};

class Gphoto2RamBusy : public Gphoto2Layer, public ::testing::WithParamInterface<RamBusyCase> {};

// libgphoto2 fetches a photo captured into the host's RAM inside its event
// wait; a busy answer to a step on that photo makes it drop the photo with
// no event. The layer reports it as a failed capture, and the next release
// still arrives; a busy poll loses nothing.
TEST_P(Gphoto2RamBusy, APhotoArrivesOrItsCaptureIsReportedFailed) {
  EdsCameraRef camera = open();
  set(camera, kEdsPropID_SaveTo, kEdsSaveTo_Host);
  ptpsim::usb::control({{"op", "fail"}, {"call", GetParam().call}, {"code", 0x2019}});
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  if (GetParam().delivered) {
    expectLastRelease(nextObject(kEdsObjectEvent_DirItemRequestTransfer), "first.jpg");
    EXPECT_TRUE(seen_.states.empty());
  } else {
    ASSERT_TRUE(until([&] { return !seen_.states.empty(); }));
    EXPECT_EQ(seen_.states, std::vector<EdsStateEvent>{kEdsStateEvent_CaptureError});
    EXPECT_TRUE(seen_.objects.empty());
  }
  seen_.states.clear();
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  expectLastRelease(nextObject(kEdsObjectEvent_DirItemRequestTransfer), "next.jpg");
  EXPECT_TRUE(seen_.states.empty());
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Gphoto2RamBusy,
    ::testing::Values(RamBusyCase{"APiece", "GetPartialObject", false},
                      RamBusyCase{"TheTransferComplete", "EOS_TransferComplete", false},
                      RamBusyCase{"ThePoll", "EOS_GetEvent", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Gphoto2Layer, AnAutofocusPressTheBodyRefusesIsAfNgAndAPressWithoutAutofocusWorks) {
  EdsCameraRef camera = open({{"afFails", true}});
  set(camera, kEdsPropID_SaveTo, kEdsSaveTo_Both);
  EXPECT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_TAKE_PICTURE_AF_NG);
  EXPECT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely_NonAF), EDS_ERR_OK);
  EXPECT_TRUE(nextObject(kEdsObjectEvent_DirItemRequestTransfer));
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

// With Ebbrin's verbose log on, libgphoto2's debug lines reach it (and the
// figure that the test above reads does count what moves meanwhile).
TEST_F(Gphoto2Layer, TheVerboseLogGetsLibgphoto2sDebugLines) {
  std::vector<std::string> lines;
  std::mutex m;
  auto handler = +[](const EdsChar* line, EdsVoid* ctx) {
    auto* seen = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(ctx);
    std::lock_guard<std::mutex> hold(*seen->first);
    seen->second->emplace_back(line);
  };
  std::pair<std::mutex*, std::vector<std::string>*> ctx{&m, &lines};
  const long loggedBefore = edgp::figures().bulkCallsLogged;
  EdsCameraRef camera = start();
  ASSERT_EQ(EdsSetLogHandler(handler, &ctx), EDS_ERR_OK);
  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
  EXPECT_TRUE(until([&] { return edgp::figures().bulkCallsLogged > loggedBefore; }));
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
  ASSERT_EQ(EdsSetLogHandler(nullptr, nullptr), EDS_ERR_OK);
  std::lock_guard<std::mutex> hold(m);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("gphoto2 ", 0) == 0;
  })) << lines.size();
}

TEST_F(Gphoto2Layer, AFailedWriteIsAFileWriteErrorNotALostLink) {
  EdsCameraRef camera = open({{"jpegBytes", 3000000}});
  set(camera, kEdsPropID_SaveTo, kEdsSaveTo_Both);
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  EdsBaseRef item = nextObject(kEdsObjectEvent_DirItemRequestTransfer);
  ASSERT_TRUE(item);
  EdsDirectoryItemInfo info{};
  ASSERT_EQ(EdsGetDirectoryItemInfo(item, &info), EDS_ERR_OK);
  EdsStreamRef full = nullptr;
  ASSERT_EQ(EdsCreateFileStream("/dev/full", kEdsFileCreateDisposition_OpenExisting, kEdsAccess_Write, &full),
            EDS_ERR_OK);
  EXPECT_EQ(EdsDownload(item, info.size, full), EDS_ERR_FILE_WRITE_ERROR);
  EdsRelease(full);
  // The body is still there and the next download works.
  const auto [result, bytes] = download(item, dir_.file("again.jpg"));
  EXPECT_EQ(result, EDS_ERR_OK);
  EXPECT_EQ(bytes.size(), info.size);
  EXPECT_TRUE(seen_.states.empty());
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

TEST_F(Gphoto2Layer, ABodyOfAnotherMakerIsNeverAnnouncedOrOpened) {
  EdsCameraRef camera = start(json::object(), {{"sony", sim::defaultSonySection()}});
  // Detect a few more times: the Sony body on the same bus never joins.
  for (int i = 0; i < 3; ++i) {
    EdsCameraListRef list = nullptr;
    ASSERT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    EdsUInt32 n = 0;
    EXPECT_EQ(EdsGetChildCount(list, &n), EDS_ERR_OK);
    EXPECT_EQ(n, 1u);
    EdsRelease(list);
    std::this_thread::sleep_for(50ms);
    EdsGetEvent();
  }
  EXPECT_EQ(seen_.added, 1);
  EdsDeviceInfo info{};
  ASSERT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_OK);
  EXPECT_STREQ(info.szDeviceDescription, "Canon EOS R6");
  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
  EXPECT_EQ(ptpsim::usb::transportStats()["devicesOpened"], kOpensPerCameraOpen) << "only the Canon body was opened";
}

TEST_F(Gphoto2Layer, ALinkCutInTheMiddleOfADownloadIsALostBody) {
  EdsCameraRef camera = open({{"jpegBytes", 3000000}});
  set(camera, kEdsPropID_SaveTo, kEdsSaveTo_Both);
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  EdsBaseRef item = nextObject(kEdsObjectEvent_DirItemRequestTransfer);
  ASSERT_TRUE(item);
  ptpsim::usb::control({{"op", "cut"}, {"bytes", 500000}});
  unplugged_ = 1;
  EXPECT_EQ(download(item, dir_.file("cut.jpg")).first, EDS_ERR_COMM_DISCONNECTED);
  until([&] { return !seen_.states.empty(); });
  EXPECT_EQ(seen_.states, std::vector<EdsStateEvent>{kEdsStateEvent_Shutdown});
  EdsDeviceInfo info{};
  EXPECT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_COMM_DISCONNECTED);
}

// A body another program holds (gvfs's monitor, the PTP daemon, another
// libgphoto2 program) refuses the claim: the SDK's port-in-use, at no cost of
// a handle (libgphoto2 itself never closes a device whose claim failed), and
// the session opens once the other lets go.
TEST_F(Gphoto2Layer, ABodyAnotherProgramHoldsIsPortInUseUntilItLetsGo) {
  EdsCameraRef camera = start();
  testsupport::OtherProgram other(0x04a9);
  ASSERT_TRUE(other.holds());
  // Each attempt leaves no handle behind (the bus report at tear-down).
  EXPECT_EQ(EdsOpenSession(camera), EDS_ERR_COMM_PORT_IS_IN_USE);
  EXPECT_EQ(EdsOpenSession(camera), EDS_ERR_COMM_PORT_IS_IN_USE);
  EXPECT_TRUE(seen_.states.empty());
  EXPECT_TRUE(other.letGo());
  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

// A transfer that fails on a body still on the bus (here a poll answered
// after libgphoto2 stopped waiting, so a late answer is still on its way)
// closes the camera and opens it again once: the session goes on, the next
// release arrives, and no Shutdown is raised.
TEST_F(Gphoto2Layer, AFailedTransferOnABodyStillThereOpensItAgainOnce) {
  // libgphoto2's USB timeout (its "ptp2" setting) made short, so a slow
  // answer is a time-out.
  shortTimeout(true);
  EdsCameraRef camera = open();
  set(camera, kEdsPropID_SaveTo, kEdsSaveTo_Both);
  const int openedBefore = ptpsim::usb::transportStats()["devicesOpened"];
  ptpsim::usb::control({{"op", "slow"}, {"call", "EOS_GetEvent"}, {"ms", 1200}});
  until([&] { return ptpsim::usb::transportStats()["devicesOpened"] == openedBefore + kOpensPerCameraOpen; });
  ASSERT_EQ(press(camera, kEdsCameraCommand_ShutterButton_Completely), EDS_ERR_OK);
  expectLastRelease(nextObject(kEdsObjectEvent_DirItemRequestTransfer), "after.jpg");
  EXPECT_TRUE(seen_.states.empty());
  EXPECT_EQ(ptpsim::usb::transportStats()["devicesOpened"], openedBefore + kOpensPerCameraOpen);
  EXPECT_EQ(EdsCloseSession(camera), EDS_ERR_OK);
}

TEST_F(Gphoto2Layer, AnUnplugEndsTheSessionWithAShutdownEvent) {
  EdsCameraRef camera = open();
  ptpsim::usb::control({{"op", "unplug"}});
  unplugged_ = 1;
  until([&] { return !seen_.states.empty(); });
  EXPECT_EQ(seen_.states, std::vector<EdsStateEvent>{kEdsStateEvent_Shutdown});
  EdsDeviceInfo info{};
  EXPECT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_COMM_DISCONNECTED);
  std::uint32_t iso = 0;
  EXPECT_EQ(EdsGetPropertyData(camera, kEdsPropID_ISOSpeed, 0, sizeof iso, &iso), EDS_ERR_COMM_DISCONNECTED);
}

}  // namespace
