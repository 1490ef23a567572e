// Capabilities, settings and blocking issues as the host sees them.
#include <sys/stat.h>

#include <algorithm>

#include "session_fixture.h"

using namespace dwellan_test;
using Lines = std::vector<std::string>;

namespace {

// Builds the expected deviceChanged line by hand, so comparisons cover key order and spacing too.
// An empty blocking or settings leaves that key out altogether. Both go in unescaped: settings is
// the text between the braces, and blocking must hold nothing JSON would escape.
std::string changed(bool jpeg, bool raw, const std::string& blocking, const std::string& settings) {
  std::string r =
      R"({"type":"event","event":"deviceChanged","device":{"id":"sony-D12345678","name":"ILCE-7M4","make":"Sony","model":"ILCE-7M4","serial":"D12345678","transport":"usb","hasOpenSession":true,"canTakePicture":true,"canUsePhysicalShutter":true,"canTransferJPEG":)";
  r += jpeg ? "true" : "false";
  r += R"(,"canTransferRAW":)";
  r += raw ? "true" : "false";
  if (!blocking.empty()) r += R"(,"blockingIssue":")" + blocking + "\"";
  if (!settings.empty()) r += R"(,"settings":{)" + settings + "}";
  return r + "}}";
}

// The settings that the fixture's default properties give, in the order the record writes them.
const std::string kAll =
    R"("mode":"M","shutter":"1/125","aperture":"2.8","iso":"100","whiteBalance":"Auto")";

// Works on its own copy of props, so one case's changes cannot leak into the next. A key already
// there is replaced and a new one is added.
json with(json props, std::initializer_list<std::pair<const char*, json>> changes) {
  for (const auto& [k, v] : changes) props[k] = v;
  return props;
}

}  // namespace

// Each case pairs a camera state with both of its effects: the record sent on opening and the
// answer to takePicture. Where the record carries a blocking text, the shutter is refused with the
// same text and UNSUPPORTED.
TEST_F(SessionTest, DeviceRecordFollowsFormatDestinationAndExposure) {
  // Makes the camera refuse the request for PC+card that opening a session sends, so the 0x119
  // value given in a case stays in force. The card-only case depends on this.
  const json fixedDest = {{"destinationSettable", false}};
  // Format 0x106 decides the transfer flags: 3 gives JPEG and RAW, 2 gives RAW alone and blocks.
  // The last two cases show partial settings: aperture 0xFFFF drops out of the record while ISO
  // 0xFFFFFF reads Auto, and a camera with just three properties reports nothing but its ISO.
  const struct {
    json body;
    std::string deviceChanged;
    std::string takePicture;  // the result line of takePicture
  } cases[] = {
      {body(), changed(true, false, "", kAll), R"({"type":"result","id":8,"ok":true})"},
      {body(with(defaultProps(), {{"0x106", 3}, {"0x119", 1}}), fixedDest),
       changed(true, true, "", kAll), R"({"type":"result","id":8,"ok":true})"},
      {body(with(defaultProps(), {{"0x106", 2}})), changed(false, true, dwellan::kRawOnlyText, kAll),
       R"({"type":"result","id":8,"ok":false,"error":")" + std::string(dwellan::kRawOnlyText) +
           R"(","code":"UNSUPPORTED"})"},
      {body(with(defaultProps(), {{"0x106", 5}})), changed(false, false, dwellan::kHeifText, kAll),
       R"({"type":"result","id":8,"ok":false,"error":")" + std::string(dwellan::kHeifText) +
           R"(","code":"UNSUPPORTED"})"},
      {body(with(defaultProps(), {{"0x119", 2}}), fixedDest),
       changed(false, false, dwellan::kCardOnlyText, kAll),
       R"({"type":"result","id":8,"ok":false,"error":")" + std::string(dwellan::kCardOnlyText) +
           R"(","code":"UNSUPPORTED"})"},
      {body(with(defaultProps(), {{"0x100", "0xFFFF"}, {"0x104", "0xFFFFFF"}})),
       changed(true, false, "", R"("mode":"M","shutter":"1/125","iso":"Auto","whiteBalance":"Auto")"),
       R"({"type":"result","id":8,"ok":true})"},
      {body(json{{"0x104", 400}, {"0x106", 1}, {"0x119", 3}}),
       changed(true, false, "", R"("iso":"400")"), R"({"type":"result","id":8,"ok":true})"},
  };
  for (const auto& c : cases) {
    start({c.body});
    discover();
    ASSERT_EQ(dwellan::openSession(1), std::nullopt);
    // Taking the lines also empties the capture, so the later count sees just what takePicture
    // wrote.
    EXPECT_EQ(eventLine(lines.take(), "deviceChanged"), c.deviceChanged) << c.body.dump();
    dwellan::takePicture(8);
    auto out = lines.take();
    EXPECT_EQ(std::count(out.begin(), out.end(), c.takePicture), 1) << c.body.dump();
    // Session, SDK and simulator are wound down in this order before the next case starts its own
    // camera in the same process.
    dwellan::teardownAndRelease();
    dwellan::releaseSdk();
    crsim::waitIdle();
  }
}

// The camera has no 0x119 property and refuses to have it set. Until 30 s have passed, the record
// says that nothing can be transferred but gives no blocking text.
TEST_F(SessionTest, MissingDestinationIsFlaggedOnlyAfter30s) {
  start({body(json{{"0x106", 1}}, {{"destinationSettable", false}})});
  discover();
  ASSERT_EQ(dwellan::openSession(1), std::nullopt);
  EXPECT_EQ(eventLine(lines.take(), "deviceChanged"), changed(false, false, "", ""));
  const std::string refused =
      R"({"type":"log","level":"warn","msg":"set save destination to PC+card failed (0x8402); will retry"})";

  // Every 20th tick asks again and has the properties read on the next one.
  clock.advance(29000);
  // Tick 20 sends the request, which fails with a warning. Tick 21 reads the properties, finds the
  // same record as before and writes nothing.
  EXPECT_EQ(dwellan::maintenanceTick(20), std::nullopt);
  EXPECT_EQ(dwellan::maintenanceTick(21), std::nullopt);
  EXPECT_EQ(lines.take(), Lines{refused});

  // 29000 + 1001 = 30001 ms, just past the limit, so the read on tick 41 now adds the blocking
  // text. The absent property is logged as 0x0.
  clock.advance(1001);
  EXPECT_EQ(dwellan::maintenanceTick(40), std::nullopt);
  EXPECT_EQ(dwellan::maintenanceTick(41), std::nullopt);
  EXPECT_EQ(lines.take(),
            (Lines{refused,
                   R"({"type":"log","level":"info","msg":"still image store destination reads 0x0"})",
                   changed(false, false, dwellan::kCannotConfirmText, "")}));
}

TEST_F(SessionTest, RefreshReportsOnlyChanges) {
  start({body()});
  openSession();
  // False means that nothing was reported. The empty capture below confirms that an unchanged
  // record is not sent again.
  EXPECT_FALSE(dwellan::refreshCaps());
  EXPECT_FALSE(dwellan::refreshCaps());
  EXPECT_TRUE(lines.take().empty());

  // A white-balance change alone still logs the store destination line.
  ASSERT_TRUE(crsim::set("", 0x108, 17));
  // Lets the simulator deliver the property change first, so that the next tick finds it waiting.
  crsim::waitIdle();
  EXPECT_EQ(dwellan::maintenanceTick(1), std::nullopt);
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"info","msg":"still image store destination reads 0x3"})",
                   changed(true, false, "",
                           R"("mode":"M","shutter":"1/125","aperture":"2.8","iso":"100","whiteBalance":"Daylight")")}));
  // A failed read changes nothing.
  crsim::fail("GetSelectDeviceProperties", 0x8201, 1);
  EXPECT_FALSE(dwellan::refreshCaps());
  EXPECT_TRUE(lines.take().empty());
}

// Format 3 makes each release produce two files. One release comes from the takePicture command
// and one from the camera's own button, and both must be handled alike.
TEST_F(SessionTest, CaptureKeepsTheJpegAndDeletesTheRaw) {
  start({body(with(defaultProps(), {{"0x106", 3}}))});
  openSession();
  dwellan::takePicture(5);
  ASSERT_TRUE(crsim::shutter());
  crsim::waitIdle();
  auto out = lines.take();
  auto releases = crsim::releases();
  ASSERT_EQ(releases.size(), 2u);
  for (const auto& r : releases) {
    ASSERT_EQ(r.files.size(), 2u);
    for (const auto& f : r.files) {
      // The length check keeps the subtraction from wrapping round on a name shorter than four
      // characters.
      bool jpeg = f.name.size() > 4 && f.name.substr(f.name.size() - 4) == ".JPG";
      std::string expected =
          jpeg ? R"({"type":"event","event":"itemAdded","deviceId":"sony-D12345678","item":{"id":")" +
                     f.name + R"(","name":")" + f.name + R"(","kind":"jpeg","sizeBytes":)" +
                     std::to_string(f.bytes.size()) + R"(,"createdAt":null}})"
               : R"({"type":"log","level":"info","msg":"declined non-JPEG capture file: )" + f.name + "\"}";
      // Counts matches instead of comparing the whole list, so the order in which files and events
      // arrive does not matter.
      EXPECT_EQ(std::count(out.begin(), out.end(), expected), 1) << expected;
      EXPECT_EQ(::access((spool.path() + "/" + f.name).c_str(), F_OK) == 0, jpeg) << f.name;
    }
  }
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       R"j({"type":"log","level":"info","msg":"shutter fired (capture event)"})j"),
            2);
  // Two releases but one result: the button press answers no request.
  EXPECT_EQ(std::count(out.begin(), out.end(), R"({"type":"result","id":5,"ok":true})"), 1);

  dwellan::listItems(6);
  std::string listed = lines.take().back();
  for (const auto& r : releases) {
    // files[0] may be either file of the pair, so the JPEG's name is rebuilt from the first eight
    // characters. This needs names such as DSC00001.ARW, with a stem of exactly eight.
    EXPECT_NE(listed.find(r.files[0].name.substr(0, 8) + ".JPG"), std::string::npos);
  }
  EXPECT_EQ(listed.find(".ARW"), std::string::npos);
}

// Warning 0x20011 is treated as a capture event and logged as info. An unknown warning and an
// error keep their code in hex, each at its own level.
TEST_F(SessionTest, WarningsAndErrorsAreLogged) {
  start({body()});
  openSession();
  ASSERT_TRUE(crsim::warning(0x20011));
  ASSERT_TRUE(crsim::warning(0x12345));
  ASSERT_TRUE(crsim::error(0x8001));
  crsim::waitIdle();
  EXPECT_EQ(lines.take(),
            (Lines{R"j({"type":"log","level":"info","msg":"shutter fired (capture event)"})j",
                   R"({"type":"log","level":"warn","msg":"camera warning 0x12345"})",
                   R"({"type":"log","level":"error","msg":"camera error 0x8001"})"}));
}

// A camera that does not take the spool as its save folder is asked again
// every 10 s; meanwhile the record says why no photo can arrive, and the
// shutter is refused.
TEST_F(SessionTest, SaveFolderIsRetriedAndBlocksUntilTaken) {
  start({body()});
  // Two failures are used up by opening the session and by tick 20, so the third call, on tick 40,
  // succeeds.
  crsim::fail("SetSaveInfo", 0x8201, 2);
  discover();
  ASSERT_EQ(dwellan::openSession(4), std::nullopt);
  const std::string blocked = changed(false, false, dwellan::kNoSaveInfoText, kAll);
  // Opening still succeeds without the save folder. The order is fixed: sessionOpened, then the
  // blocked record, then the result.
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"info","msg":"camera connected"})",
                   R"({"type":"log","level":"warn","msg":"SetSaveInfo failed; captures may not reach the host"})",
                   R"({"type":"log","level":"info","msg":"save destination requested: PC+card"})",
                   R"({"type":"log","level":"info","msg":"still image store destination reads 0x3"})",
                   R"({"type":"event","event":"sessionOpened","deviceId":"sony-D12345678"})", blocked,
                   R"({"type":"result","id":4,"ok":true})"}));
  crsim::waitIdle();
  const std::string refused = R"({"type":"result","id":5,"ok":false,"error":")" +
                              std::string(dwellan::kNoSaveInfoText) + R"(","code":"IO_ERROR"})";
  for (int n = 1; n <= 20; ++n) ASSERT_EQ(dwellan::maintenanceTick(n), std::nullopt);  // fails again, quietly
  dwellan::takePicture(5);
  EXPECT_EQ(lines.take(), Lines{refused});
  // The refusal happens inside the helper, before any command goes to the camera.
  EXPECT_EQ(crsim::calls("SendCommand"), 0u);

  for (int n = 21; n <= 40; ++n) ASSERT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  // Tick 40 gets the folder accepted, and the properties are read again on tick 41, which sends
  // the unblocked record.
  EXPECT_EQ(dwellan::maintenanceTick(41), std::nullopt);
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"info","msg":"SetSaveInfo succeeded; captures reach the host again"})",
                   R"({"type":"log","level":"info","msg":"still image store destination reads 0x3"})",
                   kDeviceChanged}));
  EXPECT_EQ(crsim::calls("SetSaveInfo"), 3u);
  dwellan::takePicture(6);
  EXPECT_TRUE(lines.waitFor(R"({"type":"result","id":6,"ok":true})"));
}

// A spool that could not be made blocks the shutter, and is made again
// before the next session opens.
TEST_F(SessionTest, MissingSpoolBlocksUntilItCanBeMade) {
  start({body()});
  // The parent folder "later" does not exist yet, so the spool cannot be created inside it.
  const std::string path = spool.file("later/spool");
  ASSERT_EQ(dwellan::useSpoolDir(path), dwellan::SpoolStatus::missing);
  discover();
  ASSERT_EQ(dwellan::openSession(4), std::nullopt);
  auto out = lines.take();
  EXPECT_EQ(eventLine(out, "deviceChanged"), changed(false, false, dwellan::kNoSpoolText, kAll));
  dwellan::takePicture(5);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"result","id":5,"ok":false,"error":")" +
                                std::string(dwellan::kNoSpoolText) + R"(","code":"IO_ERROR"})"});

  // Supplies just the parent; the helper has to create the spool folder itself when the next
  // session opens.
  ASSERT_EQ(::mkdir(spool.file("later").c_str(), 0700), 0);
  dwellan::closeSession(6);
  discover();
  ASSERT_EQ(dwellan::openSession(7), std::nullopt);
  out = lines.take();
  ASSERT_FALSE(out.empty());
  // Being the first line shows that the folder is made before opening reports anything else.
  EXPECT_EQ(out.front(), R"({"type":"log","level":"info","msg":"created the spool directory )" + path + "\"}");
  EXPECT_EQ(eventLine(out, "deviceChanged"), kDeviceChanged);
  struct stat st {};
  // lstat does not follow links, so the mode checked belongs to the entry itself: open to its
  // owner and closed to everyone else.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
