// The control socket from SDK start to stop, and the report written at Release.
#include <filesystem>

#include "helper_process.h"
#include "recorder.h"

namespace crsdktest {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

// Puts the control socket and the report in a temporary directory through environment variables,
// which SetUp sets before the test body calls Init.
class CrSimControl : public StandIn {
 protected:
  void SetUp() override {
    ::setenv("TETHER_SIM_CONTROL", dir_.file("control.sock").c_str(), 1);
    ::setenv("TETHER_SIM_REPORT", dir_.file("report.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TETHER_SIM_CONTROL");
    ::unsetenv("TETHER_SIM_REPORT");
    StandIn::TearDown();
  }
  testsupport::TempDir dir_;
};

TEST_F(CrSimControl, OpsRoundTripWhileTheSdkRuns) {
  ASSERT_TRUE(SCRSDK::Init(0));
  testsupport::ControlClient client;
  ASSERT_TRUE(client.connect(dir_.file("control.sock")));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  testsupport::TempDir spool;
  // The shutter step below expects a download into this directory, so it must be set before the
  // steps run.
  ASSERT_EQ(SCRSDK::SetSaveInfo(h, spool.path().c_str(), "", -1), 0u);

  // Each op's answer, whole, and the callbacks it raised.
  struct Step {
    json request;
    // Compared as dumped text. nlohmann::json keeps object keys sorted, so "error" comes before
    // "ok" in the expected strings.
    std::string answer;
    Lines lines;
  };
  // The steps share one session and depend on their order: get reads the 17 that set wrote, and
  // plug brings back the body that unplug removed. The failure armed by the fail step stays
  // pending until the property call after the loop.
  const Step steps[] = {
      {{{"op", "warning"}, {"code", "0x20002"}}, R"({"ok":true})", {"warning 0x20002"}},
      {{{"op", "error"}, {"id", "D12345678"}, {"code", 5}}, R"({"ok":true})", {"error 0x5"}},
      {{{"op", "set"}, {"prop", "0x108"}, {"value", 17}}, R"({"ok":true})", {"propertyChanged"}},
      {{{"op", "get"}, {"prop", "0x108"}}, R"({"ok":true,"value":17})", {}},
      {{{"op", "shutter"}},
       R"({"ok":true})",
       {"warning 0x20011", "download " + spool.file("DSC00001.JPG")}},
      {{{"op", "unplug"}, {"id", "nobody"}}, R"({"error":"no Sony body with id nobody","ok":false})",
       {}},
      {{{"op", "powerOff"}},
       R"({"error":"op powerOff is not supported by the Sony stand-in","ok":false})",
       {}},
      {{{"op", "nope"}}, R"({"error":"unknown op: nope","ok":false})", {}},
      {{{"op", "fail"}, {"call", "GetSelectDeviceProperties"}, {"code", "0x8999"}},
       R"({"ok":true})",
       {}},
      {{{"op", "unplug"}}, R"({"ok":true})", {"disconnected 0x8201"}},
      {{{"op", "plug"}, {"body", {{"id", "D12345678"}}}}, R"({"ok":true})", {"connected"}},
      {{{"op", "handles"}}, R"({"handleRaces":0,"ok":true,"staleHandleCalls":0})", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request.dump());
    auto answer = client.request(s.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), s.answer);
    EXPECT_EQ(cb.lines(), s.lines);
    cb.clear();
  }

  const std::uint32_t code = 0x100;
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t n = 0;
  // The armed failure answers one call and the next succeeds. Both are counted, so the stats show
  // 2.
  EXPECT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n), 0x8999u);
  ASSERT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n), 0u);
  EXPECT_EQ(SCRSDK::ReleaseDeviceProperties(h, props), 0u);

  auto stats = client.request({{"op", "stats"}});
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["liveRefs"], 2);  // the device handle and the camera-info object
  EXPECT_EQ((*stats)["calls"]["GetSelectDeviceProperties"], 2);
  close(h);
  client.close();

  EXPECT_TRUE(SCRSDK::Release());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("control.sock")));
  // stats() still answers after Release, and the report must match it byte for byte, with a
  // trailing newline.
  EXPECT_EQ(testsupport::readFile(dir_.file("report.json")), crsim::stats().dump() + "\n");
  EXPECT_EQ(crsim::stats()["liveRefs"], 0);
}

}  // namespace
}  // namespace crsdktest
