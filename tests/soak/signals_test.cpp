// Termination signals that arrive while a helper is busy: the process still
// ends with status 0, gives every SDK handle back, and leaves no partial
// photo behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "soak_support.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

void expectCleanReport(const std::string& path) {
  json report = testsupport::parse(testsupport::readFile(path));
  ASSERT_TRUE(report.is_object()) << "no stand-in report at " << path;
  EXPECT_EQ(report["liveRefs"], 0) << report.dump();
  EXPECT_EQ(report["badReleases"], 0) << report.dump();
}

TEST(Signals, SigtermDuringAnEbbrinTransferEndsCleanly) {
  constexpr std::uint64_t kBig = 200ull << 20;
  TempDir tmp;
  json body{{"port", "usb 20/1"},
            {"productName", "Canon EOS R6"},
            {"props", {{"0xB", 1}, {"0x100", "0x0010000F"}}},
            {"card", json::array({{{"label", "SD1"},
                                   {"files", json::array({{{"path", "DCIM/100CANON/IMG_0001.JPG"},
                                                           {"size", kBig}}})}}})}};
  const std::string world =
      testsupport::writeJsonFile(tmp.file("world.json"), json{{"canon", {{"bodies", json::array({body})}}}});
  int added = 0;
  Host host([&](const json& m) { added += m.value("event", "") == "deviceAdded"; });
  ASSERT_TRUE(host.start({EBBRIN_BIN,
                          {"--download-dir", tmp.file("fallback")},
                          {{"TETHER_SIM_WORLD", world}, {"TETHER_SIM_REPORT", tmp.file("report.json")}},
                          {}},
                         60s));
  ASSERT_TRUE(host.pumpUntil([&] { return added > 0; }, 20s));
  auto opened = host.command({{"cmd", "openSession"}, {"deviceId", "canon-usb20-1"}});
  ASSERT_TRUE(opened && (*opened)["ok"] == true);
  auto listed = host.command({{"cmd", "listItems"}, {"deviceId", "canon-usb20-1"}});
  ASSERT_TRUE(listed && (*listed)["ok"] == true);
  std::string itemId;
  for (const auto& item : (*listed)["items"])
    if (item["name"] == "IMG_0001.JPG") itemId = item["id"];
  ASSERT_FALSE(itemId.empty()) << listed->dump();

  const std::string dest = tmp.file("photos");
  ASSERT_TRUE(host.process().writeLine(json{{"id", 100},
                                            {"cmd", "download"},
                                            {"deviceId", "canon-usb20-1"},
                                            {"itemId", itemId},
                                            {"destDir", dest}}
                                           .dump()));
  // The signal goes as soon as the transfer has written its first bytes.
  std::uint64_t sizeAtSignal = 0;
  for (const auto deadline = Clock::now() + 60s; sizeAtSignal == 0 && Clock::now() < deadline;) {
    for (const auto& name : listDir(dest)) {
      struct stat st {};
      if (::stat((dest + "/" + name).c_str(), &st) == 0) sizeAtSignal = static_cast<std::uint64_t>(st.st_size);
    }
    std::this_thread::sleep_for(1ms);
  }
  host.process().sendSignal(SIGTERM);
  std::cout << "SIGTERM after " << sizeAtSignal << " of " << kBig << " bytes written\n";

  std::vector<std::string> lines;
  while (auto line = host.process().readLine(60s)) lines.push_back(*line);
  EXPECT_EQ(host.process().waitExit(10s), 0);
  expectCleanReport(tmp.file("report.json"));
  EXPECT_FALSE(hasSanitizerReport(host.process().stderrText())) << host.process().stderrText();

  // Either the photo is there whole (and the host was told so), or nothing is.
  auto names = listDir(dest);
  if (names.empty()) return;
  EXPECT_EQ(names, std::vector<std::string>{"IMG_0001.JPG"});
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/IMG_0001.JPG").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kBig);
  bool answered = false;
  for (const auto& line : lines) {
    json m = testsupport::parse(line);
    if (m.value("type", "") == "result" && m.value("id", 0) == 100) {
      answered = true;
      EXPECT_EQ(m["ok"], true) << line;
    }
  }
  EXPECT_TRUE(answered) << "a whole photo on disk the host never heard of";
}

// A host that stopped reading leaves Ebbrin blocked in a write; a stop
// signal still ends it within the 5 s alarm. (Every stop signal takes the
// same path; the end-to-end tests show each one is a stop signal.)
TEST(Signals, EbbrinBlockedWritingToAHostThatStoppedReadingEndsWithinTheAlarm) {
  TempDir tmp;
  const std::string world = testsupport::writeJsonFile(
      tmp.file("world.json"), json{{"canon", {{"bodies", json::array()}}}});
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string tsanOptions = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
  testsupport::HelperProcess p;
  testsupport::SpawnOptions o;
  o.binary = EBBRIN_BIN;
  o.env = {{"TETHER_SIM_WORLD", world}, {"TMPDIR", tmp.path()}, {"TSAN_OPTIONS", tsanOptions}};
  o.unsetEnv = {"TETHER_SIM_CONTROL", "TETHER_SIM_REPORT"};
  ASSERT_TRUE(p.start(o));
  ASSERT_TRUE(p.readLine(10s));  // up
  std::string flood;
  for (int id = 1; id <= 20000; ++id) flood += json{{"id", id}, {"cmd", "getState"}}.dump() + "\n";
  // Taken in until the answers fill the output and the helper blocks on it.
  p.writeUntilStalled(flood, 1000ms);

  const auto signalled = Clock::now();
  p.sendSignal(SIGTERM);
  const auto status = p.waitExit(10s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 0);
  // The 5 s alarm, plus room for a slow sanitizer build on a busy machine.
  EXPECT_LT(took, 6500ms);
  EXPECT_FALSE(hasSanitizerReport(p.stderrText())) << p.stderrText();
}

TEST(Signals, SigtermWhileDwellanConnectHangsEndsWithinTheAlarm) {
  TempDir tmp;
  json body{{"name", "ILCE-7M4"},
            {"id", "D12345678"},
            {"props", {{"0x100", 280}, {"0x106", 1}, {"0x119", 3}}},
            {"connect", {{"blockMs", 45000}}},
            {"destinationSettable", true}};
  const std::string world = testsupport::writeJsonFile(
      tmp.file("world.json"), json{{"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", {body}}}}});
  // ThreadSanitizer sleeps a second before a process ends; that is not the helper's time.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string tsanOptions = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
  int added = 0;
  Host host([&](const json& m) { added += m.value("event", "") == "deviceAdded"; });
  ASSERT_TRUE(host.start({DWELLAN_BIN,
                          {},
                          {{"TETHER_SIM_WORLD", world},
                           {"TETHER_SIM_CONTROL", tmp.file("control.sock")},
                           {"TETHER_SIM_REPORT", tmp.file("report.json")},
                           {"TMPDIR", tmp.path()},
                           {"TSAN_OPTIONS", tsanOptions}},
                          {}}));
  ControlClient control;
  ASSERT_TRUE(control.connect(tmp.file("control.sock")));
  ASSERT_TRUE(host.pumpUntil([&] { return added > 0; }, 10s));
  ASSERT_TRUE(host.process().writeLine(R"({"id":1,"cmd":"openSession"})"));

  // Connect has been entered and hangs.
  bool entered = false;
  for (auto until = Clock::now() + 5s; !entered && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto stats = control.request({{"op", "stats"}});
    entered = stats && (*stats)["calls"].value("Connect", 0) > 0;
  }
  ASSERT_TRUE(entered);
  std::this_thread::sleep_for(200ms);
  // The control connection stays open: the stand-in serves it on a thread
  // that a process ending at once leaves running, which is no leak.

  const auto signalled = Clock::now();
  host.process().sendSignal(SIGTERM);
  auto status = host.process().waitExit(10s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(status, 0);
  // The 5 s alarm, plus room for a slow sanitizer build on a busy machine.
  EXPECT_LT(took, 6500ms);
  // The alarm may end the process wherever the teardown stands (the SDK
  // call in flight keeps the camera's objects in use); a teardown that got
  // to the end gave everything back.
  if (std::filesystem::exists(tmp.file("report.json"))) expectCleanReport(tmp.file("report.json"));
  for (const auto& line : host.process().readAll(1s))
    EXPECT_EQ(line.find("connect failed"), std::string::npos) << line;
  EXPECT_FALSE(hasSanitizerReport(host.process().stderrText())) << host.process().stderrText();
}

}  // namespace
