// The pieces both simulated SDKs share: numbers in world files, the control
// socket, handle accounting and the failure table, and the JPEG maker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helper_process.h"
#include "sim/accounting.h"
#include "sim/control.h"
#include "sim/jpeg.h"
#include "sim/world.h"

#include <jpeglib.h>

using nlohmann::json;

// The table fixes the parsing rules: a double counts only when it is whole (7.0 but not 7.5), the
// hex prefix may have either case, and the entire string must be digits, so "12ab" and a bare "0x"
// give no value. The last two cases sit on either side of the 64-bit limit: sixteen f digits still
// fit, one digit more is refused instead of wrapping.
TEST(SimNumber, AcceptsIntegersAndHexOrDecimalStrings) {
  struct Case {
    json in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {json(256), 256},        {json("0x100"), 256},     {json("0X1f"), 31},  {json("42"), 42},
      {json(7.0), 7},          {json(7.5), std::nullopt}, {json("0x"), std::nullopt},
      {json("12ab"), std::nullopt}, {json(""), std::nullopt}, {json(true), std::nullopt},
      {json("0xffffffffffffffff"), 0xffffffffffffffffull}, {json("0x10000000000000000"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::number(c.in), c.want) << c.in.dump();
}

TEST(SimWorld, UnreadableOrMalformedWorldIsAnError) {
  testsupport::TempDir dir;
  EXPECT_FALSE(sim::loadWorldFile(dir.file("missing.json")).ok);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(dir.file("bad.json")) << "{not json";
  auto bad = sim::loadWorldFile(dir.file("bad.json"));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("bad.json"), std::string::npos);
  // Valid JSON is not enough: a world whose top level is an array is refused too.
  std::ofstream(dir.file("array.json")) << "[1,2]";
  EXPECT_FALSE(sim::loadWorldFile(dir.file("array.json")).ok);
  std::ofstream(dir.file("good.json")) << R"({"canon":{"bodies":[]}})";
  auto good = sim::loadWorldFile(dir.file("good.json"));
  ASSERT_TRUE(good.ok);
  EXPECT_TRUE(good.world["canon"]["bodies"].is_array());
}

TEST(SimAccounting, CountsLiveHandlesAndBadReleases) {
  sim::Accounting acc;
  int a = 0, b = 0;
  acc.acquire(&a);
  acc.acquire(&b);
  EXPECT_TRUE(acc.release(&a));
  EXPECT_FALSE(acc.release(&a));  // twice
  // Any address that was never acquired will do here; the accounting object's own is at hand.
  EXPECT_FALSE(acc.release(&acc));  // never handed out
  acc.countCall("EdsRelease");
  acc.countCall("EdsRelease");
  // Two acquires less one good release leave 1 live; the repeated and the unknown release make 2
  // bad ones. Counted calls are tallied by name and change neither number.
  EXPECT_EQ(acc.stats(), json::parse(R"({"ok":true,"liveRefs":1,"badReleases":2,"calls":{"EdsRelease":2}})"));
}

TEST(SimFaults, FailureIsUsedUpAfterItsCount) {
  sim::FaultTable faults;
  faults.arm("EdsDownload", 0xC1, 2);
  EXPECT_EQ(faults.take("EdsDownload"), 0xC1u);
  // Asking for another call's failure gives nothing and must not use up one of the two armed for
  // EdsDownload.
  EXPECT_EQ(faults.take("EdsOpenSession"), std::nullopt);
  EXPECT_EQ(faults.take("EdsDownload"), 0xC1u);
  EXPECT_EQ(faults.take("EdsDownload"), std::nullopt);
}

TEST(SimControl, AnswersEachRequestLineAndRejectsNonObjects) {
  testsupport::TempDir dir;
  std::string path = dir.file("ctl.sock");
  sim::ControlServer server;
  ASSERT_TRUE(server.start(path, [](const json& req) {
    if (req.value("op", "") == "echo") return sim::okAnswer({{"echo", req["value"]}});
    return sim::errorAnswer("unknown op");
  }));
  testsupport::ControlClient a, b;
  ASSERT_TRUE(a.connect(path));
  ASSERT_TRUE(b.connect(path));  // two clients at once
  EXPECT_EQ(*a.request({{"op", "echo"}, {"value", 5}}), json::parse(R"({"ok":true,"echo":5})"));
  EXPECT_EQ(*b.request({{"op", "nope"}}), json::parse(R"({"ok":false,"error":"unknown op"})"));
  // The answer is not the handler's "unknown op", so the server itself turns the array away; the
  // handler relies on that, since value() throws on anything but an object.
  EXPECT_EQ(*b.request(json::array({1})), json::parse(R"({"ok":false,"error":"bad request"})"));
  server.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  // A stale socket file from an earlier run is replaced.
  std::ofstream(path) << "stale";
  ASSERT_TRUE(server.start(path, [](const json&) { return sim::okAnswer(); }));
  testsupport::ControlClient c;
  ASSERT_TRUE(c.connect(path));
  EXPECT_EQ(*c.request({{"op", "x"}}), json::parse(R"({"ok":true})"));
}

namespace {
bool decodes(const std::string& bytes, int* w, int* h) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  // The error manager has to be in place before the decompressor is created, because creation can
  // already report errors through it.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  bool ok = jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK;
  if (ok) {
    jpeg_start_decompress(&d);
    *w = static_cast<int>(d.output_width);
    *h = static_cast<int>(d.output_height);
    std::vector<unsigned char> row(d.output_width * d.output_components);
    // Each read advances output_scanline. All rows must be read, as finishing earlier is an error
    // in libjpeg.
    while (d.output_scanline < d.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
  return ok;
}
}  // namespace

TEST(SimJpeg, MakesDecodablePicturesOfTheAskedSize) {
  sim::JpegSpec small{"Canon EOS R6", 12, 1765000000, 320, 240, 0};
  std::string a = sim::makeJpeg(small);
  int w = 0, h = 0;
  ASSERT_TRUE(decodes(a, &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_NE(a.find("frame=12"), std::string::npos);
  small.frame = 13;
  EXPECT_NE(sim::makeJpeg(small), a);

  // "A few MB" is a camera-sized picture, not a small one padded out.
  sim::JpegSpec big{"ILCE-7M4", 1, 1765000000, 640, 480, 0};
  sim::fitTo(big, 4u << 20);
  std::string b = sim::makeJpeg(big);
  EXPECT_GE(b.size(), 4u << 20);
  ASSERT_TRUE(decodes(b, &w, &h));
  EXPECT_GE(w, 1600);
  // The height follows from a 3:2 shape in integer arithmetic, so a width of 1600 would give 1066.
  // The spec started at 640 by 480, which is 4:3, so fitTo must set both sides.
  EXPECT_EQ(h, w * 2 / 3);
}
