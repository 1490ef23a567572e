// The real ebbrin binary finding, opening and losing bodies that are plugged
// in, powered off and unplugged through the stand-in's control socket.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonWorld.h"
#include "Driver.h"
#include "helper_process.h"

namespace {

using ebbrin::testing::body;
using ebbrin::testing::emptyWorld;
using ebbrin::testing::forDriver;
using ebbrin::testing::kAddedBeforeSession;
using ebbrin::testing::kDiscovering;
using ebbrin::testing::kOpenedDevice;
using ebbrin::testing::kReady;
using ebbrin::testing::kRemoved;
using nlohmann::json;
using testsupport::ControlClient;
using testsupport::HelperProcess;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Starts the helper on an empty bus, then plugs, powers off and unplugs a simulated body through
// the control socket and compares what the helper prints, line by line. The fixture owns the
// temporary directory, the process and the control connection that each test shares. startHelper
// has to run first, because it consumes the two opening lines and connects the socket;
// endAndCheckHandles runs last, because the report it parses is the final accounting. next() takes
// exactly one line, so the expected lines must come in the order written with nothing between
// them, except where readUntil skips ahead.
const char* const kFound = R"({"level":"info","msg":"found Canon EOS R6 on usb 20\/1","type":"log"})";

// The default body with an empty card.
json cameraBody() {
  // json::array keeps both lists as lists: the card is an array holding one object, and "files" is
  // an empty array, where plain empty braces would become null.
  return body({{"card", json::array({{{"label", "SD1"}, {"files", json::array()}}})}});
}

class LinkE2ETest : public ::testing::Test {
 protected:
  // Starts ebbrin on a bus without bodies and reads up to its first state.
  void startHelper(std::vector<std::string> args = {}) {
    // The download directory goes after the test's own arguments, so {"--auto"} becomes --auto
    // --download-dir followed by the fallback path.
    args.insert(args.end(), {"--download-dir", tmp_.file("fallback")});
    testsupport::SpawnOptions options;
    options.args = args;
    options.env = {{"TETHER_SIM_WORLD",
                    testsupport::writeJsonFile(tmp_.file("world.json"), emptyWorld())},
                   {"TETHER_SIM_CONTROL", tmp_.file("control.sock")},
                   {"TETHER_SIM_REPORT", tmp_.file("report.json")}};
    // env and args are assigned whole above, so useDriver has to come after them; an earlier
    // change to either would be overwritten.
    ebbrin::testing::useDriver(options, tmp_);
    ASSERT_TRUE(helper_.start(options));
    // These two reads leave the output just past the opening lines, so the first next() in a test
    // returns the first line its own actions caused.
    EXPECT_EQ(helper_.readLine(10s), std::optional<std::string>(kReady));
    EXPECT_EQ(helper_.readLine(), std::optional<std::string>(kDiscovering));
    ASSERT_TRUE(control_.connect(tmp_.file("control.sock")));
  }

  // A failed ASSERT leaves only this method; the calling test is marked as failed but runs on to
  // its next line.
  void op(const json& request) {
    const auto answer = control_.request(request);
    ASSERT_TRUE(answer.has_value()) << request.dump();
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  }

  // Silence for 10 s becomes a text no helper line equals, so the comparison fails and prints it
  // instead of dereferencing an empty optional.
  std::string next() { return helper_.readLine(10s).value_or("<nothing>"); }

  // Ends the helper (shutdown command or end of input) and checks the
  // stand-in's final accounting; `pulled`: devices that left in session,
  // which libgphoto2 never closes.
  void endAndCheckHandles(bool viaShutdown, int pulled = 0) {
    control_.close();
    if (viaShutdown) {
      ASSERT_TRUE(helper_.writeLine(R"({"id":99,"cmd":"shutdown"})"));
      // readUntil passes over whatever is printed before the answer to id 99; the whole line is
      // then compared, so an error result fails too.
      EXPECT_EQ(helper_.readUntil(R"("id":99)", 10s),
                std::optional<std::string>(R"({"id":99,"ok":true,"type":"result"})"));
    } else {
      helper_.closeStdin();
    }
    // Both ways of ending must give exit code 0, and the exit is awaited before the report is
    // opened.
    EXPECT_EQ(helper_.waitExit(10s), std::optional<int>(0)) << helper_.stderrText();
    const json report = json::parse(testsupport::readFile(tmp_.file("report.json")));
    EXPECT_EQ(report["liveRefs"], 0) << report.dump();
    EXPECT_EQ(report["badReleases"], 0) << report.dump();
    ebbrin::testing::expectLayerClean(tmp_, tmp_.file("report.json"), pulled);
  }

  TempDir tmp_;
  HelperProcess helper_;
  ControlClient control_;
};

// Without --auto the removal must be the next line after the announcement, so a session opened
// unasked would fail here with its "connecting" event.
TEST_F(LinkE2ETest, APluggedBodyIsAnnouncedAndGoesWhenUnplugged) {
  startHelper();
  op({{"op", "plug"}, {"body", cameraBody()}});
  EXPECT_EQ(next(), forDriver(kAddedBeforeSession));
  EXPECT_EQ(next(), forDriver(kFound));

  op({{"op", "unplug"}, {"port", "usb 20/1"}});
  EXPECT_EQ(next(), forDriver(kRemoved));
  EXPECT_EQ(next(), forDriver(R"({"level":"info","msg":"canon-usb20-1 disappeared from the camera list","type":"log"})"));
  endAndCheckHandles(/*viaShutdown=*/true);
}

TEST_F(LinkE2ETest, AutoOpenTethersANewBodyAndDropsItWhenItPowersOff) {
  startHelper({"--auto"});
  op({{"op", "plug"}, {"body", cameraBody()}});
  EXPECT_EQ(next(), forDriver(kAddedBeforeSession));
  EXPECT_EQ(next(), forDriver(kFound));
  EXPECT_EQ(next(),
            R"({"detail":"Opening a session with Canon EOS R6.","event":"state","state":"connecting","type":"event"})");
  EXPECT_EQ(next(), forDriver(json({{"level", "info"},
                                    {"msg", "Canon EOS R6 ready \u2014 serial 083021001234, firmware 1.8.1, saveTo 3"},
                                    {"type", "log"}})
                                  .dump()));
  EXPECT_EQ(next(), forDriver(std::string(R"({"device":)") + kOpenedDevice + R"(,"event":"deviceChanged","type":"event"})"));
  // The durations differ from run to run, so this line is matched by pattern; regex_match still
  // requires the whole line to fit. The "re" delimiter is needed because the pattern itself
  // contains a parenthesis followed by a quote.
  const std::string timing = next();
  EXPECT_TRUE(std::regex_match(
      timing, std::regex(R"re(\{"level":"info","msg":"session opened in \d+ ms \(EdsOpenSession \d+ ms, configure \d+ ms\)","type":"log"\})re")))
      << timing;
  EXPECT_EQ(next(), forDriver(std::string(R"({"device":)") + kOpenedDevice +
                              R"(,"deviceId":"canon-usb20-1","event":"sessionOpened","type":"event"})"));
  EXPECT_EQ(next(),
            forDriver(R"({"detail":"Tethered. Shoot with the camera's own shutter.","deviceId":"canon-usb20-1","event":"state","state":"ready","type":"event"})"));

  // The state is asked for as well as announced: the answer must name the same device and show
  // nothing open or pending.
  ASSERT_TRUE(helper_.writeLine(R"({"id":5,"cmd":"getState"})"));
  EXPECT_EQ(helper_.readUntil(R"("id":5)", 10s),
            std::optional<std::string>(forDriver(
                R"({"deviceId":"canon-usb20-1","id":5,"ok":true,"openBundles":0,"pendingItems":0,"state":"ready","type":"result","unresolvedCaptures":0})")));

  op({{"op", "powerOff"}, {"port", "usb 20/1"}});
  std::vector<std::string> seen;
  // Lines before the shutdown notice may vary and are collected in `seen` for the failure message;
  // from the notice on, the order is fixed again.
  ASSERT_TRUE(helper_.readUntil("camera reported shutdown", 10s, &seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(next(), forDriver(kRemoved));
  EXPECT_EQ(next(),
            R"({"detail":"The camera powered down or was unplugged.","event":"state","state":"recovering","type":"event"})");
  // The body left while its session was open, so on libgphoto2 one device is expected to stay
  // unclosed. This test ends by end of input, the other one by the shutdown command.
  endAndCheckHandles(/*viaShutdown=*/false, /*pulled=*/ebbrin::testing::onGphoto2() ? 1 : 0);
}

}  // namespace
