// Sessions: connect modes, the shutter and delivery into the save directory,
// unplugging and plugging back, and overlapping calls on one handle.
#include <atomic>
#include <filesystem>
#include <thread>

#include "helper_process.h"
#include "recorder.h"

namespace crsdktest {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Adds nothing to StandIn except a suite name for these tests.
class CrSimSession : public StandIn {};

// Calls Connect directly instead of through open(), because open() insists on a "connected" line
// that the silent and error modes do not raise.
TEST_F(CrSimSession, ConnectModes) {
  struct Case {
    json connect;
    SCRSDK::CrError result;
    Lines lines;
    std::string state;
    // A lower bound only, so a slow machine cannot fail the case: with blockMs 150, Connect may
    // not return before 150 ms.
    std::chrono::milliseconds atLeast;
  };
  // Silent mode still returns success and a handle but raises no callback, leaving the session
  // "connecting". The error mode returns its code, no handle and the state "none".
  const Case cases[] = {
      {"ok", 0, {"connected"}, "connected", 0ms},
      {"silent", 0, {}, "connecting", 0ms},
      {{{"error", "0x8202"}}, 0x8202, {}, "none", 0ms},
      {{{"blockMs", 150}}, 0, {"connected"}, "connected", 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect.dump());
    // Each case installs its own world before Init, so no state carries over from the case before.
    crsim::reset(world({body({{"connect", c.connect}})}));
    ASSERT_TRUE(SCRSDK::Init(0));
    Recorder cb;
    SCRSDK::ICrCameraObjectInfo* info = findFirst();
    ASSERT_NE(info, nullptr);
    SCRSDK::CrDeviceHandle h = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SCRSDK::Connect(info, &cb, &h, 0, 1, nullptr, nullptr, nullptr, 0), c.result);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    EXPECT_EQ(cb.lines(), c.lines);
    EXPECT_EQ(crsim::sessionState(), c.state);
    // A handle is given out exactly when Connect succeeds.
    EXPECT_EQ(h != 0, c.result == 0);
    if (h) {
      EXPECT_EQ(SCRSDK::Disconnect(h), 0u);
      EXPECT_EQ(SCRSDK::ReleaseDevice(h), 0u);
    }
    info->Release();
    EXPECT_TRUE(SCRSDK::Release());
    // Checked per case, because TearDown sees only what is left after the last one.
    EXPECT_EQ(crsim::liveRefs(), 0u);
    EXPECT_EQ(crsim::badReleases(), 0u);
  }
}

TEST_F(CrSimSession, ConnectFailsForAnUnpluggedBodyAnInjectedCodeAndABusyBody) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb, other;
  SCRSDK::ICrCameraObjectInfo* info = findFirst();
  SCRSDK::CrDeviceHandle h = 0;
  // The injected code is used up by one Connect, so the same call succeeds right after it.
  crsim::fail("Connect", 0x8F00);
  EXPECT_EQ(SCRSDK::Connect(info, &cb, &h), 0x8F00u);
  ASSERT_EQ(SCRSDK::Connect(info, &cb, &h), 0u);
  SCRSDK::CrDeviceHandle second = 0;
  // The body is still held by h, so a second session is refused even with a different callback
  // object.
  EXPECT_EQ(SCRSDK::Connect(info, &other, &second), SCRSDK::CrError_Connect_Busy);
  EXPECT_EQ(SCRSDK::ReleaseDevice(h), 0u);
  ASSERT_TRUE(crsim::unplug());
  // The camera-info object was made before the unplug and can still be passed in. With h released,
  // the answer is now a failed connection and not a busy one.
  EXPECT_EQ(SCRSDK::Connect(info, &cb, &second), SCRSDK::CrError_Connect_Failed);
  EXPECT_EQ(second, 0);
  info->Release();
}

std::string dirPath(const testsupport::TempDir& d, const std::string& name) {
  return d.path() + "/" + name;
}

bool isJpeg(const std::string& bytes) {
  // Looks for the JPEG start and end markers. The length test rejects a string made of just those
  // two markers, which is 4 bytes.
  return bytes.size() > 4 && bytes.compare(0, 2, "\xFF\xD8") == 0 &&
         bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

TEST_F(CrSimSession, HostReleaseWritesTheFilesOfTheFileFormatIntoTheSaveDirectory) {
  struct Case {
    int format;
    std::vector<std::string> files;
  };
  // Format 3 writes two files, and their order here matters because the download lines are
  // compared in sequence.
  const Case cases[] = {
      {1, {"DSC00001.JPG"}},
      {2, {"DSC00001.ARW"}},
      {3, {"DSC00001.ARW", "DSC00001.JPG"}},
      {4, {"DSC00001.ARW"}},
      {5, {"DSC00001.HIF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    crsim::reset(world({body({{"props", {{"0x106", c.format}, {"0x119", 3}}}})}));
    ASSERT_TRUE(SCRSDK::Init(0));
    testsupport::TempDir spool;
    Recorder cb;
    SCRSDK::CrDeviceHandle h = open(cb);
    ASSERT_EQ(SCRSDK::SetSaveInfo(h, spool.path().c_str(), "", -1), 0u);
    // Parameter 1 presses and 0 lets go; the picture is taken on the second command.
    ASSERT_EQ(SCRSDK::SendCommand(h, 0, 1), 0u);
    ASSERT_EQ(SCRSDK::SendCommand(h, 0, 0), 0u);

    // One warning comes first, then a download line per file, so format 3 expects three lines.
    Lines expected{"warning 0x20011"};
    for (const auto& f : c.files) expected.push_back("download " + dirPath(spool, f));
    EXPECT_EQ(cb.lines(), expected);
    auto releases = crsim::releases();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_TRUE(releases[0].byHost);
    ASSERT_EQ(releases[0].files.size(), c.files.size());
    for (const auto& f : releases[0].files) {
      EXPECT_EQ(f.path, dirPath(spool, f.name));
      EXPECT_EQ(testsupport::readFile(f.path), f.bytes);
      // Works in both directions: a .JPG must carry the markers, and an .ARW or .HIF must not.
      EXPECT_EQ(isJpeg(f.bytes), f.name.ends_with(".JPG")) << f.name;
    }
    close(h);
    EXPECT_TRUE(SCRSDK::Release());
    EXPECT_EQ(crsim::liveRefs(), 0u);
  }
}

TEST_F(CrSimSession, DeliveryNeedsHostDestinationAndASaveDirectory) {
  struct Case {
    std::optional<int> destination;
    bool saveInfo;
    bool delivered;
  };
  // Destinations 1 and 3 deliver to the host, while 2 or no destination does not. The last case
  // has a host destination but no save directory, which also stops delivery.
  const Case cases[] = {
      {1, true, true},          {3, true, true},      {2, true, false},
      {std::nullopt, true, false}, {3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination.value_or(-1) << " " << c.saveInfo);
    json props = {{"0x106", 1}};
    // Without this entry the body has no 0x119 at all, since body() replaces the default props as
    // a whole.
    if (c.destination) props["0x119"] = *c.destination;
    crsim::reset(world({body({{"props", props}})}));
    ASSERT_TRUE(SCRSDK::Init(0));
    testsupport::TempDir spool;
    Recorder cb;
    SCRSDK::CrDeviceHandle h = open(cb);
    if (c.saveInfo) {
      ASSERT_EQ(SCRSDK::SetSaveInfo(h, spool.path().c_str(), "", -1), 0u);
    }
    ASSERT_TRUE(crsim::shutter());  // the body's own button
    Lines expected;
    // Without delivery, not even the warning is raised, so the expected list stays empty.
    if (c.delivered) expected = {"warning 0x20011", "download " + dirPath(spool, "DSC00001.JPG")};
    EXPECT_EQ(cb.lines(), expected);
    auto releases = crsim::releases();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_FALSE(releases[0].byHost);
    // The release is recorded even when nothing is delivered; its file then has an empty path.
    EXPECT_EQ(releases[0].files.at(0).path.empty(), !c.delivered);
    EXPECT_EQ(std::filesystem::exists(dirPath(spool, "DSC00001.JPG")), c.delivered);
    close(h);
    EXPECT_TRUE(SCRSDK::Release());
    EXPECT_EQ(crsim::liveRefs(), 0u);
  }
}

TEST_F(CrSimSession, AReleaseHappensOnLetGoAfterAPressAndNeverOverwritesAFile) {
  ASSERT_TRUE(SCRSDK::Init(0));
  testsupport::TempDir spool;
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  ASSERT_EQ(SCRSDK::SetSaveInfo(h, spool.path().c_str(), "", -1), 0u);
  // Pairs of command parameter and total releases afterwards. Letting go without a press does
  // nothing, two presses then a let-go make 1, a repeated let-go stays at 1, and a new press and
  // let-go make 2.
  const std::pair<std::uint32_t, std::size_t> steps[] = {
      {0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 1}, {0, 2}};
  for (auto [param, releases] : steps) {
    EXPECT_EQ(SCRSDK::SendCommand(h, 0, param), 0u);
    EXPECT_EQ(crsim::releases().size(), releases);
  }
  EXPECT_EQ(SCRSDK::SendCommand(h, 0, 7), SCRSDK::CrError_InvalidParameter);

  // A file already in the way keeps its content; the new one gets a suffix.
  testsupport::writeJsonFile(dirPath(spool, "DSC00003.JPG"), json::object());
  // The two releases above used numbers 1 and 2, so this one would be DSC00003.JPG, the name
  // already taken.
  ASSERT_TRUE(crsim::shutter());
  EXPECT_EQ(crsim::releases().back().files.at(0).path, dirPath(spool, "DSC00003_1.JPG"));
  EXPECT_EQ(testsupport::readFile(dirPath(spool, "DSC00003.JPG")), "{}\n");
  close(h);
}

TEST_F(CrSimSession, UnplugLosesTheLinkAndPlugReconnectsTheSameHandle) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  const std::uint32_t code = 0x100;
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t n = 0;

  ASSERT_TRUE(crsim::unplug());
  EXPECT_EQ(cb.lines(), Lines{"disconnected 0x8201"});
  EXPECT_EQ(crsim::sessionState(), "lost");
  EXPECT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n),
            SCRSDK::CrError_Connect_Disconnected);
  EXPECT_EQ(SCRSDK::SendCommand(h, 0, 1), SCRSDK::CrError_Connect_Disconnected);
  // The enumeration itself still succeeds but its list is empty, which findFirst() reports as
  // null.
  EXPECT_EQ(findFirst(), nullptr);
  std::string error;
  EXPECT_FALSE(crsim::shutter("", &error));
  EXPECT_EQ(error, "that Sony body is not on the bus");

  ASSERT_TRUE(crsim::plug(json{{"id", "D12345678"}}));
  // The recorder was not cleared after the unplug, so both lines are expected. No new Connect was
  // made: plugging in the same id revives h.
  EXPECT_EQ(cb.lines(), (Lines{"disconnected 0x8201", "connected"}));
  EXPECT_EQ(crsim::sessionState(), "connected");
  ASSERT_EQ(SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n), 0u);
  EXPECT_EQ(n, 1);  // the body kept its properties
  EXPECT_EQ(SCRSDK::ReleaseDeviceProperties(h, props), 0u);
  close(h);
}

TEST_F(CrSimSession, NoCallbacksAfterDisconnect) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  // Disconnect ends the callbacks but keeps the handle, which still has to be released below.
  EXPECT_EQ(SCRSDK::Disconnect(h), 0u);
  std::string error;
  EXPECT_FALSE(crsim::warning(0x20002, "", &error));
  EXPECT_EQ(error, "no session is open on that Sony body");
  // This change and the unplug both succeed, and with an open session they would raise
  // "propertyChanged" and "disconnected". Here the recorder must stay empty.
  EXPECT_TRUE(crsim::set("", 0x108, 17));
  ASSERT_TRUE(crsim::unplug());
  EXPECT_EQ(cb.lines(), Lines{});
  EXPECT_EQ(SCRSDK::ReleaseDevice(h), 0u);
  // close() would call Disconnect a second time, so the test releases the handle and info_ itself.
  info_->Release();
}

TEST_F(CrSimSession, TeardownWhileAnotherCallIsInsideTheHandleIsCounted) {
  ASSERT_TRUE(SCRSDK::Init(0));
  Recorder cb;
  SCRSDK::CrDeviceHandle h = open(cb);
  // Stretches the property call to 400 ms, so that Disconnect can overlap it.
  crsim::slow("GetSelectDeviceProperties", 400);
  std::atomic<bool> returned{false};
  std::thread heartbeat([&] {
    const std::uint32_t code = 0x100;
    SCRSDK::CrDeviceProperty* props = nullptr;
    std::int32_t n = 0;
    // The properties are released only if the call succeeded, as the Disconnect may cut in first.
    if (SCRSDK::GetSelectDeviceProperties(h, 1, &code, &props, &n) == 0)
      SCRSDK::ReleaseDeviceProperties(h, props);
    returned = true;
  });
  while (crsim::calls("GetSelectDeviceProperties") == 0) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // well inside the slowed call
  // Shows that the other thread is still inside its call. From its start until join() the checks
  // are EXPECT, because an early return from ASSERT would destroy a joinable std::thread and
  // terminate the process.
  EXPECT_FALSE(returned);
  EXPECT_EQ(SCRSDK::Disconnect(h), 0u);
  // Joining first means ReleaseDevice overlaps nothing, so the race count stays at the 1 caused by
  // Disconnect.
  heartbeat.join();
  EXPECT_EQ(crsim::handleRaces(), 1u);
  EXPECT_EQ(SCRSDK::ReleaseDevice(h), 0u);
  EXPECT_EQ(crsim::handleRaces(), 1u);
  info_->Release();
}

}  // namespace
}  // namespace crsdktest
