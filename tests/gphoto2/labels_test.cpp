// The label tables and the property-change text of the libgphoto2 layer:
// what libgphoto2 2.5.30 shows, read back as the SDK's codes, and what the
// layer writes for a code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "EventText.h"
#include "Labels.h"
#include "Pacing.h"

namespace {

// One read check: the label passed to codeOf for a property and the code it must give. An empty
// code means the label must be refused, which is a different result from code 0x00, the value
// "Auto" has for ISO.
struct LabelCase {
  EdsPropertyID id;
  const char* label;
  std::optional<std::uint32_t> code;
};

// Reads, including labels two codes share (the first code wins), the
// "Unknown value" form, and labels the table lacks.
const LabelCase kReads[] = {
    {kEdsPropID_ISOSpeed, "Auto", 0x00},
    {kEdsPropID_ISOSpeed, "400", 0x58},
    {kEdsPropID_ISOSpeed, "102400", 0x98},
    {kEdsPropID_ISOSpeed, "Unknown value 0043", 0x43},
    {kEdsPropID_ISOSpeed, "Unknown value 43", std::nullopt},
    {kEdsPropID_ISOSpeed, "400 ", std::nullopt},
    {kEdsPropID_Tv, "bulb", 0x0C},
    {kEdsPropID_Tv, "1/6", 0x4C},
    {kEdsPropID_Tv, "20.3", 0x14},
    {kEdsPropID_Tv, "30", 0x10},
    {kEdsPropID_Tv, "1/8000", 0xA0},
    {kEdsPropID_Av, "2.8", 0x20},
    {kEdsPropID_Av, "1.2", 0x0C},
    {kEdsPropID_Av, "f/2.8", std::nullopt},
    {kEdsPropID_ExposureCompensation, "-0.3", 0xFD},
    {kEdsPropID_ExposureCompensation, "1.0", 0x08},
    {kEdsPropID_ExposureCompensation, "+1", std::nullopt},
    {kEdsPropID_WhiteBalance, "Shadow", 8},
    {kEdsPropID_WhiteBalance, "AWB White", 23},
    {kEdsPropID_AEMode, "A_DEP", 0x05},
    {kEdsPropID_AEMode, "Fv", 0x37},
    {kEdsPropID_BatteryLevel, "Low", 10},
    {kEdsPropID_BatteryLevel, "75%", 75},
    {kEdsPropID_BatteryLevel, "Unknown value", std::nullopt},
    {kEdsPropID_AvailableShots, "950", 950},
    {kEdsPropID_AvailableShots, "-1", std::nullopt},
    {kEdsPropID_SaveTo, "Internal RAM", kEdsSaveTo_Host},
    {kEdsPropID_SaveTo, "Memory card", kEdsSaveTo_Camera},
    {kEdsPropID_Evf_OutputDevice, "TFT + PC", 3},
    {kEdsPropID_ImageQuality, "Large Fine JPEG", 0x0013ff0f},
    {kEdsPropID_ImageQuality, "Medium Normal JPEG", 0x0112ff0f},
    {kEdsPropID_ImageQuality, "Small Fine JPEG", 0x0e13ff0f},
    {kEdsPropID_ImageQuality, "Smaller JPEG", 0x0f13ff0f},
    {kEdsPropID_ImageQuality, "RAW", 0x0064ff0f},
    {kEdsPropID_ImageQuality, "cRAW", 0x0063ff0f},
    {kEdsPropID_ImageQuality, "RAW + Large Fine JPEG", 0x00640013},
    {kEdsPropID_ImageQuality, "mRAW + Medium Normal JPEG", 0x01640112},
    {kEdsPropID_ImageQuality, "Unknown value 0c05", 0x00640015},
    {kEdsPropID_ImageQuality, "Large Fine JPEG + RAW", std::nullopt},
    {kEdsPropID_ImageQuality, "Huge Fine JPEG", std::nullopt},
};

// Reading is exact: "400" gives 0x58 while "400 " with a trailing space gives nothing, and
// "Unknown value" counts for ISO only with four digits, so "0043" reads as 0x43 and "43" is
// refused.
TEST(Gphoto2Labels, ReadAsTheSdkCodes) {
  for (const auto& c : kReads) EXPECT_EQ(edgp::codeOf(c.id, c.label), c.code) << c.label;
}

// One write check, the opposite direction of LabelCase: an empty label means labelOf must offer no
// text for that code.
struct WriteCase {
  EdsPropertyID id;
  std::uint32_t code;
  std::optional<std::string> label;
};

// Writing does not simply mirror kReads, because several codes can share a label. Code 0x4D is
// written as "1/6", which reads back as 0x4C, and kEdsSaveTo_Both is written as "Memory card",
// which reads back as kEdsSaveTo_Camera. Exposure compensation must also accept the sign-extended
// 0xFFFFFFFD, though "-0.3" reads as 0xFD. An unlisted ISO code still gets an "Unknown value"
// label, while an unlisted SaveTo code gets none.
const WriteCase kWrites[] = {
    {kEdsPropID_ISOSpeed, 0x58, "400"},
    {kEdsPropID_ISOSpeed, 0x99, "Unknown value 0099"},
    {kEdsPropID_Tv, 0x0C, "bulb"},
    {kEdsPropID_Tv, 0x4D, "1/6"},
    {kEdsPropID_ExposureCompensation, 0xFFFFFFFD, "-0.3"},
    {kEdsPropID_SaveTo, kEdsSaveTo_Both, "Memory card"},
    {kEdsPropID_SaveTo, kEdsSaveTo_Host, "Internal RAM"},
    {kEdsPropID_SaveTo, 7, std::nullopt},
    {kEdsPropID_Evf_OutputDevice, 2, "PC"},
    {kEdsPropID_ImageQuality, 0x0013ff0f, "Large Fine JPEG"},
    {kEdsPropID_ImageQuality, 0x00640f0f, "RAW"},
    {kEdsPropID_ImageQuality, 0x00640E13, "RAW + Small Fine JPEG"},
    {kEdsPropID_ImageQuality, 0x0083ff0f, std::nullopt},  // HEIF: no libgphoto2 form
    {kEdsPropID_ImageQuality, 0x00640083, std::nullopt},
    {kEdsPropID_BatteryLevel, 100, std::nullopt},
};

TEST(Gphoto2Labels, CodesWrittenAsTheirLabels) {
  for (const auto& c : kWrites) EXPECT_EQ(edgp::labelOf(c.id, c.code), c.label) << std::hex << c.code;
}

// Only codes that survive the trip unchanged belong in this list. 0x00640f0f from kWrites could
// not join it: it is written as "RAW", which reads back as 0x0064ff0f.
TEST(Gphoto2Labels, EveryQualityTheBodyOffersRoundTrips) {
  for (std::uint32_t q : {0x0013ff0fu, 0x0012ff0fu, 0x0113ff0fu, 0x0112ff0fu, 0x0E13ff0fu, 0x0E12ff0fu,
                          0x0F13ff0fu, 0x0064ff0fu, 0x00640013u, 0x00640112u, 0x00640E13u, 0x00640F13u}) {
    const auto label = edgp::labelOf(kEdsPropID_ImageQuality, q);
    // The label is dereferenced below, so a missing one has to end the test here; the codes after
    // it in the list are then not checked.
    ASSERT_TRUE(label) << std::hex << q;
    EXPECT_EQ(edgp::codeOf(kEdsPropID_ImageQuality, *label), q) << *label;
  }
}

// The expected answers of writableInMode for one mode. White balance has no column because the
// test expects it to be writable in each mode listed.
struct ModeCase {
  std::uint32_t mode;
  bool tv, av, iso;
};

// libgphoto2's whole tables, in its own order: what a widget lists when the
// body sends an empty list of allowed values.
const std::vector<std::string> kWholeIso = {
    "Factory Default", "6", "12", "25", "50", "64", "80", "100", "125", "160", "200", "250", "320", "400",
    "500", "640", "800", "1000", "1250", "1600", "2000", "2500", "3200", "4000", "5000", "6400", "8000",
    "10000", "12800", "16000", "20000", "25600", "32000", "40000", "51200", "64000", "80000", "102400",
    "204800", "409600", "819200", "Auto"};
const std::vector<std::string> kWholeWhiteBalance = {
    "Auto", "Daylight", "Cloudy", "Tungsten", "Fluorescent", "Flash", "Manual", "Unknown 7", "Shadow",
    "Color Temperature", "Custom Whitebalance: PC-1", "Custom Whitebalance: PC-2",
    "Custom Whitebalance: PC-3", "Manual 2", "Manual 3", "Manual 4", "Manual 5",
    "Custom Whitebalance: PC-4", "Custom Whitebalance: PC-5", "AWB White"};

// The list is taken by value, so the shared whole tables stay intact for the other rows.
std::vector<std::string> with(std::vector<std::string> labels, const std::string& more) {
  labels.push_back(more);
  return labels;
}

// Removes by full equality, so taking "6" out of the ISO table leaves "64" and "640" in place.
std::vector<std::string> without(std::vector<std::string> labels, const std::string& less) {
  std::erase(labels, less);
  return labels;
}

struct OfferCase {
  const char* label;
  EdsPropertyID id;
  std::vector<std::string> choices;
  bool none;  // read as no value offered
};

// The comparison must ignore order but look at content as well as size. Swapping "6" for "Unknown
// value 0043" keeps the ISO list at 42 labels, yet it must count as a real offer. The table must
// also belong to the property asked about: the ISO table under Tv is not a match, and neither is
// an empty list.
TEST(Gphoto2Labels, AChoiceListEqualToTheWholeTableMeansNoneOffered) {
  const OfferCase cases[] = {
      {"whole ISO table", kEdsPropID_ISOSpeed, kWholeIso, true},
      {"whole white balance table", kEdsPropID_WhiteBalance, kWholeWhiteBalance, true},
      {"whole table reversed", kEdsPropID_WhiteBalance, {kWholeWhiteBalance.rbegin(), kWholeWhiteBalance.rend()}, true},
      {"one short", kEdsPropID_ISOSpeed, without(kWholeIso, "6"), false},
      {"one label the table lacks", kEdsPropID_ISOSpeed, with(without(kWholeIso, "6"), "Unknown value 0043"), false},
      {"one more", kEdsPropID_ISOSpeed, with(kWholeIso, "Unknown value 0043"), false},
      {"a body's own list", kEdsPropID_ISOSpeed, {"Auto", "100", "200", "400", "800"}, false},
      {"another setting's table", kEdsPropID_Tv, kWholeIso, false},
      {"empty", kEdsPropID_ISOSpeed, {}, false},
      {"a setting with no table", kEdsPropID_ImageQuality, {"Large Fine JPEG"}, false},
  };
  for (const OfferCase& c : cases) EXPECT_EQ(edgp::isWholeTable(c.id, c.choices), c.none) << c.label;
}

TEST(Gphoto2Labels, TheModeDecidesWhatTheHostMayWrite) {
  const ModeCase cases[] = {{0x00, false, false, true}, {0x01, true, false, true},
                            {0x02, false, true, true},  {0x03, true, true, true},
                            {0x04, false, true, true},  {0x05, false, false, true},
                            {0x16, false, false, false}, {0x37, true, true, true}};
  // A failure prints the mode in decimal, so 0x37 shows up as 55.
  for (const auto& c : cases) {
    EXPECT_EQ(edgp::writableInMode(kEdsPropID_Tv, c.mode), c.tv) << c.mode;
    EXPECT_EQ(edgp::writableInMode(kEdsPropID_Av, c.mode), c.av) << c.mode;
    EXPECT_EQ(edgp::writableInMode(kEdsPropID_ISOSpeed, c.mode), c.iso) << c.mode;
    EXPECT_TRUE(edgp::writableInMode(kEdsPropID_WhiteBalance, c.mode)) << c.mode;
  }
}

struct TextCase {
  const char* text;
  std::optional<std::uint16_t> code;
};

// The rows pin the accepted form: the prefix at the very start in exact case, four hex digits in
// lower case, then " changed" followed by the end of the text or a comma. So "PTP Property d1a5
// changed" gives 0xD1A5, while "changedx" is refused. Quotes or a second "changed" inside the new
// value do not matter.
TEST(Gphoto2EventText, OnlyAWellFormedPropertyChangeNamesAProperty) {
  const TextCase cases[] = {
      {R"(PTP Property d103 changed, "iso" to "400")", 0xD103},
      {"PTP Property d1a5 changed", 0xD1A5},
      {R"(PTP Property d120 changed, "imageformat" to "say "hi" changed")", 0xD120},
      {"PTP Property D103 changed", std::nullopt},
      {"PTP Property d10 changed", std::nullopt},
      {"PTP Property d10x changed", std::nullopt},
      {"PTP Property d103 changedx", std::nullopt},
      {"PTP Property d103", std::nullopt},
      {"PTP Property ", std::nullopt},
      {"ptp Property d103 changed", std::nullopt},
      {" PTP Property d103 changed", std::nullopt},
      {"Camera Status 1", std::nullopt},
      {"ObjectRemoved", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edgp::changedProperty(c.text), c.code) << c.text;
}

// Covers the step after changedProperty: the 16-bit code it reads from the text, such as 0xD103,
// is turned into the SDK property. A code without a counterpart gives an empty result, even right
// beside a mapped one, as 0xD1AF is to 0xD1B0.
TEST(Gphoto2EventText, EosCodesMapToTheSdkProperties) {
  const std::pair<std::uint16_t, std::optional<EdsPropertyID>> cases[] = {
      {0xD101, kEdsPropID_Av},         {0xD102, kEdsPropID_Tv},
      {0xD103, kEdsPropID_ISOSpeed},   {0xD104, kEdsPropID_ExposureCompensation},
      {0xD105, kEdsPropID_AEMode},     {0xD109, kEdsPropID_WhiteBalance},
      {0xD111, kEdsPropID_BatteryLevel}, {0xD11B, kEdsPropID_AvailableShots},
      {0xD11C, kEdsPropID_SaveTo},     {0xD120, kEdsPropID_ImageQuality},
      {0xD1B0, kEdsPropID_Evf_OutputDevice}, {0xD1AF, std::nullopt}, {0x5001, std::nullopt}};
  for (const auto& [code, id] : cases) EXPECT_EQ(edgp::sdkProperty(code), id) << std::hex << code;
}

}  // namespace

namespace {

using std::chrono::milliseconds;
// A fixed "now", so no test here sleeps or reads the real clock. It must differ from a default
// time_point, which the cadence test passes to mean that no frame was pulled yet.
const edgp::Clock::time_point kT0{std::chrono::seconds(1000)};

struct WaitCase {
  const char* label;
  std::optional<milliseconds> frameDueIn;  // from now; none while no frame is wanted
  int waitMs;
};

// The wait is held between 0 and kEventWaitMs: an overdue frame must not give a negative wait, and
// a frame a second away must not delay the next look at events.
TEST(Gphoto2Pacing, TheRestBetweenPassesLastsUntilTheNextFrameIsDue) {
  const WaitCase cases[] = {
      {"no live view", std::nullopt, edgp::kEventWaitMs},
      {"a frame due in 20 ms", milliseconds(20), 20},
      {"due now", milliseconds(0), 0},
      {"overdue", milliseconds(-7), 0},
      {"dark for a second after a release", milliseconds(1000), edgp::kEventWaitMs},
  };
  for (const WaitCase& c : cases) {
    std::optional<edgp::Clock::time_point> due;
    // Without a wanted frame, due stays empty, which is a separate case from a frame due at kT0.
    if (c.frameDueIn) due = kT0 + *c.frameDueIn;
    EXPECT_EQ(edgp::eventWaitMs(kT0, due), c.waitMs) << c.label;
  }
}

// Frames pulled a few milliseconds late stay at the frame rate; one pulled
// after a long stall starts a new cadence rather than a burst.
TEST(Gphoto2Pacing, FramesKeepTheirCadenceOnAFakeClock) {
  const auto interval = edgp::kFrameInterval;
  // The division is in whole milliseconds, giving 33, so the interval has to be shorter than 33
  // ms.
  EXPECT_LT(interval, milliseconds(1000) / 30);
  auto due = edgp::nextFrameDue(edgp::Clock::time_point{}, kT0);  // the first pull
  EXPECT_EQ(due, kT0 + interval);
  // A thread pass that each time ends 4 ms after the frame was due.
  auto now = kT0;
  int pulls = 0;
  // Each due time must build on the previous due time, not on the late pull, or the 4 ms would add
  // up. With an interval of 25 ms, for example, pull n falls at 25n + 4 ms and the 40th, at 1004
  // ms, ends the loop; counting from the late pulls would give only 35.
  for (; now < kT0 + std::chrono::seconds(1); ++pulls) {
    now = due + milliseconds(4);
    due = edgp::nextFrameDue(due, now);
  }
  // The final pull past the one-second mark is counted too, so the equality depends on the
  // interval. It holds for 20 or 25 ms, but 30 ms would give 34 pulls against 33.
  EXPECT_EQ(pulls, 1000 / interval.count());
  // A 300 ms stall: the next frame is an interval after the late pull.
  now = due + milliseconds(300);
  // Here the old schedule has to be dropped: due + interval already lies in the past, and keeping
  // it would make several frames due at once.
  EXPECT_EQ(edgp::nextFrameDue(due, now), now + interval);
}

}  // namespace
