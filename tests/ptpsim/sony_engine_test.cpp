// The Sony Alpha body driven directly, as a transport drives it: operations
// in, replies and events out, without a link.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "body_session.h"
#include "fake_live_clock.h"
#include "helper_process.h"
#include "ptpsim/pack.h"
#include "ptpsim/ptpsim.h"
#include "sony_world.h"

namespace {

using ptpsim::Operation;
using ptpsim::Packer;
using ptpsim::Reader;
using ptpsim::Reply;
using json = nlohmann::json;

// One descriptor of GetAllDevicePropData, as libgphoto2 reads it.
struct Desc {
  // PTP data type code. It sets how many bytes readValue() takes for the default, the current
  // value and the entries of `values`.
  std::uint16_t type = 0;
  // `enabled` is 1 for a property the host can change and 2 for one that is only shown. `form`
  // says what follows the current value: 1 a range, 2 a counted list.
  std::uint8_t getSet = 0, enabled = 0, form = 0;
  std::int64_t current = 0;
  // The choices of a list, or minimum, maximum and step of a range; empty for other forms.
  std::vector<std::int64_t> values;
};

// Signed types are cast before they are widened, so the bytes of 0xFED4 read as type 0x0003 give
// -300 and not 65236. Other types are taken as four unsigned bytes; a value of another width would
// put the reader out of step with the rest of the data.
std::int64_t readValue(Reader& in, std::uint16_t type) {
  switch (type) {
    case 0x0001: return static_cast<std::int8_t>(in.u8());
    case 0x0002: return in.u8();
    case 0x0003: return static_cast<std::int16_t>(in.u16());
    case 0x0004: return in.u16();
    default: return in.u32();
  }
}

std::map<std::uint16_t, Desc> parseAll(const std::string& data) {
  std::map<std::uint16_t, Desc> out;
  Reader in(data);
  const std::uint32_t count = in.u32();
  EXPECT_EQ(in.u32(), 0u);
  // Checking ok() ends the loop when the data runs out, however large the count claims to be.
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
    const std::uint16_t code = in.u16();
    Desc d;
    d.type = in.u16();
    d.getSet = in.u8();
    d.enabled = in.u8();
    readValue(in, d.type);  // factory default
    d.current = readValue(in, d.type);
    d.form = in.u8();
    if (d.form == 2) {
      const std::uint16_t n = in.u16();
      for (std::uint16_t k = 0; k < n; ++k) d.values.push_back(readValue(in, d.type));
    } else if (d.form == 1) {
      for (int k = 0; k < 3; ++k) d.values.push_back(readValue(in, d.type));
    }
    // A code that came twice would overwrite its first descriptor and leave the map smaller than
    // the count.
    out[code] = d;
  }
  // A descriptor of the wrong length shifts the ones after it, so the data has to end exactly
  // where the last one does.
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(in.remaining(), 0u);
  return out;
}

// The format and file name of an ObjectInfo data set.
std::pair<std::uint16_t, std::string> formatAndName(const std::string& data) {
  Reader in(data);
  // The fields are read in order merely to reach the two wanted ones: the format lies at offset 4
  // and the name at offset 52. The u32 read after the format and one u16 is the file size at
  // offset 8, which the tests fetch with le32().
  in.u32();
  const std::uint16_t format = in.u16();
  in.u16();
  in.u32();
  in.u16();
  for (int i = 0; i < 7; ++i) in.u32();  // thumb size, width, height, width, height, depth, parent
  in.u16();
  in.u32();
  in.u32();
  return {format, in.str()};
}

// A session with one Sony body. op() sends an operation and returns the reply at once, control()
// plays the person at the camera, and events() collects what the body would have sent to the host.
// Tests that compare events call events() once after open() to throw away earlier ones.
struct Sony : ptptest::BodySession {
  explicit Sony(const json& world = ptptest::sonyWorld()) : BodySession(world) {}
  // The handshake libgphoto2 makes on opening the camera.
  void open() {
    // The order is fixed: session, phases 1 and 2, the property lists, then phase 3. A failed
    // ASSERT leaves only this function, and the test that called it goes on.
    ASSERT_EQ(op(0x1002, {1}).code, 0x2001);
    for (std::uint32_t phase : {1u, 2u}) ASSERT_EQ(op(0x9201, {phase}).code, 0x2001);
    ASSERT_EQ(op(0x9202, {0xC8}).code, 0x2001);
    ASSERT_EQ(op(0x9201, {3}).code, 0x2001);
  }
  // Needs a body that answers 0x9209 with data, so not one in MTP mode. Looking up a code that is
  // missing from the returned map gives an empty Desc, whose current value is 0.
  std::map<std::uint16_t, Desc> props() { return parseAll(*op(0x9209).data); }
  std::uint16_t step(std::uint16_t prop, std::int8_t by) {
    // The step travels as one signed byte: -1 is sent as 0xFF and -100 as 0x9C.
    return op(0x9207, {prop}, Packer().u8(static_cast<std::uint8_t>(by)).take()).code;
  }
  std::uint16_t press(std::uint16_t button, std::uint16_t value) {
    // Buttons go through the same operation as steps but with a two-byte value: 2 presses and 1
    // releases.
    return op(0x9207, {button}, Packer().u16(value).take()).code;
  }
  json sdk(const char* prop) { return control({{"op", "property"}, {"prop", prop}})["value"]; }
  // Empties the queue, so a second call returns only what happened since. An event without
  // parameters is given 0.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> events() {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
    while (auto e = body->takeEvent()) out.emplace_back(e->code, e->params.empty() ? 0 : e->params[0]);
    return out;
  }
  // The body processes a photo off the operation thread: waits until D215 says `count`.
  bool waitInMemory(std::int64_t count) {
    // Up to 500 rounds with a 10 ms pause, so about five seconds before it gives up. `count` is
    // the raw property value, 0x8001 for one photo waiting.
    for (int i = 0; i < 500; ++i) {
      if (props()[0xD215].current == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(SonyBody, TheHandshakeAnswersAsAnAlphaDoes) {
  Sony s;
  ASSERT_EQ(s.op(0x1002, {1}).code, 0x2001);
  EXPECT_EQ(*s.op(0x9201, {1}).data, std::string(8, '\0'));
  const std::string ext = *s.op(0x9202, {0xC8}).data;
  Reader info(ext);
  EXPECT_EQ(info.u16(), 0x00C8);
  // The two lists follow one another, each behind its own count, so `controls` can be sized only
  // after the first list has been read.
  std::vector<std::uint16_t> props(info.u32()), controls;
  for (auto& p : props) p = info.u16();
  controls.resize(info.u32());
  for (auto& c : controls) c = info.u16();
  EXPECT_TRUE(info.ok());
  EXPECT_EQ(controls, (std::vector<std::uint16_t>{0xD2C1, 0xD2C2, 0xD2C3, 0xD2C8, 0xD2C5, 0xD2C7}));
  for (std::uint16_t p : {0x5004, 0x5005, 0x5007, 0x500A, 0x500E, 0xD20D, 0xD213, 0xD215, 0xD21E, 0xD222, 0xD224})
    EXPECT_NE(std::find(props.begin(), props.end(), p), props.end()) << std::hex << p;
  // Every code of both lists has its descriptor, and no other.
  auto all = s.props();
  // Together with the lookups below, equal sizes mean the same set of codes. A code standing in
  // both lists would make the map smaller than the sum.
  EXPECT_EQ(all.size(), props.size() + controls.size());
  for (auto code : props) EXPECT_TRUE(all.count(code)) << std::hex << code;
  for (auto code : controls) EXPECT_TRUE(all.count(code)) << std::hex << code;
  EXPECT_EQ(s.op(0x9201, {4}).code, 0x2006);
}

TEST(SonyBody, DeviceInfoAndIdentityFollowTheModel) {
  struct Case {
    const char* name;
    std::uint16_t product;
  };
  for (const Case& c : {Case{"ILCE-7M4", 0x0DA7}, Case{"ILCE-7M3", 0x0C34}, Case{"ILCE-1", 0x0FFE}}) {
    Sony s(ptptest::sonyWorld({{"name", c.name}}));
    EXPECT_EQ(s.body->usb().vendor, 0x054C);
    EXPECT_EQ(s.body->usb().product, c.product) << c.name;
    // Device info is asked for without opening a session, which PTP allows.
    const std::string deviceInfo = *s.op(0x1001).data;
    Reader in(deviceInfo);
    EXPECT_EQ(in.u16(), 100);
    EXPECT_EQ(in.u32(), 0x11u);
    EXPECT_EQ(in.u16(), 100);
    EXPECT_EQ(in.str(), "Sony PTP Extensions");
    in.u16();
    // Skips operations, events, properties, capture formats and image formats. Each list is a
    // count followed by two-byte codes, so a count of 3 skips 6 bytes.
    for (int list = 0; list < 5; ++list) in.take(2 * static_cast<std::size_t>(in.u32()));
    EXPECT_EQ(in.str(), "Sony Corporation");
    EXPECT_EQ(in.str(), c.name);
    in.str();
    // The body's id D12345678, filled up with zeros on the left.
    EXPECT_EQ(in.str(), "00000000000000000000000D12345678");
    EXPECT_TRUE(in.ok());
  }
}

// USB Connection set to MTP: Sony's MTP product id (libgphoto2 lists those
// without capture; "Sony PTP" for a model it has none for), a plain MTP
// device with no Sony operations, photos that stay on the card, and a mode
// changed only by plugging the body again.
TEST(SonyBody, InMtpModeItIsAPlainMtpDeviceUnderSonysMtpProductId) {
  struct Case {
    const char* name;
    std::uint16_t product;
  };
  for (const Case& c : {Case{"ILCE-7M4", 0x0DA6}, Case{"ILCE-7M3", 0x0C03}, Case{"ILCE-1", 0x004E}}) {
    Sony s(ptptest::sonyWorld({{"name", c.name}, {"usbMode", "mtp"}}));
    EXPECT_EQ(s.body->usb().vendor, 0x054C);
    EXPECT_EQ(s.body->usb().product, c.product) << c.name;
    const std::string deviceInfo = *s.op(0x1001).data;
    Reader in(deviceInfo);
    EXPECT_EQ(in.u16(), 100);
    EXPECT_EQ(in.u32(), 0x6u);
    EXPECT_EQ(in.u16(), 100);
    EXPECT_EQ(in.str(), "microsoft.com: 1.0; microsoft.com/WMPPD: 11.0");
    in.u16();
    std::vector<std::uint16_t> operations(in.u32());
    for (auto& o : operations) o = in.u16();
    EXPECT_EQ(operations, (std::vector<std::uint16_t>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007,
                                                      0x1008, 0x1009, 0x100A, 0x101B}));
    EXPECT_EQ(in.u32(), 0u);  // no events
    // Operations and events have been read above, which leaves three of the five lists to skip.
    for (int list = 0; list < 3; ++list) in.take(2 * static_cast<std::size_t>(in.u32()));
    EXPECT_EQ(in.str(), "Sony Corporation");
    EXPECT_EQ(in.str(), c.name);
    EXPECT_TRUE(in.ok());
  }
  Sony s(ptptest::sonyWorld({{"usbMode", "mtp"}}));
  // With a session open, the 0x2005 answers below can come only from the operations being
  // unsupported, not from a missing session.
  ASSERT_EQ(s.op(0x1002, {1}).code, 0x2001);
  for (std::uint16_t code : {0x9201, 0x9202, 0x9205, 0x9207, 0x9209}) EXPECT_EQ(s.op(code, {1}).code, 0x2005);
  // The body's own button: the photo stays on its card.
  EXPECT_EQ(s.control({{"op", "shutter"}})["files"], json::array());
  EXPECT_EQ(s.op(0x1008, {0xFFFFC001}).code, 0x2009);
  // The refused update leaves the mode alone. Plugging in the body with the same id then changes
  // it, and the product id becomes the one an ILCE-7M4 has in PC Remote mode.
  EXPECT_EQ(s.control({{"op", "update"}, {"fields", {{"usbMode", "pcRemote"}}}})["error"],
            "update cannot change \"usbMode\": plug the body again");
  EXPECT_EQ(s.control({{"op", "plug"}, {"body", {{"id", "D12345678"}, {"usbMode", "pcRemote"}}}})["ok"], true);
  EXPECT_EQ(s.body->usb().product, 0x0DA7);
  std::string error;
  EXPECT_FALSE(ptpsim::Rig::fromWorld(ptptest::sonyWorld({{"usbMode", "massStorage"}}), &error));
  EXPECT_EQ(error, "body usbMode must be \"pcRemote\" or \"mtp\"");
}

TEST(SonyBody, SettingsAreTheWorldsSdkValuesThroughTheMappingTable) {
  struct Case {
    const char* sdk;
    std::uint64_t sdkValue;
    std::uint16_t ptp;
    std::int64_t ptpValue;
  };
  // Some values pass unchanged, like 560 for the aperture, and some are translated, like 3 to 0x13
  // for the image format. 0xFED4 keeps its bits, but the descriptor's type is signed, so it reads
  // as -300.
  const std::vector<Case> cases = {
      {"0x100", 560, 0x5007, 560},           {"0x103", 0x000100FA, 0xD20D, 0x000100FA},
      {"0x104", 0xFFFFFF, 0xD21E, 0xFFFFFF}, {"0x105", 3, 0x500E, 3},
      {"0x106", 3, 0x5004, 0x13},            {"0x106", 5, 0x5004, 0x33},
      {"0x107", 0xFED4, 0xD224, -300},       {"0x108", 18, 0x5005, 0x8011},
      {"0x108", 1, 0x5005, 0x8030},          {"0x119", 2, 0xD222, 0x10},
  };
  for (const auto& c : cases) {
    // A new body per case, since some properties appear twice and a value must come from the
    // world, not from the case before.
    Sony s(ptptest::sonyWorld({{"props", {{c.sdk, c.sdkValue}}}}));
    s.open();
    EXPECT_EQ(s.props()[c.ptp].current, c.ptpValue) << c.sdk << " " << c.sdkValue;
  }
}

TEST(SonyBody, HostWritesGoThroughTheMappingTable) {
  struct Case {
    std::uint16_t ptp;
    std::string value;
    const char* sdk;
    std::uint64_t expected;
  };
  // The bytes have to be as wide as the property: one for 0x5004, two for the others here. A value
  // of the wrong width is refused, as the checks after the loop show.
  const std::vector<Case> cases = {
      {0x5005, Packer().u16(0x8010).take(), "0x108", 19},
      {0x5004, Packer().u8(0x10).take(), "0x106", 2},
      {0xD224, Packer().u16(700).take(), "0x107", 700},
      {0xD222, Packer().u16(0x0001).take(), "0x119", 1},
      {0x500E, Packer().u16(2).take(), "0x105", 2},
  };
  for (const auto& c : cases) {
    Sony s;
    s.open();
    // Drops the events of the handshake, so that the comparison below sees exactly one: 0xC203
    // naming the written property.
    s.events();
    EXPECT_EQ(s.op(0x9205, {c.ptp}, c.value).code, 0x2001) << std::hex << c.ptp;
    EXPECT_EQ(s.sdk(c.sdk), c.expected) << std::hex << c.ptp;
    EXPECT_EQ(s.events(), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0xC203, c.ptp}}));
  }
  Sony s;
  s.open();
  EXPECT_EQ(s.op(0x9205, {0x5005}, Packer().u16(0x1234).take()).code, 0x201C);  // no such white balance
  EXPECT_EQ(s.op(0x9205, {0x5005}, Packer().u8(4).take()).code, 0x201C);         // a value too short
  EXPECT_EQ(s.op(0x9205, {0xD215}, Packer().u16(0x8001).take()).code, 0x200F);   // a status
  EXPECT_EQ(s.op(0x9205, {0xD299}, Packer().u16(1).take()).code, 0x200A);
  // libgphoto2 2.5.30 writes the capture target with no value: kept.
  EXPECT_EQ(s.op(0x9205, {0xD222}).code, 0x2001);
  EXPECT_EQ(s.sdk("0x119"), 3);
}

TEST(SonyBody, SteppedSettingsMoveAlongTheListAndIgnoreWrittenValues) {
  Sony s;
  s.open();
  EXPECT_EQ(s.step(0xD21E, 1), 0x2001);
  EXPECT_EQ(s.sdk("0x104"), 125);
  EXPECT_EQ(s.step(0xD21E, 5), 0x2001);  // libgphoto2's first try jumps the whole way
  EXPECT_EQ(s.sdk("0x104"), 400);
  // A step counts places in the list and not an amount: five on from 125 is 400, and one back from
  // there is 320.
  EXPECT_EQ(s.step(0xD21E, -1), 0x2001);
  EXPECT_EQ(s.sdk("0x104"), 320);
  EXPECT_EQ(s.step(0xD21E, -100), 0x2001);  // the dial stops at the end of the list
  EXPECT_EQ(s.sdk("0x104"), 0xFFFFFF);
  // The write is answered with OK and yet changes nothing, so a host cannot tell from the reply
  // whether the value was taken.
  EXPECT_EQ(s.op(0x9205, {0xD21E}, Packer().u32(800).take()).code, 0x2001);
  EXPECT_EQ(s.sdk("0x104"), 0xFFFFFF);
  EXPECT_EQ(s.step(0x5007, 1), 0x2001);
  EXPECT_EQ(s.sdk("0x100"), 320);
  EXPECT_EQ(s.step(0xD20D, 1), 0x2001);  // one step faster
  // The upper sixteen bits are the numerator and the lower the denominator: 0x000100A0 is 1/160,
  // one step up from 1/125.
  EXPECT_EQ(s.sdk("0x103"), 0x000100A0);
}

TEST(SonyBody, TheModeLeavesSomeSettingsToTheBody) {
  Sony s(ptptest::sonyWorld({{"props", {{"0x105", 3}}}}));  // aperture priority
  s.open();
  auto props = s.props();
  EXPECT_EQ(props[0xD20D].enabled, 2);  // shown only
  EXPECT_EQ(props[0x5007].enabled, 1);
  // The step is accepted without an error, but the shutter speed stays at 0x0001007D, 1/125.
  EXPECT_EQ(s.step(0xD20D, 1), 0x2001);
  EXPECT_EQ(s.sdk("0x103"), 0x0001007D);
}

TEST(SonyBody, HalfAndFullPressMakeAPhotoThatWaitsInMemoryUntilTaken) {
  Sony s;
  s.open();
  s.events();
  EXPECT_EQ(s.props()[0xD213].current, 1);
  ASSERT_EQ(s.press(0xD2C1, 2), 0x2001);
  EXPECT_EQ(s.props()[0xD213].current, 2);  // focus found
  ASSERT_EQ(s.press(0xD2C2, 2), 0x2001);
  // The photo has to be in memory before the buttons are let go; otherwise its two events could
  // fall after the focus event of the release, and the order checked below would vary.
  ASSERT_TRUE(s.waitInMemory(0x8001));
  ASSERT_EQ(s.press(0xD2C2, 1), 0x2001);
  ASSERT_EQ(s.press(0xD2C1, 1), 0x2001);
  EXPECT_EQ(s.props()[0xD213].current, 1);
  using Events = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  // In order: focus found, the new object with its handle, the count of waiting photos, focus
  // given up.
  EXPECT_EQ(s.events(), (Events{{0xC203, 0xD213}, {0xC201, 0xFFFFC001}, {0xC203, 0xD215}, {0xC203, 0xD213}}));

  Reply info = s.op(0x1008, {0xFFFFC001});
  EXPECT_EQ(formatAndName(*info.data), std::make_pair(std::uint16_t{0x3801}, std::string("DSC00001.JPG")));
  const std::uint32_t size = ptpsim::le32(*info.data, 8);
  Reply photo = s.op(0x1009, {0xFFFFC001});
  ASSERT_EQ(photo.code, 0x2001);
  EXPECT_EQ(photo.data->size(), size);
  json file = s.control({{"op", "file"}, {"name", "DSC00001.JPG"}});
  EXPECT_EQ(*photo.data, testsupport::fromBase64(file["data"]));
  // Reading the bytes takes the photo out of memory: the count drops to 0 and the handle is no
  // longer valid.
  EXPECT_EQ(s.props()[0xD215].current, 0);
  EXPECT_EQ(s.op(0x1008, {0xFFFFC001}).code, 0x2009);
}

TEST(SonyBody, RawPlusJpegPutsTheJpegFirstThenTheRawFile) {
  Sony s(ptptest::sonyWorld({{"props", {{"0x106", 3}}}}));
  s.open();
  ASSERT_EQ(s.control({{"op", "shutter"}})["files"].size(), 2u);
  EXPECT_EQ(s.props()[0xD215].current, 0x8002);
  using File = std::pair<std::uint16_t, std::string>;
  // Both files are read under the same handle. Asking for the info leaves a file in place;
  // fetching its bytes removes it and brings the next one forward.
  for (const File& file : {File{0x3801, "DSC00001.JPG"}, File{0xB101, "DSC00001.ARW"}}) {
    EXPECT_EQ(formatAndName(*s.op(0x1008, {0xFFFFC001}).data), file);
    ASSERT_EQ(s.op(0x1009, {0xFFFFC001}).code, 0x2001);
  }
  EXPECT_EQ(s.props()[0xD215].current, 0);
}

TEST(SonyBody, CardOnlyPhotosNeverReachTheHostsMemory) {
  Sony s(ptptest::sonyWorld({{"props", {{"0x119", 2}}}}));
  s.open();
  // The photo is not among the files of the release, since that answer lists what waits for the
  // host.
  EXPECT_EQ(s.control({{"op", "shutter"}})["files"], json::array());
  EXPECT_EQ(s.props()[0xD215].current, 0);
}

TEST(SonyBody, PhotosNobodyTakesStayWithinTheCap) {
  Sony s;
  s.open();
  // Sixteen photos fill the body's memory; a full body does not fire, and
  // keeps every photo it took.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(s.control({{"op", "shutter"}})["files"].size(), i < 16 ? 1u : 0u) << "release " << i + 1;
  // 0x8000 plus the number waiting, so 0x8010 here; the last four of the twenty releases added
  // nothing.
  EXPECT_EQ(s.props()[0xD215].current, 0x8000 + 16);
  EXPECT_EQ(s.control({{"op", "memory"}})["files"].size(), 16u);
  EXPECT_EQ(formatAndName(*s.op(0x1008, {0xFFFFC001}).data).second, "DSC00001.JPG");
  // One taken, one more fits: the numbering goes on from the last photo taken.
  ASSERT_EQ(s.op(0x1009, {0xFFFFC001}).code, 0x2001);
  EXPECT_EQ(s.control({{"op", "shutter"}})["files"][0]["name"], "DSC00017.JPG");
  // RAW+JPEG needs room for both.
  ASSERT_EQ(s.op(0x1009, {0xFFFFC001}).code, 0x2001);
  // Fifteen photos are waiting now. Two more would make 17, over the limit of 16, so the body does
  // not fire; once another is taken, 14 and 2 fit exactly.
  s.control({{"op", "set"}, {"prop", "0x106"}, {"value", 3}});
  EXPECT_EQ(s.control({{"op", "shutter"}})["files"], json::array());
  ASSERT_EQ(s.op(0x1009, {0xFFFFC001}).code, 0x2001);
  EXPECT_EQ(s.control({{"op", "shutter"}})["files"].size(), 2u);
}

TEST(SonyBody, APhotosInfoAndItsBytesStayPairedWhileTheBodyShoots) {
  // The host reads FFFFC001's info, the body fires meanwhile (its memory
  // full), then the host reads FFFFC001's bytes: the same photo, whole.
  Sony s;
  s.open();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(s.control({{"op", "shutter"}})["ok"], true);
  Reply info = s.op(0x1008, {0xFFFFC001});
  const std::string name = formatAndName(*info.data).second;
  // Were the oldest photo dropped to make room, FFFFC001 would now stand for another file, and its
  // size or bytes would not match the info read before.
  s.control({{"op", "shutter"}});
  Reply photo = s.op(0x1009, {0xFFFFC001});
  ASSERT_EQ(photo.code, 0x2001);
  EXPECT_EQ(photo.data->size(), ptpsim::le32(*info.data, 8)) << name;
  const json file = s.control({{"op", "file"}, {"name", name}});
  // Compared inside EXPECT_TRUE so that a failure prints the name and not two whole photos.
  EXPECT_TRUE(*photo.data == testsupport::fromBase64(file.value("data", std::string()))) << name;
}

TEST(SonyBody, LiveViewServesTheNewestFrameBehindItsOffset) {
  // Declared before the body, so the body lives entirely under the fake clock and is destroyed
  // first.
  testsupport::FakeLiveClock clock;
  Sony s;
  s.open();
  EXPECT_EQ(s.op(0x1008, {0xFFFFC002}).code, 0x2009);  // no frame yet right after the start
  // Before the first frame the two operations fail differently: the info with an invalid handle,
  // the bytes with access denied.
  EXPECT_EQ(s.op(0x1009, {0xFFFFC002}).code, 0x200F);
  clock.advance(std::chrono::milliseconds(40));
  Reply info = s.op(0x1008, {0xFFFFC002});
  ASSERT_EQ(info.code, 0x2001);
  Reply frame = s.op(0x1009, {0xFFFFC002});
  ASSERT_EQ(frame.code, 0x2001);
  const std::string& data = *frame.data;
  // The reply begins with two little-endian words, the offset of the JPEG and its length. Their
  // sum has to be the size of the whole reply, so nothing follows the image.
  const std::uint32_t offset = ptpsim::le32(data, 0), size = ptpsim::le32(data, 4);
  ASSERT_EQ(offset + size, data.size());
  EXPECT_EQ(data.substr(offset, 2), "\xFF\xD8");
  EXPECT_EQ(data.substr(data.size() - 2), "\xFF\xD9");
  EXPECT_EQ(ptpsim::le32(*info.data, 8), data.size());
  ASSERT_EQ(s.control({{"op", "shutter"}})["ok"], true);  // the preview blacks out
  // The clock is not moved after the release, so the preview is still dark when this is asked,
  // however slowly the test runs.
  EXPECT_EQ(s.op(0x1009, {0xFFFFC002}).code, 0x200F);
}

TEST(SonyBody, ControlSetTakesSdkIdsAndSonyCodes) {
  Sony s;
  s.open();
  s.events();
  ASSERT_EQ(s.control({{"op", "set"}, {"prop", "0x108"}, {"value", 19}})["ok"], true);
  EXPECT_EQ(s.props()[0x5005].current, 0x8010);
  // An SDK id takes an SDK value and a Sony code takes a Sony value, and both reach the same
  // setting: 19 is read back as 0x8010, and 0x8011 as 18. Either way the event names the Sony
  // code, 0x5005.
  ASSERT_EQ(s.control({{"op", "set"}, {"prop", "0x5005"}, {"value", "0x8011"}})["ok"], true);
  EXPECT_EQ(s.sdk("0x108"), 18);
  EXPECT_EQ(s.events(), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0xC203, 0x5005}, {0xC203, 0x5005}}));
}

}  // namespace
