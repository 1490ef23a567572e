// Camera event intake: the handlers, the callback queue and how property,
// state and object events are handled, in process on the fake clock.
#include <string>
#include <thread>
#include <vector>

#include "AdapterFixture.h"

namespace ebbrin::testing {
namespace {

// A photo already on the default body's card; object events name their file by this path.
constexpr const char* kJpeg = "DCIM/100CANON/IMG_0001.JPG";

// The tests start from one of two points: findBody() leaves a body that is listed but not active,
// openBody() one with an open session. Both discard the lines written on the way, so a test sees
// only what its own events cause.
class EventsTest : public AdapterFixture {
 protected:
  // Starts with the body `b` (a whole body, or the members that differ from
  // body()) and lets the first scan find it; forgets the lines written so far.
  void findBody(const json& b = body(), bool verbose = false) {
    AdapterConfig config = testConfig();
    config.verbose = verbose;
    AdapterFixture::findBody(b, config);
  }

  void openBody(const json& b = body(), bool verbose = false) {
    // A fatal failure inside findBody() returns from that function alone; the macro passes the
    // stop on, so no session is opened on a body that was not found.
    ASSERT_NO_FATAL_FAILURE(findBody(b, verbose));
    // Its second pump takes in the property event of the SaveTo change the
    // open made.
    ASSERT_NO_FATAL_FAILURE(openSessionAndForget(1));
    ASSERT_EQ(adapter().activeDeviceId, std::optional<std::string>(kCam));
  }
};

TEST_F(EventsTest, PropertyEventsWithoutAnActiveBodyWriteNothingEvenVerbose) {
  findBody(body(), /*verbose=*/true);
  // The first five ids write a line on an open body in the tests below, and 0x999 writes a debug
  // line when verbose. Here all six must stay silent, because no body is active.
  for (const std::uint32_t id : {0xBu, 0x100u, 0x402u, 0x8u, 0x40Au, 0x999u}) {
    ASSERT_TRUE(edsim::setProperty(id, 1));
    pump();
    EXPECT_TRUE(lines().empty()) << std::hex << id << ::testing::PrintToString(lines());
  }
}

TEST_F(EventsTest, BatteryAndShotCountBecomeStatusEvents) {
  struct Case {
    std::uint32_t id;
    std::uint32_t value;
    std::string line;
  };
  const std::vector<Case> cases{
      {0x8, 75, R"({"batteryLevel":75,"deviceId":"canon-usb20-1","event":"cameraStatus","type":"event"})"},
      {0x40A, 812, R"({"availableShots":812,"deviceId":"canon-usb20-1","event":"cameraStatus","type":"event"})"},
  };
  openBody();
  for (const auto& c : cases) {
    ASSERT_TRUE(edsim::setProperty(c.id, c.value));
    pump();
    // The full list is compared, so these two properties may not also cause a deviceChanged
    // record.
    EXPECT_EQ(takeLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(EventsTest, SettingChangesRewriteTheDeviceRecord) {
  struct Case {
    std::uint32_t id;
    std::uint32_t value;
    json change;  // merged into the opened device record
  };
  const std::vector<Case> cases{
      {0x402, 0x58, {{"settings", {{"iso", "400"}}}}},
      {0x406, 0x78, {{"settings", {{"shutter", "1/250"}}}}},
      {0x405, 0x28, {{"settings", {{"aperture", "4.0"}}}}},
      {0x100, 0x00600000,
       {{"imageQuality", "0x00600000"}, {"canTransferJPEG", false}, {"canTransferRAW", true},
        {"blockingIssue", kRawOnlyBlockingIssue}}},
      {0xB, 2, {{"saveTo", 2}, {"canSaveToCardAndHost", false}}},
  };
  // Each case opens a body afresh and ends with finish(), so changes do not add up and
  // kOpenedDevice is the right base every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    openBody();
    // Counted after the open, so that only calls caused by the property change would raise the
    // number.
    const std::size_t capacityCalls = edsim::capacities().size();
    ASSERT_TRUE(edsim::setProperty(c.id, c.value));
    pump();
    json device = json::parse(kOpenedDevice);
    // merge_patch goes into nested objects: {"settings":{"iso":"400"}} replaces the iso alone and
    // keeps the other settings of the opened record.
    device.merge_patch(c.change);
    const auto out = takeJson();
    // One line only: no RAW-only error, no card-only warning.
    EXPECT_EQ(out, (std::vector<json>{
                       json{{"device", device}, {"event", "deviceChanged"}, {"type", "event"}}}));
    EXPECT_EQ(edsim::capacities().size(), capacityCalls);
    finish();
  }
}

TEST_F(EventsTest, UnwatchedPropertiesAreOnlyADebugLine) {
  for (const bool verbose : {false, true}) {
    openBody(body(), verbose);
    // Calling the handler directly lets the test choose the parameter, 7, which the debug line
    // repeats. The handler only queues the event; the line is written during pump().
    ASSERT_EQ(CanonAdapter::propertyEventHandler(kEdsPropertyEvent_PropertyChanged, 0x999, 7,
                                                 adapter().handlerContext(kCam)),
              EDS_ERR_OK);
    pump();
    const auto expected =
        verbose ? std::vector<std::string>{logLine("debug", "property event 0x00000999 param 7")}
                : std::vector<std::string>{};
    EXPECT_EQ(takeLines(), expected);
    finish();
  }
}

TEST_F(EventsTest, StateEventsOnAnOpenBody) {
  struct Case {
    std::uint32_t event;
    std::uint32_t data;
    std::vector<std::string> quiet;    // lines when not verbose
    std::vector<std::string> verbose;  // lines when verbose
  };
  // The two error events give the same line in both modes, while the other four are debug lines
  // and vanish when not verbose.
  const std::vector<Case> cases{
      {0x302, 1, {}, {logLine("debug", "job status changed: 1")}},
      {0x303, 0, {}, {logLine("debug", "extended shutdown timer: OK")}},
      {0x305, 7,
       {logLine("error", "camera reported a capture error (data 7)")},
       {logLine("error", "camera reported a capture error (data 7)")}},
      {0x306, 5, {logLine("error", "EDSDK internal error (data 5)")}, {logLine("error", "EDSDK internal error (data 5)")}},
      {0x309, 2, {}, {logLine("debug", "AF result: 2")}},
      {0x304, 9, {}, {logLine("debug", "state event 0x00000304 data 9")}},
  };
  for (const bool verbose : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.event << (verbose ? " verbose" : ""));
      openBody(body(), verbose);
      ASSERT_TRUE(edsim::stateEvent(c.event, c.data));
      pump();
      EXPECT_EQ(takeLines(), verbose ? c.verbose : c.quiet);
      // Even the capture error, 0x305, leaves the state at ready, because no capture is running.
      // The case with one running is tested further down.
      EXPECT_EQ(adapter().state, AdapterState::ready);
      finish();
    }
  }
}

TEST_F(EventsTest, WillSoonShutDownExtendsTheTimer) {
  openBody();
  ASSERT_TRUE(edsim::stateEvent(kEdsStateEvent_WillSoonShutDown, 0));
  pump();
  // The reaction is a command to the camera, not a line for the host, so the test looks at what
  // was sent.
  const auto sent = edsim::commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, static_cast<std::uint32_t>(kEdsCameraCommand_ExtendShutDownTimer));
  EXPECT_EQ(sent[0].param, 0);
}

TEST_F(EventsTest, ShutdownDropsTheActiveBody) {
  openBody();
  // Unlike a bare Shutdown event, this also takes the body off the bus, so the scans that follow
  // cannot find it again.
  ASSERT_TRUE(edsim::powerOff());
  pump();
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                logLine("warn", "camera reported shutdown"),
                R"({"deviceId":"canon-usb20-1","event":"deviceRemoved","type":"event"})",
                R"({"detail":"The camera powered down or was unplugged.","event":"state","state":"recovering","type":"event"})"}));
  // The record and the active id are gone after the same pump that handled the event, without
  // waiting for a later scan.
  EXPECT_TRUE(adapter().devices.empty());
  EXPECT_EQ(adapter().activeDeviceId, std::nullopt);
  // The body is off the bus: later scans have nothing to say.
  advanceAndPump(750);
  EXPECT_TRUE(lines().empty());
}

TEST_F(EventsTest, ShutdownWithoutAnActiveBodyIsOnlyAWarning) {
  findBody();
  // Only the event is sent and the body stays on the bus. With no active body there is nothing to
  // drop, so its record must survive.
  ASSERT_TRUE(edsim::stateEvent(kEdsStateEvent_Shutdown, 0));
  pump();
  EXPECT_EQ(takeLines(), std::vector<std::string>{logLine("warn", "camera reported shutdown")});
  EXPECT_EQ(adapter().devices.size(), 1u);
}

TEST_F(EventsTest, ACaptureErrorWhileCapturingFailsTheCapture) {
  openBody(body({{"silentShutter", true}}));
  sendAndPump(json{{"id", 2}, {"cmd", "takePicture"}, {"deviceId", kCam}}.dump());
  // The capture has to be under way when the error arrives; otherwise the error would be no more
  // than a log line and the test would check the wrong case.
  ASSERT_EQ(adapter().state, AdapterState::capturing) << ::testing::PrintToString(lines());
  takeLines();
  ASSERT_TRUE(edsim::stateEvent(kEdsStateEvent_CaptureError, 3));
  pump();
  EXPECT_EQ(takeLines(),
            (std::vector<std::string>{
                logLine("error", "camera reported a capture error (data 3)"),
                R"({"captureToken":"cap-1","code":"IO_ERROR","deviceId":"canon-usb20-1","error":"The camera reported a capture error.","event":"captureFailed","type":"event"})",
                R"({"detail":"Capture failed; the camera is still connected.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})"}));
  // The token and the deadline must be cleared together. A deadline left behind could fail the
  // same capture again when the clock moves on by 20000 below.
  EXPECT_EQ(adapter().captureToken, std::nullopt);
  EXPECT_EQ(adapter().captureDeadline, TimePoint::distantFuture());
  EXPECT_TRUE(adapter().unresolvedCaptures.empty());
  // Nothing times out later.
  advanceAndPump(20000);
  EXPECT_TRUE(linesContaining("captureFailed").empty());
}

TEST_F(EventsTest, ObjectEventsOfOneTurnRunInOrderBeforeItsCommands) {
  openBody(body(), /*verbose=*/true);
  // The open session holds references of its own, so the handles of the two events are measured
  // against this count and not against zero.
  const std::size_t live = edsim::liveRefs();
  ASSERT_TRUE(edsim::objectEvent(0x20B, kJpeg));
  ASSERT_TRUE(edsim::objectEvent(kEdsObjectEvent_DirItemCancelTransferDT, kJpeg));
  // Sent before the only pump, so events and command fall into one turn. The result must come
  // after both debug lines, although shutdown is the command that ends the helper.
  send(std::string(R"({"id":4,"cmd":"shutdown"})"));
  pump();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{logLine("debug", "unhandled object event 0x0000020B"),
                                                   logLine("debug", "transfer cancelled by camera"),
                                                   R"({"id":4,"ok":true,"type":"result"})"}));
  // Both handles went back; the cancelled transfer never reached intake.
  EXPECT_EQ(edsim::liveRefs(), live);
  EXPECT_TRUE(adapter().items.empty());
}

TEST_F(EventsTest, NewFilesReachIntakeInArrivalOrder) {
  json b = body();
  // The second photo is on the card before the session opens, so the events below refer to files
  // that exist.
  b["card"][0]["files"].push_back({{"path", "DCIM/100CANON/IMG_0002.JPG"},
                                   {"size", 1000},
                                   {"group", 0},
                                   {"format", "0x3801"},
                                   {"time", 1765000100}});
  openBody(b);
  // IMG_0002 is announced before IMG_0001, against both name and card order, so only a queue that
  // keeps arrival order gives the expected list.
  ASSERT_TRUE(edsim::objectEvent(kEdsObjectEvent_DirItemCreated, "DCIM/100CANON/IMG_0002.JPG"));
  ASSERT_TRUE(edsim::objectEvent(kEdsObjectEvent_DirItemCreated, kJpeg));
  pump();
  std::vector<std::string> added;
  for (const auto& j : takeJson()) {
    if (j.value("event", "") == "itemAdded") added.push_back(j["item"]["name"]);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"IMG_0002.JPG", "IMG_0001.JPG"}));
}

TEST_F(EventsTest, CardChangesMarkTheListingStale) {
  openBody();
  const std::size_t live = edsim::liveRefs();
  for (const std::uint32_t code : {0x201u, 0x202u, 0x203u, 0x205u, 0x206u, 0x207u, 0x20Cu, 0x20Du}) {
    // Reset for each code, or the mark set by the first one would let the remaining codes pass.
    adapter().listDirty = false;
    ASSERT_TRUE(edsim::objectEvent(code, kJpeg));
    pump();
    EXPECT_TRUE(adapter().listDirty) << std::hex << code;
    // Each event brings a handle that has to be released even though only the mark is kept; a leak
    // shows at the code that caused it.
    EXPECT_EQ(edsim::liveRefs(), live) << std::hex << code;
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(EventsTest, HandlersWithoutAnAdapterQueueNothingAndGiveTheHandleBack) {
  findBody();
  // Any live reference will do as the event's object, since the handler has only to release it.
  EdsCameraListRef stray = nullptr;
  ASSERT_EQ(EdsGetCameraList(&stray), EDS_ERR_OK);
  const std::size_t live = edsim::liveRefs();
  // A null context means there is no adapter to queue for. The handler still owns the handle, so
  // the count drops by one and the test must not release stray itself.
  EXPECT_EQ(CanonAdapter::objectEventHandler(kEdsObjectEvent_DirItemCreated, stray, nullptr), EDS_ERR_OK);
  EXPECT_EQ(edsim::liveRefs(), live - 1);
  EXPECT_EQ(CanonAdapter::propertyEventHandler(kEdsPropertyEvent_PropertyChanged, 0x8, 0, nullptr), EDS_ERR_OK);
  EXPECT_EQ(CanonAdapter::stateEventHandler(kEdsStateEvent_Shutdown, 0, nullptr), EDS_ERR_OK);
  EXPECT_EQ(CanonAdapter::cameraAddedHandler(nullptr), EDS_ERR_OK);
  // The queue is shared with the threads the handlers run on, so it is read only under its lock.
  std::lock_guard<std::mutex> hold(adapter().callbackLock);
  EXPECT_TRUE(adapter().callbackQueue.empty());
}

TEST_F(EventsTest, HandlersOnOtherThreadsQueueInOrderAndWakeTheLoop) {
  // Verbose is required, as job status events are otherwise silent and the loop below would never
  // count one. They need no active body, so finding it is enough.
  findBody(body(), /*verbose=*/true);
  adapter().wakeup.waitFor(std::chrono::milliseconds(0));  // forget earlier wake-ups

  constexpr int kThreads = 4;
  // Must not exceed 1000: the event data is t * 1000 + i, and a larger i would run into the next
  // thread's numbers.
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        CanonAdapter::stateEventHandler(kEdsStateEvent_JobStatusChanged,
                                        static_cast<EdsUInt32>(t * 1000 + i),
                                        adapter().handlerContext(kCam));
      }
    });
  }
  EXPECT_TRUE(adapter().wakeup.waitFor(std::chrono::seconds(30)));

  // Drain while the handlers are still queuing.
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  const std::string prefix = "job status changed: ";
  // Ends only when all 4 times 200 events, 800 in total, have come out as lines; a lost event
  // would keep it waiting.
  while (seen < kThreads * kEach) {
    adapter().drainCallbacks();
    for (const auto& j : takeJson()) {
      const std::string msg = j["msg"];
      ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
      const int data = std::stoi(msg.substr(prefix.size()));
      // For data 2007 the thread is 2 and the number 7, so next[2] must be 7 and then becomes 8.
      // Order is required within a thread; between threads any interleaving passes.
      ASSERT_EQ(data % 1000, next[data / 1000]++) << "out of order: " << msg;
      ++seen;
    }
    // The wait is bounded, so the queue is looked at again after 50 ms even if the wake-up for its
    // events was already used up.
    if (seen < kThreads * kEach) adapter().wakeup.waitFor(std::chrono::milliseconds(50));
  }
  for (auto& t : threads) t.join();
  // With all threads joined nothing more can arrive, so a line from this last drain would mean
  // that an event was handled twice.
  adapter().drainCallbacks();
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace ebbrin::testing
