// Discovery and liveness: camera list scans, ids, cool-offs, the link probe
// and lost bodies, in process on the fake clock.
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// Each test installs simulated bodies, starts the adapter and then moves time by hand. A pump lets
// the adapter act on what is due: scans, SDK notices, link probes and host commands. The lines it
// writes are collected by the fixture and compared as exact text, so both wording and order are
// part of what is tested. Reading the lines with takeLines or takeJson also empties the buffer,
// which is why many tests drain it just before the step under test. Some tests call scan()
// directly to see one scan's effect apart from the scan timer.
std::string openSession(int id) { return command("openSession", id); }

class DiscoveryTest : public AdapterFixture {
 protected:
  // Starts with the given bodies and runs the first scan.
  void startWith(const std::vector<json>& bodies, std::optional<AdapterConfig> config = std::nullopt) {
    ASSERT_TRUE(startAdapter(worldWith(bodies), config));
    pump();
  }

  // The count runs on for the whole test, so callers compare it with an earlier reading rather
  // than with a fixed number.
  std::size_t scans() { return edsim::calls("EdsGetCameraList"); }

  // Returns the ids in the order announced. It takes every pending line, so events other than
  // deviceAdded are dropped too and a second call sees only what was written since.
  std::vector<std::string> addedIds() {
    std::vector<std::string> ids;
    for (const auto& j : takeJson()) {
      if (j.value("event", "") == "deviceAdded") ids.push_back(j["device"]["id"].get<std::string>());
    }
    return ids;
  }
};

// The gap doubles from 750 ms to 6000 ms, and the next doubling, 12000, is cut to the 8000 ms
// ceiling. The ceiling appears twice in the list to show that the gap stays there.
TEST_F(DiscoveryTest, ScanSpacingGrowsToTheCeilingWithNoBody) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  takeLines();
  pump();
  ASSERT_EQ(scans(), 1u);
  TimePoint last = clock().now();
  for (const double spacing : {750.0, 1500.0, 3000.0, 6000.0, 8000.0, 8000.0}) {
    const std::size_t before = scans();
    // One millisecond short of the gap must not scan and the exact gap must, so the pair of checks
    // pins the spacing to the millisecond.
    clock().set(last.plusMs(spacing - 1));
    pump();
    EXPECT_EQ(scans(), before) << "scan came early, spacing " << spacing;
    clock().set(last.plusMs(spacing));
    pump();
    EXPECT_EQ(scans(), before + 1) << "no scan after " << spacing << " ms";
    // The next gap counts from the scan just made, not from the start: scans fall at 750, 2250,
    // 5250 ms and so on after the first.
    last = clock().now();
  }
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
}

TEST_F(DiscoveryTest, NewBodyIsAnnouncedWithItsRecordBeforeAnySession) {
  ASSERT_TRUE(startAdapter(worldWith({body()})));
  takeLines();
  pump();
  // The event comes before the log line about the same body, and the comparison of the whole list
  // would fail on any extra line.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{
                             kAddedBeforeSession,
                             R"({"level":"info","msg":"found Canon EOS R6 on usb 20\/1","type":"log"})"}));
  // Known bodies are not announced again.
  advanceAndPump(750);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DiscoveryTest, IdsComeFromPortNamesOrListPositions) {
  struct Case {
    std::string port;
    std::size_t position;
    std::string id;
  };
  // Spaces are dropped and each slash becomes a dash, so "a b/c/d" gives "canon-ab-c-d". The
  // position counts only when nothing but spaces is in the port: "usb 20/1" gives the same id at 0
  // and at 5, while a lone "/" still counts as a name and gives "canon--".
  const std::vector<Case> cases{{"usb 20/1", 0, "canon-usb20-1"},
                                {"usb 20/1", 5, "canon-usb20-1"},
                                {"a b/c/d", 1, "canon-ab-c-d"},
                                {"", 2, "canon-2"},
                                {"   ", 2, "canon-2"},
                                {"/", 0, "canon--"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CanonAdapter::cameraId(c.port, c.position), c.id) << "port '" << c.port << "'";
  }
}

TEST_F(DiscoveryTest, AnAllSpacePortIsNamedByItsListPosition) {
  // The blank port belongs to the third body, whose zero-based list position is 2, hence "canon-2"
  // below.
  startWith({body(), body({{"port", "usb 3/4"}}), body({{"port", "   "}})});
  EXPECT_EQ(addedIds(), (std::vector<std::string>{kCam, "canon-usb3-4", "canon-2"}));
}

TEST_F(DiscoveryTest, ABodyThatLeavesTheListIsRemoved) {
  startWith({body()});
  takeLines();
  ASSERT_TRUE(edsim::unplug());
  // The first scan set the next one 750 ms later, so this is the earliest pump at which the
  // missing body can be noticed.
  advanceAndPump(750);
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                kRemoved,
                R"({"level":"info","msg":"canon-usb20-1 disappeared from the camera list","type":"log"})"}));
  EXPECT_TRUE(adapter().devices.empty());
}

TEST_F(DiscoveryTest, AnEmptyListMovesOnlyOtherStatesToDiscovering) {
  struct Case {
    AdapterState state;
    bool announced;
  };
  // An adapter already discovering or recovering is looking for a body, so an empty list tells the
  // host nothing new. From ready or connecting the same scan must report the move to discovering.
  for (const Case c : {Case{AdapterState::discovering, false}, Case{AdapterState::recovering, false},
                       Case{AdapterState::ready, true}, Case{AdapterState::connecting, true}}) {
    SCOPED_TRACE(stateName(c.state));
    ASSERT_TRUE(startAdapter(emptyWorld()));
    adapter().setState(c.state);
    // Drops whatever the start and the forced state wrote, so that only the scan's own output is
    // compared.
    takeLines();
    adapter().scan();
    const std::vector<std::string> expected =
        c.announced ? std::vector<std::string>{R"({"detail":"No Canon body on USB.","event":"state","state":"discovering","type":"event"})"}
                    : std::vector<std::string>{};
    EXPECT_EQ(takeLines(), expected);
    // The loop starts a new adapter for each case, so this one is torn down first. The handle
    // counts are then checked per case, which ties a leak to the state that caused it.
    teardownAdapter();
    EXPECT_EQ(edsim::liveRefs(), 0u);
    EXPECT_EQ(edsim::badReleases(), 0u);
  }
}

TEST_F(DiscoveryTest, RefusedHandlerRegistrationIsLoggedAndTheBodyStillAnnounced) {
  ASSERT_TRUE(startAdapter(worldWith({body()})));
  // Armed after the start but before the pump, because the first scan is what registers the
  // handlers.
  edsim::fail("EdsSetPropertyEventHandler", EDS_ERR_INTERNAL_ERROR);
  takeLines();
  pump();
  const auto out = takeLines();
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0],
            R"({"level":"error","msg":"event handler registration failed: INTERNAL_ERROR","type":"log"})");
  EXPECT_EQ(out[1], kAddedBeforeSession);
  // The body is kept in the device map with the flag left false, so a failed registration costs
  // its events but not its announcement.
  EXPECT_FALSE(adapter().devices.at(kCam).handlersRegistered);
}

TEST_F(DiscoveryTest, VerboseRegistrationAndCameraAddedNotices) {
  AdapterConfig config = testConfig();
  config.verbose = true;
  ASSERT_TRUE(startAdapter(emptyWorld(), config));
  // Uses up the first scan on the empty bus. The clock then stands still, so the scan that finds
  // the new body comes from the camera-added notice and not from the timer.
  pump();
  takeLines();
  ASSERT_TRUE(edsim::plug(body()));
  pump();
  const auto out = takeLines();
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], R"({"level":"debug","msg":"camera-added handler fired","type":"log"})");
  EXPECT_EQ(out[1],
            R"({"level":"debug","msg":"event handlers registered for canon-usb20-1","type":"log"})");
  EXPECT_EQ(out[2], kAddedBeforeSession);
}

TEST_F(DiscoveryTest, LinkLostOpenFailuresHoldTheBodyBackForGrowingCoolOffs) {
  startWith({body()});
  takeLines();
  // The wait doubles with each failure in a row. Being announced again does not reset the count;
  // otherwise the second round would be back at 1000 ms.
  for (const double coolOffMs : {1000.0, 2000.0, 4000.0}) {
    SCOPED_TRACE(coolOffMs);
    edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
    sendAndPump(openSession(7));
    const TimePoint failedAt = clock().now();
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{
                  R"({"detail":"Opening a session with Canon EOS R6.","event":"state","state":"connecting","type":"event"})",
                  R"({"level":"warn","msg":"EdsOpenSession failed after 0 ms: COMM_DISCONNECTED","type":"log"})",
                  R"({"code":"DEVICE_NOT_FOUND","error":"Could not open a session with Canon EOS R6 (COMM_DISCONNECTED).","id":7,"ok":false,"type":"result"})",
                  kRemoved,
                  R"({"detail":"Lost the link to Canon EOS R6. Looking for it again.","event":"state","state":"recovering","type":"event"})"}));

    // In the list but in cool-off: not announced.
    clock().set(failedAt.plusMs(coolOffMs - 1));
    // Called directly so that the scan timer, which has its own spacing, can't decide the result.
    // The cool-off ends exactly at its deadline: 999 ms is still held back, 1000 ms is announced.
    adapter().scan();
    EXPECT_TRUE(takeLines().empty());
    clock().set(failedAt.plusMs(coolOffMs));
    adapter().scan();
    EXPECT_EQ(addedIds(), std::vector<std::string>{kCam});
  }
}

TEST_F(DiscoveryTest, LeavingTheListClearsTheCoolOffAndTheFailureCount) {
  startWith({body()});
  // Each round fails one open, jumps to the end of that cool-off and scans, which makes the body
  // known again so that the next open can be tried.
  for (int i = 0; i < 3; ++i) {
    edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
    sendAndPump(openSession(7));
    clock().set(adapter().openCooloff.at(kCam));
    adapter().scan();
  }
  // The fourth failure is left in its cool-off, so both maps hold an entry when the body is
  // unplugged.
  edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
  sendAndPump(openSession(8));
  ASSERT_EQ(adapter().openFailures.at(kCam), 4);
  takeLines();

  ASSERT_TRUE(edsim::unplug());
  adapter().scan();
  EXPECT_TRUE(adapter().openCooloff.empty());
  EXPECT_TRUE(adapter().openFailures.empty());

  // Back on the bus (its camera-added notice is still held): announced at once,
  // and the next failure starts the cool-offs afresh at 1 s.
  ASSERT_TRUE(edsim::plug(body()));
  adapter().scan();
  EXPECT_EQ(addedIds(), std::vector<std::string>{kCam});
  edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
  // A direct call with no request id, and no pump, keeps the camera-added notice undelivered. The
  // notice clears cool-offs by itself and would hide whether leaving the list did so.
  adapter().openSession(std::nullopt, kCam);
  EXPECT_EQ(adapter().openCooloff.at(kCam), clock().now().plusSeconds(1));
}

TEST_F(DiscoveryTest, TheCameraAddedNoticeClearsEveryCoolOff) {
  startWith({body()});
  edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
  sendAndPump(openSession(7));
  ASSERT_FALSE(adapter().openCooloff.empty());
  takeLines();

  // Another body arrives within the cool-off: the notice clears it and the
  // same pump scans and announces both.
  ASSERT_TRUE(edsim::plug(body({{"port", "usb 3/4"}})));
  // Only 10 ms of the 1000 ms cool-off have passed, so the first body could not be announced again
  // without the notice.
  advanceAndPump(10);
  EXPECT_EQ(addedIds(), (std::vector<std::string>{kCam, "canon-usb3-4"}));
  EXPECT_TRUE(adapter().openCooloff.empty());
  EXPECT_TRUE(adapter().openFailures.empty());
}

TEST_F(DiscoveryTest, AutoOpenRetriesOnlyAfterTheCoolOff) {
  AdapterConfig config = testConfig();
  config.autoOpen = true;
  ASSERT_TRUE(startAdapter(worldWith({body()}), config));
  edsim::fail("EdsOpenSession", EDS_ERR_COMM_DISCONNECTED);
  pump();
  ASSERT_EQ(edsim::calls("EdsOpenSession"), 1u);
  // No host command asked for this open, so there is no result to answer and the failure is
  // written as an error log line instead.
  EXPECT_EQ(linesContaining("\"level\":\"error\""),
            std::vector<std::string>{
                R"({"level":"error","msg":"Could not open a session with Canon EOS R6 (COMM_DISCONNECTED).","type":"log"})"});
  // The scan after 750 ms still finds the body in cool-off; the next one opens it.
  advanceAndPump(750);
  EXPECT_EQ(edsim::calls("EdsOpenSession"), 1u);
  // The cool-off ends at 1000 ms. The scan at 750 ms is too early and the next falls 1500 ms
  // later, at 2250 ms. The armed failure covered one call, so this open succeeds.
  advanceAndPump(1500);
  EXPECT_EQ(edsim::calls("EdsOpenSession"), 2u);
  EXPECT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
}

TEST_F(DiscoveryTest, NoScanWhileASessionIsActiveAndTheLinkIsProbedEvery15s) {
  startWith({body()});
  sendAndPump(openSession(7));
  pump();  // the SaveTo change the open made comes back as a property event
  ASSERT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
  const TimePoint openedAt = clock().now();
  const std::size_t scansBefore = scans();
  ASSERT_TRUE(edsim::plug(body({{"port", "usb 3/4"}})));
  takeLines();

  // The link probe shows up as one property read, so counting those reads counts probes. The
  // earlier pump matters here: a leftover property event could add a read of its own.
  auto probes = [] { return edsim::calls("EdsGetPropertyData"); };
  for (int round = 1; round <= 3; ++round) {
    const std::size_t before = probes();
    clock().set(openedAt.plusSeconds(15.0 * round).plusMs(-1));
    pump();
    EXPECT_EQ(probes(), before);
    clock().set(openedAt.plusSeconds(15.0 * round));
    pump();
    EXPECT_EQ(probes(), before + 1) << "round " << round;
  }
  EXPECT_EQ(scans(), scansBefore);
  EXPECT_TRUE(addedIds().empty());

  // Once the session ends, discovery resumes and finds the second body.
  sendAndPump(json{{"id", 8}, {"cmd", "closeSession"}, {"deviceId", kCam}}.dump());
  // No scan gap is longer than 8000 ms, so one is due by now whatever the spacing was when the
  // session ended.
  advanceAndPump(8000);
  EXPECT_EQ(addedIds(), std::vector<std::string>{"canon-usb3-4"});
}

TEST_F(DiscoveryTest, AFailedProbeDropsTheBodyAndClearsAPendingCaptureFirst) {
  startWith({body({{"silentShutter", true}})});
  sendAndPump(openSession(7));
  const TimePoint openedAt = clock().now();
  clock().set(openedAt.plusSeconds(5));
  sendAndPump(json{{"id", 8}, {"cmd", "takePicture"}, {"deviceId", kCam}}.dump());
  ASSERT_EQ(adapter().state, AdapterState::capturing) << ::testing::PrintToString(lines());
  takeLines();

  // Watch the capture fields at the moment the removal is written.
  std::optional<std::string> tokenAtRemoval{"unset"};
  TimePoint deadlineAtRemoval;
  auto fixtureSink = Wire::setSink(nullptr);
  // Passes each line on to the fixture's own sink, so takeLines still sees everything while the
  // removal line also triggers a look at the adapter's fields.
  Wire::setSink([&](std::string_view line) {
    if (line.find("deviceRemoved") != std::string_view::npos) {
      tokenAtRemoval = adapter().captureToken;
      deadlineAtRemoval = adapter().captureDeadline;
    }
    fixtureSink(line);
  });

  ASSERT_TRUE(edsim::unplug());
  clock().set(openedAt.plusSeconds(15));
  pump();
  // The lambda refers to locals of this test, so it must not stay installed after they are gone.
  Wire::setSink(fixtureSink);

  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                R"({"level":"warn","msg":"liveness probe failed for canon-usb20-1","type":"log"})",
                R"({"captureToken":"cap-1","code":"DEVICE_NOT_FOUND","deviceId":"canon-usb20-1","error":"The camera was lost before an image arrived.","event":"captureFailed","type":"event"})",
                kRemoved,
                R"({"detail":"The camera stopped responding.","event":"state","state":"recovering","type":"event"})"}));
  // The token starts as "unset", so an empty value here proves both that the removal line was seen
  // and that the capture had been cleared before it was written.
  EXPECT_EQ(tokenAtRemoval, std::nullopt);
  EXPECT_EQ(deadlineAtRemoval, TimePoint::distantFuture());
  EXPECT_TRUE(adapter().devices.empty());
  EXPECT_EQ(adapter().activeDeviceId, std::nullopt);
  EXPECT_EQ(adapter().nextHealthCheckAt, TimePoint::distantFuture());
  // Discovery looks again at the shortest spacing.
  EXPECT_EQ(adapter().nextScanAt, clock().now().plusMs(750));
}

TEST_F(DiscoveryTest, OnlyALostLinkFailsTheProbe) {
  struct Case {
    const char* name;
    json overrides;
    EdsError failure;  // of the next property read, when not OK
    std::string warning;
  };
  json noProductName = body();
  noProductName.erase("productName");
  const std::vector<Case> cases = {
      {"busy once", json::object(), EDS_ERR_DEVICE_BUSY,
       "liveness probe of canon-usb20-1 answered DEVICE_BUSY; trying again at the next check"},
      {"no product name", json{{"productName", nullptr}}, EDS_ERR_OK,
       "liveness probe of canon-usb20-1 answered PROPERTIES_UNAVAILABLE; trying again at the next check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json b = body(c.overrides);
    // A null override marks the case without a name; the key itself is removed before the world is
    // built.
    if (b["productName"].is_null()) b.erase("productName");
    AdapterConfig config = testConfig();
    config.saveToBoth = false;  // host only: a photo waits for its transfer
    config.transferGraceMs = 1e9;
    startWith({b}, config);
    sendAndPump(openSession(7));
    pump();
    ASSERT_TRUE(edsim::shutter().size() == 1u);
    pump();
    takeLines();
    const TimePoint openedAt = clock().now();
    // Armed only now so that the probe, the next property read, is the one that fails and not a
    // read made during the open.
    if (c.failure != EDS_ERR_OK) edsim::fail("EdsGetPropertyData", c.failure);
    clock().set(openedAt.plusSeconds(15));
    pump();
    EXPECT_EQ(linesContaining("liveness"), (std::vector<std::string>{logLine("warn", c.warning)}));
    EXPECT_TRUE(linesContaining("deviceRemoved").empty());
    EXPECT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
    EXPECT_EQ(adapter().items.size(), 1u) << "the photo still waits for its transfer";
    takeLines();

    // The next check asks again, and a lost link then drops the body.
    ASSERT_TRUE(edsim::unplug());
    // The unclear answer at 15 s did not end the probing: the next check still falls 15 s later.
    clock().set(openedAt.plusSeconds(30));
    pump();
    EXPECT_EQ(linesContaining("liveness"),
              (std::vector<std::string>{logLine("warn", "liveness probe failed for canon-usb20-1")}));
    EXPECT_EQ(adapter().activeDeviceId, std::nullopt);
    finish();
  }
}

TEST_F(DiscoveryTest, AQuicklyReplugguedBodyGetsItsFreshHandle) {
  struct Case {
    const char* name;
    bool autoOpen;
  };
  for (const auto& c : {Case{"opened by the host", false}, Case{"auto-open after a busy open", true}}) {
    SCOPED_TRACE(c.name);
    AdapterConfig config = testConfig();
    config.autoOpen = c.autoOpen;
    // The world goes in before the adapter is created so that the failure can be armed in between,
    // ahead of an automatic open in the first pump.
    installWorld(worldWith({body()}));
    // Another application holds the body: the open fails and the body stays known.
    edsim::fail("EdsOpenSession", EDS_ERR_COMM_PORT_IS_IN_USE);
    ASSERT_TRUE(createAndStart(config));
    pump();
    if (!c.autoOpen) sendAndPump(openSession(7));
    ASSERT_EQ(adapter().devices.count(kCam), 1u);
    ASSERT_FALSE(adapter().devices.at(kCam).hasOpenSession);
    takeLines();

    // Quit it and replug, all within one scan interval.
    ASSERT_TRUE(edsim::unplug());
    // No pump runs between the two calls, so no scan ever sees the body missing. The id is the
    // same as before, and the camera-added notice is what tells the adapter that its old handle is
    // stale.
    ASSERT_TRUE(edsim::plug(body()));
    pump();
    const auto out = takeLines();
    // Auto-open goes on to write lines of its own after these three, so only the start of the
    // output is fixed: the old record is removed before the new one is announced.
    ASSERT_GE(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], logLine("info", "canon-usb20-1 was plugged in again"));
    EXPECT_EQ(out[1], kRemoved);
    EXPECT_EQ(out[2], kAddedBeforeSession);
    if (!c.autoOpen) sendAndPump(openSession(8));
    pump();
    ASSERT_EQ(adapter().devices.count(kCam), 1u);
    EXPECT_TRUE(adapter().devices.at(kCam).hasOpenSession);
    EXPECT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
    finish();
  }
}

TEST_F(DiscoveryTest, LosingAnUnknownBodyWritesNothing) {
  startWith({body()});
  takeLines();
  const AdapterState before = adapter().state;
  // An id not in the device map must change nothing: no state event despite the detail text, and
  // the body that is known stays.
  adapter().handleDeviceLost("canon-nope", "The camera stopped responding.");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(adapter().state, before);
  EXPECT_EQ(adapter().devices.size(), 1u);
}

}  // namespace
}  // namespace ebbrin::testing
