// Debian's libgphoto2, unmodified, against a simulated Canon EOS body served
// over PTP/IP on loopback in this process.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gphoto_fixture.h"
#include "ptp_world.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using ptptest::fnv1a64;
using ptptest::hasLine;

// Drives libgphoto2 through a simulated Canon body and compares what the library reports with what
// the body itself answers to control requests. serve() has to run before open(), because open()
// uses the port path that serve() stores in the fixture. Photos reach the test through download(),
// while bodyFile() and bodyDigest() fetch the same file around the link, so a difference points at
// the transfer. The fixture's TearDown() closes the camera and then waits for the server's
// connection count to fall to zero.
class Gphoto : public ptptest::GphotoFixture {
 protected:
  // Hides the two-argument serve() of the fixture, hence the qualified call. The name has to match
  // the "port" field that canonBody() sets.
  void serve(const json& world = ptptest::canonWorld()) { GphotoFixture::serve(world, "usb 20/1"); }

  std::string bodyFile(const std::string& path) {
    json answer = control({{"op", "file"}, {"path", path}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return testsupport::fromBase64(answer.value("data", ""));
  }

  // Downloads a file from the camera into a file on disk, as a tether host
  // does with large files; its bytes, or nullopt with the error in `code`.
  std::optional<std::string> download(const CameraFilePath& p, int* code = nullptr) {
    // Every download goes to this one path. O_TRUNC empties what an earlier download left, so a
    // shorter second file does not keep the tail of the first.
    const std::string target = ptptest::privateGphotoHome() + "/download";
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CameraFile* file = nullptr;
    gp_file_new_from_fd(&file, fd);
    // The result is held until the file object is freed, so the descriptor is released after a
    // failed transfer too, and the file is read back only once it is closed.
    int r = gp_camera_file_get(camera_, p.folder, p.name, GP_FILE_TYPE_NORMAL, file, ctx_);
    gp_file_free(file);  // closes fd
    if (code) *code = r;
    if (r != GP_OK) return std::nullopt;
    return testsupport::readFile(target);
  }

  // The FNV-1a digest the body gives of one of its files.
  std::string bodyDigest(const std::string& path) {
    // With "digest" the test compares a hash instead of the contents. As base64 in a JSON answer,
    // a photo of 25000000 bytes would take more than 33 million characters.
    json answer = control({{"op", "file"}, {"path", path}, {"digest", true}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("fnv1a64", "");
  }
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
  // The library calls the photo capt0000.jpg, which is not the body's own name for it, so the path
  // for the comparison comes from the body's last release.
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
  // The world's card already holds IMG_0001.JPG and IMG_0002.CR3, so the new photo gets number 3.
  EXPECT_STREQ(p.name, "IMG_0003.JPG");
  EXPECT_EQ(control({{"op", "property"}, {"prop", "0xB"}})["value"], 1);
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyFile("DCIM/100CANON/IMG_0003.JPG"));
  // CameraFilePath holds the name first and the folder second.
  CameraFilePath old{"IMG_0001.JPG", "/store_00010001/DCIM/100CANON"};
  auto first = download(old);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 524288u);
  EXPECT_EQ(*first, bodyFile("DCIM/100CANON/IMG_0001.JPG"));
  // libgphoto2 keeps the capture target among its own settings and not in the Camera object, so it
  // is put back for later tests in this process that expect RAM.
  ASSERT_EQ(setConfig("capturetarget", "Internal RAM"), GP_OK);
}

TEST_F(Gphoto, DownloadsA25MegabytePhotoByteForByte) {
  json body = ptptest::canonBody();
  // Appended to the finished body because withFields() merges only "props" key by key; a "card"
  // passed as an extra field would replace the whole card.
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
  // The caller owns the event data. It may still be null here, which free() accepts.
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
  // The cases expect three choices per setting, which these fields supply. ISO, for example,
  // offers 0x48, 0x50 and 0x58, starts at the first (shown as 100) and ends at 0x58 (400).
  serve(ptptest::canonWorld(ptptest::canonSettingFields()));
  ASSERT_EQ(open(), GP_OK);
  expectSettingsReadAndWritten(ptptest::canonSettingCases(),
                               [&](const char* prop) { return control({{"op", "property"}, {"prop", prop}})["value"]; });
}

TEST_F(Gphoto, PullsLiveViewFrames) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  expectLiveViewFrames(2);
  EXPECT_EQ(control({{"op", "property"}, {"prop", "0x500"}})["value"], 2);  // the PC
}

TEST_F(Gphoto, AnInjectedBusyAnswerFailsOneCaptureOnly) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  expectOneCaptureBusy("EOS_RemoteReleaseOn");
}

TEST_F(Gphoto, AnUnplugEndsTheSessionAndAReplugIsFoundAgain) {
  serve();
  ASSERT_EQ(open(), GP_OK);
  unplugInSession();
  // (Opening the unplugged body is left to the gphoto2 program's test: a failed
  // gp_camera_init closes its sockets twice, which in this process could close
  // the server's.)
  ASSERT_EQ(control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  // The path is not asked for again: the replugged body has to answer on the one that serve()
  // stored.
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.name, "capt0000.jpg");
}

TEST_F(Gphoto, ALinkCutInTheMiddleOfADownloadFailsItAndTheBodyComesBack) {
  serve(ptptest::canonWorld({{"jpegBytes", 3000000}}));
  ASSERT_EQ(open(), GP_OK);
  ASSERT_EQ(setConfig("capturetarget", "Memory card"), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  // Armed after the capture, so that the allowance runs out inside the download: 300000 bytes are
  // a tenth of the 3000000-byte photo.
  ASSERT_EQ(control({{"op", "cut"}, {"bytes", 300000}})["ok"], true);
  // Starts as GP_OK, so the check below passes only if download() stored a negative error.
  int code = 0;
  EXPECT_FALSE(download(p, &code));
  EXPECT_LT(code, GP_OK);
  // The cut takes the body off its port altogether, which is why it has to be plugged in again
  // before open().
  EXPECT_EQ(control({{"op", "ports"}})["ports"], json::array());
  close();
  ASSERT_EQ(control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  ASSERT_EQ(open(), GP_OK);
}

}  // namespace
