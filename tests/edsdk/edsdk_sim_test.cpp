// The simulated Canon bodies, driven through EDSDK.h and edsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "EDSDK.h"
#include "edsim/EdsSim.h"
#include "helper_process.h"
#include "fake_live_clock.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

// ---- handlers that only record ------------------------------------------------

struct Notice {
  char kind;  // 'a' added, 'o' object, 'p' property, 's' state
  EdsUInt32 event = 0;
  EdsUInt32 data = 0;  // property id or state data
  // Comes with object events and is owned by whoever holds the notice: a test that takes notices
  // must release it, otherwise TearDown does.
  EdsBaseRef ref = nullptr;
  // Lets a test tell delivery on the thread calling EdsGetEvent from delivery on another thread.
  std::thread::id thread;
};

// Guards g_notices, since handlers run on a different thread from the test when events are not
// held.
std::mutex g_lock;
std::vector<Notice> g_notices;

// Runs inside the handler, so the thread id stored is that of the thread making the callback.
void note(char kind, EdsUInt32 event = 0, EdsUInt32 data = 0, EdsBaseRef ref = nullptr) {
  std::lock_guard<std::mutex> g(g_lock);
  g_notices.push_back(Notice{kind, event, data, ref, std::this_thread::get_id()});
}
EdsError onAdded(EdsVoid*) { note('a'); return 0; }
EdsError onObject(EdsObjectEvent e, EdsBaseRef r, EdsVoid*) { note('o', e, 0, r); return 0; }
EdsError onProperty(EdsPropertyEvent e, EdsPropertyID id, EdsUInt32, EdsVoid*) {
  note('p', e, id);
  return 0;
}
EdsError onState(EdsStateEvent e, EdsUInt32 data, EdsVoid*) { note('s', e, data); return 0; }

// Swaps the list for an empty one under the lock, so each notice is handed out once. The
// references inside pass to the caller, and TearDown no longer sees them.
std::vector<Notice> takeNotices() {
  std::lock_guard<std::mutex> g(g_lock);
  return std::exchange(g_notices, {});
}

// Answers "?" when the reference is not a directory item, such as a volume, so a comparison with a
// real name fails without a separate check.
std::string itemName(EdsBaseRef ref) {
  EdsDirectoryItemInfo info{};
  if (EdsGetDirectoryItemInfo(ref, &info) != EDS_ERR_OK) return "?";
  return info.szFileName;
}

// Builds one body's description. In it 0xB is the SaveTo property and 0x100 the image quality, and
// the card's highest file number is 0007, which is why the first release in the tests makes 0008.
json body(const std::string& port, json extra = json::object()) {
  json b = {{"port", port},
            {"description", "Canon EOS R6"},
            {"productName", "Canon EOS R6"},
            {"serial", "083021001234"},
            {"firmware", "1.8.1"},
            {"props", {{"0xB", 1}, {"0x100", "0x0013ff0f"}, {"0x8", 100}}},
            {"card",
             {{{"label", "SD1"},
               {"files",
                {{{"path", "DCIM/100CANON/IMG_0007.JPG"}, {"size", 40000}, {"time", 1765000000}},
                 {{"path", "DCIM/100CANON/IMG_0007.CR3"}, {"size", 3000}},
                 {{"path", "ROOT.JPG"}, {"size", 20000}}}}}}}};
  // update replaces whole top-level keys and does not merge below them. A test that passes "props"
  // with 0xB and 0x100 therefore loses 0x8 from the defaults, and "firmware" set to null stays as
  // a null entry.
  b.update(extra);
  return b;
}

json worldWith(std::vector<json> bodies) { return {{"canon", {{"bodies", bodies}}}}; }

// Holds the reference accounting common to the tests: each starts from a one-body world and must
// end with no live reference and exactly the bad releases it declared. Tests that need another
// world call edsim::reset again before openCamera.
class EdsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables steer the simulator from outside. Some tests set them and do not unset them,
    // so each test clears them before it starts.
    unsetenv("TETHER_SIM_WORLD");
    unsetenv("TETHER_SIM_CONTROL");
    unsetenv("TETHER_SIM_REPORT");
    // The list is global and outlives a fixture, so anything left by an earlier test is thrown
    // away.
    takeNotices();
    ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1")})));
  }

  // The order matters: references go first, then the camera, then the SDK, and the counters are
  // read before reset starts a new world.
  void TearDown() override {
    for (const auto& n : takeNotices()) {
      if (n.ref) {
        EXPECT_EQ(EdsRelease(n.ref), EDS_ERR_OK);
      }
    }
    if (camera_) {
      EXPECT_EQ(EdsRelease(camera_), EDS_ERR_OK);
    }
    // Some tests terminate the SDK themselves, and the world-file test does not get it initialised
    // at all.
    if (edsim::initialized()) {
      EXPECT_EQ(EdsTerminateSDK(), EDS_ERR_OK);
    }
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), expectedBadReleases_);
    edsim::reset();
  }

  // Initialises, takes the first camera, opens its session and registers
  // every handler.
  void openCamera(bool hold = true) {
    // With hold on, events queue until the test calls EdsGetEvent; with it off, they are delivered
    // on another thread. A failed ASSERT in this helper leaves only the helper, and the calling
    // test carries on.
    edsim::setHoldEvents(hold);
    ASSERT_EQ(EdsInitializeSDK(), EDS_ERR_OK);
    ASSERT_EQ(EdsSetCameraAddedHandler(onAdded, this), EDS_ERR_OK);
    // Stored in the member at once, so TearDown releases it even when a later step here fails.
    camera_ = cameraAt(0);
    ASSERT_NE(camera_, nullptr);
    ASSERT_EQ(EdsOpenSession(camera_), EDS_ERR_OK);
    ASSERT_EQ(EdsSetObjectEventHandler(camera_, kEdsObjectEvent_All, onObject, this), EDS_ERR_OK);
    ASSERT_EQ(EdsSetPropertyEventHandler(camera_, kEdsPropertyEvent_All, onProperty, this), EDS_ERR_OK);
    ASSERT_EQ(EdsSetCameraStateEventHandler(camera_, kEdsStateEvent_All, onState, this), EDS_ERR_OK);
  }

  // The caller owns the camera returned. The list is released right away, because the camera's
  // reference does not depend on it.
  static EdsCameraRef cameraAt(int index) {
    EdsCameraListRef list = nullptr;
    if (EdsGetCameraList(&list) != EDS_ERR_OK) return nullptr;
    EdsCameraRef cam = nullptr;
    EdsGetChildAtIndex(list, index, &cam);
    EdsRelease(list);
    return cam;
  }

  static EdsUInt32 cameraCount() {
    EdsCameraListRef list = nullptr;
    EXPECT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    // A value no test expects, so a call that leaves n untouched shows up as a wrong count.
    EdsUInt32 n = 99;
    EXPECT_EQ(EdsGetChildCount(list, &n), EDS_ERR_OK);
    EdsRelease(list);
    return n;
  }

  // The item at a "/"-separated path below the first volume (caller releases).
  EdsBaseRef itemAt(const std::string& path) {
    EdsBaseRef at = nullptr;
    // Starts at the first volume and holds one reference at a time on the way down. TearDown
    // counts any that is left over.
    EXPECT_EQ(EdsGetChildAtIndex(camera_, 0, &at), EDS_ERR_OK);
    std::size_t start = 0;
    // Takes one path part per round. For "DCIM/100CANON/IMG_0007.JPG", start goes 0, 5, 14 and
    // then to the path's length, which ends the loop after the file name.
    while (at && start < path.size()) {
      std::size_t slash = path.find('/', start);
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      start = slash == std::string::npos ? path.size() : slash + 1;
      EdsUInt32 count = 0;
      EdsGetChildCount(at, &count);
      EdsBaseRef found = nullptr;
      for (EdsUInt32 i = 0; i < count && !found; ++i) {
        EdsBaseRef child = nullptr;
        EdsGetChildAtIndex(at, static_cast<EdsInt32>(i), &child);
        // The matching child is kept and stops the inner loop; each child that does not match is
        // released at once.
        if (itemName(child) == part) found = child;
        else EdsRelease(child);
      }
      // The level above is released whether or not a child matched. With no match, at becomes
      // null, the loop stops and the caller gets null.
      EdsRelease(at);
      at = found;
    }
    return at;
  }

  EdsCameraRef camera_ = nullptr;
  std::size_t expectedBadReleases_ = 0;
};

std::string readAll(const std::string& path) { return testsupport::readFile(path); }

// Downloads an item into `path`; returns the result of EdsDownload.
EdsError download(EdsBaseRef item, const std::string& path, EdsUInt64 size) {
  // The stream is released before returning, so the file is closed by the time a test reads it. If
  // the stream cannot be created, the item is neither completed nor cancelled here.
  EdsStreamRef stream = nullptr;
  EdsError e = EdsCreateFileStream(path.c_str(), kEdsFileCreateDisposition_CreateAlways,
                                   kEdsAccess_ReadWrite, &stream);
  if (e) return e;
  e = EdsDownload(item, size, stream);
  // After a failed download the item is cancelled, and the comma operator keeps the first error
  // while dropping the cancel's own result. After a good one, the result is that of
  // EdsDownloadComplete.
  e = e ? (EdsDownloadCancel(item), e) : EdsDownloadComplete(item);
  EdsRelease(stream);
  return e;
}

// ---- world loading -----------------------------------------------------------------

TEST_F(EdsSim, WorldFileProblemsFailInitialisation) {
  // Each row is a world file that must stop EdsInitializeSDK. The first five are faults in the
  // file and share one code; the last is a valid world that asks for a failure, where "0x81" comes
  // back as EDS_ERR_DEVICE_BUSY.
  struct Case {
    const char* content;  // nullptr: no file
    EdsError code;
    const char* stderrText;
  } cases[] = {
      {nullptr, EDS_ERR_INTERNAL_ERROR, "cannot read world file"},
      {"{not json", EDS_ERR_INTERNAL_ERROR, "is not valid JSON"},
      {"[1,2]", EDS_ERR_INTERNAL_ERROR, "is not a JSON object"},
      {R"({"canon":{"bodies":{}}})", EDS_ERR_INTERNAL_ERROR, "\"bodies\" must be an array"},
      {R"({"canon":{"bodies":[{"props":{"0xB":"x"}}]}})", EDS_ERR_INTERNAL_ERROR, "bad property 0xB"},
      {R"({"canon":{"initError":"0x81"}})", EDS_ERR_DEVICE_BUSY, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    edsim::reset();
    std::string path = dir.file("world.json");
    // Rows share one path, so the file is removed first and the row without content meets a file
    // that is really absent.
    std::remove(path.c_str());
    if (c.content) {
      FILE* f = std::fopen(path.c_str(), "w");
      std::fputs(c.content, f);
      std::fclose(f);
    }
    setenv("TETHER_SIM_WORLD", path.c_str(), 1);
    // Captured around the one call, so the text checked comes from initialisation alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(EdsInitializeSDK(), c.code);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(edsim::initialized());
    // An empty text means silence is required: a start-up failure the world asked for is returned
    // without a message.
    if (*c.stderrText) {
      EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(EdsSim, DefaultWorldHasOneBodyWithJpegQualityAndCardSaving) {
  edsim::reset();  // environment world: none set
  openCamera();
  EdsDeviceInfo info{};
  ASSERT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_OK);
  EXPECT_STREQ(info.szPortName, "usb 20/1");
  EXPECT_STREQ(info.szDeviceDescription, "Canon EOS R6");
  EXPECT_EQ(cameraCount(), 1u);
  EXPECT_EQ(edsim::property(kEdsPropID_SaveTo), 1u);
  auto files = edsim::card();
  ASSERT_GE(files.size(), 3u);
  // The default card has to offer both formats, so JPEG and raw handling can be tried without
  // writing a world.
  bool jpeg = false, raw = false;
  for (const auto& f : files) {
    jpeg |= f.path.ends_with(".JPG");
    raw |= f.path.ends_with(".CR3");
  }
  EXPECT_TRUE(jpeg && raw);
  // One file from one release shows that the default quality is JPEG alone; a raw and JPEG pair
  // would give two.
  auto shot = edsim::shutter();
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_TRUE(shot[0].path.ends_with(".JPG"));
}

// ---- properties, sessions, accounting ---------------------------------------------------

TEST_F(EdsSim, PropertiesAnswerByKindAndPresence) {
  // A null firmware makes that property unavailable, while the other text properties still answer.
  ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"firmware", nullptr}})})));
  edsim::setHoldEvents(true);
  ASSERT_EQ(EdsInitializeSDK(), EDS_ERR_OK);
  camera_ = cameraAt(0);
  char text[256];
  EdsUInt32 value = 0;
  // Asked before the session is opened, and refused for that reason even though the body does have
  // a battery level.
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_BatteryLevel, 0, 4, &value), EDS_ERR_SESSION_NOT_OPEN);
  ASSERT_EQ(EdsOpenSession(camera_), EDS_ERR_OK);
  EXPECT_EQ(EdsOpenSession(camera_), EDS_ERR_OK);  // already open: no harm

  // Filled with a non-zero byte so that the string comparison passes only if the call writes the
  // terminator too.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_ProductName, 0, 256, text), EDS_ERR_OK);
  EXPECT_STREQ(text, "Canon EOS R6");
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_BodyIDEx, 0, 256, text), EDS_ERR_OK);
  EXPECT_STREQ(text, "083021001234");
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_FirmwareVersion, 0, 256, text),
            EDS_ERR_PROPERTIES_UNAVAILABLE);
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_ImageQuality, 0, 4, &value), EDS_ERR_OK);
  EXPECT_EQ(value, 0x0013ff0fu);
  // The body's props hold only 0xB, 0x100 and 0x8, so the shutter speed is absent for reading here
  // and for writing in the table below.
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_Tv, 0, 4, &value), EDS_ERR_PROPERTIES_UNAVAILABLE);

  // Covers an accepted value, a value outside the property's range and a property the body lacks.
  // Refused writes are recorded as well, so four rows give four records.
  struct Write {
    EdsPropertyID id;
    EdsUInt32 value;
    EdsError code;
  } writes[] = {
      {kEdsPropID_SaveTo, kEdsSaveTo_Both, EDS_ERR_OK},
      {kEdsPropID_SaveTo, 7, EDS_ERR_INVALID_PARAMETER},
      {kEdsPropID_Tv, 0x68, EDS_ERR_PROPERTIES_UNAVAILABLE},
      {kEdsPropID_SaveTo, kEdsSaveTo_Host, EDS_ERR_OK},
  };
  for (const auto& w : writes)
    EXPECT_EQ(EdsSetPropertyData(camera_, w.id, 0, 4, &w.value), w.code) << w.value;
  // The value of kEdsSaveTo_Host, written by the last row over the earlier Both.
  EXPECT_EQ(edsim::property(kEdsPropID_SaveTo), 2u);
  auto recorded = edsim::propertyWrites();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[1].result, EDS_ERR_INVALID_PARAMETER);
  EXPECT_EQ(EdsCloseSession(camera_), EDS_ERR_OK);
  // Closing twice is an error, unlike opening twice above.
  EXPECT_EQ(EdsCloseSession(camera_), EDS_ERR_SESSION_NOT_OPEN);
}

TEST_F(EdsSim, AcceptedWritesAndSetRaisePropertyEvents) {
  openCamera();
  EdsUInt32 both = kEdsSaveTo_Both;
  ASSERT_EQ(EdsSetPropertyData(camera_, kEdsPropID_SaveTo, 0, 4, &both), EDS_ERR_OK);
  // A change made on the body itself raises the same event as a write through the SDK, and it
  // queues behind that write's event.
  ASSERT_TRUE(edsim::setProperty(kEdsPropID_BatteryLevel, 40));
  EXPECT_TRUE(takeNotices().empty());  // held until EdsGetEvent
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].event, static_cast<EdsUInt32>(kEdsPropertyEvent_PropertyChanged));
  EXPECT_EQ(n[0].data, static_cast<EdsUInt32>(kEdsPropID_SaveTo));
  EXPECT_EQ(n[1].data, static_cast<EdsUInt32>(kEdsPropID_BatteryLevel));
  EdsUInt32 level = 0;
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_BatteryLevel, 0, 4, &level), EDS_ERR_OK);
  EXPECT_EQ(level, 40u);
}

TEST_F(EdsSim, ReleasingTwiceOrAnUnknownHandleIsABadRelease) {
  openCamera();
  // A second handle to the same camera is counted separately from camera_, so two are live and
  // each needs its own release.
  EdsCameraRef extra = cameraAt(0);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(edsim::liveRefs(), 2u);
  EXPECT_EQ(EdsRelease(extra), EDS_ERR_OK);
  EXPECT_EQ(EdsRelease(extra), EDS_ERR_INVALID_HANDLE);
  // Any non-null address that was not issued as a handle will do; it is looked up and refused.
  int notAHandle = 0;
  EXPECT_EQ(EdsRelease(reinterpret_cast<EdsBaseRef>(&notAHandle)), EDS_ERR_INVALID_HANDLE);
  // The handle is already released here, yet the answer is about the parameter: the null result
  // pointer is checked before the handle. The next call, with a valid pointer, gets the handle
  // error.
  EXPECT_EQ(EdsGetChildCount(extra, nullptr), EDS_ERR_INVALID_PARAMETER);
  EdsUInt32 n = 0;
  EXPECT_EQ(EdsGetChildCount(extra, &n), EDS_ERR_INVALID_HANDLE);
  json stats = edsim::stats();
  // The second release of extra and the release of the unknown address. Using a released handle in
  // EdsGetChildCount is an error but does not add to this count.
  EXPECT_EQ(stats["badReleases"], 2);
  EXPECT_EQ(stats["liveRefs"], 1);
  // Five calls: one list in openCamera, one list for extra, extra twice and the unknown address.
  // Refused calls are counted too.
  EXPECT_EQ(stats["calls"]["EdsRelease"], 5);  // with the two list releases
  // Tells TearDown to expect the two made on purpose.
  expectedBadReleases_ = 2;
}

// ---- the card ------------------------------------------------------------------------------

TEST_F(EdsSim, CardIsVolumesFoldersAndFilesWithParents) {
  openCamera();
  EdsUInt32 volumes = 0;
  ASSERT_EQ(EdsGetChildCount(camera_, &volumes), EDS_ERR_OK);
  ASSERT_EQ(volumes, 1u);
  EdsBaseRef volume = nullptr;
  ASSERT_EQ(EdsGetChildAtIndex(camera_, 0, &volume), EDS_ERR_OK);
  EdsVolumeInfo vinfo{};
  ASSERT_EQ(EdsGetVolumeInfo(volume, &vinfo), EDS_ERR_OK);
  EXPECT_STREQ(vinfo.szVolumeLabel, "SD1");
  EdsUInt32 roots = 0;
  ASSERT_EQ(EdsGetChildCount(volume, &roots), EDS_ERR_OK);
  // Three files give two entries, because both files under DCIM/100CANON sit below the same top
  // folder.
  EXPECT_EQ(roots, 2u);  // DCIM and ROOT.JPG
  // Two entries have indexes 0 and 1, so 2 is the first one out of range.
  EdsBaseRef beyond = nullptr;
  EXPECT_EQ(EdsGetChildAtIndex(volume, 2, &beyond), EDS_ERR_INVALID_PARAMETER);
  EXPECT_EQ(EdsRelease(volume), EDS_ERR_OK);

  EdsBaseRef file = itemAt("DCIM/100CANON/IMG_0007.JPG");
  ASSERT_NE(file, nullptr);
  EdsDirectoryItemInfo info{};
  ASSERT_EQ(EdsGetDirectoryItemInfo(file, &info), EDS_ERR_OK);
  EXPECT_EQ(info.size, 40000u);
  EXPECT_EQ(info.isFolder, 0);
  EXPECT_EQ(info.format, 0x3801u);
  EXPECT_EQ(info.dateTime, 1765000000u);

  // Climbing: file -> 100CANON -> DCIM -> volume SD1 -> camera -> none.
  std::vector<std::string> climb;
  EdsBaseRef at = file;
  // Each round gets the parent before releasing the child, so one reference is held at a time and
  // none is left. The camera's parent is a null reference returned with EDS_ERR_OK, which ends the
  // climb.
  while (at) {
    EdsBaseRef parent = nullptr;
    ASSERT_EQ(EdsGetParent(at, &parent), EDS_ERR_OK);
    EdsRelease(at);
    at = parent;
    if (!at) break;
    // There is no call here that names an object's kind, so it is found by trial: an item answers
    // the first call, a volume the second, and what answers neither is taken for the camera.
    EdsDirectoryItemInfo pi{};
    EdsVolumeInfo vi{};
    if (EdsGetDirectoryItemInfo(at, &pi) == EDS_ERR_OK) climb.push_back(pi.szFileName);
    else if (EdsGetVolumeInfo(at, &vi) == EDS_ERR_OK) climb.push_back(vi.szVolumeLabel);
    else climb.push_back("camera");
  }
  EXPECT_EQ(climb, (std::vector<std::string>{"100CANON", "DCIM", "SD1", "camera"}));

  // A file at the top of the card has the volume as its parent, not a folder.
  EdsBaseRef root = itemAt("ROOT.JPG");
  EdsBaseRef parent = nullptr;
  ASSERT_EQ(EdsGetParent(root, &parent), EDS_ERR_OK);
  EXPECT_EQ(EdsGetVolumeInfo(parent, &vinfo), EDS_ERR_OK);
  EdsRelease(parent);
  EdsRelease(root);
}

// ---- shutter -----------------------------------------------------------------------------------

TEST_F(EdsSim, ShutterMakesFilesByQualityAndDeliversBySaveTo) {
  // SaveTo is 1 for the camera, 2 for the host and 3 for both. Whenever the host is to receive the
  // file the event asks for a transfer, even in the third row, where the file is on the card too.
  struct Case {
    const char* quality;
    EdsUInt32 saveTo;
    bool groupIds;
    std::vector<std::string> names;
    EdsUInt32 event;
    bool onCard;
  } cases[] = {
      {"0x0013ff0f", 1, true, {"IMG_0008.JPG"}, kEdsObjectEvent_DirItemCreated, true},
      {"0x00640f0f", 2, true, {"IMG_0008.CR3"}, kEdsObjectEvent_DirItemRequestTransfer, false},
      {"0x00640013", 3, true, {"IMG_0008.CR3", "IMG_0008.JPG"}, kEdsObjectEvent_DirItemRequestTransfer, true},
      {"0x00840f0f", 1, false, {"IMG_0008.HIF"}, kEdsObjectEvent_DirItemCreated, true},
      {"0x00f00f0f", 1, true, {}, 0, true},  // no image format: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    // Given as a whole new "props", so the row's two values are the only properties the world
    // sets.
    ASSERT_TRUE(edsim::reset(worldWith({body(
        "usb 20/1", {{"props", {{"0xB", c.saveTo}, {"0x100", c.quality}}}, {"groupIds", c.groupIds}})})));
    openCamera();
    auto made = edsim::shutter();
    ASSERT_EQ(made.size(), c.names.size());
    ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
    auto notices = takeNotices();
    // One event per file, so a raw and JPEG release brings two, in the same order as the files
    // returned by shutter.
    ASSERT_EQ(notices.size(), c.names.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].path, "DCIM/100CANON/" + c.names[i]);
      EXPECT_EQ(made[i].onCard, c.onCard);
      // A group number other than 0 appears only when the body gives group ids. The files of one
      // release share it, which is how a pair can be matched.
      EXPECT_EQ(made[i].group != 0, c.groupIds);
      EXPECT_EQ(made[i].group, made[0].group);
      EXPECT_EQ(notices[i].event, c.event);
      EXPECT_EQ(itemName(notices[i].ref), c.names[i]);
      // Host-only files keep the card's parents.
      EdsBaseRef parent = nullptr;
      ASSERT_EQ(EdsGetParent(notices[i].ref, &parent), EDS_ERR_OK);
      EXPECT_EQ(itemName(parent), "100CANON");
      EdsRelease(parent);
      // Taken out of the global list above, so TearDown will not release it.
      EdsRelease(notices[i].ref);
      // A host-only file is missing from the card's listing but its bytes can still be fetched, as
      // the last check of this loop shows.
      auto onCard = edsim::card();
      bool found = std::any_of(onCard.begin(), onCard.end(),
                               [&](const edsim::File& f) { return f.path == made[i].path; });
      EXPECT_EQ(found, c.onCard);
      EXPECT_EQ(edsim::fileBytes(made[i].path)->size(), made[i].size);
    }
    // Nothing has been downloaded or cancelled yet, so each file that asked for a transfer is
    // still waiting: one in the second row, two in the third.
    EXPECT_EQ(edsim::pendingTransfers().size(),
              c.event == kEdsObjectEvent_DirItemRequestTransfer ? c.names.size() : 0u);
    EXPECT_EQ(EdsRelease(camera_), EDS_ERR_OK);
    // Set to null so that neither the next row nor TearDown releases the same handle again.
    camera_ = nullptr;
    EXPECT_EQ(EdsTerminateSDK(), EDS_ERR_OK);
    EXPECT_EQ(edsim::liveRefs(), 0u);
  }
}

TEST_F(EdsSim, HostOnlyReleasesKeepCountingFileNumbers) {
  ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"props", {{"0xB", 2}, {"0x100", "0x0013ff0f"}}}})})));
  openCamera();
  EXPECT_EQ(edsim::shutter()[0].path, "DCIM/100CANON/IMG_0008.JPG");
  // The number moves on from 0008 to 0009 although the first file never reached the card, so it
  // cannot be worked out from the card's listing.
  EXPECT_EQ(edsim::shutter()[0].path, "DCIM/100CANON/IMG_0009.JPG");
  EXPECT_EQ(edsim::produced().size(), 2u);
  EXPECT_EQ(edsim::card().size(), 3u);  // the world's files only
}

// A long shoot: bytes are made again once out of the cache, identical; with
// keepFiles only the last files stay on the card and in the record.
TEST_F(EdsSim, LongShootKeepsTheLastFilesAndTheSameBytes) {
  ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"keepFiles", 3}, {"props", {{"0xB", 1}, {"0x100", "0x0013ff0f"}}}})})));
  openCamera();
  edsim::shutter();
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  auto notices = takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  // Copied now, because this file drops out of the record during the releases that follow.
  const std::string first = *edsim::fileBytes("DCIM/100CANON/IMG_0008.JPG");
  // The first release made 0008, so forty more make 0009 to 0048, and keeping three leaves 0046,
  // 0047 and 0048.
  for (int i = 0; i < 40; ++i) edsim::shutter();
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  for (auto& n : takeNotices()) EdsRelease(n.ref);

  std::vector<std::string> made;
  for (const auto& f : edsim::produced()) made.push_back(f.path);
  EXPECT_EQ(made, (std::vector<std::string>{"DCIM/100CANON/IMG_0046.JPG", "DCIM/100CANON/IMG_0047.JPG",
                                            "DCIM/100CANON/IMG_0048.JPG"}));
  EXPECT_EQ(edsim::card().size(), 3u + 3u) << "the world's files and the last three";
  EXPECT_FALSE(edsim::fileBytes("DCIM/100CANON/IMG_0008.JPG"));
  // A handle the helper still holds reads the same bytes as before.
  TempDir dir;
  // The reference from the first event was kept on purpose: the file has left the card and the
  // record, yet its handle must still give the same bytes.
  ASSERT_EQ(download(notices[0].ref, dir.file("a.jpg"), first.size()), EDS_ERR_OK);
  EXPECT_EQ(readAll(dir.file("a.jpg")), first);
  EdsRelease(notices[0].ref);
}

TEST_F(EdsSim, ShutterCommandsFromTheHelper) {
  // Each row sets fields on the body, presses the button and says how many files result. A press
  // with silentShutter set succeeds and makes no file, so success alone does not promise a
  // picture.
  struct Case {
    json fields;
    EdsInt32 press;
    EdsError code;
    std::size_t files;
  } cases[] = {
      {json::object(), kEdsCameraCommand_ShutterButton_Completely, EDS_ERR_OK, 1},
      {{{"afFails", true}}, kEdsCameraCommand_ShutterButton_Completely, EDS_ERR_TAKE_PICTURE_AF_NG, 0},
      {{{"afFails", true}}, kEdsCameraCommand_ShutterButton_Completely_NonAF, EDS_ERR_OK, 1},
      {{{"silentShutter", true}}, kEdsCameraCommand_ShutterButton_Completely, EDS_ERR_OK, 0},
      {json::object(), 0x77, EDS_ERR_INVALID_PARAMETER, 0},
  };
  openCamera();
  std::size_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump() + " " + std::to_string(c.press));
    // update changes only the fields it is given, so both flags are put back first; otherwise
    // afFails from one row would carry into the next.
    ASSERT_TRUE(edsim::update({{"afFails", false}, {"silentShutter", false}}));
    ASSERT_TRUE(edsim::update(c.fields));
    EXPECT_EQ(EdsSendCommand(camera_, kEdsCameraCommand_PressShutterButton, c.press), c.code);
    // The button is let go after each press, also after a failed one. This adds a second recorded
    // command to each row.
    EXPECT_EQ(EdsSendCommand(camera_, kEdsCameraCommand_PressShutterButton, 0), EDS_ERR_OK);
    // A running total, because the record of files is not cleared between rows.
    made += c.files;
    EXPECT_EQ(edsim::produced().size(), made);
  }
  EXPECT_EQ(EdsSendCommand(camera_, kEdsCameraCommand_ExtendShutDownTimer, 0), EDS_ERR_OK);
  auto cmds = edsim::commands();
  // Five rows with a press and a letting go each make ten, and the timer command is the eleventh.
  // Row r has its press at index 2r, so index 2 is the failed autofocus and index 3 the letting go
  // after it.
  ASSERT_EQ(cmds.size(), 11u);
  EXPECT_EQ(cmds[2].result, EDS_ERR_TAKE_PICTURE_AF_NG);
  EXPECT_EQ(cmds[3].param, 0);
  EXPECT_EQ(cmds[10].command, static_cast<EdsUInt32>(kEdsCameraCommand_ExtendShutDownTimer));
  EdsCapacity capacity{1000, 4096, 1};
  EXPECT_EQ(EdsSetCapacity(camera_, capacity), EDS_ERR_OK);
  ASSERT_EQ(edsim::capacities().size(), 1u);
  EXPECT_EQ(edsim::capacities()[0].freeClusters, 1000);
  EXPECT_TRUE(edsim::capacities()[0].reset);
}

// ---- events -------------------------------------------------------------------------------------

TEST_F(EdsSim, HeldEventsRunOnTheCallerOfGetEventInOrder) {
  openCamera(/*hold=*/true);
  // Three different sources are queued, so the test shows one order kept across state, object and
  // camera-added events.
  ASSERT_TRUE(edsim::stateEvent(kEdsStateEvent_WillSoonShutDown, 5));
  ASSERT_TRUE(edsim::objectEvent(kEdsObjectEvent_DirItemCreated, "ROOT.JPG"));
  ASSERT_TRUE(edsim::plug(body("usb 21/1")));
  EXPECT_EQ(edsim::pendingEvents(), 3u);
  EXPECT_TRUE(takeNotices().empty());
  // A single call delivers everything queued, not one event per call.
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].kind, 's');
  EXPECT_EQ(n[0].data, 5u);
  EXPECT_EQ(n[1].kind, 'o');
  EXPECT_EQ(itemName(n[1].ref), "ROOT.JPG");
  EdsRelease(n[1].ref);
  EXPECT_EQ(n[2].kind, 'a');
  // The callbacks ran inside EdsGetEvent, on the thread that called it.
  for (const auto& x : n) EXPECT_EQ(x.thread, std::this_thread::get_id());
  // The added event carries no reference to the new camera, so the camera list is where it has to
  // be found.
  EXPECT_EQ(cameraCount(), 2u);
}

TEST_F(EdsSim, EventsReachHandlersOnAStandInThread) {
  openCamera(/*hold=*/false);
  ASSERT_EQ(edsim::shutter().size(), 1u);
  ASSERT_TRUE(edsim::powerOff());
  // The handlers run on another thread, so the test has to wait here; reading the notices earlier
  // could miss some.
  ASSERT_TRUE(edsim::waitForEvents());
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].kind, 'o');
  EXPECT_EQ(n[1].kind, 's');
  EXPECT_EQ(n[1].event, static_cast<EdsUInt32>(kEdsStateEvent_Shutdown));
  // With events not held, no callback may run on the thread that caused the event.
  for (const auto& x : n) EXPECT_NE(x.thread, std::this_thread::get_id());
  EXPECT_EQ(EdsRelease(n[0].ref), EDS_ERR_OK);
}

TEST_F(EdsSim, EventsStillQueuedAtTerminationLeaveNoHandles) {
  openCamera(/*hold=*/true);
  // Each release queues an object event that is not delivered, so no handler receives a reference
  // it could release.
  edsim::shutter();
  edsim::shutter();
  EXPECT_EQ(edsim::pendingEvents(), 2u);
  // TearDown terminates without EdsGetEvent and checks that nothing is live.
}

// ---- downloads -------------------------------------------------------------------------------------

TEST_F(EdsSim, DownloadsWriteTheExactBytes) {
  ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"props", {{"0xB", 3}, {"0x100", "0x00640013"}}}})})));
  openCamera();
  edsim::shutter();  // IMG_0008.CR3 + IMG_0008.JPG, both waiting for a transfer
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  auto notices = takeNotices();
  ASSERT_EQ(notices.size(), 2u);
  TempDir dir;

  // A photo of this release: a real JPEG, byte-identical to the body's.
  EdsDirectoryItemInfo info{};
  // Index 1 is the JPEG: the raw file comes first in a release that makes both.
  ASSERT_EQ(EdsGetDirectoryItemInfo(notices[1].ref, &info), EDS_ERR_OK);
  ASSERT_EQ(download(notices[1].ref, dir.file("a.jpg"), info.size), EDS_ERR_OK);
  std::string got = readAll(dir.file("a.jpg"));
  EXPECT_EQ(got, *edsim::fileBytes("DCIM/100CANON/IMG_0008.JPG"));
  ASSERT_EQ(got.size(), info.size);
  // A JPEG starts with the bytes FF D8 and ends with FF D9, so the two checks show that neither
  // end was cut.
  EXPECT_EQ(got.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(got.substr(got.size() - 2), "\xFF\xD9");
  // The RAW is declined.
  EXPECT_EQ(EdsDownloadCancel(notices[0].ref), EDS_ERR_OK);
  // Completed and cancelled transfers are recorded separately, but either one ends the wait, so
  // nothing is pending afterwards.
  EXPECT_EQ(edsim::downloadCompletes(), (std::vector<std::string>{"DCIM/100CANON/IMG_0008.JPG"}));
  EXPECT_EQ(edsim::downloadCancels(), (std::vector<std::string>{"DCIM/100CANON/IMG_0008.CR3"}));
  EXPECT_TRUE(edsim::pendingTransfers().empty());
  for (auto& n : notices) EdsRelease(n.ref);

  // A world file of a stated size, into an existing file that is replaced.
  EdsBaseRef old = itemAt("DCIM/100CANON/IMG_0007.JPG");
  // Longer than the download on purpose: if the 100000 bytes were overwritten without being cut,
  // the size would stay 100000 instead of 40000.
  FILE* f = std::fopen(dir.file("b.jpg").c_str(), "w");
  std::fputs(std::string(100000, 'z').c_str(), f);
  std::fclose(f);
  ASSERT_EQ(download(old, dir.file("b.jpg"), 40000), EDS_ERR_OK);
  got = readAll(dir.file("b.jpg"));
  EXPECT_EQ(got.size(), 40000u);
  EXPECT_EQ(got, *edsim::fileBytes("DCIM/100CANON/IMG_0007.JPG"));
  EXPECT_EQ(got.substr(got.size() - 2), "\xFF\xD9");
  // One byte more than the file holds is refused, not shortened to fit.
  EXPECT_EQ(download(old, dir.file("c.jpg"), 40001), EDS_ERR_INVALID_PARAMETER);
  // This fails while the stream is being created, so EdsDownload is not reached.
  EXPECT_EQ(download(old, dir.file("missing/d.jpg"), 40000), EDS_ERR_DIR_NOT_FOUND);
  EdsRelease(old);
}

TEST_F(EdsSim, FailMakesTheNextCallsReturnTheCode) {
  openCamera();
  TempDir dir;
  EdsBaseRef item = itemAt("DCIM/100CANON/IMG_0007.CR3");
  ASSERT_NE(item, nullptr);

  // A link lost in the middle of a transfer leaves a partial file.
  edsim::fail("EdsDownload", EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(download(item, dir.file("raw"), 3000), EDS_ERR_COMM_DISCONNECTED);
  // Half of the 3000 bytes are written before the failure, so a caller must not take the presence
  // of a file for a finished download.
  EXPECT_EQ(readAll(dir.file("raw")).size(), 1500u);
  // The partial file is replaced, not continued, because download opens its stream with
  // CreateAlways.
  EXPECT_EQ(download(item, dir.file("raw"), 3000), EDS_ERR_OK);
  EXPECT_EQ(readAll(dir.file("raw")), *edsim::fileBytes("DCIM/100CANON/IMG_0007.CR3"));
  EdsRelease(item);

  // Through the control op, several times, with a hexadecimal code.
  json answer = edsim::control({{"op", "fail"}, {"call", "EdsGetDeviceInfo"}, {"code", "0xC4"}, {"times", 2}});
  EXPECT_EQ(answer, json({{"ok", true}}));
  EdsDeviceInfo info{};
  EXPECT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_COMM_USB_BUS_ERR);
  EXPECT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_COMM_USB_BUS_ERR);
  EXPECT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_OK);
  // Calls that were made to fail are counted like the others.
  EXPECT_EQ(edsim::calls("EdsGetDeviceInfo"), 3u);

  // A failed command is still recorded with its code.
  edsim::fail("EdsSendCommand", EDS_ERR_NOT_SUPPORTED);
  EXPECT_EQ(EdsSendCommand(camera_, kEdsCameraCommand_PressShutterButton, 3), EDS_ERR_NOT_SUPPORTED);
  ASSERT_EQ(edsim::commands().size(), 1u);
  EXPECT_EQ(edsim::commands()[0].result, EDS_ERR_NOT_SUPPORTED);
  // The failure takes the place of the command, so the shutter is not released.
  EXPECT_TRUE(edsim::produced().empty());
}

// ---- live view ------------------------------------------------------------------------------------

using testsupport::FakeLiveClock;

// Returns a copy, so a frame can be kept and compared after the next download has overwritten the
// stream.
std::string streamBytes(EdsStreamRef stream) {
  EdsVoid* p = nullptr;
  EdsUInt64 n = 0;
  EXPECT_EQ(EdsGetPointer(stream, &p), EDS_ERR_OK);
  EXPECT_EQ(EdsGetLength(stream, &n), EDS_ERR_OK);
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// An evf image on a memory stream; both released at the end.
struct EvfImage {
  // The image is built on the stream, so the stream is created first and released last. As a local
  // of the test body it is gone before TearDown counts references. Do not copy it, as each copy
  // would release the same two handles again.
  EdsStreamRef stream = nullptr;
  EdsEvfImageRef image = nullptr;
  EvfImage() {
    // Zero is only the starting size: the stream still takes whole frames later.
    EXPECT_EQ(EdsCreateMemoryStream(0, &stream), EDS_ERR_OK);
    EXPECT_EQ(EdsCreateEvfImageRef(stream, &image), EDS_ERR_OK);
  }
  ~EvfImage() {
    EXPECT_EQ(EdsRelease(image), EDS_ERR_OK);
    EXPECT_EQ(EdsRelease(stream), EDS_ERR_OK);
  }
  std::string bytes() const { return streamBytes(stream); }
};

// The frame number a live frame carries in its JPEG comment.
std::string frameOf(const std::string& jpeg) {
  EXPECT_EQ(jpeg.compare(0, 2, "\xFF\xD8"), 0);
  EXPECT_EQ(jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9"), 0);
  // The marker is 7 characters long and the search for the closing ";" starts after its own first
  // one. In ";frame=31;" at position 0 the close is at 9, and 9 - 0 - 7 leaves the two characters
  // "31".
  auto at = jpeg.find(";frame=");
  if (at == std::string::npos) return "?";
  return jpeg.substr(at + 7, jpeg.find(';', at + 1) - at - 7);
}

TEST_F(EdsSim, LiveFramesFollowThePcOutputAndTimeAndBlackOutAroundACapture) {
  using namespace std::chrono_literals;
  // Time for live view moves only when the test advances this clock, so frame numbers are exact
  // and no sleeping is needed.
  FakeLiveClock clock;
  openCamera();
  EvfImage evf;
  EdsUInt32 device = 0;
  ASSERT_EQ(EdsGetPropertyData(camera_, kEdsPropID_Evf_OutputDevice, 0, 4, &device), EDS_ERR_OK);
  EXPECT_EQ(device, static_cast<EdsUInt32>(kEdsEvfOutputDevice_TFT));
  EXPECT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OBJECT_NOTREADY);  // not sent to the PC

  device = kEdsEvfOutputDevice_TFT | kEdsEvfOutputDevice_PC;
  ASSERT_EQ(EdsSetPropertyData(camera_, kEdsPropID_Evf_OutputDevice, 0, 4, &device), EDS_ERR_OK);
  EXPECT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OBJECT_NOTREADY);  // first frame not due yet
  // The expected numbers fit 30 frames a second: 40 ms is 1.2 frames, giving frame 1. The later
  // steps reach 1040 ms, or 31.2, and 1340 ms, or 40.2, giving 31 and 40.
  clock.advance(40ms);
  ASSERT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OK);
  std::string first = evf.bytes();
  EXPECT_EQ(frameOf(first), "1");
  EXPECT_NE(first.find("Canon EOS R6"), std::string::npos);
  clock.advance(1000ms);  // the newest frame, not the next one
  ASSERT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OK);
  EXPECT_EQ(frameOf(evf.bytes()), "31");

  // No frame is available right after a release, and 300 ms later there is one again. Frames go on
  // counting meanwhile, so the next is 40 and not 32.
  ASSERT_FALSE(edsim::shutter().empty());
  EXPECT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OBJECT_NOTREADY);
  clock.advance(300ms);
  ASSERT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OK);
  EXPECT_EQ(frameOf(evf.bytes()), "40");

  device = kEdsEvfOutputDevice_TFT;
  // Taking the computer out of the output stops the frames at once, although the clock has not
  // moved and a frame was available just before.
  ASSERT_EQ(EdsSetPropertyData(camera_, kEdsPropID_Evf_OutputDevice, 0, 4, &device), EDS_ERR_OK);
  EXPECT_EQ(EdsDownloadEvfImage(camera_, evf.image), EDS_ERR_OBJECT_NOTREADY);
  device = 4;
  EXPECT_EQ(EdsSetPropertyData(camera_, kEdsPropID_Evf_OutputDevice, 0, 4, &device), EDS_ERR_INVALID_PARAMETER);
  for (const auto& n : takeNotices()) EXPECT_EQ(n.ref, nullptr);
}

TEST_F(EdsSim, LiveViewByBodyFieldFaultAndHandle) {
  using namespace std::chrono_literals;
  // One clock runs through all the rows and is not set back, so the expected frames hold only
  // because each row counts from its own start. The third row begins at 220 ms and still expects
  // what 110 ms gives.
  FakeLiveClock clock;
  struct Case {
    const char* name;
    // Either true for the defaults, false for a body without live view, or an object with its own
    // rate, ring and size.
    json liveView;
    const char* fail;      // a call armed to fail once with 0xC1
    bool releaseStream;    // the stream released before the download
    EdsError download;
    std::string frame;     // of the frame downloaded, 110 ms after the start at the body's rate
  };
  // At 110 ms the default rate gives 3.3, so frame 3. At 60 a second it is 6.6, so frame 6, and a
  // ring of 4 makes that picture 6 mod 4 = 2, which is the number the image carries.
  const Case cases[] = {
      {"defaults", true, nullptr, false, EDS_ERR_OK, "3"},
      {"no live view", false, nullptr, false, EDS_ERR_NOT_SUPPORTED, ""},
      {"rate and ring", {{"fps", 60}, {"ring", 4}, {"width", 64}, {"height", 48}}, nullptr, false, EDS_ERR_OK, "2"},
      {"download fails", true, "EdsDownloadEvfImage", false, EDS_ERR_COMM_DISCONNECTED, ""},
      {"stream released first", true, nullptr, true, EDS_ERR_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"liveView", c.liveView}})})));
    openCamera();
    EdsUInt32 device = kEdsEvfOutputDevice_PC;
    // A body without live view has no output property at all, so the write already fails, with a
    // different code from the download's.
    EXPECT_EQ(EdsSetPropertyData(camera_, kEdsPropID_Evf_OutputDevice, 0, 4, &device),
              c.download == EDS_ERR_NOT_SUPPORTED ? EDS_ERR_PROPERTIES_UNAVAILABLE : EDS_ERR_OK);
    clock.advance(110ms);
    EdsStreamRef stream = nullptr;
    EdsEvfImageRef image = nullptr;
    ASSERT_EQ(EdsCreateMemoryStream(1 << 20, &stream), EDS_ERR_OK);
    ASSERT_EQ(EdsCreateEvfImageRef(stream, &image), EDS_ERR_OK);
    // The image must keep working without the caller's stream handle, so the download still
    // succeeds. That row expects no frame text because the released handle can no longer be used
    // to read the bytes.
    if (c.releaseStream) {
      EXPECT_EQ(EdsRelease(stream), EDS_ERR_OK);
    }
    // Armed last, just before the download it is meant for.
    if (c.fail) edsim::fail(c.fail, EDS_ERR_COMM_DISCONNECTED);
    EXPECT_EQ(EdsDownloadEvfImage(camera_, image), c.download);
    if (!c.frame.empty()) {
      std::string bytes = streamBytes(stream);
      EXPECT_EQ(frameOf(bytes), c.frame);
    }
    if (c.liveView.is_object()) {  // a ring of 4: frame 10 is frame 6's picture again
      std::string second = streamBytes(stream);
      // 110 and 67 ms make 177 ms, which at 60 a second is 10.62, so frame 10. As 10 mod 4 is 2
      // again, the bytes must equal those kept above.
      clock.advance(67ms);
      ASSERT_EQ(EdsDownloadEvfImage(camera_, image), EDS_ERR_OK);
      EXPECT_EQ(streamBytes(stream), second);
    }
    EXPECT_EQ(EdsRelease(image), EDS_ERR_OK);
    // In the row that released the stream early, a second release would count as a bad one.
    if (!c.releaseStream) {
      EXPECT_EQ(EdsRelease(stream), EDS_ERR_OK);
    }
    EXPECT_EQ(EdsRelease(camera_), EDS_ERR_OK);
    camera_ = nullptr;
    EXPECT_EQ(EdsTerminateSDK(), EDS_ERR_OK);
    EXPECT_EQ(edsim::liveRefs(), 0u);
    // Checked for each row, because the reset at the start of the next would hide a fault from
    // TearDown.
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

// ---- setting choices ------------------------------------------------------------------------------

TEST_F(EdsSim, DescriptorsListTheAcceptedValuesAndTheModeFixesSome) {
  ASSERT_TRUE(edsim::reset(edsim::defaultWorld()));
  openCamera();
  // Returns the access flag and the offered values. The descriptor's array has a fixed size and
  // only its first numElements entries count, so just those are copied.
  auto desc = [&](EdsPropertyID id) {
    EdsPropertyDesc d{};
    EXPECT_EQ(EdsGetPropertyDesc(camera_, id, &d), EDS_ERR_OK) << id;
    return std::make_pair(d.access, std::vector<EdsInt32>(d.propDesc, d.propDesc + d.numElements));
  };
  auto iso = desc(kEdsPropID_ISOSpeed).second;
  // From 100 to 25600 is 8 stops, so 8 * 3 + 1 = 25 values in thirds, and Auto makes 26.
  ASSERT_EQ(iso.size(), 26u);
  EXPECT_EQ(iso.front(), 0x00);  // Auto, then 100 to 25600 in thirds
  EXPECT_EQ(iso.back(), 0x88);
  auto tv = desc(kEdsPropID_Tv).second;
  // The codes rise by 8 for a whole stop: 0x10 to 0xA0 is 144, or 18 stops, and 18 * 3 + 1 = 55.
  // Apertures from f/2.8 to f/22 span 6 stops, which gives 19 in the same way.
  EXPECT_EQ(tv.size(), 55u);  // 30" to 1/8000
  EXPECT_EQ(tv.front(), 0x10);
  EXPECT_EQ(tv.back(), 0xA0);
  EXPECT_EQ(desc(kEdsPropID_Av).second.size(), 19u);  // f/2.8 to f/22
  EXPECT_EQ(desc(kEdsPropID_ExposureCompensation).second.size(), 19u);
  auto quality = desc(kEdsPropID_ImageQuality).second;
  for (EdsInt32 q : {0x0013ff0f, 0x00640f0f, 0x00640013, 0x0083ff0f})
    EXPECT_NE(std::find(quality.begin(), quality.end(), q), quality.end()) << std::hex << q;
  EdsPropertyDesc none{};
  // A property that exists but offers no choice answers with an empty list and no error; one the
  // body does not have is an error.
  EXPECT_EQ(EdsGetPropertyDesc(camera_, kEdsPropID_BatteryLevel, &none), EDS_ERR_OK);
  EXPECT_EQ(none.numElements, 0);
  EXPECT_EQ(EdsGetPropertyDesc(camera_, 0x999, &none), EDS_ERR_PROPERTIES_UNAVAILABLE);

  // Writable now, per shooting mode: {iso, shutter, aperture}.
  struct Mode {
    EdsUInt32 mode;
    std::array<EdsInt32, 3> access;
  } modes[] = {
      {3, {1, 1, 1}},     // M
      {2, {1, 0, 1}},     // Av
      {1, {1, 1, 0}},     // Tv
      {0, {1, 0, 0}},     // P
      {0x16, {0, 0, 0}},  // full auto
  };
  // Changes the mode on the body, then checks that the descriptors and an actual write agree on
  // what may be changed.
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_TRUE(edsim::setProperty(kEdsPropID_AEMode, m.mode));
    std::array<EdsInt32, 3> access = {desc(kEdsPropID_ISOSpeed).first, desc(kEdsPropID_Tv).first,
                                      desc(kEdsPropID_Av).first};
    EXPECT_EQ(access, m.access);
    // This speed is in the offered list, so a refusal can only be due to the mode, and it has its
    // own code, different from that for a value not offered.
    const EdsUInt32 tv160 = 0x73;
    EXPECT_EQ(EdsSetPropertyData(camera_, kEdsPropID_Tv, 0, 4, &tv160),
              m.access[1] ? EDS_ERR_OK : EDS_ERR_NOT_SUPPORTED);
  }
}

TEST_F(EdsSim, WritesOfferedValuesOnlyAndRaiseTheEvent) {
  // Here "choices" replaces the offered list for ISO (0x402) with two values, while the shutter
  // speed (0x406) keeps its usual list.
  ASSERT_TRUE(edsim::reset(worldWith({body("usb 20/1", {{"props", {{"0x402", "0x48"}, {"0x406", "0x68"}}},
                                                          {"choices", {{"0x402", {"0x48", "0x50"}}}}})})));
  openCamera();
  struct Write {
    EdsPropertyID id;
    EdsUInt32 value;
    const char* fail;  // a call armed to fail once with DEVICE_BUSY
    EdsError code;
  } writes[] = {
      {kEdsPropID_ISOSpeed, 0x50, nullptr, EDS_ERR_OK},
      {kEdsPropID_ISOSpeed, 0x58, nullptr, EDS_ERR_DEVICE_INVALID_PARAMETER},  // not in the world's list
      {kEdsPropID_Tv, 0x14, nullptr, EDS_ERR_DEVICE_INVALID_PARAMETER},        // a half stop: not offered
      {kEdsPropID_Tv, 0x15, nullptr, EDS_ERR_OK},
      {kEdsPropID_Tv, 0x18, "EdsSetPropertyData", EDS_ERR_DEVICE_BUSY},
  };
  for (const auto& w : writes) {
    // The armed failure is used up by the one write in this row.
    if (w.fail) edsim::fail(w.fail, EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(EdsSetPropertyData(camera_, w.id, 0, 4, &w.value), w.code) << std::hex << w.value;
  }
  EXPECT_EQ(edsim::property(kEdsPropID_ISOSpeed), 0x50u);
  // Half a stop above 0x10 is 0x14 and thirds are 0x13 and 0x15, so only 0x15 was accepted. The
  // busy write of 0x18 left the value alone.
  EXPECT_EQ(edsim::property(kEdsPropID_Tv), 0x15u);
  ASSERT_EQ(EdsGetEvent(), EDS_ERR_OK);
  std::vector<EdsUInt32> changed;
  for (const auto& n : takeNotices()) changed.push_back(n.data);
  // Two events for five writes: a refused or failed write raises none.
  EXPECT_EQ(changed, (std::vector<EdsUInt32>{kEdsPropID_ISOSpeed, kEdsPropID_Tv}));
}

// ---- unplugging --------------------------------------------------------------------------------------

TEST_F(EdsSim, AnUnpluggedBodysHandlesAnswerDisconnected) {
  openCamera();
  // Taken while the body is still there, to show what happens to an item handle that outlives the
  // connection.
  EdsBaseRef item = itemAt("ROOT.JPG");
  ASSERT_TRUE(edsim::unplug());
  EXPECT_EQ(cameraCount(), 0u);
  EdsDeviceInfo info{};
  EdsUInt32 value = 0;
  EdsDirectoryItemInfo iinfo{};
  EXPECT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(EdsGetPropertyData(camera_, kEdsPropID_ProductName, 0, 4, &value), EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(EdsSendCommand(camera_, kEdsCameraCommand_PressShutterButton, 3), EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(EdsGetDirectoryItemInfo(item, &iinfo), EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(EdsDownloadCancel(item), EDS_ERR_COMM_DISCONNECTED);
  // Releasing is still possible, and still required, after the body has gone; the lost connection
  // does not free handles.
  EXPECT_EQ(EdsRelease(item), EDS_ERR_OK);
  std::string error;
  // With no port given, the world's one body is meant. It is already out, so the call fails and
  // the message names its port.
  EXPECT_FALSE(edsim::unplug("", &error));
  EXPECT_EQ(error, "body usb 20/1 is not plugged in");

  // Plugged in again: a new handle works, the old one stays dead.
  ASSERT_TRUE(edsim::plug(body("usb 20/1")));
  // The same port gives a new connection, so the camera must be fetched again; plugging in does
  // not revive camera_.
  EdsCameraRef fresh = cameraAt(0);
  EXPECT_EQ(EdsGetDeviceInfo(fresh, &info), EDS_ERR_OK);
  EXPECT_EQ(EdsGetDeviceInfo(camera_, &info), EDS_ERR_COMM_DISCONNECTED);
  EdsRelease(fresh);
}

// ---- control socket and report --------------------------------------------------------------------------

TEST_F(EdsSim, ControlSocketOpsRoundTripAndReportIsWritten) {
  TempDir dir;
  // Both paths are set before openCamera, which initialises the SDK, as the client connects to the
  // socket right after it.
  setenv("TETHER_SIM_CONTROL", dir.file("control.sock").c_str(), 1);
  setenv("TETHER_SIM_REPORT", dir.file("report.json").c_str(), 1);
  openCamera(/*hold=*/false);
  testsupport::ControlClient client;
  ASSERT_TRUE(client.connect(dir.file("control.sock")));
  // A request without an answer becomes a null JSON value, so the comparison fails with a readable
  // message.
  auto ask = [&](const json& req) { return client.request(req).value_or(json()); };

  // No port is named here, which works while a single body is plugged in. Numbers may be sent as
  // hexadecimal text or, as further down, as plain numbers.
  EXPECT_EQ(ask({{"op", "set"}, {"prop", "0x100"}, {"value", "0x00640013"}}), json({{"ok", true}}));
  json shot = ask({{"op", "shutter"}, {"port", "usb 20/1"}});
  ASSERT_EQ(shot["files"].size(), 2u);
  EXPECT_EQ(shot["files"][1]["path"], "DCIM/100CANON/IMG_0008.JPG");
  EXPECT_EQ(ask({{"op", "state"}, {"event", 0x305}, {"data", 9}})["ok"], true);
  EXPECT_EQ(ask({{"op", "object"}, {"event", "0x208"}, {"path", "ROOT.JPG"}, {"volume", "SD1"}})["ok"], true);
  // From here on two bodies are plugged in, so requests that concern one body have to name its
  // port.
  EXPECT_EQ(ask({{"op", "plug"}, {"body", body("usb 21/1")}})["ok"], true);
  EXPECT_EQ(ask({{"op", "ports"}})["ports"], json({"usb 20/1", "usb 21/1"}));
  json file = ask({{"op", "file"}, {"port", "usb 20/1"}, {"path", "DCIM/100CANON/IMG_0008.JPG"}});
  EXPECT_EQ(file["size"], shot["files"][1]["size"]);

  // Each refusal must answer with this exact text and leave the socket usable, since the rows
  // share one connection.
  struct Refused {
    json req;
    std::string error;
  } refused[] = {
      {{{"op", "shutter"}}, "name the body by port (2 plugged in)"},
      {{{"op", "unplug"}, {"port", "usb 9/9"}}, "no Canon body on port usb 9/9"},
      {{{"op", "object"}, {"port", "usb 20/1"}, {"event", 0x204}, {"path", "NOPE.JPG"}}, "no item at NOPE.JPG"},
      {{{"op", "set"}, {"port", "usb 20/1"}, {"prop", "x"}, {"value", 1}}, "set needs numbers \"prop\" and \"value\""},
      {{{"op", "warp"}}, "unknown op warp"},
  };
  for (const auto& r : refused) EXPECT_EQ(ask(r.req), json({{"ok", false}, {"error", r.error}})) << r.req;

  // Delivery is on another thread, so the notices are read only after the queue has run dry.
  ASSERT_TRUE(edsim::waitForEvents());
  auto n = takeNotices();
  std::string kinds;
  // The order follows the requests: the property set gives p, the raw and JPEG pair oo, the state
  // event s, the object event o and the plugged body a. The refused requests add nothing.
  for (const auto& x : n) {
    kinds += x.kind;
    if (x.ref) EdsRelease(x.ref);
  }
  // Two release files, the capture error, the raw object event, the added body.
  EXPECT_EQ(kinds, "poosoa");
  EXPECT_EQ(ask({{"op", "unplug"}, {"port", "usb 21/1"}})["ok"], true);
  json stats = ask({{"op", "stats"}});
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["liveRefs"], 1);  // the test's camera
  EXPECT_EQ(stats["badReleases"], 0);

  client.close();
  // Released here and not in TearDown, because the report read below is expected to show no live
  // reference once the SDK has been terminated.
  EXPECT_EQ(EdsRelease(camera_), EDS_ERR_OK);
  camera_ = nullptr;
  ASSERT_EQ(EdsTerminateSDK(), EDS_ERR_OK);
  json report = json::parse(testsupport::readFile(dir.file("report.json")));
  EXPECT_EQ(report["liveRefs"], 0);
  EXPECT_EQ(report["badReleases"], 0);
  EXPECT_GE(report["calls"]["EdsOpenSession"], 1);
}

}  // namespace
