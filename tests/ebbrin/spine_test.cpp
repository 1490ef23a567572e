// Start-up, teardown, state, tick and command dispatch of the adapter, in process.
#include <atomic>
#include <chrono>
#include <thread>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// The answer to a line that is not accepted as a command. It carries no id, even when the line had
// a usable one, as {"id":1} does, so a sender cannot match it to a request.
const char* const kUnparseable = R"({"level":"error","msg":"unparseable command line","type":"log"})";

using Lines = std::vector<std::string>;

// Both helpers end with takeLines, so a test that calls them compares only the lines its own steps
// cause. The expected texts have their keys in alphabetical order because the adapter writes them
// that way, and whole lines are compared, so a new or renamed field in a message breaks these
// tests.
class SpineTest : public AdapterFixture {
 protected:
  // Starts with one body, lets the first scan find it and opens its session.
  void startWithOpenSession(json bodyOverrides = json::object(),
                            std::optional<AdapterConfig> config = std::nullopt) {
    ASSERT_TRUE(startAdapter(worldWith({body(bodyOverrides)}), config));
    pump();
    sendAndPump(R"({"id":1,"cmd":"openSession","deviceId":"canon-usb20-1"})");
    // The search text relies on the key order: "id" stands directly before "ok" in a successful
    // result, while a failed one reads "ok":false and does not match.
    ASSERT_EQ(linesContaining(R"("id":1,"ok":true)").size(), 1u) << ::testing::PrintToString(lines());
    ASSERT_EQ(adapter().activeDeviceId, "canon-usb20-1");
    pump();  // the property events of the session's configuration
    takeLines();
  }
  // Needs an open session and leaves the adapter capturing, with the deadline running from the
  // current fake time. Tests that wait for the timeout open the body with silentShutter, so that
  // no image ends the capture first.
  void takePicture() {
    sendAndPump(R"({"id":2,"cmd":"takePicture","deviceId":"canon-usb20-1"})");
    ASSERT_EQ(adapter().state, AdapterState::capturing) << ::testing::PrintToString(lines());
    takeLines();
  }
};

TEST_F(SpineTest, StartWritesReadyThenDiscovering) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  EXPECT_EQ(takeLines(), (Lines{kReady, kDiscovering}));
  EXPECT_TRUE(adapter().sdkLoaded);
  // The first scan is due at once, not after a first interval. That is why one pump without moving
  // the clock is enough for the other tests to find a body.
  EXPECT_EQ(adapter().nextScanAt, clock().now());
}

TEST_F(SpineTest, SdkInitialisationFailure) {
  json world = emptyWorld();
  world["canon"]["initError"] = "0x81";
  EXPECT_FALSE(startAdapter(world));
  // Ready comes first even when the SDK does not start, then the log line, then the fatal event.
  // The last text needs the J delimiter because it contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(takeLines(),
            (Lines{kReady,
                   R"({"level":"error","msg":"EdsInitializeSDK failed: DEVICE_BUSY","type":"log"})",
                   R"J({"code":"DEVICE_BUSY","error":"Canon EDSDK failed to initialise (DEVICE_BUSY)","event":"error","fatal":true,"type":"event"})J"}));
  EXPECT_FALSE(adapter().sdkLoaded);
  EXPECT_EQ(adapter().state, AdapterState::absent);
  teardownAdapter();
  // Terminate must be paired with an initialisation that worked, so after a failed one teardown
  // skips the call and writes nothing.
  EXPECT_EQ(edsim::calls("EdsTerminateSDK"), 0u);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(SpineTest, CameraAddedHandlerRefusedFallsBackToPolling) {
  // The world is installed separately from the start here, because the refusal has to be armed
  // before the adapter registers its handler.
  installWorld(worldWith({body()}));
  edsim::fail("EdsSetCameraAddedHandler", EDS_ERR_NOT_SUPPORTED);
  ASSERT_TRUE(createAndStart());
  // The warning comes before ready because the handler is registered during start-up. It is an
  // ordinary literal, not a raw one, since the bytes of the UTF-8 dash are given as escapes and a
  // raw string would keep the backslashes.
  EXPECT_EQ(takeLines(),
            (Lines{"{\"level\":\"warn\",\"msg\":\"EdsSetCameraAddedHandler failed: NOT_SUPPORTED "
                   "\xE2\x80\x94 falling back to polled discovery\",\"type\":\"log\"}",
                   kReady, kDiscovering}));
  pump();  // the periodic scan still finds the body
  EXPECT_EQ(adapter().devices.count("canon-usb20-1"), 1u);
}

TEST_F(SpineTest, GetStateAfterStart) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  takeLines();
  sendAndPump(R"({"id":5,"cmd":"getState"})");
  EXPECT_EQ(takeLines(),
            (Lines{R"({"deviceId":null,"id":5,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})"}));
}

TEST_F(SpineTest, CommandRecognitionAndArguments) {
  struct Case {
    const char* line;
    const char* output;
  };
  // The part of a getState answer that follows the id. It is the same for every accepted line
  // because nothing in the table changes the state, so only the id differs between the expected
  // texts.
  const char* const kState =
      R"(,"ok":true,"openBundles":0,"pendingItems":0,"state":"discovering","type":"result","unresolvedCaptures":0})";
  auto state = [&](const char* id) {
    return std::string(R"({"deviceId":null,"id":)") + id + kState;
  };
  // These strings need names because the table below holds bare pointers from c_str(). Built as
  // temporaries inside the table, they would be gone before the loop reads them.
  const std::string s7 = state("7"), s100 = state("100"), sNeg = state("-3"), s4 = state("4"),
                    s6 = state("6"), s8 = state("8"), s9 = state("9"),
                    sMax = state("9223372036854775807");
  // An id may be written as any number with a whole value that fits 64 signed bits: 7.0 is
  // answered as 7 and 1e2 as 100, while 7.5, "7" and 9223372036854775808, one above the largest,
  // are refused. An argument of the wrong type counts as missing, so deviceId 12 gives "deviceId
  // required", but it matters only to commands that use it: getState ignores deviceId 5. Command
  // names are case-sensitive, and a slash is written escaped in the output.
  const Case cases[] = {
      {R"({"id":7.0,"cmd":"getState"})", s7.c_str()},
      {R"({"id":1e2,"cmd":"getState"})", s100.c_str()},
      {R"({"id":-3,"cmd":"getState"})", sNeg.c_str()},
      {R"({"id":9223372036854775807,"cmd":"getState"})", sMax.c_str()},
      {R"({"cmd":"getState","id":6})", s6.c_str()},
      {R"( { "id" : 8 , "cmd" : "getState" } )", s8.c_str()},
      {R"({"id":9,"cmd":"get\u0053tate"})", s9.c_str()},
      {R"({"id":4,"cmd":"getState","deviceId":5,"extra":{"x":[1,{"y":null}]},"itemId":true})", s4.c_str()},
      {R"({"id":7.5,"cmd":"getState"})", kUnparseable},
      {R"({"id":"7","cmd":"getState"})", kUnparseable},
      {R"({"id":true,"cmd":"getState"})", kUnparseable},
      {R"({"id":null,"cmd":"getState"})", kUnparseable},
      {R"({"id":9223372036854775808,"cmd":"getState"})", kUnparseable},
      {R"({"id":1e300,"cmd":"getState"})", kUnparseable},
      {R"([{"id":1,"cmd":"getState"}])", kUnparseable},
      {R"({})", kUnparseable},
      {R"({"id":1})", kUnparseable},
      {R"({"cmd":"getState"})", kUnparseable},
      {R"({"id":1,"cmd":5})", kUnparseable},
      {R"({"id":1,"cmd":"getState"} trailing)", kUnparseable},
      {R"("getState")", kUnparseable},
      {R"(42)", kUnparseable},
      {"not json", kUnparseable},
      {"{\"id\":1,\"cmd\":\"get\xffState\"}", kUnparseable},
      {R"({"id":2,"cmd":"openSession","deviceId":12})",
       R"({"code":"INTERNAL","error":"deviceId required","id":2,"ok":false,"type":"result"})"},
      {R"({"id":2,"cmd":"closeSession"})",
       R"({"code":"INTERNAL","error":"deviceId required","id":2,"ok":false,"type":"result"})"},
      {R"({"id":2,"cmd":"keepAwake","deviceId":null})",
       R"({"code":"INTERNAL","error":"deviceId required","id":2,"ok":false,"type":"result"})"},
      {R"({"id":2,"cmd":"takePicture","deviceId":["a"]})",
       R"({"code":"INTERNAL","error":"deviceId required","id":2,"ok":false,"type":"result"})"},
      {R"({"id":2,"cmd":"listItems","device_id":"a"})",
       R"({"code":"INTERNAL","error":"deviceId required","id":2,"ok":false,"type":"result"})"},
      {R"({"id":3,"cmd":"download","deviceId":"a","itemId":"b"})",
       R"({"code":"INTERNAL","error":"deviceId, itemId and destDir required","id":3,"ok":false,"type":"result"})"},
      {R"({"id":3,"cmd":"download","deviceId":"a","itemId":1,"destDir":"/x"})",
       R"({"code":"INTERNAL","error":"deviceId, itemId and destDir required","id":3,"ok":false,"type":"result"})"},
      {R"({"id":4,"cmd":"Shutdown"})",
       R"({"code":"UNSUPPORTED","error":"unknown command: Shutdown","id":4,"ok":false,"type":"result"})"},
      {R"({"id":4,"cmd":"a\/b \"c\""})",
       R"({"code":"UNSUPPORTED","error":"unknown command: a\/b \"c\"","id":4,"ok":false,"type":"result"})"},
      {R"({"id":10,"cmd":"listDevices","deviceId":"x"})",
       R"({"devices":[],"id":10,"ok":true,"type":"result"})"},
  };
  ASSERT_TRUE(startAdapter(emptyWorld()));
  pump();
  takeLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sendAndPump(c.line);
    // Comparing the whole output shows that each line gets exactly one answer and no event beside
    // it.
    EXPECT_EQ(takeLines(), Lines{c.output});
  }
  // "Shutdown" with a capital was in the table and counted only as an unknown command, so it must
  // not have asked for the exit.
  EXPECT_FALSE(adapter().shouldExit);
  EXPECT_EQ(adapter().state, AdapterState::discovering);
}

TEST_F(SpineTest, ShutdownThenListDevicesInOneBatch) {
  ASSERT_TRUE(startAdapter(worldWith({body()})));
  pump();  // the first scan announces the body
  takeLines();
  send(R"({"id":1,"cmd":"shutdown"})");
  send(R"({"id":2,"cmd":"listDevices"})");
  // Both commands are queued before this one call, so they fall into the same batch. Shutdown sets
  // shouldExit but does not cut the batch short: the command behind it still gets its answer, with
  // the device list intact.
  adapter().drainCommands();
  const Lines out = takeLines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"id":1,"ok":true,"type":"result"})");
  const json devices = json::parse(out[1]);
  EXPECT_EQ(devices["id"], 2);
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["id"], "canon-usb20-1");
  EXPECT_TRUE(adapter().shouldExit);
}

TEST_F(SpineTest, NothingIsDiscoveredOrOpenedOnceShutdownIsHandled) {
  AdapterConfig config = testConfig();
  // With autoOpen on, a body that was found would also be opened, so the test can check for both a
  // scan and a session after the shutdown.
  config.autoOpen = true;
  ASSERT_TRUE(startAdapter(emptyWorld(), config));
  pump();
  takeLines();
  sendAndPump(R"({"id":1,"cmd":"shutdown"})");
  const std::size_t scans = edsim::calls("EdsGetCameraList");
  ASSERT_TRUE(edsim::plug(body()));
  // Longer than the widest scan spacing of 8000 ms, so a scan would certainly have fallen due if
  // shutdown had not stopped them.
  advanceAndPump(10000);
  teardownAdapter();
  EXPECT_EQ(edsim::calls("EdsGetCameraList"), scans);
  EXPECT_EQ(edsim::calls("EdsOpenSession"), 0u);
  EXPECT_EQ(takeLines(), (Lines{R"({"id":1,"ok":true,"type":"result"})"}));
}

TEST_F(SpineTest, TimersRunOnTheMonotonicClockWhateverTheWallClockDoes) {
  // One hour back and one hour forward, in milliseconds. A deadline kept on the wall clock would
  // run out at once after the step forward and come an hour late after the step back.
  for (const double step : {-3600000.0, 3600000.0}) {
    SCOPED_TRACE(step);
    startWithOpenSession({{"silentShutter", true}});
    takePicture();
    clock().stepWall(step);
    advanceAndPump(50);
    EXPECT_EQ(adapter().state, AdapterState::capturing) << "a step forward fails nothing";
    // 50 and 14950 make exactly 15000 ms since the shutter command, which is still within the
    // deadline. The single millisecond that follows is the first moment past it.
    advanceAndPump(14950);
    EXPECT_TRUE(linesContaining("captureFailed").empty());
    advanceAndPump(1);
    EXPECT_EQ(linesContaining("captureFailed").size(), 1u) << "a step back freezes nothing";
    finish();
    takeLines();
  }
}

TEST_F(SpineTest, SetState) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  takeLines();
  // Repeating the current state without a detail is silent, while the same state with a detail is
  // written, since the detail is news. An empty detail is still a detail: it appears as
  // "detail":"", whereas a call without one leaves the key out. The deviceId key appears once an
  // active device is set.
  adapter().setState(AdapterState::discovering);
  EXPECT_TRUE(takeLines().empty());
  adapter().setState(AdapterState::discovering, "again");
  adapter().setState(AdapterState::recovering);
  adapter().activeDeviceId = "canon-x";
  adapter().setState(AdapterState::ready, "");
  EXPECT_EQ(takeLines(),
            (Lines{R"({"detail":"again","event":"state","state":"discovering","type":"event"})",
                   R"({"event":"state","state":"recovering","type":"event"})",
                   R"({"detail":"","deviceId":"canon-x","event":"state","state":"ready","type":"event"})"}));
  // The id names no body in this empty world, so it is taken back before the adapter is torn down.
  adapter().activeDeviceId.reset();
}

TEST_F(SpineTest, ScanSpacingBacksOffToItsCeiling) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  pump();
  EXPECT_EQ(edsim::calls("EdsGetCameraList"), 1u);
  std::size_t expected = 1;
  // The spacing doubles after each scan that finds nothing: 750, 1500, 3000, 6000. The next
  // doubling would give 12000, which the ceiling holds at 8000 from then on.
  for (double spacing : {750.0, 1500.0, 3000.0, 6000.0, 8000.0, 8000.0, 8000.0}) {
    SCOPED_TRACE(spacing);
    // One millisecond short of the spacing must not scan, and the next millisecond must. Each
    // round therefore pins the interval exactly and leaves the clock at the time of the latest
    // scan.
    advanceAndPump(spacing - 1);
    EXPECT_EQ(edsim::calls("EdsGetCameraList"), expected);
    advanceAndPump(1);
    EXPECT_EQ(edsim::calls("EdsGetCameraList"), ++expected);
  }
  EXPECT_EQ(takeLines().size(), 2u);  // ready and state only: an empty bus writes nothing
}

TEST_F(SpineTest, NoScanWhileASessionIsOpen) {
  startWithOpenSession();
  const std::size_t scans = edsim::calls("EdsGetCameraList");
  // Twenty steps of the widest scan spacing, 160 seconds in all, so that even a fully backed-off
  // scan would have come due again and again.
  for (int i = 0; i < 20; ++i) advanceAndPump(8000);
  EXPECT_EQ(edsim::calls("EdsGetCameraList"), scans);
  EXPECT_EQ(takeLines(), Lines{});  // link checks pass silently
}

TEST_F(SpineTest, CaptureTimesOutJustAfterItsDeadline) {
  startWithOpenSession({{"silentShutter", true}});
  takePicture();
  advanceAndPump(15000);  // at the deadline: still in flight
  EXPECT_EQ(adapter().state, AdapterState::capturing);
  EXPECT_TRUE(takeLines().empty());
  advanceAndPump(1);
  // The failure is written before the state change, so a host learns which capture was lost before
  // it hears that the camera is ready again.
  EXPECT_EQ(takeLines(),
            (Lines{R"({"captureToken":"cap-1","code":"IO_ERROR","deviceId":"canon-usb20-1","error":"No image arrived within 15000 ms of the shutter command.","event":"captureFailed","type":"event"})",
                   R"({"detail":"Capture timed out; the camera is still connected.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})"}));
  // The token moves from the running capture to the list of unresolved ones, together with its
  // device. The deadline goes to the distant future, which means that none is pending; otherwise
  // the next tick would report the same timeout again.
  EXPECT_EQ(adapter().unresolvedCaptures, (std::vector<UnresolvedCapture>{{"cap-1", kCam}}));
  EXPECT_EQ(adapter().captureToken, std::nullopt);
  EXPECT_EQ(adapter().captureDeadline, TimePoint::distantFuture());
  sendAndPump(R"({"id":3,"cmd":"getState"})");
  EXPECT_EQ(takeLines(),
            (Lines{R"({"deviceId":"canon-usb20-1","id":3,"ok":true,"openBundles":0,"pendingItems":0,"state":"ready","type":"result","unresolvedCaptures":1})"}));
}

TEST_F(SpineTest, TimeoutTextTruncatesTheSetting) {
  AdapterConfig config = testConfig();
  // A setting with a fraction shows two things: 901 ms is past 900.9, so the capture fails, and
  // the message cuts the number down to 900 instead of rounding it to 901.
  config.captureTimeoutMs = 900.9;
  startWithOpenSession({{"silentShutter", true}}, config);
  takePicture();
  advanceAndPump(901);
  const Lines failed = linesContaining("captureFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json::parse(failed[0])["error"], "No image arrived within 900 ms of the shutter command.");
}

TEST_F(SpineTest, TimeoutWithoutTokenReportsUnknown) {
  ASSERT_TRUE(startAdapter(emptyWorld()));
  pump();
  takeLines();
  // Setting the state and deadline directly gives a capture that has no token and no device. The
  // event then says "unknown" with a null deviceId, while the stored record has an empty device
  // string and the state event leaves the key out.
  adapter().state = AdapterState::capturing;
  adapter().captureDeadline = clock().now();
  // Any time past the deadline is enough, even a thousandth of a millisecond, since only the exact
  // deadline still counts as in flight.
  advanceAndPump(0.001);
  EXPECT_EQ(takeLines(),
            (Lines{R"({"captureToken":"unknown","code":"IO_ERROR","deviceId":null,"error":"No image arrived within 15000 ms of the shutter command.","event":"captureFailed","type":"event"})",
                   R"({"detail":"Capture timed out; the camera is still connected.","event":"state","state":"ready","type":"event"})"}));
  EXPECT_EQ(adapter().unresolvedCaptures, (std::vector<UnresolvedCapture>{{"unknown", ""}}));
}

TEST_F(SpineTest, TimeoutComesBeforeTheDueLinkCheck) {
  startWithOpenSession({{"silentShutter", true}});
  takePicture();  // at the session's opening time: deadline and link check fall due together
  // The clock moves without a pump so that the body can be unplugged before the adapter looks. One
  // pump then handles both overdue timers. The timeout runs first, so its text still calls the
  // camera connected; the link check then finds it gone.
  advance(15001);
  edsim::unplug();
  pump();
  const Lines out = takeLines();
  // Only the first four lines and the last are fixed, so other lines may come between them.
  ASSERT_GE(out.size(), 4u) << ::testing::PrintToString(out);
  EXPECT_NE(out[0].find(R"("event":"captureFailed")"), std::string::npos);
  EXPECT_NE(out[1].find(R"("detail":"Capture timed out; the camera is still connected.")"), std::string::npos);
  EXPECT_EQ(out[2], R"({"level":"warn","msg":"liveness probe failed for canon-usb20-1","type":"log"})");
  EXPECT_EQ(out[3], R"({"deviceId":"canon-usb20-1","event":"deviceRemoved","type":"event"})");
  EXPECT_EQ(out.back(), R"({"detail":"The camera stopped responding.","event":"state","state":"recovering","type":"event"})");
}

TEST_F(SpineTest, TeardownClosesTheSessionAndReleasesEverything) {
  startWithOpenSession();
  EXPECT_TRUE(edsim::sessionOpen());
  teardownAdapter();
  EXPECT_FALSE(edsim::sessionOpen());
  EXPECT_EQ(edsim::calls("EdsTerminateSDK"), 1u);
  EXPECT_FALSE(adapter().sdkLoaded);
  EXPECT_TRUE(adapter().devices.empty());
  EXPECT_TRUE(takeLines().empty());  // teardown writes no event
}

TEST_F(SpineTest, TeardownReportsAFailedCloseAndStillReleases) {
  startWithOpenSession();
  edsim::fail("EdsCloseSession", EDS_ERR_COMM_DISCONNECTED);
  teardownAdapter();
  // A close that fails is only a warning. Teardown goes on to release what it holds, and this line
  // is all it writes.
  EXPECT_EQ(takeLines(), (Lines{R"({"level":"warn","msg":"EdsCloseSession: COMM_DISCONNECTED","type":"log"})"}));
}

TEST_F(SpineTest, TeardownTakesInAndDeliversThePhotosStillQueued) {
  // Events are not held back here, so they arrive on their own time. That is why the test waits
  // for them with waitForEvents before it drains them or looks at the queue.
  ASSERT_TRUE(startAdapter(worldWith({body()}), std::nullopt, /*holdEvents=*/false));
  pump();
  sendAndPump(R"({"id":1,"cmd":"openSession","deviceId":"canon-usb20-1"})");
  ASSERT_TRUE(edsim::waitForEvents());
  adapter().drainCallbacks();
  const auto files = edsim::shutter();  // its object events are queued, not yet drained
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(edsim::waitForEvents());
  {
    // The queue is filled from another thread, so it is read only under its lock. The braces give
    // the lock back before teardown has to empty that same queue.
    std::lock_guard<std::mutex> hold(adapter().callbackLock);
    EXPECT_FALSE(adapter().callbackQueue.empty());
  }
  takeLines();
  const std::string bytes = *edsim::fileBytes(files[0].path);
  teardownAdapter();  // the fixture then checks that no handle is left
  // Teardown drains the queue, takes the photo in and copies it to the fallback folder, because no
  // host has asked for it and no later tick will come.
  EXPECT_EQ(linesContaining("itemAdded").size(), 1u);
  EXPECT_EQ(linesContaining("itemTransferred").size(), 1u);
  EXPECT_EQ(testsupport::readFile(testConfig().fallbackDownloadDir + "/IMG_0002.JPG"), bytes);
}

TEST_F(SpineTest, EventsArrivingDuringTeardownLeaveNoHandle) {
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(startAdapter(worldWith({body()}), std::nullopt, /*holdEvents=*/false));
    pump();
    sendAndPump(R"({"id":1,"cmd":"openSession","deviceId":"canon-usb20-1"})");
    std::atomic<bool> stop{false};
    std::thread shutterFinger([&] {
      while (!stop) edsim::shutter();
    });
    // The rounds wait 0, 5, 10, 15 and 20 ms, so teardown starts with different amounts of events
    // queued and under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    teardownAdapter();
    // The thread is stopped only after teardown has returned, so new events keep arriving through
    // every step of it. An event that comes too late to be handled must still have its handle
    // released, and released only once.
    stop = true;
    shutterFinger.join();
    EXPECT_EQ(edsim::liveRefs(), 0u) << edsim::stats().dump();
    EXPECT_EQ(edsim::badReleases(), 0u) << edsim::stats().dump();
    // How many photos were taken in depends on thread timing, so the output is dropped without
    // being compared.
    takeLines();
  }
}

}  // namespace
}  // namespace ebbrin::testing
