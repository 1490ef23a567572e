// Session open, configure, keep-awake and close, in process on the fake clock.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// Sends openSession, keepAwake and closeSession to the in-process adapter and checks the JSON
// lines written, the calls recorded by the simulated SDK and the adapter's own state. Reading with
// lines() leaves the output in place while takeLines() empties it, so logs() and lastDevice() have
// to run before takeLines(). Faults are queued with edsim::fail just before the step that should
// meet them. Loops that start an adapter for every case end the round with finish().
const char* const kConnecting =
    R"({"detail":"Opening a session with Canon EOS R6.","event":"state","state":"connecting","type":"event"})";

class SessionTest : public AdapterFixture {
 protected:
  // Returns void because the ASSERT macros leave a function with a plain return. It also drops the
  // opening's output, so a test sees just the lines of its own command.
  void openAndForget() {
    ASSERT_NO_FATAL_FAILURE(openSessionAndForget(1));
    ASSERT_TRUE(adapter().devices.at(kCam).hasOpenSession);
  }

  // Starts from the body's full property table, so that the result can replace props as a whole
  // without losing the other properties. A null value removes the property, which makes the body
  // unable to report it.
  static json propsWith(const char* id, const json& value) {
    json props = body()["props"];
    if (value.is_null()) props.erase(id);
    else props[id] = value;
    return json{{"props", props}};
  }

  // The "log" lines of the given level, message texts only.
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      const auto j = json::parse(l);
      if (j.value("type", "") == "log" && j.value("level", "") == level) out.push_back(j["msg"]);
    }
    return out;
  }

  // The last match wins, since one open writes the device twice, in deviceChanged and in
  // sessionOpened. The result is null if no line carries a device.
  json lastDevice() {
    json device;
    for (const auto& l : lines()) {
      const auto j = json::parse(l);
      if (j.contains("device")) device = j["device"];
    }
    return device;
  }
};

TEST_F(SessionTest, ASuccessfulOpenWritesItsLinesInOrder) {
  findBody();
  sendAndPump(command("openSession", 3));
  // The durations are all 0 ms because the fake clock does not move during the open. The result
  // comes last, after the events, so a client that has seen it already knows the device's state.
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                kConnecting,
                logLine("info", "Canon EOS R6 ready \u2014 serial 083021001234, firmware 1.8.1, saveTo 3"),
                std::string(R"({"device":)") + kOpenedDevice + R"(,"event":"deviceChanged","type":"event"})",
                logLine("info", "session opened in 0 ms (EdsOpenSession 0 ms, configure 0 ms)"),
                std::string(R"({"device":)") + kOpenedDevice +
                    R"(,"deviceId":"canon-usb20-1","event":"sessionOpened","type":"event"})",
                R"({"detail":"Tethered. Shoot with the camera's own shutter.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})",
                R"({"id":3,"ok":true,"type":"result"})"}));
  EXPECT_TRUE(edsim::sessionOpen());
  EXPECT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
  // A successful open schedules the first health check 15 s ahead; closing the session puts it off
  // to the distant future again.
  EXPECT_EQ(adapter().nextHealthCheckAt, clock().now().plusSeconds(15));

  // When the first write of 3 is accepted, no fallback write follows, and the host's free space is
  // announced just once.
  const auto written = edsim::propertyWrites();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, static_cast<std::uint32_t>(kEdsPropID_SaveTo));
  EXPECT_EQ(written[0].value, 3u);
  const auto announced = edsim::capacities();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].bytesPerSector, 4096);
  EXPECT_TRUE(announced[0].reset);
  EXPECT_GT(announced[0].freeClusters, 0);
}

TEST_F(SessionTest, OpeningAnOpenSessionAnswersAtOnceWithNothingElse) {
  findBody();
  openAndForget();
  sendAndPump(command("openSession", 4));
  EXPECT_EQ(takeLines(), std::vector<std::string>{R"({"id":4,"ok":true,"type":"result"})"});
  // The count stays at 1, so the second command was answered from the adapter's own state without
  // reaching the SDK.
  EXPECT_EQ(edsim::calls("EdsOpenSession"), 1u);
}

// Opening and closing look the device up first and report it as missing. keepAwake answers
// NO_SESSION for an unknown device, the same code as for a known one without a session.
TEST_F(SessionTest, UnknownDevicesAreRefused) {
  findBody();
  struct Case {
    const char* cmd;
    std::string result;
  };
  const std::vector<Case> cases{
      {"openSession", R"({"code":"DEVICE_NOT_FOUND","error":"no such device: canon-x","id":5,"ok":false,"type":"result"})"},
      {"closeSession", R"({"code":"DEVICE_NOT_FOUND","error":"no such device: canon-x","id":5,"ok":false,"type":"result"})"},
      {"keepAwake", R"({"code":"NO_SESSION","error":"no open session for canon-x","id":5,"ok":false,"type":"result"})"},
  };
  for (const auto& c : cases) {
    sendAndPump(command(c.cmd, 5, "canon-x"));
    EXPECT_EQ(takeLines(), std::vector<std::string>{c.result}) << c.cmd;
  }
}

// Two different SDK errors share the DEVICE_BUSY code and the same advice, while INTERNAL_ERROR is
// reported with the camera's name and the SDK's error name. In each case the command's result is
// written before the recovering state event.
TEST_F(SessionTest, OpenFailuresThatKeepTheBody) {
  struct Case {
    EdsError code;
    std::string name;
    std::string helperCode;
    std::string message;
  };
  const std::string busy =
      "Another application has the camera (EOS Utility, Photos, Image Capture). Quit it and replug.";
  const std::vector<Case> cases{
      {EDS_ERR_COMM_PORT_IS_IN_USE, "COMM_PORT_IS_IN_USE", "DEVICE_BUSY", busy},
      {EDS_ERR_DEVICE_BUSY, "DEVICE_BUSY", "DEVICE_BUSY", busy},
      {EDS_ERR_INTERNAL_ERROR, "INTERNAL_ERROR", "INTERNAL",
       "Could not open a session with Canon EOS R6 (INTERNAL_ERROR)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    findBody();
    edsim::fail("EdsOpenSession", c.code);
    sendAndPump(command("openSession", 6));
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{
                  kConnecting,
                  json{{"level", "warn"}, {"msg", "EdsOpenSession failed after 0 ms: " + c.name}, {"type", "log"}}.dump(),
                  json{{"code", c.helperCode}, {"error", c.message}, {"id", 6}, {"ok", false}, {"type", "result"}}.dump(),
                  json{{"detail", c.message}, {"event", "state"}, {"state", "recovering"}, {"type", "event"}}.dump()}));
    // The body stays known, and neither a cool-off nor a failure is recorded that could delay the
    // next attempt.
    EXPECT_EQ(adapter().devices.count(kCam), 1u);
    EXPECT_TRUE(adapter().openCooloff.empty());
    EXPECT_TRUE(adapter().openFailures.empty());

    // Known, so discovery never retries it; a new command opens it at once.
    advanceAndPump(750);
    EXPECT_TRUE(takeLines().empty());
    // The queued failure was used up by the first open, so this one succeeds.
    sendAndPump(command("openSession", 7));
    EXPECT_EQ(lines().back(), R"({"id":7,"ok":true,"type":"result"})");
    finish();
  }
}

TEST_F(SessionTest, AnOpenWithoutACommandLogsItsFailure) {
  AdapterConfig config = testConfig();
  config.autoOpen = true;
  ASSERT_TRUE(startAdapter(worldWith({body()}), config));
  // Queued before the first pump, because with autoOpen that pump both finds the camera and opens
  // it.
  edsim::fail("EdsOpenSession", EDS_ERR_COMM_PORT_IS_IN_USE);
  pump();
  // With no command there is no id to answer, so the message that would have been the result's
  // error is logged instead.
  EXPECT_EQ(logs("error"),
            std::vector<std::string>{
                "Another application has the camera (EOS Utility, Photos, Image Capture). Quit it and replug."});
  EXPECT_TRUE(linesContaining(R"("type":"result")").empty());
  EXPECT_EQ(adapter().state, AdapterState::recovering);
}

// Without saveToBoth the value 2 is written straight away; 3 is not tried first, so there is no
// rejection to warn about. Free space is still announced, as captures go to the host.
TEST_F(SessionTest, HostOnlyWritesSaveToTwoOnce) {
  AdapterConfig config = testConfig();
  config.saveToBoth = false;
  findBody(json::object(), config);
  sendAndPump(command("openSession", 1));
  const auto written = edsim::propertyWrites();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].value, 2u);
  EXPECT_TRUE(logs("warn").empty());
  EXPECT_EQ(lastDevice()["saveTo"], 2);
  EXPECT_EQ(lastDevice()["canSaveToCardAndHost"], false);
  EXPECT_EQ(edsim::capacities().size(), 1u);
}

// One refusal stops the write of 3, and the fallback write of 2 succeeds. Two refusals stop both,
// the body stays at 1, and no capacity is announced. If the read-back fails, the writes were
// accepted but the destination is unknown, so it is treated as card-only and shown as a question
// mark.
TEST_F(SessionTest, SaveToFallbacksAndWarnings) {
  struct Case {
    const char* what;
    int refusedWrites;          // EdsSetPropertyData calls that fail
    bool readFails;             // the read-back of SaveTo fails
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::string savedAs;        // as written in the ready line
    std::size_t capacityCalls;
  };
  const std::string cardOnly1 = "save destination is card-only (1); no transfer events will arrive";
  const std::vector<Case> cases{
      {"both refused, host accepted", 1, false,
       {"SaveTo=Both rejected (NOT_SUPPORTED); trying host-only"}, {}, "2", 1},
      {"both and host refused", 2, false,
       {"SaveTo=Both rejected (NOT_SUPPORTED); trying host-only", cardOnly1},
       {"could not set kEdsPropID_SaveTo: NOT_SUPPORTED \u2014 captures may stay on the card and never reach Tessaly"},
       "1", 0},
      {"read-back fails", 0, true,
       {"save destination is card-only (unknown); no transfer events will arrive"}, {}, "?", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    findBody();
    // Queued after findBody, so that nothing done while finding the camera can use the failures
    // up.
    if (c.refusedWrites) edsim::fail("EdsSetPropertyData", EDS_ERR_NOT_SUPPORTED, c.refusedWrites);
    if (c.readFails) edsim::fail("EdsGetPropertyData", EDS_ERR_PROPERTIES_UNAVAILABLE);
    sendAndPump(command("openSession", 1));
    EXPECT_EQ(logs("warn"), c.warnings);
    EXPECT_EQ(logs("error"), c.errors);
    EXPECT_EQ(logs("info").front(),
              "Canon EOS R6 ready \u2014 serial 083021001234, firmware 1.8.1, saveTo " + c.savedAs);
    EXPECT_EQ(edsim::capacities().size(), c.capacityCalls);
    // An unknown destination is left out of the device record; no placeholder value is sent.
    EXPECT_EQ(lastDevice().contains("saveTo"), c.savedAs != "?");
    // Configuration trouble never fails the open.
    EXPECT_EQ(lines().back(), R"({"id":1,"ok":true,"type":"result"})");
    takeLines();
    finish();
  }
}

// A RAW-only body logs an error and carries a blocking issue, although the session opens. An
// unreadable quality gives a warning and sets both transfer flags to false, but it raises no
// blocking issue, because RAW only has not been established.
TEST_F(SessionTest, ImageQualityAndIdentityAsTheBodyReportsThem) {
  struct Case {
    const char* what;
    json overrides;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    std::string readyLine;
    bool jpeg, raw;
    json blockingIssue;
  };
  const std::string ready = "Canon EOS R6 ready \u2014 serial 083021001234, firmware 1.8.1, saveTo 3";
  const std::vector<Case> cases{
      {"RAW only", propsWith("0x100", "0x00600000"), {},
       {"Canon EOS R6 is set to RAW only (image quality 0x00600000). Tessaly delivers the JPEG, so "
        "nothing will reach guests until image quality includes a JPEG."},
       ready, false, true, kRawOnlyBlockingIssue},
      {"RAW+JPEG", propsWith("0x100", "0x00600010"), {}, {}, ready, true, true, nullptr},
      {"quality unreadable", propsWith("0x100", nullptr),
       {"could not read kEdsPropID_ImageQuality; canTransferJPEG/canTransferRAW are reported false "
        "until a frame arrives"},
       {}, ready, false, false, nullptr},
      {"no serial or firmware", json{{"serial", nullptr}, {"firmware", nullptr}, {"productName", "EOS R5"}}, {}, {},
       "EOS R5 ready \u2014 serial ?, firmware ?, saveTo 3", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null member stands for a text the body does not have.
    json overrides = c.overrides;
    // The null members are first merged in and then erased, since an override can replace a member
    // but not remove it.
    json b = body(overrides);
    for (const auto& key : {"serial", "firmware"}) {
      if (b[key].is_null()) b.erase(key);
    }
    // Starts the adapter directly with the finished body, as the erased members could not be
    // expressed as overrides for findBody.
    ASSERT_TRUE(startAdapter(worldWith({b})));
    pump();
    takeLines();
    sendAndPump(command("openSession", 1));
    EXPECT_EQ(logs("warn"), c.warnings);
    EXPECT_EQ(logs("error"), c.errors);
    EXPECT_EQ(logs("info").front(), c.readyLine);
    const json device = lastDevice();
    EXPECT_EQ(device["canTransferJPEG"], c.jpeg);
    EXPECT_EQ(device["canTransferRAW"], c.raw);
    EXPECT_EQ(device["blockingIssue"], c.blockingIssue);
    takeLines();
    finish();
  }
}

// The camera is found under its description and renamed when the session opens, so name and model
// both change while the serial stays.
TEST_F(SessionTest, TheProductNameReplacesNameAndModel) {
  findBody({{"description", "Canon EOS"}, {"productName", "Canon EOS R6m2"}});
  sendAndPump(command("openSession", 1));
  const json device = lastDevice();
  EXPECT_EQ(device["name"], "Canon EOS R6m2");
  EXPECT_EQ(device["model"], "Canon EOS R6m2");
  EXPECT_EQ(device["serial"], "083021001234");
}

// Bytes are divided by 4096 and rounded down, so 4095 gives 0 and 8191 gives 1. The result is
// capped at the largest 32-bit signed value, which is also the answer when the free space is
// unknown.
TEST_F(SessionTest, FreeSpaceIsReportedInWholeClustersUpToTheLimit) {
  constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint64_t cluster = 4096;
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::int32_t clusters;
  };
  // The limit is widened before 1 is added to it; in 32 bits that sum would overflow.
  const std::vector<Case> cases{
      {std::nullopt, most},
      {0, 0},
      {cluster - 1, 0},
      {cluster, 1},
      {2 * cluster - 1, 1},
      {std::uint64_t(most) * cluster, most},
      {std::uint64_t(most) * cluster + cluster - 1, most},
      {(std::uint64_t(most) + 1) * cluster, most},
      {std::numeric_limits<std::uint64_t>::max(), most},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonAdapter::freeClusters(c.bytes), c.clusters)
        << (c.bytes ? std::to_string(*c.bytes) : "unknown");
  }
}

// A failing EdsCloseSession changes only the final result. The events are the same and the adapter
// treats the session as closed either way, so the camera can be opened again.
TEST_F(SessionTest, CloseSessionOutcomes) {
  struct Case {
    const char* what;
    EdsError closeError;
    std::string result;
  };
  const std::vector<Case> cases{
      {"closed", EDS_ERR_OK, R"({"id":9,"ok":true,"type":"result"})"},
      {"close fails", EDS_ERR_SESSION_NOT_OPEN,
       R"({"code":"NO_SESSION","error":"EdsCloseSession: SESSION_NOT_OPEN","id":9,"ok":false,"type":"result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    findBody();
    openAndForget();
    // EDS_ERR_OK is zero, so the first case queues no failure.
    if (c.closeError) edsim::fail("EdsCloseSession", c.closeError);
    sendAndPump(command("closeSession", 9));
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{
                  R"({"deviceId":"canon-usb20-1","event":"sessionClosed","type":"event"})",
                  R"({"detail":"Session closed.","event":"state","state":"discovering","type":"event"})",
                  c.result}));
    EXPECT_EQ(adapter().activeDeviceId, std::nullopt);
    EXPECT_EQ(adapter().nextHealthCheckAt, TimePoint::distantFuture());
    // Closing ends the session but keeps the device entry, which is why discovery has nothing new
    // to announce below.
    EXPECT_FALSE(adapter().devices.at(kCam).hasOpenSession);

    // Discovery resumes but does not announce the known body again; closing
    // again only answers.
    advanceAndPump(8000);
    EXPECT_TRUE(takeLines().empty());
    sendAndPump(command("closeSession", 10));
    EXPECT_EQ(takeLines(), std::vector<std::string>{R"({"id":10,"ok":true,"type":"result"})"});
    // The first close counts even when it failed; the second command finds no open session and
    // makes no SDK call.
    EXPECT_EQ(edsim::calls("EdsCloseSession"), 1u);
    finish();
  }
}

TEST_F(SessionTest, KeepAwakeExtendsTheShutdownTimer) {
  AdapterConfig config = testConfig();
  // The line about the extended timer is logged at debug level, so it needs verbose.
  config.verbose = true;
  findBody(json::object(), config);
  sendAndPump(command("keepAwake", 2));
  EXPECT_EQ(takeLines(),
            std::vector<std::string>{
                R"({"code":"NO_SESSION","error":"no open session for canon-usb20-1","id":2,"ok":false,"type":"result"})"});
  openAndForget();
  sendAndPump(command("keepAwake", 3));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             R"({"level":"debug","msg":"extended shutdown timer","type":"log"})",
                             R"({"id":3,"ok":true,"type":"result"})"}));
  const auto sent = edsim::commands();
  // The refused keepAwake before the open sent nothing to the camera, so just the second one is
  // recorded.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, static_cast<std::uint32_t>(kEdsCameraCommand_ExtendShutDownTimer));
  EXPECT_EQ(sent[0].param, 0);
}

// A busy camera stays known and the client can simply try again. A disconnected one is removed:
// the command is answered first, and the removal and the recovering state follow, so the result
// still refers to a device the client knows.
TEST_F(SessionTest, KeepAwakeFailures) {
  struct Case {
    EdsError code;
    std::vector<std::string> lines;
    bool kept;
  };
  const std::vector<Case> cases{
      {EDS_ERR_DEVICE_BUSY,
       {R"({"level":"warn","msg":"extend shutdown timer failed for canon-usb20-1: DEVICE_BUSY","type":"log"})",
        R"({"code":"DEVICE_BUSY","error":"extend shutdown timer: DEVICE_BUSY","id":4,"ok":false,"type":"result"})"},
       true},
      {EDS_ERR_COMM_DISCONNECTED,
       {R"({"level":"warn","msg":"extend shutdown timer failed for canon-usb20-1: COMM_DISCONNECTED","type":"log"})",
        R"({"code":"DEVICE_NOT_FOUND","error":"extend shutdown timer: COMM_DISCONNECTED","id":4,"ok":false,"type":"result"})",
        R"({"deviceId":"canon-usb20-1","event":"deviceRemoved","type":"event"})",
        R"({"detail":"Lost the link to Canon EOS R6. Looking for it again.","event":"state","state":"recovering","type":"event"})"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    findBody();
    openAndForget();
    edsim::fail("EdsSendCommand", c.code);
    sendAndPump(command("keepAwake", 4));
    EXPECT_EQ(takeLines(), c.lines);
    EXPECT_EQ(adapter().devices.count(kCam), c.kept ? 1u : 0u);
    finish();
  }
}

}  // namespace
}  // namespace ebbrin::testing
