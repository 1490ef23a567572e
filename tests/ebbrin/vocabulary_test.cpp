// SDK result names and codes, image quality, text properties, exposure
// labels (exposure compensation among them) and file kinds.
#include <cstring>

#include "AdapterFixture.h"
#include "Eds.h"
#include "Exposure.h"

namespace ebbrin::testing {
namespace {

// Pins the exact text and flags produced for SDK codes, property values, exposure codes and file
// names. Nearly every test loops over a table of literal inputs with expected results written
// beside them, so a new case is a new row, and a scoped trace usually names the row that failed.
// Known inputs are mixed with unlisted ones, because the fallback text is part of what is fixed.
// The property read is the exception: it needs an adapter started on a simulated camera and an
// open session before it can ask for anything.
struct CodeCase {
  EdsError code;
  const char* name;
  const char* helperCode;
  bool linkLost;
};

TEST(EdsVocabulary, NamesCodesAndLinkLoss) {
  // The three results vary independently, so none can be derived from another. 0x8B and 0xE4 both
  // give DEVICE_NOT_FOUND, yet only 0xE4 counts as link loss; 0x82 gives INTERNAL and still
  // counts. Codes without a name, such as 0x5, become eight uppercase hex digits with INTERNAL and
  // no link loss.
  const CodeCase cases[] = {
      {0x0, "OK", "INTERNAL", false},
      {0x1, "UNIMPLEMENTED", "UNSUPPORTED", false},
      {0x5, "0x00000005", "INTERNAL", false},
      {0x8, "0x00000008", "INTERNAL", false},
      {0x23, "FILE_OPEN_ERROR", "IO_ERROR", false},
      {0x50, "PROPERTIES_UNAVAILABLE", "UNSUPPORTED", false},
      {0x61, "INVALID_HANDLE", "INTERNAL", true},
      {0x80, "DEVICE_NOT_FOUND", "DEVICE_NOT_FOUND", true},
      {0x81, "DEVICE_BUSY", "DEVICE_BUSY", false},
      {0x82, "DEVICE_INVALID", "INTERNAL", true},
      {0x8B, "DEVICE_NOT_INSTALLED", "DEVICE_NOT_FOUND", false},
      {0xC0, "COMM_PORT_IS_IN_USE", "DEVICE_BUSY", false},
      {0xC1, "COMM_DISCONNECTED", "DEVICE_NOT_FOUND", true},
      {0xC3, "COMM_BUFFER_FULL", "IO_ERROR", false},
      {0xC4, "COMM_USB_BUS_ERR", "IO_ERROR", true},
      {0xE4, "DEVICE_NOT_LAUNCHED", "DEVICE_NOT_FOUND", true},
      {0x2003, "SESSION_NOT_OPEN", "NO_SESSION", true},
      {0x2019, "PTP_DEVICE_BUSY", "DEVICE_BUSY", false},
      {0x201E, "SESSION_ALREADY_OPEN", "INTERNAL", false},
      {0x8D01, "TAKE_PICTURE_AF_NG", "INTERNAL", false},
      {0x8D0E, "TAKE_PICTURE_MOVIE_MODE_NG", "INTERNAL", false},
      {0xA102, "OBJECT_NOTREADY", "DEVICE_BUSY", false},
      {0xDEADBEEF, "0xDEADBEEF", "INTERNAL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eds::name(c.code), c.name);
    EXPECT_EQ(Eds::helperCode(c.code), c.helperCode);
    EXPECT_EQ(Eds::isLinkLost(c.code), c.linkLost);
  }
}

TEST(EdsVocabulary, ImageQuality) {
  struct Case {
    std::uint32_t value;
    bool raw, jpeg;
  };
  // The rows fit two four-bit fields, bits 20-23 and bits 4-7, in which 6 means RAW and 1 or 8
  // means JPEG. In 0x00800060 the upper field is 8 and the lower is 6, so both flags are set. In
  // 0x0013ff0f only the upper 1 counts.
  const Case cases[] = {
      {0x00000000, false, false},  // nothing
      {0x00600000, true, false},   // RAW only
      {0x00100000, false, true},   // JPEG only
      {0x00600010, true, true},    // RAW + JPEG
      {0x00800060, true, true},    // HEIF-class + RAW
      {0x0013ff0f, false, true},   // other bits are ignored
      {0x00000080, false, true},   // secondary alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Eds::ImageQuality q(c.value);
    EXPECT_EQ(q.value, c.value);
    EXPECT_EQ(q.hasRAW, c.raw);
    EXPECT_EQ(q.hasJPEG, c.jpeg);
  }
}

TEST(EdsVocabulary, TextField) {
  // The length covers the whole buffer, seven bytes here, and the text ends at the first NUL
  // inside it.
  EXPECT_EQ(Eds::textField("abc\0def", 7), "abc");
  EXPECT_EQ(Eds::textField("", 1), "");
  EXPECT_EQ(Eds::textField("abcd", 2), "ab");  // no NUL: cut at the buffer's end
  // An invalid byte becomes U+FFFD, the three bytes EF BF BD, and the text after it is kept. The
  // literals are split because a hex escape takes in every hex digit that follows, so an adjoining
  // b would become part of it.
  EXPECT_EQ(Eds::textField("a\xff" "b", 3), "a\xEF\xBF\xBD" "b");
  // The first C3 A9 is a complete character and stays; the final C3 lacks its second byte and is
  // replaced.
  EXPECT_EQ(Eds::textField("\xC3\xA9t\xC3", 4), "\xC3\xA9t\xEF\xBF\xBD");
}

class PropertyStringTest : public AdapterFixture {};

TEST_F(PropertyStringTest, ReadsTextOrNone) {
  ASSERT_TRUE(startAdapter(worldWith({body({{"firmware", ""}})})));
  EdsCameraListRef list = nullptr;
  ASSERT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
  EdsCameraRef camera = nullptr;
  ASSERT_EQ(EdsGetChildAtIndex(list, 0, &camera), EDS_ERR_OK);
  ASSERT_EQ(EdsOpenSession(camera), EDS_ERR_OK);

  EXPECT_EQ(Eds::propertyString(camera, kEdsPropID_ProductName), "Canon EOS R6");
  EXPECT_EQ(Eds::propertyString(camera, kEdsPropID_FirmwareVersion), std::nullopt);  // empty text
  // Armed only after the reads above, since the next property call uses it up: the first body ID
  // read gives no value and the second succeeds. A failed read is therefore not remembered.
  edsim::fail("EdsGetPropertyData", EDS_ERR_COMM_DISCONNECTED);
  EXPECT_EQ(Eds::propertyString(camera, kEdsPropID_BodyIDEx), std::nullopt);
  EXPECT_EQ(Eds::propertyString(camera, kEdsPropID_BodyIDEx), "083021001234");

  EdsCloseSession(camera);
  EdsRelease(camera);
  EdsRelease(list);
}

TEST(ExposureLabels, Tables) {
  // A function pointer lets one table drive all the label functions that share this signature.
  struct Case {
    std::string (*label)(std::uint32_t);
    std::uint32_t code;
    const char* expected;
  };
  // Compensation codes read as signed bytes in eighths of a stop, with 3, 4 and 5 shown as 1/3,
  // 1/2 and 2/3. 0xF3 is -13, one whole stop and five eighths, hence -1 2/3. Remainders such as 1
  // have no label and fall back to hex. Labels cannot be turned back into codes: shutter 0x14 and
  // 0x15 both read 20 seconds.
  const Case cases[] = {
      {Exposure::isoLabel, 0x00, "Auto"},
      {Exposure::isoLabel, 0x48, "100"},
      {Exposure::isoLabel, 0x49, "0x49"},
      {Exposure::isoLabel, 0x98, "102400"},
      {Exposure::shutterLabel, 0x0C, "Bulb"},
      {Exposure::shutterLabel, 0x10, "30\""},
      {Exposure::shutterLabel, 0x14, "20\""},
      {Exposure::shutterLabel, 0x15, "20\""},
      {Exposure::shutterLabel, 0x2B, "3\"2"},
      {Exposure::shutterLabel, 0x3B, "0\"8"},
      {Exposure::shutterLabel, 0x45, "0\"3"},
      {Exposure::shutterLabel, 0x48, "1/4"},
      {Exposure::shutterLabel, 0x68, "1/60"},
      {Exposure::shutterLabel, 0xA0, "1/8000"},
      {Exposure::shutterLabel, 0x100, "0x100"},
      {Exposure::shutterLabel, 0x05, "0x05"},
      {Exposure::apertureLabel, 0x08, "1.0"},
      {Exposure::apertureLabel, 0x43, "13"},
      {Exposure::apertureLabel, 0x44, "13"},
      {Exposure::apertureLabel, 0x60, "45"},
      {Exposure::apertureLabel, 0x61, "0x61"},
      {Exposure::modeLabel, 0x00, "P"},
      {Exposure::modeLabel, 0x16, "0x16"},
      {Exposure::modeLabel, 0x18, "Scene intelligent auto"},
      {Exposure::compensationLabel, 0x00, "0"},
      {Exposure::compensationLabel, 0x03, "+1/3"},
      {Exposure::compensationLabel, 0x04, "+1/2"},
      {Exposure::compensationLabel, 0x05, "+2/3"},
      {Exposure::compensationLabel, 0x08, "+1"},
      {Exposure::compensationLabel, 0x0B, "+1 1/3"},
      {Exposure::compensationLabel, 0x18, "+3"},
      {Exposure::compensationLabel, 0xFD, "-1/3"},
      {Exposure::compensationLabel, 0xF3, "-1 2/3"},
      {Exposure::compensationLabel, 0xF0, "-2"},
      {Exposure::compensationLabel, 0xE8, "-3"},
      {Exposure::compensationLabel, 0x01, "0x01"},
      {Exposure::compensationLabel, 0xFF, "0xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.label(c.code), c.expected);
  }
  EXPECT_EQ(Exposure::shutterLabel(0x3B).size(), 3u);
}

TEST(ExposureLabels, WhiteBalance) {
  // These codes are signed, and unlisted ones fall back to decimal after WB rather than to hex, so
  // -1 stays readable.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "Auto"}, {9, "Colour temp"}, {23, "Auto (white priority)"},
      {7, "WB 7"}, {-1, "WB -1"},      {24, "WB 24"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(Exposure::whiteBalanceLabel(code), expected);
}

TEST(ItemKindTest, Classify) {
  // Only the text after the last dot of the last path component counts, in either letter case.
  // DCIM.JPG/README is therefore other, and archive.tar.MOV is video. HEIF extensions are grouped
  // with jpeg.
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_0001.JPG", "jpeg"},  {"IMG_0001.HEIC", "jpeg"}, {"IMG_0001.HIF", "jpeg"},
      {"x.jpe", "jpeg"},         {"IMG_0001.CR3", "raw"},   {"IMG_0001.dng", "raw"},
      {"MVI_0001.MP4", "video"}, {"clip.M2TS", "video"},    {"AUTOXFER.THM", "other"},
      {"README", "other"},       {"IMG_0001.", "other"},    {"DCIM.JPG/README", "other"},
      {"DCIM/IMG_1.CR2", "raw"}, {"archive.tar.MOV", "video"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ItemKind::classify(name), kind);
  }
}

}  // namespace
}  // namespace ebbrin::testing
