// Remote settings in process: which image quality a file format means on a
// body, given what it shoots now and what it offers.
#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// Image-quality codes: primary image in bits 16-27, secondary in bits 0-11,
// each size (0 large, 1 medium, 2 small), type (1 JPEG, 6 RAW, 8 HEIF) and
// compression (2 normal, 3 fine; RAW 4, compact RAW 3) from the top.
constexpr std::uint32_t kLargeFine = 0x0013ff0f;
constexpr std::uint32_t kLargeNormal = 0x0012ff0f;
constexpr std::uint32_t kMediumFine = 0x0113ff0f;
constexpr std::uint32_t kMediumNormal = 0x0112ff0f;
constexpr std::uint32_t kSmallFine = 0x0213ff0f;
constexpr std::uint32_t kRaw = 0x00640f0f;
constexpr std::uint32_t kCompactRaw = 0x00630f0f;
constexpr std::uint32_t kRawLargeFine = 0x00640013;
constexpr std::uint32_t kRawLargeNormal = 0x00640012;
constexpr std::uint32_t kRawMediumFine = 0x00640113;
constexpr std::uint32_t kRawMediumNormal = 0x00640112;
constexpr std::uint32_t kCompactRawLargeFine = 0x00630013;
constexpr std::uint32_t kHeifLargeFine = 0x0083ff0f;

TEST(FileFormatChoice, KeepsTheSizeAndTakesTheFinestCompressionOffered) {
  struct Case {
    const char* what;
    const char* format;
    std::uint32_t current;
    std::vector<std::uint32_t> offered;
    std::optional<std::uint32_t> chosen;
  };
  const Case cases[] = {
      {"JPEG to RAW+JPEG, large", "raw+jpeg", kLargeFine,
       {kRaw, kRawMediumFine, kRawLargeNormal, kRawLargeFine}, kRawLargeFine},
      {"medium stays medium, finer than now", "raw+jpeg", kMediumNormal,
       {kRawLargeFine, kRawMediumNormal, kRawMediumFine}, kRawMediumFine},
      {"RAW only to JPEG: the RAW's size", "jpeg", kRaw, {kSmallFine, kLargeNormal, kLargeFine, kMediumFine},
       kLargeFine},
      {"RAW+JPEG to JPEG keeps the JPEG's size", "jpeg", kRawMediumFine, {kLargeFine, kMediumNormal, kMediumFine},
       kMediumFine},
      {"to RAW keeps the kind of RAW", "raw", kCompactRawLargeFine, {kRaw, kCompactRaw}, kCompactRaw},
      {"size not offered: the finest of the rest", "raw+jpeg", kSmallFine, {kRawLargeNormal, kRawLargeFine},
       kRawLargeFine},
      {"equal choices: the body's order", "jpeg", kRaw, {kLargeFine, kLargeFine}, kLargeFine},
      {"HEIF when offered", "heif", kLargeFine, {kLargeFine, kHeifLargeFine}, kHeifLargeFine},
      {"a format the body does not offer", "heif", kLargeFine, {kLargeFine, kRaw, kRawLargeFine}, std::nullopt},
      {"not a format at all", "png", kLargeFine, {kLargeFine}, std::nullopt},
      {"nothing offered", "jpeg", kRaw, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CanonAdapter::qualityFor(c.format, c.current, c.offered), c.chosen);
  }
}

}  // namespace
}  // namespace ebbrin::testing
