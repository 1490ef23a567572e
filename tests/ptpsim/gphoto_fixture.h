// Debian's libgphoto2, unmodified, against simulated bodies served over
// PTP/IP on loopback in this process: one camera opened the way a program
// opens a PTP/IP body ("PTP/IP Camera" on the body's port path).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gphoto_camera.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

namespace ptptest {

class GphotoFixture : public ::testing::Test, protected GphotoCamera {
 protected:
  using json = nlohmann::json;

  void SetUp() override { privateGphotoHome(); }

  void TearDown() override {
    close();
    if (server_) {
      // Every connection of the host is gone once it has closed the camera.
      json open;
      for (int i = 0; i < 100; ++i) {
        open = server_->stats()["ptpipOpen"];
        if (open == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(open, 0);
      server_->stop();
    }
  }

  // Serves `world`; the camera opened later is the body named `body`.
  void serve(const json& world, const std::string& body) {
    std::string error;
    rig_ = ptpsim::Rig::fromWorld(world, &error);
    ASSERT_TRUE(rig_) << error;
    server_ = std::make_unique<ptpsim::PtpIpServer>(*rig_);
    ASSERT_TRUE(server_->start(0, &error)) << error;
    path_ = server_->path(body);
    ASSERT_FALSE(path_.empty());
  }

  int open() { return openAs("PTP/IP Camera", path_); }

  json control(const json& req) { return rig_->control(req); }

  // With the body's answer to `call` armed as busy (0x2019), one capture
  // fails busy and the next makes the first photo.
  void expectOneCaptureBusy(const char* call) {
    ASSERT_EQ(control({{"op", "fail"}, {"call", call}, {"code", "0x2019"}})["ok"], true);
    CameraFilePath p;
    EXPECT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_ERROR_CAMERA_BUSY);
    ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
    EXPECT_STREQ(p.name, "capt0000.jpg");
  }

  // Unplugs the body in session: the next capture fails as a lost link, and
  // the camera is closed.
  void unplugInSession() {
    ASSERT_EQ(control({{"op", "unplug"}})["ok"], true);
    CameraFilePath p;
    const int lost = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_);
    EXPECT_TRUE(lost == GP_ERROR_IO || lost == GP_ERROR) << lost;
    close();
  }

  std::unique_ptr<ptpsim::Rig> rig_;
  std::unique_ptr<ptpsim::PtpIpServer> server_;
  std::string path_;
};

}  // namespace ptptest
