// The connection lifecycle and the maintenance rules, tick by tick.
#include <algorithm>
#include <thread>

#include "session_fixture.h"

using namespace dwellan_test;
using Lines = std::vector<std::string>;

namespace {

// Builds the device record of a body without an open session: no settings, and the transfer flags
// false. The name fills both name and model. Arguments are pasted in as they stand, so a caller
// must pass text that is already JSON-escaped.
std::string record(const std::string& id, const std::string& name, const std::string& serial) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","make":"Sony","model":")" + name +
         R"(","serial":")" + serial +
         R"(","transport":"usb","hasOpenSession":false,"canTakePicture":true,"canUsePhysicalShutter":true,"canTransferJPEG":false,"canTransferRAW":false})";
}

// The j delimiter is needed because the message ends in a parenthesis followed by a quote, which
// would close a plain raw string early.
const std::string kWarnExitConnect =
    R"j({"type":"log","level":"warn","msg":"connect failed; exiting for a clean SDK state (host restarts us)"})j";

}  // namespace

// Twelve ticks take in two discovery rounds, at 6 and 12. Nothing is taken from the captured lines
// until the end, so the exact comparison also proves that those rounds wrote nothing.
TEST_F(SessionTest, NoBodyMeansNoDeviceAndNothingToOpen) {
  start({});
  for (int n = 1; n <= 12; ++n) {
    EXPECT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  }
  dwellan::handleLine(R"({"id":1,"cmd":"listDevices"})");
  // Even with a device id given, the answer is that there is no camera to open, not that the id is
  // unknown.
  dwellan::handleLine(R"({"id":2,"cmd":"openSession","deviceId":"sony-x"})");
  EXPECT_EQ(lines.take(), (Lines{R"({"type":"result","id":1,"ok":true,"devices":[]})",
                                 R"({"type":"result","id":2,"ok":false,"error":"no camera to open","code":"DEVICE_NOT_FOUND"})"}));
}

TEST_F(SessionTest, DiscoveryRunsOnTheSixthTickAndUsesOnlyTheFirstBody) {
  start({body(), body(defaultProps(), {{"id", "SECOND"}, {"name", "ILCE-1"}})});
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  }
  EXPECT_TRUE(lines.take().empty());
  EXPECT_EQ(dwellan::maintenanceTick(6), std::nullopt);
  const std::string device = record("sony-D12345678", "ILCE-7M4", "D12345678");
  EXPECT_EQ(lines.take(), Lines{R"({"type":"event","event":"deviceAdded","device":)" + device + "}"});
  // Ticks 12 and 18 fall on discovery rounds again; a body that was already announced must not be
  // announced twice.
  for (int n = 7; n <= 18; ++n) {
    EXPECT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  }
  EXPECT_TRUE(lines.take().empty());
  dwellan::listDevices(3);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"result","id":3,"ok":true,"devices":[)" + device + "]}"});
}

// Each row gives the raw name and id, then the expected device id, shown name and serial.
// Unprintable bytes are dropped, so 01 A 7f B é C leaves ABC, and a NUL ends the id, so AB NUL CD
// leaves AB; that row passes an explicit length of 5 because a plain literal would already stop at
// the NUL. With nothing printable left, the name stands in for the id and the serial stays empty.
// A null name becomes "Sony camera". The last row expects backslashes because whole output lines
// are compared.
TEST_F(SessionTest, CameraIdComesFromPrintableIdBytesElseTheName) {
  const struct {
    json name, id;
    std::string deviceId, shownName, serial;
  } cases[] = {
      {"ILCE-7M4", "D12345678", "sony-D12345678", "ILCE-7M4", "D12345678"},
      {"ILCE-7M4", "\u0001A\u007fB\u00e9C", "sony-ABC", "ILCE-7M4", "ABC"},
      {"ILCE-7M4", std::string("AB\0CD", 5), "sony-AB", "ILCE-7M4", "AB"},
      {"ILCE-7M4", "\u0001\u0002", "sony-ILCE-7M4", "ILCE-7M4", ""},
      {nullptr, "\u0003", "sony-Sony camera", "Sony camera", ""},
      {"Say \"cheese\"", "", "sony-Say \\\"cheese\\\"", "Say \\\"cheese\\\"", ""},
  };
  for (const auto& c : cases) {
    start({body(defaultProps(), {{"name", c.name}, {"id", c.id}})});
    // Calls the core directly, since the fixture's own discover() throws away the line that is
    // checked here.
    dwellan::discover();
    EXPECT_EQ(lines.take(), Lines{R"({"type":"event","event":"deviceAdded","device":)" +
                                  record(c.deviceId, c.shownName, c.serial) + "}"})
        << c.deviceId;
    // Each case starts the SDK afresh, so the previous one has to be released first.
    dwellan::teardownAndRelease();
    dwellan::releaseSdk();
  }
}

TEST_F(SessionTest, OpenSessionSetsUpReportsAndAnswers) {
  start({body()});
  discover();
  ASSERT_EQ(dwellan::openSession(4), std::nullopt);
  // The order matters to a host: sessionOpened and the full device state come before the result,
  // so the settings are known by the time the command is answered.
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"info","msg":"camera connected"})",
                   R"({"type":"log","level":"info","msg":"save destination requested: PC+card"})",
                   R"({"type":"log","level":"info","msg":"still image store destination reads 0x3"})",
                   R"({"type":"event","event":"sessionOpened","deviceId":"sony-D12345678"})",
                   kDeviceChanged, R"({"type":"result","id":4,"ok":true})"}));
  // The SDK must be told to save into the spool directory that start() chose, with an empty prefix
  // and -1 as the start number.
  auto save = crsim::saveInfo();
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->path, spool.path());
  EXPECT_EQ(save->prefix, "");
  EXPECT_EQ(save->startNumber, -1);

  // Again while open: ok at once, the camera untouched.
  ASSERT_EQ(dwellan::openSession(5), std::nullopt);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"result","id":5,"ok":true})"});
  EXPECT_EQ(crsim::calls("Connect"), 1u);

  // closeSession writes no event; discovery announces the body again.
  dwellan::closeSession(6);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"result","id":6,"ok":true})"});
  EXPECT_EQ(crsim::sessionState(), "closed");
  // Tick 12 is the next discovery round after the one at tick 6. The record shows no open session
  // again, as before the open.
  EXPECT_EQ(dwellan::maintenanceTick(12), std::nullopt);
  EXPECT_EQ(lines.take(), Lines{R"({"type":"event","event":"deviceAdded","device":)" +
                                record("sony-D12345678", "ILCE-7M4", "D12345678") + "}"});
}

TEST_F(SessionTest, RefusedConnectionEndsWithStatusThree) {
  start({body(defaultProps(), {{"connect", {{"error", "0x8202"}}}})});
  discover();
  // openSession returns an exit status when the process should end and nullopt otherwise. The
  // failed result is written before the warning, so the host has its answer before the exit.
  EXPECT_EQ(dwellan::openSession(2), 3);
  EXPECT_EQ(lines.take(),
            (Lines{R"j({"type":"result","id":2,"ok":false,"error":"connect failed (0x8202)","code":"IO_ERROR"})j",
                   kWarnExitConnect}));
}

TEST_F(SessionTest, UnansweredConnectionEndsWithStatusThreeAfter25s) {
  start({body(defaultProps(), {{"connect", "silent"}})});
  discover();
  clock.graceMs = 200;
  std::int64_t before = clock.nowMs();
  EXPECT_EQ(dwellan::openSession(2), 3);
  // The wait is measured on the fake clock, so the limit can be checked to the millisecond.
  EXPECT_EQ(clock.nowMs() - before, 25000);
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"result","id":2,"ok":false,"error":"camera did not answer the connection","code":"IO_ERROR"})",
                   kWarnExitConnect}));
}

// Connect really blocks for 600 ms while the fake clock jumps 40 s ahead. The tick has to notice
// this from another thread, because the opener is stuck inside the SDK.
TEST_F(SessionTest, ConnectBlockedOver40sEndsWithStatusTwo) {
  start({body(defaultProps(), {{"connect", {{"blockMs", 600}}}})});
  discover();
  std::thread opener([] { dwellan::openSession(3); });
  while (dwellan::g_connectEnteredMs.load() == 0) std::this_thread::yield();
  // The limit is exclusive: at exactly 40000 ms the tick lets the connect go on, and one
  // millisecond more ends it with status 2, not the 3 of a failed connection.
  clock.advance(40000);
  EXPECT_EQ(dwellan::maintenanceTick(1), std::nullopt);
  clock.advance(1);
  EXPECT_EQ(dwellan::maintenanceTick(2), 2);
  opener.join();
  auto out = lines.take();
  ASSERT_FALSE(out.empty());
  // Checks just the first line, as the opener may write its own once the blocked connect returns.
  EXPECT_EQ(out.front(),
            R"j({"type":"log","level":"warn","msg":"Connect has been blocked for 40s; exiting (host restarts us)"})j");
}

TEST_F(SessionTest, UnplugAndReplugWithinTheWindow) {
  start({body()});
  openSession();
  ASSERT_TRUE(crsim::unplug());
  crsim::waitIdle();
  EXPECT_EQ(lines.take(),
            (Lines{R"j({"type":"log","level":"warn","msg":"camera disconnected (0x8201)"})j",
                   R"({"type":"event","event":"deviceRemoved","deviceId":"sony-D12345678"})"}));
  // During the reconnect window the body counts as gone, so an open is refused at once instead of
  // waiting for it to return.
  dwellan::openSession(7);
  // Exactly 30000 ms after the loss is still inside the window.
  clock.advance(30000);
  EXPECT_EQ(dwellan::maintenanceTick(3), std::nullopt);
  EXPECT_EQ(lines.take(),
            Lines{R"({"type":"result","id":7,"ok":false,"error":"no camera to open","code":"DEVICE_NOT_FOUND"})"});

  ASSERT_TRUE(crsim::plug(body()));
  crsim::waitIdle();
  // The SDK's connection notice writes this line by itself; setting up again and announcing the
  // device wait for the next tick.
  EXPECT_EQ(lines.take(), Lines{R"({"type":"log","level":"info","msg":"camera connected"})"});
  EXPECT_EQ(dwellan::maintenanceTick(4), std::nullopt);
  auto out = lines.take();
  ASSERT_FALSE(out.empty());
  // The expected line is kDeviceChanged with its event name swapped. Unlike an announcement from
  // idle discovery, this deviceAdded carries the open session and the settings.
  EXPECT_EQ(out.back(), std::string(R"({"type":"event","event":"deviceAdded")") +
                            kDeviceChanged.substr(std::string(R"({"type":"event","event":"deviceChanged")").size()));
}

TEST_F(SessionTest, ReconnectWindowExpiresAfter30s) {
  start({body()});
  openSession();
  ASSERT_TRUE(crsim::unplug());
  crsim::waitIdle();
  lines.take();
  clock.advance(30000);
  EXPECT_EQ(dwellan::maintenanceTick(5), std::nullopt);
  clock.advance(1);
  // 30001 ms after the loss the window is over. No deviceRemoved follows the warning, because it
  // was already written at the unplug.
  EXPECT_EQ(dwellan::maintenanceTick(6), 3);
  EXPECT_EQ(lines.take(),
            Lines{R"j({"type":"log","level":"warn","msg":"reconnect window expired; exiting for a clean SDK state (host restarts us)"})j"});
}

TEST_F(SessionTest, FailedHeartbeatWithoutReconnectEndsAfter6s) {
  start({body()});
  openSession();
  crsim::fail("GetSelectDeviceProperties", 0x8201, 1);
  EXPECT_EQ(dwellan::maintenanceTick(9), std::nullopt);  // no heartbeat on this tick
  EXPECT_EQ(dwellan::maintenanceTick(10), std::nullopt);
  EXPECT_EQ(lines.take(),
            Lines{R"({"type":"log","level":"warn","msg":"camera stopped answering the heartbeat"})"});
  std::size_t reads = crsim::calls("GetSelectDeviceProperties");
  clock.advance(6000);
  // Tick 20 would be due for a heartbeat, as tick 10 was, so the unchanged read count shows that
  // it was held back. At exactly 6000 ms the wait still goes on.
  EXPECT_EQ(dwellan::maintenanceTick(20), std::nullopt);
  EXPECT_EQ(crsim::calls("GetSelectDeviceProperties"), reads);  // no heartbeat while reconnecting
  clock.advance(1);
  EXPECT_EQ(dwellan::maintenanceTick(21), 3);
  // No disconnect notice came from the SDK here, so deviceRemoved has to be sent on the way out.
  EXPECT_EQ(lines.take(),
            (Lines{R"j({"type":"log","level":"warn","msg":"camera did not come back; exiting for a clean SDK state (host restarts us)"})j",
                   R"({"type":"event","event":"deviceRemoved","deviceId":"sony-D12345678"})"}));
}

TEST_F(SessionTest, SdkReconnectWarningsMarkAndResetUp) {
  start({body()});
  openSession();
  ASSERT_TRUE(crsim::warning(0x20002));
  ASSERT_TRUE(crsim::warning(0x20002));
  crsim::waitIdle();
  clock.advance(5000);
  ASSERT_TRUE(crsim::warning(0x20001));
  crsim::waitIdle();
  EXPECT_EQ(lines.take(),
            (Lines{R"({"type":"log","level":"warn","msg":"camera connection dropped; SDK reconnecting"})",
                   R"({"type":"log","level":"warn","msg":"camera connection dropped; SDK reconnecting"})",
                   R"({"type":"log","level":"info","msg":"camera reconnected"})"}));
  // Now 10 s have passed since the drop, beyond the 6 s limit. The tick can return nullopt only
  // because the reconnect warning stopped that clock.
  clock.advance(5000);
  EXPECT_EQ(dwellan::maintenanceTick(7), std::nullopt);
  // The device was never reported as removed, so the new set-up ends in deviceChanged and not in
  // deviceAdded.
  EXPECT_EQ(lines.take(), (Lines{R"({"type":"log","level":"info","msg":"save destination requested: PC+card"})",
                                 kDeviceChanged}));
}

// A heartbeat that fails because the cable went belongs to that loss: once
// the body is back, the healthy session goes on. The failure comes either
// while the SDK reports the loss (the read was under way) or just before it.
TEST_F(SessionTest, AHeartbeatFailedByAnUnplugDoesNotOutliveTheReconnect) {
  enum class When { duringTheRead, beforeTheNotice };
  for (When when : {When::duringTheRead, When::beforeTheNotice}) {
    SCOPED_TRACE(when == When::duringTheRead ? "during the read" : "before the notice");
    start({body()});
    openSession();
    const std::size_t reads = crsim::calls("GetSelectDeviceProperties");
    if (when == When::duringTheRead) {
      // The slowed read keeps the heartbeat inside the SDK for 300 ms, long enough for the unplug
      // to arrive in the middle of it. The count below shows when the read has begun.
      crsim::slow("GetSelectDeviceProperties", 300, 1);
      std::thread heartbeat([] { EXPECT_EQ(dwellan::maintenanceTick(10), std::nullopt); });
      while (crsim::calls("GetSelectDeviceProperties") == reads) std::this_thread::yield();
      EXPECT_TRUE(crsim::unplug());
      crsim::waitIdle();
      heartbeat.join();
    } else {
      crsim::fail("GetSelectDeviceProperties", 0x8201, 1);
      EXPECT_EQ(dwellan::maintenanceTick(10), std::nullopt);
      EXPECT_EQ(lines.take(),
                Lines{R"({"type":"log","level":"warn","msg":"camera stopped answering the heartbeat"})"});
      ASSERT_TRUE(crsim::unplug());
      crsim::waitIdle();
    }
    // Exactly one heartbeat read may have run; a second one would make this a different case.
    ASSERT_EQ(crsim::calls("GetSelectDeviceProperties"), reads + 1);
    ASSERT_TRUE(crsim::plug(body()));
    crsim::waitIdle();
    EXPECT_EQ(dwellan::maintenanceTick(11), std::nullopt);  // set up again, deviceAdded
    // 29 ticks of 500 ms make 14.5 s. A failure mark left over from the heartbeat would pass the 6
    // s limit at tick 24, after 6.5 s, and end the session there.
    for (int n = 12; n <= 40; ++n) {
      clock.advance(500);
      if (auto status = dwellan::maintenanceTick(n)) {
        ADD_FAILURE() << "the session ended with status " << *status << " at tick " << n;
        break;
      }
    }
    EXPECT_EQ(eventLine(lines.take(), "deviceRemoved"),
              R"({"type":"event","event":"deviceRemoved","deviceId":"sony-D12345678"})");
    EXPECT_EQ(crsim::sessionState(), "connected");
    finish();
  }
}

// Disconnect and ReleaseDevice wait for the heartbeat and the shutter that
// are inside SDK calls on the handle.
TEST_F(SessionTest, TeardownWaitsForSdkCallsInFlight) {
  start({body()});
  openSession();
  crsim::slow("GetSelectDeviceProperties", 300, 1);
  // Slowed twice because a capture sends two commands, the press and the release.
  crsim::slow("SendCommand", 300, 2);
  const std::size_t reads = crsim::calls("GetSelectDeviceProperties");
  std::thread heartbeat([] { dwellan::maintenanceTick(10); });
  std::thread shutter([] { dwellan::takePicture(9); });
  while (crsim::calls("SendCommand") == 0 || crsim::calls("GetSelectDeviceProperties") == reads)
    std::this_thread::yield();
  // Both calls are in flight by now. If teardown did not wait, the fixture's finish() would count
  // handle races or stale handle calls.
  dwellan::teardownAndRelease();
  heartbeat.join();
  shutter.join();
  // Teardown must not cut a capture in half: the release still follows the press, and the host
  // gets its ok.
  EXPECT_EQ(crsim::calls("SendCommand"), 2u);
  EXPECT_TRUE(lines.waitFor(R"({"type":"result","id":9,"ok":true})"));
}

// The host hears when the shutter command did not go through, and the
// button is let go after every press attempt: a press reported as failed may
// have reached the body (its answer lost on a busy link), and a button left
// held would keep firing in continuous drive.
TEST_F(SessionTest, AFailedShutterPressIsStillReleased) {
  struct Case {
    const char* name;
    bool pressTaken;         // the body acted on the press it answered with an error
    std::uint32_t release;   // the release's own failure, 0 for none
    std::size_t photos;      // releases the body fired
  };
  // A photo needs both halves to reach the body: the second case fires one because the release
  // gets through, while the third fires none although the press was taken.
  const Case cases[] = {
      {"press refused", false, 0, 0},
      {"press taken, answer lost", true, 0, 1},
      {"press and release both fail: the first code is named", true, 0x8402, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({body()});
    openSession();
    // A second failure is armed for the release while the (slowed) press is
    // inside the SDK.
    if (c.release != 0) crsim::slow("SendCommand", 300, 1);
    crsim::fail("SendCommand", 0x8201, 1, c.pressTaken);
    std::thread shutter([] { dwellan::takePicture(8); });
    if (c.release != 0) {
      while (crsim::calls("SendCommand") < 1) std::this_thread::yield();
      // Armed after the press has entered the SDK, so that it meets the release. The result must
      // still name 0x8201, the code of the press.
      crsim::fail("SendCommand", c.release, 1);
    }
    shutter.join();
    crsim::waitIdle();
    const Lines out = lines.take();
    // Counts the one failure line instead of comparing the whole output, since a photo that was
    // fired may add lines of its own.
    EXPECT_EQ(std::count(out.begin(), out.end(),
                         R"j({"type":"result","id":8,"ok":false,"error":"shutter press failed (0x8201)","code":"IO_ERROR"})j"),
              1);
    EXPECT_EQ(crsim::calls("SendCommand"), 2u);  // the press, then the release
    EXPECT_EQ(crsim::releases().size(), c.photos);
    finish();
  }
}

// A release that fails after a good press names the release's code.
TEST_F(SessionTest, AFailedShutterReleaseFailsTheCapture) {
  start({body()});
  openSession();
  // The slowed press leaves time to arm the failure behind it; armed earlier, it would hit the
  // press instead.
  crsim::slow("SendCommand", 300, 1);
  std::thread shutter([] { dwellan::takePicture(9); });
  while (crsim::calls("SendCommand") < 1) std::this_thread::yield();
  crsim::fail("SendCommand", 0x8402, 1);
  shutter.join();
  EXPECT_EQ(lines.take(),
            Lines{R"j({"type":"result","id":9,"ok":false,"error":"shutter release failed (0x8402)","code":"IO_ERROR"})j"});
}

// A session's link marks end with it: neither a reconnect clock nor a
// pending re-set-up reaches the next session.
TEST_F(SessionTest, ClosingASessionForgetsItsLinkMarks) {
  start({body()});
  openSession();
  ASSERT_TRUE(crsim::warning(0x20002));
  crsim::waitIdle();
  dwellan::closeSession(5);
  openSession();
  // 7 s is more than the 6 s a dropped link is given, so a clock inherited from the closed session
  // would end this one with status 3.
  clock.advance(7000);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  EXPECT_TRUE(lines.take().empty());

  // Unplugged and back, then closed before the re-set-up ran.
  ASSERT_TRUE(crsim::unplug());
  crsim::waitIdle();
  ASSERT_TRUE(crsim::plug(body()));
  crsim::waitIdle();
  // Closed before any tick could act on the return of the body, so the new set-up is still pending
  // at this point.
  dwellan::closeSession(6);
  lines.take();
  discover();
  // Opens through the core, because the fixture's openSession() runs a tick and discards its
  // lines, which would hide a leftover deviceAdded.
  ASSERT_EQ(dwellan::openSession(7), std::nullopt);
  crsim::waitIdle();
  lines.take();
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(dwellan::maintenanceTick(n), std::nullopt);
  // Looks for this one event, as the ticks may write other lines, such as a property update after
  // the open.
  EXPECT_EQ(eventLine(lines.take(), "deviceAdded"), "");
}

// The camera list entry is read accessor by accessor in the order of the
// parameters the copy is made from, not in whatever order a compiler picks.
TEST_F(SessionTest, CameraListEntryIsReadInParameterOrder) {
  start({body()});
  discover();
  const std::vector<std::string> order = {"GetName",     "GetModel",  "GetUsbPid",           "GetId",
                                          "GetIdSize",   "GetIdType", "GetConnectionStatus", "GetAdaptorName",
                                          "GetPairingNecessity", "GetSshSupport"};
  auto reads = crsim::entryReads();
  // Guards the iterator range below, which would run past the end if fewer than ten reads were
  // recorded. Later reads of the entry are allowed and not compared.
  ASSERT_GE(reads.size(), order.size());
  EXPECT_EQ(std::vector<std::string>(reads.begin(), reads.begin() + static_cast<long>(order.size())), order);
}
