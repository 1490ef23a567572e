// Remote settings through the real program: what the body offers, changing
// each setting, the refusals, and mending a body that keeps photos from the
// host.
#include "e2e_support.h"

using namespace dwellan_e2e;

namespace {

// The record's "settings" member; empty labels are left out, as the record does.
std::string settings(const std::string& shutter, const std::string& aperture, const std::string& iso,
                     const std::string& whiteBalance) {
  std::string out = R"("settings":{"mode":"M")";
  const std::pair<const char*, std::string> labels[] = {{"shutter", shutter},
                                                        {"aperture", aperture},
                                                        {"iso", iso},
                                                        {"whiteBalance", whiteBalance}};
  for (const auto& [key, value] : labels)
    if (!value.empty()) out += std::string(",\"") + key + "\":\"" + value + "\"";
  return out + "}";
}
const std::string kSettings = settings("1/125", "2.8", "100", "Auto");
const std::string kJpegOnly = R"("canTransferJPEG":true,"canTransferRAW":false,)";

// A body that lists what each setting accepts.
json offeringBody(json extra = json::object()) {
  json b = sonyBody({{"props",
                      {{"0x100", 280}, {"0x103", "0x0001007D"}, {"0x104", 100}, {"0x105", 1},
                       {"0x106", 1}, {"0x107", 0}, {"0x108", 0}, {"0x119", 3}}},
                     {"choices",
                      {{"0x104", {"0xFFFFFF", 100, 200, 400}},
                       {"0x103", {"0x0001007D", "0x000100FA", "0x000A000A"}},
                       {"0x100", {280, 400, 560}},
                       {"0x108", {0, 17, 19, 9999}},
                       {"0x107", {-3000, -300, 0, 300, 500, 1300}},
                       {"0x106", {1, 2, 3}},
                       {"0x119", {1, 2, 3}}}}});
  b.update(extra);
  return b;
}

// The white balances offered and everything after the exposure settings.
// On libgphoto2 the PTP body has no code for a value without a label
// (0x270f), and the store destination is never the host's to write.
std::string whiteBalanceOnwards() {
  if (onGphoto2())
    return R"("whiteBalance":["Auto","Daylight","Cloudy"],"exposureCompensation":["-3","-1/3","0","+1/3","+1/2","+1 1/3"],)"
           R"("fileFormat":["jpeg","raw","raw+jpeg"]})";
  return R"("whiteBalance":["Auto","Daylight","Cloudy","0x270f"],"exposureCompensation":["-3","-1/3","0","+1/3","+1/2","+1 1/3"],)"
         R"("fileFormat":["jpeg","raw","raw+jpeg"],"storeDestination":["host","card","host+card"]})";
}

std::string allChoices() {
  return R"("choices":{"iso":["Auto","100","200","400"],"shutter":["1/125","1/250","1\""],)"
         R"("aperture":["2.8","4","5.6"],)" + whiteBalanceOnwards();
}

}  // namespace

// Shutter speed in aperture priority, aperture in shutter priority, and all
// three in full auto are the body's to choose: they are left out.
TEST_F(DwellanSession, ChoicesFollowTheExposureMode) {
  launch(sonyWorld({offeringBody()}));
  const std::string iso = R"("iso":["Auto","100","200","400"],)";
  const std::string shutter = R"("shutter":["1/125","1/250","1\""],)";
  const std::string aperture = R"("aperture":["2.8","4","5.6"],)";
  const std::string rest = whiteBalanceOnwards();
  const std::pair<int, std::string> modes[] = {
      {1, iso + shutter + aperture},  // M
      {3, iso + aperture},            // A
      {4, iso + shutter},             // S
      {0x8000, ""},                   // Auto
  };
  std::int64_t id = 10;
  for (const auto& [mode, offered] : modes) {
    op({{"op", "set"}, {"prop", "0x105"}, {"value", mode}});
    ++id;
    EXPECT_EQ(result(R"({"id":)" + std::to_string(id) + R"(,"cmd":"getSettingChoices"})", id),
              resultOk(id, R"("choices":{)" + offered + rest))
        << "mode " << mode;
  }
  shutdownClean();
}

// Each setting written through the SDK comes back in deviceChanged with its
// new label (a value without one drops out of the record).
TEST_F(DwellanSession, EachSettingIsChangedAndSeenInDeviceChanged) {
  // libgphoto2 steps the shutter speed along its own table, not the body's
  // three-value list, and lands on another value; the layer's writes are
  // tested against a full list in crsdk_gphoto2_test.
  SKIP_ON_GPHOTO2("shutter stepping needs the body's full list of thirds");
  launch(sonyWorld({offeringBody()}));
  EXPECT_EQ(result(R"({"id":2,"cmd":"getSettingChoices"})", 2), resultOk(2, allChoices()));
  struct Case {
    std::string setting, value;
    std::uint32_t code;
    std::uint64_t written;
    std::string record;  // the deviceChanged that follows, from "canTransferJPEG" on; empty: none
  };
  const std::string raw = R"("canTransferJPEG":true,"canTransferRAW":true,)";
  const Case cases[] = {
      {"iso", "400", 0x104, 400, kJpegOnly + settings("1/125", "2.8", "400", "Auto")},
      {"shutter", "1/250", 0x103, 0x000100FA, kJpegOnly + settings("1/250", "2.8", "400", "Auto")},
      {"aperture", "5.6", 0x100, 560, kJpegOnly + settings("1/250", "5.6", "400", "Auto")},
      {"whiteBalance", "Cloudy", 0x108, 19, kJpegOnly + settings("1/250", "5.6", "400", "Cloudy")},
      {"whiteBalance", "0x270f", 0x108, 9999, kJpegOnly + settings("1/250", "5.6", "400", "")},
      // The record has no exposure compensation: nothing in it changes.
      {"exposureCompensation", "-1/3", 0x107, static_cast<std::uint64_t>(-300), ""},
      {"fileFormat", "raw+jpeg", 0x106, 3, raw + settings("1/250", "5.6", "400", "")},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    ++id;
    if (onGphoto2() && c.value == "0x270f") continue;  // not offered there
    Lines seen = command(R"({"id":)" + std::to_string(id) + R"(,"cmd":"setSetting","setting":")" + c.setting +
                             R"(","value":")" + c.value + "\"}",
                         id);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), resultOk(id)) << c.setting;
    auto value = bodyProperty(c.code);
    EXPECT_EQ(value["value"].get<std::uint64_t>() & 0xFFFF'FFFF, c.written & 0xFFFF'FFFF) << c.setting;
    if (!c.record.empty()) {
      EXPECT_EQ(next("deviceChanged", 3000ms), deviceChanged(c.record)) << c.setting;
    }
  }
  EXPECT_TRUE(proc.quietFor(1000ms));  // the body's own notices bring nothing new
  shutdownClean();
}

TEST_F(DwellanSession, RefusalsNameTheirReason) {
  launch(sonyWorld({offeringBody()}), /*open=*/false);
  const std::pair<std::string, std::string> beforeSession[] = {
      {R"({"id":2,"cmd":"getSettingChoices"})", resultFail(2, "session not open", "NO_SESSION")},
      {R"({"id":3,"cmd":"setSetting","setting":"iso","value":"400"})",
       resultFail(3, "session not open", "NO_SESSION")},
  };
  for (const auto& [line, answer] : beforeSession) EXPECT_EQ(proc.writeLine(line) ? next("\"result\"") : "", answer);
  Lines opened = command(R"({"id":1,"cmd":"openSession"})", 1);
  ASSERT_EQ(opened.back(), resultOk(1));

  // On libgphoto2 the body refuses the steps that would move the ISO.
  if (onGphoto2())
    op({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2019"}, {"times", 1000}});
  else
    op({{"op", "fail"}, {"call", "SetDeviceProperty"}, {"code", "0x8402"}});
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"id":4,"cmd":"setSetting","setting":"iso","value":"400"})",
       resultFail(4, "the camera refused iso 400 (0x8402)", "DEVICE_BUSY")},
      {R"({"id":5,"cmd":"setSetting","setting":"iso","value":"300"})",
       resultFail(5, "iso cannot be 300; the camera accepts Auto, 100, 200, 400", "UNSUPPORTED")},
      {R"({"id":6,"cmd":"setSetting","setting":"focus","value":"near"})",
       resultFail(6, "unknown setting: focus", "UNSUPPORTED")},
      {R"({"id":7,"cmd":"setSetting","setting":"iso"})", resultFail(7, "setting and value required", "INTERNAL")},
      {R"({"id":8,"cmd":"setSetting","value":"400"})", resultFail(8, "setting and value required", "INTERNAL")},
  };
  for (const auto& [line, answer] : refusals) EXPECT_EQ(proc.writeLine(line) ? next("\"result\"") : "", answer);

  // In aperture priority the shutter speed is the body's.
  op({{"op", "set"}, {"prop", "0x105"}, {"value", 3}});
  EXPECT_EQ(result(R"({"id":9,"cmd":"setSetting","setting":"shutter","value":"1/250"})", 9),
            resultFail(9, "the camera does not let the host change shutter now", "UNSUPPORTED"));
  EXPECT_EQ(bodyProperty("0x103")["value"], 0x0001007D);
  shutdownClean();
}

// Where two values share a label, the one the body offers is written.
class SharedLabels : public ::testing::TestWithParam<int>, public SessionDriver {};

TEST_P(SharedLabels, ResolveToTheOfferedValue) {
  const int third = GetParam();
  launch(sonyWorld({offeringBody({{"choices", {{"0x107", {-third, 0, third}}}}})}));
  const json offered = parse(result(R"({"id":2,"cmd":"getSettingChoices"})", 2));
  EXPECT_EQ(offered["choices"]["exposureCompensation"], json({"-1/3", "0", "+1/3"})) << offered.dump();
  EXPECT_EQ(result(R"({"id":3,"cmd":"setSetting","setting":"exposureCompensation","value":"+1/3"})", 3), resultOk(3));
  EXPECT_EQ(bodyProperty("0x107")["value"], third);
  shutdownClean();
}

INSTANTIATE_TEST_SUITE_P(ThirdStops, SharedLabels, ::testing::Values(300, 330, 333));

// A body set to RAW only, or saving to its card only, is mended from the
// host in one step; the blocking issue clears and a photo is delivered.
struct Blocked {
  const char* name;
  json props;
  std::string issue, setting, value;
};
void PrintTo(const Blocked& b, std::ostream* os) { *os << b.name; }

class BlockedBody : public ::testing::TestWithParam<Blocked>, public SessionDriver {};

TEST_P(BlockedBody, IsMendedFromTheHost) {
  const Blocked& c = GetParam();
  json body = offeringBody();
  body["props"].update(c.props);
  if (onGphoto2() && c.setting == "storeDestination")
    GTEST_SKIP() << "libgphoto2 2.5.30 sends the store destination without its value: it cannot be set";
  launch(sonyWorld({body}), /*open=*/false);
  // The helper's own request for host and card is refused, as by a body
  // that is busy; the host's write later goes through. (On libgphoto2 the
  // request is refused as it is.)
  if (!onGphoto2()) op({{"op", "fail"}, {"call", "SetDeviceProperty"}, {"code", "0x8402"}, {"times", 1000}});
  ASSERT_EQ(result(R"({"id":1,"cmd":"openSession"})", 1), resultOk(1));
  EXPECT_EQ(result(R"({"id":2,"cmd":"takePicture"})", 2), resultFail(2, c.issue, "UNSUPPORTED"));
  if (!onGphoto2()) op({{"op", "fail"}, {"call", "SetDeviceProperty"}, {"code", "0x8402"}, {"times", 0}});

  EXPECT_EQ(result(R"({"id":3,"cmd":"setSetting","setting":")" + c.setting + R"(","value":")" + c.value + "\"}", 3),
            resultOk(3));
  EXPECT_EQ(next("deviceChanged"), deviceChanged(kJpegOnly + kSettings));
  Lines shot = command(R"({"id":4,"cmd":"takePicture"})", 4);
  EXPECT_EQ(shot.back(), resultOk(4));
  EXPECT_NE(among(shot, "\"itemAdded\""), "<none>");
  shutdownClean();
}

INSTANTIATE_TEST_SUITE_P(
    Issues, BlockedBody,
    ::testing::Values(
        Blocked{"RawOnly", {{"0x106", 2}},
                "This camera is set to RAW only. Tessaly delivers the JPEG, so switch it to JPEG, or RAW+JPEG, before "
                "you start shooting.",
                "fileFormat", "jpeg"},
        Blocked{"CardOnly", {{"0x119", 2}},
                "This camera is only saving to its card, so no photo can reach Tessaly. On the camera: Network > "
                "Cnct./PC Remote > Remote Shoot Setting > Still Img. Save Dest. > Dest.+Camera.",
                "storeDestination", "host+card"}),
    [](const ::testing::TestParamInfo<Blocked>& info) { return std::string(info.param.name); });
