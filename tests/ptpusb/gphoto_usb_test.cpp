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

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "helper_process.h"
#include "ptpsim/usb_host.h"
#include "sim/world.h"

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

class GphotoOverUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("TETHER_SIM_WORLD",
           testsupport::writeJsonFile(dir_.file("world.json"), {{"canon", {{"bodies", {canonBody()}}}}}).c_str(), 1);
    setenv("TETHER_SIM_CONTROL", dir_.file("control.sock").c_str(), 1);
    setenv("TETHER_SIM_REPORT", dir_.file("report.json").c_str(), 1);
    ptpsim::usb::setRigFactory(nullptr);
    context_ = gp_context_new();
  }

  // libgphoto2 has exited every libusb context: the rig ends, its report
  // gives the bus's accounting.
  void TearDown() override {
    closeCamera();
    gp_context_unref(context_);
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
    gp_abilities_list_load(abilities, context_);
    gp_list_new(&found);
    gp_abilities_list_detect(abilities, ports, found, context_);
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

  int openCamera(const std::string& model, const std::string& path) {
    gp_camera_new(&camera_);
    CameraAbilitiesList* abilities = nullptr;
    gp_abilities_list_new(&abilities);
    gp_abilities_list_load(abilities, context_);
    CameraAbilities a;
    gp_abilities_list_get_abilities(abilities, gp_abilities_list_lookup_model(abilities, model.c_str()), &a);
    gp_abilities_list_free(abilities);
    gp_camera_set_abilities(camera_, a);
    GPPortInfoList* ports = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    GPPortInfo info;
    gp_port_info_list_get_info(ports, gp_port_info_list_lookup_path(ports, path.c_str()), &info);
    gp_camera_set_port_info(camera_, info);
    gp_port_info_list_free(ports);
    return gp_camera_init(camera_, context_);
  }

  void closeCamera() {
    if (!camera_) return;
    gp_camera_exit(camera_, context_);
    gp_camera_free(camera_);
    camera_ = nullptr;
  }

  json control(const json& request) {
    if (!connected_) connected_ = control_.connect(dir_.file("control.sock"));
    EXPECT_TRUE(connected_);
    return control_.request(request).value_or(json());
  }

  // The bytes the body holds for the file it made last (asked in-process:
  // a few megabytes of base64 are slow through the socket's client).
  std::string lastReleaseBytes() {
    json release = ptpsim::usb::control({{"op", "release"}});
    EXPECT_EQ(release["files"].size(), 1u) << release;
    json file = ptpsim::usb::control({{"op", "file"}, {"path", release["files"][0]["path"]}});
    if (!file.contains("data") || !file["data"].is_string()) {
      ADD_FAILURE() << "no file bytes: " << file.dump().substr(0, 200);
      return {};
    }
    return testsupport::fromBase64(file["data"].get<std::string>());
  }

  std::string download(const std::string& folder, const std::string& name) {
    CameraFile* file = nullptr;
    gp_file_new(&file);
    int rc = gp_camera_file_get(camera_, folder.c_str(), name.c_str(), GP_FILE_TYPE_NORMAL, file, context_);
    EXPECT_EQ(rc, GP_OK);
    const char* data = nullptr;
    unsigned long size = 0;
    gp_file_get_data_and_size(file, &data, &size);
    std::string bytes(data ? data : "", size);
    gp_file_free(file);
    gp_camera_file_delete(camera_, folder.c_str(), name.c_str(), context_);
    return bytes;
  }

  // Waits for the next file the camera reports; its folder and name.
  std::optional<std::pair<std::string, std::string>> waitForFile() {
    for (int i = 0; i < 20; ++i) {
      CameraEventType type;
      void* data = nullptr;
      int rc = gp_camera_wait_for_event(camera_, 500, &type, &data, context_);
      if (rc != GP_OK) {
        ADD_FAILURE() << "wait_for_event: " << rc;
        return std::nullopt;
      }
      std::optional<std::pair<std::string, std::string>> out;
      if (type == GP_EVENT_FILE_ADDED) {
        auto* path = static_cast<CameraFilePath*>(data);
        out = std::make_pair(std::string(path->folder), std::string(path->name));
      }
      std::free(data);
      if (out) return out;
    }
    return std::nullopt;
  }

  LeaksOfLibgphoto2Ignored leaksIgnored_;
  testsupport::TempDir dir_;
  GPContext* context_ = nullptr;
  Camera* camera_ = nullptr;
  testsupport::ControlClient control_;
  bool connected_ = false;
  json expectedUsb_ = {{"devicesOpened", 1},     {"devicesClosed", 1},
                       {"interfacesClaimed", 1}, {"interfacesReleased", 1},
                       {"transfersOutstanding", 0}};
};

TEST_F(GphotoOverUsb, DetectsTheBodyAtTheBusAndAddressOfItsPort) {
  EXPECT_EQ(detect(), (std::vector<std::pair<std::string, std::string>>{{"Canon EOS R6", "usb:020,001"}}));
  expectedUsb_ = {{"devicesOpened", 0},     {"devicesClosed", 0},
                  {"interfacesClaimed", 0}, {"interfacesReleased", 0},
                  {"transfersOutstanding", 0}};
}

TEST_F(GphotoOverUsb, CapturesAndDownloadsByteIdenticalFiles) {
  ASSERT_EQ(openCamera("Canon EOS R6", "usb:020,001"), GP_OK);
  CameraText summary;
  ASSERT_EQ(gp_camera_get_summary(camera_, &summary, context_), GP_OK);
  EXPECT_NE(std::string(summary.text).find("\nModel: Canon EOS R6\n"), std::string::npos);

  CameraFilePath shot;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &shot, context_), GP_OK);
  std::string expected = lastReleaseBytes();
  std::string got = download(shot.folder, shot.name);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_GT(got.size(), 1u << 20);

  // The body's own button: the file comes as an event.
  ASSERT_EQ(control({{"op", "shutter"}})["ok"], true);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  expected = lastReleaseBytes();
  got = download(added->first, added->second);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// An unplug in the middle of a session fails the next call the way a cable
// pulled from a real body does; libgphoto2 then never closes its handle (its
// interface release fails), and the body plugged in again is found and
// opened anew.
TEST_F(GphotoOverUsb, UnplugMidSessionFailsAsOnARealLinkAndTheReplugIsFoundAgain) {
  ASSERT_EQ(openCamera("Canon EOS R6", "usb:020,001"), GP_OK);
  ASSERT_EQ(control({{"op", "unplug"}})["ok"], true);
  CameraEventType type;
  void* data = nullptr;
  int rc = gp_camera_wait_for_event(camera_, 200, &type, &data, context_);
  std::free(data);
  EXPECT_EQ(rc, GP_ERROR_IO_USB_FIND);
  CameraWidget* config = nullptr;
  rc = gp_camera_get_single_config(camera_, "iso", &config, context_);
  if (config) gp_widget_free(config);
  EXPECT_EQ(rc, GP_ERROR_IO_USB_FIND);
  closeCamera();
  EXPECT_TRUE(detect().empty());

  ASSERT_EQ(control({{"op", "plug"}, {"body", canonBody()}})["ok"], true);
  auto found = detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, "Canon EOS R6");
  ASSERT_EQ(openCamera(found[0].first, found[0].second), GP_OK);
  ASSERT_EQ(gp_camera_get_single_config(camera_, "iso", &config, context_), GP_OK);
  gp_widget_free(config);
  closeCamera();
  expectedUsb_ = {{"devicesOpened", 2},     {"devicesClosed", 1},
                  {"interfacesClaimed", 2}, {"interfacesReleased", 1},
                  {"transfersOutstanding", 0}};
}

// The link cut in the middle of a download: the read in flight fails, the
// body is gone.
TEST_F(GphotoOverUsb, LinkCutMidDownloadFailsTheDownload) {
  ASSERT_EQ(openCamera("Canon EOS R6", "usb:020,001"), GP_OK);
  const char* folder = "/store_00010001/DCIM/100CANON";
  CameraList* files = nullptr;
  gp_list_new(&files);
  ASSERT_EQ(gp_camera_folder_list_files(camera_, folder, files, context_), GP_OK);
  EXPECT_EQ(gp_list_count(files), 5);
  gp_list_free(files);
  ASSERT_EQ(control({{"op", "cut"}, {"bytes", 100000}})["ok"], true);  // the next data phase
  CameraFile* file = nullptr;
  gp_file_new(&file);
  int rc = gp_camera_file_get(camera_, folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, file, context_);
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
    options.unsetEnv = {"TETHER_SIM_WORLD", "TETHER_SIM_CONTROL"};
    EXPECT_TRUE(gphoto2.start(options));
    std::vector<std::string> lines = gphoto2.readAll(60s);
    EXPECT_EQ(gphoto2.waitExit(10s), 0) << gphoto2.stderrText();
    return lines;
  }

  json usbReport() { return testsupport::parse(testsupport::readFile(dir_.file("report.json")))["usb"]; }

  testsupport::TempDir dir_;
};

TEST_F(GphotoProgram, AutoDetectListsTheBody) {
  EXPECT_EQ(run({"--auto-detect"}), (std::vector<std::string>{
                                        "Model                          Port            ",
                                        "----------------------------------------------------------",
                                        "Canon EOS R6                   usb:020,001     ",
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
