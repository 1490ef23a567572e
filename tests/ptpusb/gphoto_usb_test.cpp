// The distribution's libgphoto2, unmodified, driving the simulated Canon
// body over the stand-in libusb as it drives a camera on a USB cable: the
// world, control socket and report come from the environment, as in any
// process that loads the stand-in.
#include <gphoto2/gphoto2.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gphoto_camera.h"
#include "helper_process.h"
#include "ptpsim/usb_host.h"
#include "sim/world.h"
#include "sony_world.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// libgphoto2 leaks on its own (its camera drivers' character-set
// converters, its driver list), in modules unloaded before the leak check
// could name them. What the test's thread allocates is not leak-checked;
// the bodies' threads still are, and the stand-in's own tests check the
// rest of it.
struct LeaksOfLibgphoto2Ignored {
#if defined(__SANITIZE_ADDRESS__)
  LeaksOfLibgphoto2Ignored() { __lsan_disable(); }
  ~LeaksOfLibgphoto2Ignored() { __lsan_enable(); }
#endif
};

json canonBody() {
  json body = sim::defaultCanonSection()["bodies"][0];
  body["jpegBytes"] = 1200000;  // a capture read in two 1 MiB pieces
  return body;
}

json worldOf(const json& body) {
  return {{body.contains("port") ? "canon" : "sony", {{"bodies", {body}}}}};
}

class GphotoOverUsb : public ::testing::Test, protected ptptest::GphotoCamera {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    ptptest::logGphotoWhenAsked();
    useWorld(worldOf(canonBody()));
    setenv("TETHER_SIM_CONTROL", dir_.file("control.sock").c_str(), 1);
    setenv("TETHER_SIM_REPORT", dir_.file("report.json").c_str(), 1);
    ptpsim::usb::setRigFactory(nullptr);
  }

  // The world the stand-in reads at its first libusb_init.
  void useWorld(const json& world) {
    setenv("TETHER_SIM_WORLD", testsupport::writeJsonFile(dir_.file("world.json"), world).c_str(), 1);
  }

  // libgphoto2 has exited every libusb context: the rig ends, its report
  // gives the bus's accounting.
  void TearDown() override {
    close();
    control_.close();
    ASSERT_TRUE(ptpsim::usb::releaseRig());
    for (const char* name : {"TETHER_SIM_WORLD", "TETHER_SIM_CONTROL", "TETHER_SIM_REPORT"}) unsetenv(name);
    json report = testsupport::parse(testsupport::readFile(dir_.file("report.json")));
    EXPECT_EQ(report["usb"], expectedUsb_) << report;
  }

  std::vector<std::pair<std::string, std::string>> detect() {
    GPPortInfoList* ports = nullptr;
    CameraAbilitiesList* abilities = nullptr;
    CameraList* found = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    gp_abilities_list_new(&abilities);
    gp_abilities_list_load(abilities, nullptr);
    gp_list_new(&found);
    gp_abilities_list_detect(abilities, ports, found, nullptr);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < gp_list_count(found); ++i) {
      const char *name = nullptr, *value = nullptr;
      gp_list_get_name(found, i, &name);
      gp_list_get_value(found, i, &value);
      out.emplace_back(name, value);
    }
    gp_list_free(found);
    gp_abilities_list_free(abilities);
    gp_port_info_list_free(ports);
    return out;
  }

  int openCamera(const std::string& model, const std::string& path) { return openAs(model.c_str(), path); }
  void closeCamera() { close(); }

  json control(const json& request) {
    if (!connected_) connected_ = control_.connect(dir_.file("control.sock"));
    EXPECT_TRUE(connected_);
    return control_.request(request).value_or(json());
  }

  // The body's file its last release made, by the name its "release" op
  // gives (a Canon path, a Sony name).
  static json lastReleaseFile() {
    json release = ptpsim::usb::control({{"op", "release"}});
    EXPECT_EQ(release["files"].size(), 1u) << release;
    if (release["files"].empty()) return json();
    const json& f = release["files"][0];
    return f.contains("path") ? f["path"] : f["name"];
  }

  // The bytes the body holds for the file it made last (asked in-process:
  // a few megabytes of base64 are slow through the socket's client).
  std::string lastReleaseBytes() {
    json file = ptpsim::usb::control({{"op", "file"}, {"path", lastReleaseFile()}});
    if (!file.contains("data") || !file["data"].is_string()) {
      ADD_FAILURE() << "no file bytes: " << file.dump().substr(0, 200);
      return {};
    }
    return testsupport::fromBase64(file["data"].get<std::string>());
  }

  // Downloads a file and deletes it from the camera (a capture stays in
  // libgphoto2's memory until then).
  std::string take(const CameraFilePath& p) {
    int rc = GP_OK;
    std::optional<std::string> bytes = download(p, &rc);
    EXPECT_EQ(rc, GP_OK) << p.folder << "/" << p.name;
    gp_camera_file_delete(camera_, p.folder, p.name, ctx_);
    return bytes.value_or(std::string());
  }

  LeaksOfLibgphoto2Ignored leaksIgnored_;
  testsupport::TempDir dir_;
  testsupport::ControlClient control_;
  bool connected_ = false;
  json expectedUsb_ = {{"devicesOpened", 1},     {"devicesClosed", 1},
                       {"interfacesClaimed", 1}, {"interfacesReleased", 1},
                       {"transfersOutstanding", 0}};
};

// Each maker's body alone on the bus, as libgphoto2's model table knows it.
struct Maker {
  const char* label;
  json body;
  const char* model;  // libgphoto2's name for the body's vendor and product id
  const char* port;   // where the body is on the bus
  const char* busyCall;  // an operation every capture makes
  // What reading "iso" gives once the body has gone: the transport's -52,
  // except on the Sony path, where libgphoto2 2.5.30 drops the failed read
  // and reports the setting as not found.
  int isoReadWhenGone;
  std::vector<ptptest::SettingCase> settings;
  json settingFields;  // the body fields the settings' cases assume
};

void PrintTo(const Maker& maker, std::ostream* out) { *out << maker.label; }

std::vector<Maker> makers() {
  return {{"Canon", canonBody(), "Canon EOS R6", "usb:020,001", "EOS_RemoteReleaseOn", GP_ERROR_IO_USB_FIND,
           ptptest::canonSettingCases(),
           ptptest::canonSettingFields()},
          {"Sony", ptptest::sonyBody(), "Sony Alpha-A7 IV (PC Control)", "usb:001,001", "SetControlDeviceB", GP_ERROR_BAD_PARAMETERS,
           ptptest::sonySettingCases(), json::object()}};
}

class EachMakerOverUsb : public GphotoOverUsb, public ::testing::WithParamInterface<Maker> {
 protected:
  void SetUp() override {
    GphotoOverUsb::SetUp();
    useWorld(worldOf(GetParam().body));
  }
  // The maker's body with `fields` merged in.
  void useBody(const json& fields) { useWorld(worldOf(ptptest::withFields(GetParam().body, fields))); }
  int openBody() { return openCamera(GetParam().model, GetParam().port); }

  // The body's value of an SDK property.
  static json bodyHolds(const char* sdk) { return ptpsim::usb::control({{"op", "property"}, {"prop", sdk}})["value"]; }
};

INSTANTIATE_TEST_SUITE_P(Makers, EachMakerOverUsb, ::testing::ValuesIn(makers()),
                         [](const ::testing::TestParamInfo<Maker>& info) { return std::string(info.param.label); });

TEST_P(EachMakerOverUsb, DetectsTheBodyAtTheBusAndAddressOfItsPort) {
  EXPECT_EQ(detect(), (std::vector<std::pair<std::string, std::string>>{{GetParam().model, GetParam().port}}));
  expectedUsb_ = {{"devicesOpened", 0},     {"devicesClosed", 0},
                  {"interfacesClaimed", 0}, {"interfacesReleased", 0},
                  {"transfersOutstanding", 0}};
}

TEST_P(EachMakerOverUsb, CapturesAndDownloadsByteIdenticalFiles) {
  ASSERT_EQ(openBody(), GP_OK);
  CameraText summary;
  ASSERT_EQ(gp_camera_get_summary(camera_, &summary, ctx_), GP_OK);
  EXPECT_TRUE(ptptest::hasLine(summary.text, std::string("Model: ") + GetParam().body.value("description", GetParam().body.value("name", ""))))
      << summary.text;

  CameraFilePath shot;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, ctx_), GP_OK);
  std::string expected = lastReleaseBytes();
  std::string got = take(shot);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(got.substr(0, 2), "\xFF\xD8");

  // The body's own button: the file comes as an event.
  ASSERT_EQ(control({{"op", "shutter"}})["ok"], true);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  expected = lastReleaseBytes();
  got = take(*added);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_P(EachMakerOverUsb, DownloadsA25MegabytePhotoByteForByte) {
  useBody({{"jpegBytes", 25000000}});
  ASSERT_EQ(openBody(), GP_OK);
  CameraFilePath shot;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, ctx_), GP_OK);
  // The body's digest, not its bytes: 25 MB of base64 is slow to compare.
  json digest = ptpsim::usb::control({{"op", "file"}, {"path", lastReleaseFile()}, {"digest", true}});
  std::string got = take(shot);
  EXPECT_EQ(got.size(), digest["size"]);
  EXPECT_GE(got.size(), 25000000u);
  EXPECT_EQ(got.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(ptptest::fnv1a64(got), digest.value("fnv1a64", ""));
}

TEST_P(EachMakerOverUsb, ReadsEachSettingWithItsChoicesAndWritesIt) {
  useBody(GetParam().settingFields);
  ASSERT_EQ(openBody(), GP_OK);
  expectSettingsReadAndWritten(GetParam().settings, bodyHolds);
}

TEST_P(EachMakerOverUsb, PullsLiveViewFrames) {
  ASSERT_EQ(openBody(), GP_OK);
  expectLiveViewFrames(2);
}

TEST_P(EachMakerOverUsb, AnInjectedBusyAnswerFailsOneCaptureOnly) {
  ASSERT_EQ(openBody(), GP_OK);
  ASSERT_EQ(control({{"op", "fail"}, {"call", GetParam().busyCall}, {"code", "0x2019"}})["ok"], true);
  CameraFilePath shot;
  EXPECT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, ctx_), GP_ERROR_CAMERA_BUSY);
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, ctx_), GP_OK);
  EXPECT_STREQ(shot.name, "capt0000.jpg");
  std::string expected = lastReleaseBytes();
  EXPECT_TRUE(take(shot) == expected);
}

// An unplug in the middle of a session fails the next call the way a cable
// pulled from a real body does; libgphoto2 then never closes its handle (its
// interface release fails), and the body plugged in again is found and
// opened anew.
TEST_P(EachMakerOverUsb, UnplugMidSessionFailsAsOnARealLinkAndTheReplugIsFoundAgain) {
  ASSERT_EQ(openBody(), GP_OK);
  ASSERT_EQ(control({{"op", "unplug"}})["ok"], true);
  CameraEventType type;
  void* data = nullptr;
  int rc = gp_camera_wait_for_event(camera_, 200, &type, &data, ctx_);
  std::free(data);
  EXPECT_EQ(rc, GP_ERROR_IO_USB_FIND);
  CameraWidget* config = nullptr;
  rc = gp_camera_get_single_config(camera_, "iso", &config, ctx_);
  if (config) gp_widget_free(config);
  EXPECT_EQ(rc, GetParam().isoReadWhenGone);
  CameraFilePath shot;
  EXPECT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, ctx_), GP_ERROR_IO_USB_FIND);
  closeCamera();
  EXPECT_TRUE(detect().empty());

  ASSERT_EQ(control({{"op", "plug"}, {"body", GetParam().body}})["ok"], true);
  auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, GetParam().model);
  ASSERT_EQ(openCamera(found[0].first, found[0].second), GP_OK);
  ASSERT_EQ(gp_camera_get_single_config(camera_, "iso", &config, ctx_), GP_OK);
  gp_widget_free(config);
  closeCamera();
  expectedUsb_ = {{"devicesOpened", 2},     {"devicesClosed", 1},
                  {"interfacesClaimed", 2}, {"interfacesReleased", 1},
                  {"transfersOutstanding", 0}};
}

// The Alpha's own presses: the "autofocus" and "capture" controls press and
// let go, and the photo comes as an event.
TEST_F(GphotoOverUsb, TheSonyAutofocusAndCaptureControlsPressAndTheEventReportsThePhoto) {
  useWorld(worldOf(ptptest::sonyBody()));
  ASSERT_EQ(openCamera("Sony Alpha-A7 IV (PC Control)", "usb:001,001"), GP_OK);
  ASSERT_EQ(toggle("autofocus", 1), GP_OK);
  ASSERT_EQ(toggle("capture", 1), GP_OK);
  ASSERT_EQ(toggle("capture", 0), GP_OK);
  ASSERT_EQ(toggle("autofocus", 0), GP_OK);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  EXPECT_STREQ(added->name, "capt0000.jpg");
  std::string expected = lastReleaseBytes();
  EXPECT_TRUE(take(*added) == expected);
}

// The link cut in the middle of a download: the read in flight fails, the
// body is gone.
TEST_F(GphotoOverUsb, LinkCutMidDownloadFailsTheDownload) {
  ASSERT_EQ(openCamera("Canon EOS R6", "usb:020,001"), GP_OK);
  const char* folder = "/store_00010001/DCIM/100CANON";
  CameraList* files = nullptr;
  gp_list_new(&files);
  ASSERT_EQ(gp_camera_folder_list_files(camera_, folder, files, ctx_), GP_OK);
  EXPECT_EQ(gp_list_count(files), 5);
  gp_list_free(files);
  ASSERT_EQ(control({{"op", "cut"}, {"bytes", 100000}})["ok"], true);  // the next data phase
  CameraFile* file = nullptr;
  gp_file_new(&file);
  int rc = gp_camera_file_get(camera_, folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, file, ctx_);
  gp_file_free(file);
  EXPECT_EQ(rc, GP_ERROR_IO);
  closeCamera();
  EXPECT_TRUE(detect().empty());
  expectedUsb_ = {{"devicesOpened", 1},     {"devicesClosed", 0},
                  {"interfacesClaimed", 1}, {"interfacesReleased", 0},
                  {"transfersOutstanding", 0}};
}

// A world that cannot be read fails the first libusb_init, as it fails an
// SDK stand-in's initialisation; the next init reads it again.
TEST(UsbWorld, AnUnreadableWorldFailsInitUntilItCanBeRead) {
  testsupport::TempDir dir;
  std::string world = dir.file("world.json");
  setenv("TETHER_SIM_WORLD", world.c_str(), 1);
  ptpsim::usb::setRigFactory(nullptr);
  libusb_context* ctx = nullptr;
  EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_OTHER);
  testsupport::writeJsonFile(world, {{"canon", {{"bodies", {canonBody()}}}}});
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  unsetenv("TETHER_SIM_WORLD");
  EXPECT_TRUE(ptpsim::usb::releaseRig());
}

// The distribution's gphoto2 program, run as a user runs it, with the
// stand-in first on its library path.
class GphotoProgram : public ::testing::Test {
 protected:
  std::vector<std::string> run(const std::vector<std::string>& args) {
    testsupport::HelperProcess gphoto2;
    testsupport::SpawnOptions options;
    options.binary = "/usr/bin/gphoto2";
    options.args = args;
    options.env = {{"HOME", dir_.path()},
                   {"LD_LIBRARY_PATH", SIMUSB_DIR},
                   {"TETHER_SIM_REPORT", dir_.file("report.json")},
                   // gphoto2 itself is not built to be leak-checked.
                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (std::string(SANITIZER_RUNTIME).size()) options.env["LD_PRELOAD"] = SANITIZER_RUNTIME;
    options.unsetEnv = {"TETHER_SIM_CONTROL"};
    if (world_.is_null())
      options.unsetEnv.push_back("TETHER_SIM_WORLD");
    else
      options.env["TETHER_SIM_WORLD"] = testsupport::writeJsonFile(dir_.file("world.json"), world_);
    EXPECT_TRUE(gphoto2.start(options));
    std::vector<std::string> lines = gphoto2.readAll(60s);
    EXPECT_EQ(gphoto2.waitExit(10s), 0) << gphoto2.stderrText();
    return lines;
  }

  json usbReport() { return testsupport::parse(testsupport::readFile(dir_.file("report.json")))["usb"]; }

  testsupport::TempDir dir_;
  json world_;  // null: the default world
};

TEST_F(GphotoProgram, AutoDetectListsTheDefaultWorldsBodies) {
  EXPECT_EQ(run({"--auto-detect"}), (std::vector<std::string>{
                                        "Model                          Port            ",
                                        "----------------------------------------------------------",
                                        "Canon EOS R6                   usb:020,001     ",
                                        "Sony Alpha-A7 IV (PC Control)  usb:001,001     ",
                                    }));
  EXPECT_EQ(usbReport()["devicesOpened"], 0);
}

// An EOS R6, an Alpha 7 IV and an Alpha 7 III on one bus, each found under
// the name libgphoto2's table gives its vendor and product id, the two
// Alphas (no port in their entries) at addresses of their own.
TEST_F(GphotoProgram, AutoDetectListsEveryCanonAndSonyBodyOfOneWorld) {
  world_ = {{"canon", {{"bodies", {canonBody()}}}},
            {"sony", {{"bodies", {ptptest::sonyBody(), ptptest::sonyBody({{"name", "ILCE-7M3"}, {"id", "D00000002"}})}}}}};
  EXPECT_EQ(run({"--auto-detect"}), (std::vector<std::string>{
                                        "Model                          Port            ",
                                        "----------------------------------------------------------",
                                        "Canon EOS R6                   usb:020,001     ",
                                        "Sony Alpha-A7 IV (PC Control)  usb:001,001     ",
                                        "Sony Alpha-A7 III (PC Control) usb:001,002     ",
                                    }));
  EXPECT_EQ(usbReport()["devicesOpened"], 0);
}

TEST_F(GphotoProgram, SummaryOpensAndClosesTheBodyCleanly) {
  std::vector<std::string> lines = run({"--summary"});
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Manufacturer: Canon Inc."));
  EXPECT_TRUE(has("Model: Canon EOS R6"));
  EXPECT_EQ(usbReport(), (json{{"devicesOpened", 1},
                               {"devicesClosed", 1},
                               {"interfacesClaimed", 1},
                               {"interfacesReleased", 1},
                               {"transfersOutstanding", 0}}));
}

}  // namespace
