// End-to-end support for Dwellan's own features: the real program against the
// SDK stand-in, with a session opened on the world's one body. The same
// tests drive Dwellan on libgphoto2 when CTest sets DWELLAN_E2E_BUILD=gphoto2:
// the same world's body is then a PTP body behind the stand-in libusb.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helper_process.h"
#include "sony_world.h"

namespace dwellan_e2e {

using namespace testsupport;
using nlohmann::json;
using Lines = std::vector<std::string>;

#ifndef DWELLAN_GPHOTO2_BIN
#define DWELLAN_GPHOTO2_BIN ""
#define SIMUSB_DIR ""
#define TETHER_PTPIP_BIN ""
#endif

// The build under test: the simulated SDK, or Dwellan on libgphoto2.
inline bool onGphoto2() {
  const char* build = std::getenv("DWELLAN_E2E_BUILD");
  return build && std::string(build) == "gphoto2";
}

// A test that needs a fault of the SDK itself, which a PTP body cannot give.
#define SKIP_ON_GPHOTO2(reason) \
  if (::dwellan_e2e::onGphoto2()) GTEST_SKIP() << reason

// The program and what its environment needs beyond the world: on
// libgphoto2, the stand-in libusb first on the library path and a HOME of
// the test's own (libgphoto2 keeps its settings there).
inline std::string dwellanProgram() { return onGphoto2() ? DWELLAN_GPHOTO2_BIN : DWELLAN_BIN; }
inline void addBuildEnv(SpawnOptions& o, const TempDir& d) {
  o.binary = dwellanProgram();
  if (!onGphoto2()) return;
  o.env["LD_LIBRARY_PATH"] = SIMUSB_DIR;
  o.env["HOME"] = d.path();
}

inline std::string readyLine() {
  return std::string(R"({"type":"ready","helperVersion":"mac-sony-0.1.0","platform":")") +
         (onGphoto2() ? "linux" : "darwin") + R"(","protocol":1})";
}
inline std::string versionLine(long pid) {
  return std::string(R"({"type":"log","level":"info","msg":"CrSDK )") + (onGphoto2() ? "1.00.00" : "2.01.03") +
         " (helper pid " + std::to_string(pid) + ")\"}";
}

// Every handle given out came back: the SDK stand-in's count, or on
// libgphoto2 the bus's (every device closed, its interface released; but
// for each body unplugged under libgphoto2, which never closes a handle
// whose interface it could not release, as with a real cable).
inline void expectCleanReport(const std::string& reportPath, int unplugged = 0) {
  json report = parse(readFile(reportPath));
  ASSERT_TRUE(report.is_object()) << readFile(reportPath);
  if (onGphoto2()) {
    const json& usb = report["usb"];
    EXPECT_EQ(usb["devicesOpened"].get<int>(), usb["devicesClosed"].get<int>() + unplugged) << usb;
    EXPECT_EQ(usb["interfacesClaimed"].get<int>(), usb["interfacesReleased"].get<int>() + unplugged) << usb;
    EXPECT_EQ(usb["transfersOutstanding"], 0) << usb;
    return;
  }
  EXPECT_EQ(report["liveRefs"], 0);
  EXPECT_EQ(report["badReleases"], 0);
}

// The device record of the world's body in a session, as deviceChanged
// carries it: `middle` holds the members from "canTransferJPEG" up to the
// end of the record (without its closing brace).
inline std::string deviceChanged(const std::string& middle) {
  return R"({"type":"event","event":"deviceChanged","device":{"id":"sony-D12345678","name":"ILCE-7M4","make":"Sony","model":"ILCE-7M4","serial":"D12345678","transport":"usb","hasOpenSession":true,"canTakePicture":true,"canUsePhysicalShutter":true,)" +
         middle + "}}";
}

inline std::string resultOk(std::int64_t id, const std::string& payload = {}) {
  return R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true)" +
         (payload.empty() ? "" : "," + payload) + "}";
}

inline std::string resultFail(std::int64_t id, const std::string& error, const std::string& code) {
  return R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + error +
         R"(","code":")" + code + "\"}";
}

// Drives one run of the program; mixed into test fixtures.
class SessionDriver {
 public:
  // Starts the program with `world`, waits for its body and, when asked,
  // opens a session on it.
  void launch(const json& world, bool open = true) {
    writeJsonFile(dir.file("world.json"), world);
    SpawnOptions o;
    o.env = {{"TETHER_SIM_WORLD", dir.file("world.json")},
             {"TETHER_SIM_CONTROL", dir.file("control.sock")},
             {"TETHER_SIM_REPORT", dir.file("report.json")},
             {"TMPDIR", dir.path()}};
    addBuildEnv(o, dir);
    ASSERT_TRUE(proc.start(o));
    ASSERT_TRUE(control.connect(dir.file("control.sock")));
    ASSERT_TRUE(proc.readUntil("deviceAdded", 10000ms));
    if (!open) return;
    Lines opened = command(R"({"id":1,"cmd":"openSession"})", 1);
    ASSERT_FALSE(opened.empty());
    ASSERT_EQ(opened.back(), resultOk(1));
  }

  // Sends a command and returns the lines up to and including its result.
  Lines command(const std::string& line, std::int64_t id, std::chrono::milliseconds timeout = 10000ms) {
    Lines seen;
    proc.writeLine(line);
    proc.readUntil(R"({"type":"result","id":)" + std::to_string(id) + ",", timeout, &seen);
    return seen;
  }
  // The result line alone.
  std::string result(const std::string& line, std::int64_t id) {
    Lines seen = command(line, id);
    return seen.empty() ? "<none>" : seen.back();
  }

  // A control op that must succeed.
  json op(const json& request) {
    if (request.value("op", "") == "unplug") ++unplugged;
    auto answer = control.request(request);
    EXPECT_TRUE(answer && (*answer)["ok"] == true) << request.dump();
    return answer.value_or(json());
  }

  // The body's value of an SDK property (the SDK stand-in's "get", the PTP
  // body's "property").
  json bodyProperty(const json& code) { return op({{"op", onGphoto2() ? "property" : "get"}, {"prop", code}}); }

  // The line holding `needle` among `seen`, else the next one read.
  std::string among(const Lines& seen, const std::string& needle) {
    for (const auto& line : seen)
      if (line.find(needle) != std::string::npos) return line;
    return next(needle);
  }

  // The next line holding `needle`, or "<none>".
  std::string next(const std::string& needle, std::chrono::milliseconds timeout = 10000ms) {
    return proc.readUntil(needle, timeout).value_or("<none>");
  }

  // Ends with "shutdown"; every handle the stand-in gave out came back once.
  void shutdownClean(std::int64_t id = 999) {
    control.close();
    EXPECT_EQ(result(R"({"id":)" + std::to_string(id) + R"(,"cmd":"shutdown"})", id), resultOk(id));
    EXPECT_EQ(proc.waitExit(10000ms), 0);
    expectCleanReport(dir.file("report.json"), unplugged);
  }

  TempDir dir;
  HelperProcess proc;
  ControlClient control;
  int unplugged = 0;  // bodies unplugged through op()
};

class DwellanSession : public ::testing::Test, public SessionDriver {};

}  // namespace dwellan_e2e
