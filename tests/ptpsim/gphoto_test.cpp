// Debian's libgphoto2, unmodified, against a simulated Canon EOS body served
// over PTP/IP on loopback in this process.
#include <gphoto2/gphoto2.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "helper_process.h"
#include "ptp_world.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// libgphoto2 keeps its settings (the host GUID, the EOS capture target) in
// $HOME/.gphoto, read once per process: a private HOME for all of this
// process's tests, set before the first libgphoto2 call.
const std::string& privateHome() {
  static testsupport::TempDir home;
  static bool set = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
    // libgphoto2 keeps what it allocates in camlibs it later unloads, where no
    // suppression can name it: the leak check looks at this process's other
    // threads only (the bodies and the PTP/IP server), not at libgphoto2's calls
    // on this one.
    __lsan_disable();
#endif
    if (std::getenv("TETHER_GP_DEBUG"))  // libgphoto2's own log on stderr, when a test needs a look
      gp_log_add_func(GP_LOG_DEBUG, [](GPLogLevel, const char* domain, const char* text, void*) {
        std::fprintf(stderr, "%s: %s\n", domain, text);
      }, nullptr);
    return true;
  }();
  (void)set;
  return home.path();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool hasLine(const std::string& text, const std::string& line) {
  auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

class Gphoto : public ::testing::Test {
 protected:
  void SetUp() override { privateHome(); }

  void TearDown() override {
    close();
    if (server_) {
      // Every connection of the host is gone once it has closed the camera.
      json open;
      for (int i = 0; i < 100; ++i) {
        open = server_->stats()["ptpipOpen"];
        if (open == 0) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(open, 0);
      server_->stop();
    }
  }

  void serve(const json& world = ptptest::canonWorld()) {
    std::string error;
    rig_ = ptpsim::Rig::fromWorld(world, &error);
    ASSERT_TRUE(rig_) << error;
    server_ = std::make_unique<ptpsim::PtpIpServer>(*rig_);
    ASSERT_TRUE(server_->start(0, &error)) << error;
    path_ = server_->path("usb 20/1");
    ASSERT_FALSE(path_.empty());
  }

  int open() {
    static CameraAbilitiesList* abilities = [] {
      CameraAbilitiesList* list = nullptr;
      gp_abilities_list_new(&list);
      gp_abilities_list_load(list, nullptr);
      return list;
    }();
    ctx_ = gp_context_new();
    gp_camera_new(&camera_);
    CameraAbilities a;
    int model = gp_abilities_list_lookup_model(abilities, "PTP/IP Camera");
    if (model < 0) return model;
    gp_abilities_list_get_abilities(abilities, model, &a);
    gp_camera_set_abilities(camera_, a);
    GPPortInfoList* ports = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    int at = gp_port_info_list_lookup_path(ports, path_.c_str());
    if (at < 0) {
      gp_port_info_list_free(ports);
      return at;
    }
    GPPortInfo info;
    gp_port_info_list_get_info(ports, at, &info);
    gp_camera_set_port_info(camera_, info);
    gp_port_info_list_free(ports);
    return gp_camera_init(camera_, ctx_);
  }

  void close() {
    if (camera_) {
      gp_camera_exit(camera_, ctx_);
      gp_camera_free(camera_);
      camera_ = nullptr;
    }
    if (ctx_) gp_context_unref(ctx_);
    ctx_ = nullptr;
  }

  json control(const json& req) { return rig_->control(req); }

  std::string bodyFile(const std::string& path) {
    json answer = control({{"op", "file"}, {"path", path}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return testsupport::fromBase64(answer.value("data", ""));
  }

  // Downloads a file from the camera into a file on disk, as a tether host
  // does with large files; its bytes, or nullopt with the error in `code`.
  std::optional<std::string> download(const CameraFilePath& p, int* code = nullptr) {
    const std::string target = privateHome() + "/download";
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CameraFile* file = nullptr;
    gp_file_new_from_fd(&file, fd);
    int r = gp_camera_file_get(camera_, p.folder, p.name, GP_FILE_TYPE_NORMAL, file, ctx_);
    gp_file_free(file);  // closes fd
    if (code) *code = r;
    if (r != GP_OK) return std::nullopt;
    return testsupport::readFile(target);
  }

  // The FNV-1a digest the body gives of one of its files.
  std::string bodyDigest(const std::string& path) {
    json answer = control({{"op", "file"}, {"path", path}, {"digest", true}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("fnv1a64", "");
  }

  int setConfig(const char* name, const std::string& value) {
    CameraWidget* w = nullptr;
    int r = gp_camera_get_single_config(camera_, name, &w, ctx_);
    if (r != GP_OK) return r;
    r = gp_widget_set_value(w, value.c_str());
    if (r == GP_OK) r = gp_camera_set_single_config(camera_, name, w, ctx_);
    gp_widget_free(w);
    return r;
  }

  struct Radio {
    std::string current;
    std::vector<std::string> choices;
  };
  std::optional<Radio> readConfig(const char* name) {
    CameraWidget* w = nullptr;
    if (gp_camera_get_single_config(camera_, name, &w, ctx_) != GP_OK) return std::nullopt;
    Radio out;
    const char* value = nullptr;
    gp_widget_get_value(w, &value);
    out.current = value ? value : "";
    for (int i = 0; i < gp_widget_count_choices(w); ++i) {
      const char* c = nullptr;
      gp_widget_get_choice(w, i, &c);
      out.choices.push_back(c ? c : "");
    }
    gp_widget_free(w);
    return out;
  }

  // Waits for libgphoto2 to report a new file; its path.
  std::optional<CameraFilePath> waitForFile(int tries = 20) {
    for (int i = 0; i < tries; ++i) {
      CameraEventType type;
      void* data = nullptr;
      if (gp_camera_wait_for_event(camera_, 500, &type, &data, ctx_) != GP_OK) return std::nullopt;
      std::optional<CameraFilePath> added;
      if (type == GP_EVENT_FILE_ADDED) added = *static_cast<CameraFilePath*>(data);
      free(data);
      if (added) return added;
    }
    return std::nullopt;
  }

  std::unique_ptr<ptpsim::Rig> rig_;
  std::unique_ptr<ptpsim::PtpIpServer> server_;
  std::string path_;
  Camera* camera_ = nullptr;
  GPContext* ctx_ = nullptr;
};

TEST_F(Gphoto, OpensTheBodyAndSummarisesIt) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  CameraText text;
  ASSERT_EQ(gp_camera_get_summary(camera_, &text, ctx_), GP_OK);
  EXPECT_TRUE(hasLine(text.text, "Manufacturer: Canon Inc.")) << text.text;
  EXPECT_TRUE(hasLine(text.text, "Model: Canon EOS R6")) << text.text;
  EXPECT_TRUE(hasLine(text.text, "  Version: 3-1.8.1")) << text.text;
  EXPECT_TRUE(hasLine(text.text, "\tVolumeLabel: SD1")) << text.text;
}

TEST_F(Gphoto, CapturesIntoTheHostsRamAndDownloadsTheBodysBytes) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.folder, "/");
  EXPECT_STREQ(p.name, "capt0000.jpg");
  json release = control({{"op", "release"}});
  ASSERT_EQ(release["files"].size(), 1u);
  EXPECT_EQ(release["files"][0]["onCard"], false);
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyFile(release["files"][0]["path"]));
  EXPECT_EQ(gp_camera_file_delete(camera_, p.folder, p.name, ctx_), GP_OK);
}

TEST_F(Gphoto, CapturesOntoTheCardAndDownloadsTheBodysBytes) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(setConfig("capturetarget", "Memory card"), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.folder, "/store_00010001/DCIM/100CANON");
  EXPECT_STREQ(p.name, "IMG_0003.JPG");
  EXPECT_EQ(control({{"op", "property"}, {"prop", "0xB"}})["value"], 1);
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyFile("DCIM/100CANON/IMG_0003.JPG"));
  CameraFilePath old{"IMG_0001.JPG", "/store_00010001/DCIM/100CANON"};
  auto first = download(old);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 524288u);
  EXPECT_EQ(*first, bodyFile("DCIM/100CANON/IMG_0001.JPG"));
  ASSERT_EQ(setConfig("capturetarget", "Internal RAM"), GP_OK);
}

TEST_F(Gphoto, DownloadsA25MegabytePhotoByteForByte) {
  json body = ptptest::canonBody();
  body["card"][0]["files"].push_back({{"path", "DCIM/100CANON/IMG_0009.JPG"}, {"size", 25000000}});
  serve({{"canon", {{"bodies", {body}}}}});
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p{"IMG_0009.JPG", "/store_00010001/DCIM/100CANON"};
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 25000000u);
  EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(fnv1a64(*bytes), bodyDigest("DCIM/100CANON/IMG_0009.JPG"));
}

TEST_F(Gphoto, ReportsABodyButtonPhotoAsANewFile) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  CameraEventType type;
  void* data = nullptr;
  ASSERT_EQ(gp_camera_wait_for_event(camera_, 100, &type, &data, ctx_), GP_OK);  // prepares the session
  free(data);
  ASSERT_EQ(control({{"op", "shutter"}})["ok"], true);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  EXPECT_STREQ(added->folder, "/");
  EXPECT_STREQ(added->name, "capt0000.jpg");
  auto bytes = download(*added);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyFile(control({{"op", "release"}})["files"][0]["path"]));
}

TEST_F(Gphoto, ReadsEachSettingWithItsChoicesAndWritesIt) {
  struct Case {
    const char* name;
    const char* prop;
    std::vector<std::uint32_t> values;  // the body's choices, in its order
  };
  const std::vector<Case> cases = {
      {"iso", "0x402", {0x48, 0x50, 0x58}},
      {"shutterspeed", "0x406", {0x60, 0x68, 0x70}},
      {"aperture", "0x405", {0x28, 0x30, 0x38}},
      {"whitebalance", "0x106", {0, 1, 8}},
      {"exposurecompensation", "0x408", {0xF8, 0x00, 0x08}},
      {"imageformat", "0x100", {0x0013ff0f, 0x00640f0f, 0x00640013}},
  };
  json choices = json::object(), props = json::object();
  for (const auto& c : cases) {
    choices[c.prop] = c.values;
    props[c.prop] = c.values[0];
  }
  serve(ptptest::canonWorld({{"choices", choices}, {"props", props}}));
  ASSERT_EQ(open(), GP_OK);
  for (const auto& c : cases) {
    auto radio = readConfig(c.name);
    ASSERT_TRUE(radio) << c.name;
    ASSERT_EQ(radio->choices.size(), c.values.size()) << c.name;
    EXPECT_EQ(radio->current, radio->choices[0]) << c.name;
    ASSERT_EQ(setConfig(c.name, radio->choices[2]), GP_OK) << c.name;
    EXPECT_EQ(control({{"op", "property"}, {"prop", c.prop}})["value"], c.values[2]) << c.name;
    auto after = readConfig(c.name);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->current, radio->choices[2]) << c.name;
  }
}

TEST_F(Gphoto, PullsLiveViewFrames) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  for (int i = 0; i < 2; ++i) {
    CameraFile* file = nullptr;
    gp_file_new(&file);
    ASSERT_EQ(gp_camera_capture_preview(camera_, file, ctx_), GP_OK);
    const char* data = nullptr;
    unsigned long size = 0;
    gp_file_get_data_and_size(file, &data, &size);
    std::string jpeg(data, size);
    gp_file_free(file);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  }
  EXPECT_EQ(control({{"op", "property"}, {"prop", "0x500"}})["value"], 2);  // the PC
}

TEST_F(Gphoto, AnInjectedBusyAnswerFailsOneCaptureOnly) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(control({{"op", "fail"}, {"call", "EOS_RemoteReleaseOn"}, {"code", "0x2019"}})["ok"], true);
  CameraFilePath p;
  EXPECT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_ERROR_CAMERA_BUSY);
  EXPECT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.name, "capt0000.jpg");
}

TEST_F(Gphoto, AnUnplugEndsTheSessionAndAReplugIsFoundAgain) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(control({{"op", "unplug"}})["ok"], true);
  CameraFilePath p;
  const int lost = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_);
  EXPECT_TRUE(lost == GP_ERROR_IO || lost == GP_ERROR) << lost;
  close();
  // (Opening the unplugged body is left to the gphoto2 program's test: a failed
  // gp_camera_init closes its sockets twice, which in this process could close
  // the server's.)
  ASSERT_EQ(control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.name, "capt0000.jpg");
}

TEST_F(Gphoto, ALinkCutInTheMiddleOfADownloadFailsItAndTheBodyComesBack) {
  serve(ptptest::canonWorld({{"jpegBytes", 3000000}}));
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(setConfig("capturetarget", "Memory card"), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  ASSERT_EQ(control({{"op", "cut"}, {"bytes", 300000}})["ok"], true);
  int code = 0;
  EXPECT_FALSE(download(p, &code));
  EXPECT_LT(code, GP_OK);
  EXPECT_EQ(control({{"op", "ports"}})["ports"], json::array());
  close();
  ASSERT_EQ(control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  ASSERT_EQ(open(), GP_OK);
}

}  // namespace
