// Remote settings through the real ebbrin binary: what each setting may be in
// each shooting mode, changing every one of them, the ways a change is
// refused, and a RAW-only body mended from the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostFixture.h"

namespace ebbrin::testing {
namespace {

// Codes from `first` to `last` in third stops, as a current body offers them.
json thirds(std::uint32_t first, std::uint32_t last) {
  // A full stop is 8 codes, and its thirds lie at +0, +3 and +5. From 0x10 to 0xA0 this gives
  // 0x10, 0x13, 0x15, 0x18 and so on; at the last stop 0xA0 itself is kept, while 0xA3 and 0xA5
  // exceed the limit, making 18 * 3 + 1 = 55 codes.
  json codes = json::array();
  for (std::uint32_t stop = first; stop <= last; stop += 8)
    for (std::uint32_t third : {0u, 3u, 5u})
      if (stop + third <= last) codes.push_back(stop + third);
  return codes;
}

// The default body, with an exposure compensation to set, offering the ISO
// speeds, shutter speeds (30" to 1/8000) and apertures (f/2.8 to f/22) of a
// current full-frame body with a 24-70 f/2.8 zoom, whichever simulated body
// serves it.
json settingsBody(json overrides = json::object()) {
  // Starts from the default body's properties so that a test overriding one of them keeps the
  // rest; the merged set then replaces the caller's partial one.
  json props = body()["props"];
  props["0x408"] = 0;
  if (overrides.contains("props")) props.update(overrides["props"]);
  overrides["props"] = props;
  json choices = {{"0x402", {0x00, 0x48, 0x4B, 0x4D, 0x50, 0x53, 0x55, 0x58, 0x5B, 0x5D, 0x60, 0x63, 0x65,
                             0x68, 0x6B, 0x6D, 0x70, 0x73, 0x75, 0x78, 0x7B, 0x7D, 0x80, 0x83, 0x85, 0x88}},
                  {"0x406", thirds(0x10, 0xA0)},
                  {"0x405", thirds(0x20, 0x50)}};
  // The merge is by property code and replaces a whole list: a test giving three codes for 0x406
  // gets just those three, while the lists for 0x402 and 0x405 stay as above.
  if (overrides.contains("choices")) choices.update(overrides["choices"]);
  overrides["choices"] = choices;
  return body(overrides);
}

// Returned as a set, so comparisons do not depend on the order in which the choices are reported.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Adds to HostFixture the two kinds of waiting these tests need: polling for choices, which are
// only available by asking, and waiting for a change that the helper announces by itself.
class SettingsE2ETest : public HostFixture {
 protected:
  // An answer without "choices" becomes an empty object, so callers fail on the missing keys and
  // not on an exception.
  json choices() {
    const json result = ok({{"cmd", "getSettingChoices"}});
    return result.value("choices", json::object());
  }

  // The first "deviceChanged" (read already or still to come) whose record
  // satisfies `pred`.
  // The choices once the body's mode change has reached the helper (the
  // libgphoto2 program hears of it at its next event poll).
  json choicesWithKeys(const std::set<std::string>& keys) {
    json now = choices();
    // Asks again up to 100 times with 20 ms pauses, so at least 2 s pass before it gives up. The
    // last answer is returned whether or not it matches, so a caller that depends on the keys must
    // compare them itself.
    for (int i = 0; i < 100 && keysOf(now) != keys; ++i) {
      std::this_thread::sleep_for(20ms);
      now = choices();
    }
    return now;
  }

  std::optional<json> deviceChangedWhere(const std::function<bool(const json&)>& pred) {
    auto e = host().await(
        [&](const json& m) { return m.value("event", "") == "deviceChanged" && pred(m["device"]); }, 10s,
        "the deviceChanged expected");
    // The failure is recorded here with the host's own error; the empty result lets the caller's
    // EXPECT_TRUE add which change was awaited.
    EXPECT_TRUE(e) << host().error();
    return e;
  }
};

TEST_F(SettingsE2ETest, ChoicesFollowTheShootingMode) {
  startOpen(worldWith({settingsBody()}));

  // The baseline for the whole test: the later modes are expected to show these same lists, less
  // the settings they lock.
  const json manual = choices();
  EXPECT_EQ(keysOf(manual), (std::set<std::string>{"aperture", "exposureCompensation", "fileFormat", "iso",
                                                    "shutter", "whiteBalance"}))
      << manual.dump();
  // The ends of the ISO, shutter and aperture lists match the ends of the code lists in
  // settingsBody: 0x00 is Auto and 0x88 is 25600. Checking the ends shows that the order is kept
  // and nothing is cut off.
  EXPECT_EQ(manual["iso"].front(), "Auto") << manual.dump();
  EXPECT_EQ(manual["iso"].back(), "25600") << manual.dump();
  EXPECT_EQ(manual["shutter"].front(), "30\"") << manual.dump();
  EXPECT_EQ(manual["shutter"].back(), "1/8000") << manual.dump();
  EXPECT_EQ(manual["aperture"].front(), "2.8") << manual.dump();
  EXPECT_EQ(manual["exposureCompensation"].front(), "-3") << manual.dump();
  EXPECT_EQ(manual["exposureCompensation"].back(), "+3") << manual.dump();
  for (const char* format : {"jpeg", "raw+jpeg", "raw"}) {
    EXPECT_NE(std::find(manual["fileFormat"].begin(), manual["fileFormat"].end(), format),
              manual["fileFormat"].end())
        << format << " in " << manual.dump();
  }
  // Every label once, whatever codes share it.
  for (const auto& [setting, labels] : manual.items()) {
    // The set drops repeated labels, so it is smaller than the list as soon as one label occurs
    // twice.
    const std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), labels.size()) << setting;
  }

  struct Mode {
    const char* what;
    std::uint32_t aeMode;
    // The settings that disappear from the manual baseline in this mode; aperture priority, for
    // example, leaves five of the six.
    std::set<std::string> lockedOut;
  };
  // The last entry returns to the mode the baseline was read in, so the settings locked out by
  // full auto must all come back.
  const Mode modes[] = {
      {"aperture priority", 0x02, {"shutter"}},
      {"shutter priority", 0x01, {"aperture"}},
      {"full auto", 0x18, {"iso", "shutter", "aperture"}},
      {"manual again", 0x03, {}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.what);
    // Changes the mode on the body and not through the helper, as its own dial would, so no
    // command result says when the helper knows of it. That is why the choices are polled next.
    op({{"op", "set"}, {"prop", 0x400}, {"value", mode.aeMode}});
    std::set<std::string> expected = keysOf(manual);
    for (const auto& key : mode.lockedOut) expected.erase(key);
    const json now = choicesWithKeys(expected);
    EXPECT_EQ(keysOf(now), expected) << now.dump();
    // A setting that stays available must offer the same list as in manual mode, not merely be
    // present.
    for (const auto& key : expected) EXPECT_EQ(now[key], manual[key]) << key;
  }
  endAndCheckHandles();
}

TEST_F(SettingsE2ETest, EachSettingChangesAndTheRecordShowsIt) {
  startOpen(worldWith({settingsBody()}));
  // One change and its two proofs: the code that must reach the body's property, and the label
  // that must then appear in the device record.
  struct Change {
    const char* setting;
    const char* value;
    const char* recordKey;  // in "settings"; null: the record has no such member
    std::uint32_t property;
    std::uint32_t written;
  };
  // The last two codes use the same scale of 8 to a stop, with a sign: +1/3 is 3, and -2 stops is
  // -16, which is 0xF0 in the low byte.
  const Change changes[] = {
      {"iso", "400", "iso", 0x402, 0x58},
      {"shutter", "1/250", "shutter", 0x406, 0x78},
      {"aperture", "5.6", "aperture", 0x405, 0x30},
      {"whiteBalance", "Daylight", "whiteBalance", 0x106, 1},
      {"exposureCompensation", "+1/3", nullptr, 0x408, 0x03},
      {"exposureCompensation", "-2", nullptr, 0x408, 0xF0},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.value);
    const json result = send({{"cmd", "setSetting"}, {"setting", c.setting}, {"value", c.value}});
    // Comparing the whole text also rules out extra members, such as a warning beside "ok".
    EXPECT_EQ(result.dump(), json({{"id", host().lastId()}, {"ok", true}, {"type", "result"}}).dump());
    // Only the low byte is compared, so a negative compensation matches whether the property holds
    // 0xF0 or the same value sign-extended to 0xFFFFFFF0.
    EXPECT_EQ(property(c.property) & 0xFF, c.written);
    // For exposure compensation the property is the only proof, as the record has no member to
    // wait for.
    if (c.recordKey == nullptr) continue;
    // Waits for a record that shows the new label, so an earlier deviceChanged with the old value
    // does not satisfy it.
    EXPECT_TRUE(deviceChangedWhere([&](const json& d) {
      return d.contains("settings") && d["settings"].value(c.recordKey, "") == c.value;
    }));
  }

  // The file format: RAW+JPEG, then JPEG again.
  ok({{"cmd", "setSetting"}, {"setting", "fileFormat"}, {"value", "raw+jpeg"}});
  EXPECT_TRUE(deviceChangedWhere([](const json& d) { return d["canTransferRAW"] == true && d["canTransferJPEG"] == true; }));
  ok({{"cmd", "setSetting"}, {"setting", "fileFormat"}, {"value", "jpeg"}});
  EXPECT_TRUE(deviceChangedWhere([](const json& d) { return d["canTransferRAW"] == false && d["canTransferJPEG"] == true; }));
  EXPECT_EQ(property(0x100), 0x0013ff0fu) << "back to the large fine JPEG the body started with";
  endAndCheckHandles();
}

TEST_F(SettingsE2ETest, RefusedChangesSayWhy) {
  startOpen(worldWith({settingsBody()}));
  // Takes any JSON value, so the same helper can send a proper string and the number 400 that must
  // be refused. It names the device itself, because these commands are sent without the fixture
  // adding one.
  const auto setIso = [](const json& value) {
    return json{{"cmd", "setSetting"}, {"deviceId", kCam}, {"setting", "iso"}, {"value", value}};
  };
  // A command and the refusal it must meet, with an optional failure to arm in the simulated layer
  // first.
  struct Refusal {
    const char* what;
    json command;
    json armFailure;  // a control "fail" op first, when not null
    std::string code;
    // Only the beginning is compared, because some messages go on, for example with the list of
    // accepted ISO values.
    std::string messageStart;
  };
  const Refusal refusals[] = {
      {"a value not offered", setIso("12"), nullptr, "UNSUPPORTED",
       "iso cannot be 12; the camera accepts Auto, 100, "},
      {"an unknown setting", {{"cmd", "setSetting"}, {"deviceId", kCam}, {"setting", "focus"}, {"value", "near"}},
       nullptr, "UNSUPPORTED", "unknown setting: focus"},
      {"no value", {{"cmd", "setSetting"}, {"deviceId", kCam}, {"setting", "iso"}}, nullptr, "INTERNAL",
       "deviceId, setting and value required"},
      {"a value that is not a string", setIso(400), nullptr, "INTERNAL", "deviceId, setting and value required"},
      {"choices without a device", {{"cmd", "getSettingChoices"}}, nullptr, "INTERNAL", "deviceId required"},
      {"an unknown device", {{"cmd", "setSetting"}, {"deviceId", "canon-x"}, {"setting", "iso"}, {"value", "400"}},
       nullptr, "DEVICE_NOT_FOUND", "no such device: canon-x"},
      // On libgphoto2 the body answers the write Device Busy.
      {"the body is busy", setIso("400"),
       onGphoto2() ? json{{"op", "fail"}, {"call", "EOS_SetDevicePropValueEx"}, {"code", "0x2019"}}
                   : json{{"op", "fail"}, {"call", "EdsSetPropertyData"}, {"code", "0x81"}},
       "DEVICE_BUSY", "could not set iso to 400: DEVICE_BUSY"},
      {"choices while the body is busy", {{"cmd", "getSettingChoices"}, {"deviceId", kCam}},
       {{"op", "fail"}, {"call", "EdsGetPropertyDesc"}, {"code", "0x81"}}, "DEVICE_BUSY",
       "could not read the choices for iso: DEVICE_BUSY"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // The libgphoto2 layer answers choices from its snapshot: no call to fail.
    if (onGphoto2() && r.armFailure.is_object() && r.armFailure.value("call", "") == "EdsGetPropertyDesc")
      continue;
    // Armed directly before the command it is meant for, so no earlier call can run into it.
    if (!r.armFailure.is_null()) op(r.armFailure);
    // No answer becomes an empty object. The check of "ok" then uses true as its default, so a
    // missing member fails instead of passing as a refusal.
    const json result = host().command(r.command).value_or(json::object());
    EXPECT_EQ(result.value("ok", true), false) << result.dump();
    EXPECT_EQ(result.value("code", ""), r.code) << result.dump();
    EXPECT_EQ(result.value("error", "").rfind(r.messageStart, 0), 0u) << result.dump();
  }
  // None of the refused commands may have reached the body: setting 400 would have left 0x58 here.
  EXPECT_EQ(property(0x402), 0x48u) << "the ISO stayed as it was";

  // Shutter speed in aperture priority is the body's to choose.
  op({{"op", "set"}, {"prop", 0x400}, {"value", 0x02}});
  // Called for its waiting, not its result: once shutter is gone from the choices the helper knows
  // the new mode, and the change below is refused for that reason and not accepted on stale data.
  choicesWithKeys({"aperture", "exposureCompensation", "fileFormat", "iso", "whiteBalance"});
  const json locked = send({{"cmd", "setSetting"}, {"setting", "shutter"}, {"value", "1/250"}});
  EXPECT_EQ(locked.dump(), json({{"code", "UNSUPPORTED"},
                                 {"error", "the camera does not let the host change shutter now"},
                                 {"id", host().lastId()},
                                 {"ok", false},
                                 {"type", "result"}})
                               .dump());
  // The code for 1/250 is 0x78, so the starting value of 0x68 shows that the refusal came before
  // any write.
  EXPECT_EQ(property(0x406), 0x68u) << "nothing was written";
  endAndCheckHandles();
}

TEST_F(SettingsE2ETest, ARawOnlyBodyMendedFromTheHostDeliversItsNextPhoto) {
  // Overrides one property; settingsBody fills in the rest. The record must then carry a text in
  // blockingIssue, which is the state the next step has to clear.
  startOpen(worldWith({settingsBody({{"props", {{"0x100", "0x00640f0f"}}}})}));
  EXPECT_TRUE(deviceChangedWhere([](const json& d) { return d["blockingIssue"].is_string(); }));

  ok({{"cmd", "setSetting"}, {"setting", "fileFormat"}, {"value", "jpeg"}});
  // Both conditions must hold in the same record: the issue is gone and JPEG is available.
  EXPECT_TRUE(deviceChangedWhere([](const json& d) { return d["blockingIssue"].is_null() && d["canTransferJPEG"] == true; }));

  ok({{"cmd", "takePicture"}});
  const auto added = event("itemAdded");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["item"]["kind"], "jpeg");
  const json done = ok({{"cmd", "download"}, {"itemId", (*added)["item"]["id"]}, {"destDir", tmp().file("photos")}});
  const std::string bytes = testsupport::readFile(done.value("path", ""));
  // FF D8 are the two bytes that open a JPEG file. A missing path or an empty file gives a shorter
  // string and fails too.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  endAndCheckHandles();
}

TEST_F(SettingsE2ETest, ALabelTwoCodesShareMeansTheCodeTheBodyOffers) {
  EBBRIN_E2E_SIMULATED_SDK_ONLY(
      "libgphoto2 shows labels only and adds the current value to the body's list: the layer reads "
      "a label two codes share as the first of them");
  // Half stops: 1/10 is 0x54 here, where a body in third stops has 0x53.
  startOpen(worldWith({settingsBody({{"choices", {{"0x406", {0x50, 0x54, 0x58}}}}})}));
  // The body's three codes appear as three labels, 0x54 among them as 1/10, so the label alone
  // does not say which code is meant.
  EXPECT_EQ(choices()["shutter"], json::array({"1/8", "1/10", "1/15"}));
  ok({{"cmd", "setSetting"}, {"setting", "shutter"}, {"value", "1/10"}});
  EXPECT_TRUE(deviceChangedWhere([](const json& d) { return d["settings"].value("shutter", "") == "1/10"; }));
  // The code must come from the body's own list: translating the label by a fixed table of third
  // stops would write 0x53, which this body does not offer.
  EXPECT_EQ(property(0x406), 0x54u);
  endAndCheckHandles();
}

}  // namespace
}  // namespace ebbrin::testing
