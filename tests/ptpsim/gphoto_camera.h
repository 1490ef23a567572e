// Debian's libgphoto2, unmodified, driving one simulated body: the calls a
// test makes on an open camera, whatever the link (PTP/IP on loopback, USB
// through the stand-in libusb).
#pragma once

#include <gphoto2/gphoto2.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.h"
#include "ptp_world.h"

namespace ptptest {

// libgphoto2's own log on stderr with TETHER_GP_DEBUG set, when a test
// needs a look; once per process.
inline void logGphotoWhenAsked() {
  static bool added = [] {
    if (std::getenv("TETHER_GP_DEBUG"))
      gp_log_add_func(
          GP_LOG_DEBUG,
          [](GPLogLevel, const char* domain, const char* text, void*) { std::fprintf(stderr, "%s: %s\n", domain, text); },
          nullptr);
    return true;
  }();
  (void)added;
}

// libgphoto2 keeps its settings (the host GUID, the capture target) in
// $HOME/.gphoto, read once per process: a private HOME for all of this
// process's tests, set before the first libgphoto2 call.
inline const std::string& privateGphotoHome() {
  static testsupport::TempDir home;
  static bool set = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
    // libgphoto2 keeps what it allocates in camlibs it later unloads, where no
    // suppression can name it: the leak check looks at this process's other
    // threads only (the bodies and the PTP/IP server).
    __lsan_disable();
#endif
    logGphotoWhenAsked();
    return true;
  }();
  (void)set;
  return home.path();
}

// FNV-1a, as the bodies' "file" op gives a large file's digest.
inline std::string fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

inline bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// One camera of libgphoto2's: opened as a model on a port path, and the
// calls the tests make on it.
class GphotoCamera {
 protected:
  // Opens the camera libgphoto2's table names `model` on the port `path`
  // ("usb:020,001", "ptpip:127.0.0.1:PORT:PORT").
  int openAs(const char* model, const std::string& path) {
    static CameraAbilitiesList* abilities = [] {
      CameraAbilitiesList* list = nullptr;
      gp_abilities_list_new(&list);
      gp_abilities_list_load(list, nullptr);
      return list;
    }();
    if (!ctx_) ctx_ = gp_context_new();
    gp_camera_new(&camera_);
    CameraAbilities a;
    int at = gp_abilities_list_lookup_model(abilities, model);
    if (at < 0) return at;
    gp_abilities_list_get_abilities(abilities, at, &a);
    gp_camera_set_abilities(camera_, a);
    GPPortInfoList* ports = nullptr;
    gp_port_info_list_new(&ports);
    gp_port_info_list_load(ports);
    at = gp_port_info_list_lookup_path(ports, path.c_str());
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

  // Downloads a file from the camera; its bytes, or nullopt with the error in `code`.
  std::optional<std::string> download(const CameraFilePath& p, int* code = nullptr) {
    return intoMemory(code, [&](CameraFile* file) {
      return gp_camera_file_get(camera_, p.folder, p.name, GP_FILE_TYPE_NORMAL, file, ctx_);
    });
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

  // A toggle ("autofocus", "capture"): on or off.
  int toggle(const char* name, int on) {
    CameraWidget* w = nullptr;
    int r = gp_camera_get_single_config(camera_, name, &w, ctx_);
    if (r != GP_OK) return r;
    r = gp_widget_set_value(w, &on);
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

  // Reads each setting with its choices, writes its target, and reads it
  // back; `bodyHolds` gives the value the body holds for an SDK property id.
  void expectSettingsReadAndWritten(const std::vector<SettingCase>& cases,
                                    const std::function<nlohmann::json(const char* sdk)>& bodyHolds) {
    for (const auto& c : cases) {
      auto radio = readConfig(c.name);
      ASSERT_TRUE(radio) << c.name;
      EXPECT_EQ(radio->choices.size(), c.choices) << c.name;
      EXPECT_EQ(radio->current, c.current) << c.name;
      ASSERT_NE(std::find(radio->choices.begin(), radio->choices.end(), c.target), radio->choices.end())
          << c.name << " offers " << testing::PrintToString(radio->choices);
      ASSERT_EQ(setConfig(c.name, c.target), GP_OK) << c.name;
      EXPECT_EQ(bodyHolds(c.sdk), c.written) << c.name;
      auto after = readConfig(c.name);
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->current, c.target) << c.name;
    }
  }

  // One live-view frame through gp_camera_capture_preview; nullopt with the error in `code`.
  std::optional<std::string> preview(int* code = nullptr) {
    return intoMemory(code, [&](CameraFile* file) { return gp_camera_capture_preview(camera_, file, ctx_); });
  }

  // Pulls `frames` live-view frames; each is a whole JPEG.
  void expectLiveViewFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      int code = GP_OK;
      auto jpeg = preview(&code);
      ASSERT_TRUE(jpeg) << "frame " << i << ": " << code;
      ASSERT_GT(jpeg->size(), 4u);
      EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
      EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");
    }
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

  Camera* camera_ = nullptr;
  GPContext* ctx_ = nullptr;

 private:
  // The bytes `fill` puts into a memory CameraFile; nullopt with its error in `code`.
  template <typename Fill>
  static std::optional<std::string> intoMemory(int* code, Fill fill) {
    CameraFile* file = nullptr;
    gp_file_new(&file);
    const int r = fill(file);
    std::optional<std::string> out;
    if (r == GP_OK) {
      const char* data = nullptr;
      unsigned long size = 0;
      gp_file_get_data_and_size(file, &data, &size);
      out = std::string(data, size);
    }
    if (code) *code = r;
    gp_file_free(file);
    return out;
  }
};

}  // namespace ptptest
