// Debian's libgphoto2 and the gphoto2 program, unmodified, against a
// simulated Sony Alpha in PC remote mode served over PTP/IP on loopback.
// libgphoto2 takes the Sony path over PTP/IP too: the body's vendor
// extension (0x11) chooses it, not the link.
#include <algorithm>
#include <chrono>

#include "gphoto_fixture.h"
#include "sony_world.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test serves a simulated Alpha, drives it through libgphoto2 and compares what the library
// reports with what the body itself holds, asked for over the control channel. In the library
// tests serveSony comes first and open follows, since the session needs a body to reach. A photo
// takes one of two paths to the test: as the path a capture call returns, or as an added-file
// event picked up by waitForFile. The last test opens no session of its own and runs the gphoto2
// program instead, one process per action, against the same served body.
const std::string kId = "D12345678";

class SonyGphoto : public ptptest::GphotoFixture {
 protected:
  void serveSony(const json& extra = json::object()) { serve(ptptest::sonyWorld(extra), kId); }

  // The bytes of a photo the body made, as it holds them.
  std::string bodyPhoto(const std::string& name) {
    // The "file" operation answers with the photo as base64. An answer without "data" decodes from
    // an empty string, so the caller's comparison with a real download fails instead of throwing
    // here.
    json answer = control({{"op", "file"}, {"name", name}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return testsupport::fromBase64(answer.value("data", ""));
  }
  // Takes the property code as a hex string, such as "0x104", and gives the value the body holds,
  // past anything libgphoto2 may have cached.
  json property(const char* sdk) { return control({{"op", "property"}, {"prop", sdk}})["value"]; }
};

TEST_F(SonyGphoto, OpensTheBodyAndSummarisesItAsAnAlpha) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  CameraText text;
  ASSERT_EQ(gp_camera_get_summary(camera_, &text, ctx_), GP_OK);
  // The serial number is kId padded on the left with zeros. The leading spaces and the tab are
  // part of the lines compared.
  for (const char* line : {"Manufacturer: Sony Corporation", "Model: ILCE-7M4",
                           "  Serial Number: 00000000000000000000000D12345678",
                           "Vendor Extension ID: 0x11 (1.0)", "Vendor Extension Description: Sony PTP Extensions",
                           "\tNo Image Capture, No Open Capture, Sony Capture"})
    EXPECT_TRUE(ptptest::hasLine(text.text, line)) << line << "\n" << text.text;
}

TEST_F(SonyGphoto, CapturesAndDownloadsTheBodysBytes) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.folder, "/");
  EXPECT_STREQ(p.name, "capt0000.jpg");
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  // The body still gives a photo's bytes by name after the download, although the check below
  // finds its memory list empty.
  EXPECT_EQ(*bytes, bodyPhoto("DSC00001.JPG"));
  EXPECT_EQ(control({{"op", "memory"}})["files"], json::array());  // taken from the body's memory
  // The body's list is already empty here, so this delete is about the capture libgphoto2 keeps
  // under its own name until it is deleted.
  EXPECT_EQ(gp_camera_file_delete(camera_, p.folder, p.name, ctx_), GP_OK);
}

TEST_F(SonyGphoto, TheAutofocusAndCaptureControlsPressAndWaitForEventReportsThePhoto) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  // The controls are pressed and let go in nested order: focus down, shutter down, shutter up,
  // focus up. No toggle returns a path, so the photo can only be learnt from the event that
  // follows.
  ASSERT_EQ(toggle("autofocus", 1), GP_OK);
  ASSERT_EQ(toggle("capture", 1), GP_OK);
  ASSERT_EQ(toggle("capture", 0), GP_OK);
  ASSERT_EQ(toggle("autofocus", 0), GP_OK);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  EXPECT_STREQ(added->folder, "/");
  EXPECT_STREQ(added->name, "capt0000.jpg");
  auto bytes = download(*added);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyPhoto("DSC00001.JPG"));
}

TEST_F(SonyGphoto, RawPlusJpegGivesTheJpegThenTheRawFile) {
  // In this test 3 makes the body write both files; sonySettingCases pairs 2 with "RAW" alone.
  // "props" is merged property by property, so the other settings keep their defaults.
  serveSony({{"props", {{"0x106", 3}}}});
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.name, "capt0000.jpg");
  auto jpeg = download(p);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, bodyPhoto("DSC00001.JPG"));
  // A capture call returns one path only, so the raw file has to come as an event. Both files are
  // DSC00001 on the body, but libgphoto2 numbers each one it reports: capt0000 for the JPEG, then
  // capt0001 for the raw.
  auto raw = waitForFile();
  ASSERT_TRUE(raw);
  EXPECT_STREQ(raw->name, "capt0001.arw");
  auto rawBytes = download(*raw);
  ASSERT_TRUE(rawBytes);
  EXPECT_EQ(*rawBytes, bodyPhoto("DSC00001.ARW"));
}

TEST_F(SonyGphoto, DownloadsA25MegabytePhotoByteForByte) {
  serveSony({{"jpegBytes", 25000000}});
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  json release = control({{"op", "release"}});
  auto bytes = download(p);
  ASSERT_TRUE(bytes);
  // The requested size is a lower bound; the exact size is whatever the body says it made, checked
  // on the next line.
  EXPECT_GE(bytes->size(), 25000000u);
  EXPECT_EQ(bytes->size(), release["files"][0]["size"]);
  EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
  // The body is asked for a digest because 25,000,000 bytes would come back as over 33 million
  // characters of base64.
  json digest = control({{"op", "file"}, {"name", "DSC00001.JPG"}, {"digest", true}});
  EXPECT_EQ(ptptest::fnv1a64(*bytes), digest.value("fnv1a64", ""));
}

TEST_F(SonyGphoto, ReportsABodyButtonPhotoAsANewFile) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  // Pressed on the body's side, with no capture call from the host, so libgphoto2 learns of the
  // photo only through an event.
  ASSERT_EQ(control({{"op", "shutter"}})["ok"], true);
  auto added = waitForFile();
  ASSERT_TRUE(added);
  EXPECT_STREQ(added->name, "capt0000.jpg");
  auto bytes = download(*added);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, bodyPhoto("DSC00001.JPG"));
}

TEST_F(SonyGphoto, ReadsEachSettingWithItsChoicesAndWritesIt) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  // The callback asks the body after a write, so a setting counts as written by the body's number
  // and not by libgphoto2's text: "f/5.6", for example, must be 560 in property 0x100.
  expectSettingsReadAndWritten(ptptest::sonySettingCases(), [&](const char* sdk) { return property(sdk); });
}

TEST_F(SonyGphoto, TheCaptureTargetWrittenWithoutAValueIsKept) {
  // 2.5.30 sends D222 with an empty value: an Alpha answers OK and keeps it.
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  auto radio = readConfig("capturetarget");
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->current, "card+sdram");
  EXPECT_EQ(setConfig("capturetarget", "sdram"), GP_OK);
  // GP_OK alone does not show what the write did, so the body is asked: it must still hold the 3
  // that was read as "card+sdram".
  EXPECT_EQ(property("0x119"), 3);
}

TEST_F(SonyGphoto, PullsLiveViewFrames) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  expectLiveViewFrames(2);
}

TEST_F(SonyGphoto, AnInjectedBusyAnswerFailsOneCaptureOnly) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  // The failure is injected into an operation that a Sony capture makes, so the capture meets it.
  expectOneCaptureBusy("SetControlDeviceB");
}

TEST_F(SonyGphoto, AnUnplugEndsTheSessionAndAReplugIsFoundAgain) {
  serveSony();
  ASSERT_EQ(open(), GP_OK);
  unplugInSession();
  // The body comes back under its id with the fields it had.
  ASSERT_EQ(control({{"op", "plug"}, {"body", {{"id", kId}}}})["ok"], true);
  ASSERT_EQ(open(), GP_OK);
  CameraFilePath p;
  ASSERT_EQ(gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &p, ctx_), GP_OK);
  EXPECT_STREQ(p.name, "capt0000.jpg");
  // The plug request named only the id, so an ISO of 100 shows that the body's other fields came
  // back with it.
  EXPECT_EQ(property("0x104"), 100);
}

// The gphoto2 program against the body; each run a process of its own.
class SonyGphotoProgram : public SonyGphoto {
 protected:
  // Runs gphoto2 with `args` on the body; its standard output lines.
  std::vector<std::string> run(std::vector<std::string> args, int* status = nullptr) {
    // The camera and port go in front, so callers pass only the action. `args` is taken by value,
    // which leaves the caller's list alone.
    args.insert(args.begin(), {"--camera", "PTP/IP Camera", "--port", path_});
    testsupport::HelperProcess gphoto2;
    testsupport::SpawnOptions options;
    options.binary = "/usr/bin/gphoto2";
    options.args = args;
    // A private HOME keeps the user's saved gphoto2 settings out of the run, and the C locale
    // keeps messages in the English the tests compare.
    options.env = {{"HOME", ptptest::privateGphotoHome()}, {"LANG", "C"}, {"LC_ALL", "C"}};
    EXPECT_TRUE(gphoto2.start(options));
    // Output is read to its end before the wait, since a program blocked on a full pipe would
    // never exit.
    auto lines = gphoto2.readAll(30s);
    auto exit = gphoto2.waitExit(30s);
    EXPECT_TRUE(exit) << "gphoto2 did not end";
    // A program that did not end in time gives -1, which no check for 0 can mistake for success.
    if (status) *status = exit.value_or(-1);
    return lines;
  }
  // Compares whole lines, so a prefix or trailing blanks make a line differ.
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(SonyGphotoProgram, SummaryCaptureIsoAndPreview) {
  serveSony();
  testsupport::TempDir out;
  int status = -1;
  auto summary = run({"--summary"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(has(summary, "Model: ILCE-7M4"));
  EXPECT_TRUE(has(summary, "Vendor Extension Description: Sony PTP Extensions"));

  const std::string photo = out.file("photo.jpg");
  // Capture and download are one action because the session ends with the process.
  auto capture = run({"--capture-image-and-download", "--filename", photo}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(has(capture, "Saving file as " + photo));
  EXPECT_EQ(testsupport::readFile(photo), bodyPhoto("DSC00001.JPG"));

  auto iso = run({"--get-config", "iso"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(has(iso, "Label: ISO Speed"));
  EXPECT_TRUE(has(iso, "Current: 100"));
  EXPECT_TRUE(has(iso, "Choice: 0 Auto ISO"));

  const std::string preview = out.file("preview.jpg");
  auto live = run({"--capture-preview", "--filename", preview}, &status);
  EXPECT_EQ(status, 0);
  // gphoto2 puts "thumb_" before the given name when it saves a preview, so preview.jpg is written
  // as thumb_preview.jpg.
  const std::string jpeg = testsupport::readFile(out.file("thumb_preview.jpg"));
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
}

}  // namespace
