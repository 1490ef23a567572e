// End-to-end support for Dwellan's own features: the real program against the
// SDK stand-in, with a session opened on the world's one body.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_process.h"
#include "sony_world.h"

namespace dwellan_e2e {

using namespace testsupport;
using nlohmann::json;
using Lines = std::vector<std::string>;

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
    o.binary = DWELLAN_BIN;
    o.env = {{"TETHER_SIM_WORLD", dir.file("world.json")},
             {"TETHER_SIM_CONTROL", dir.file("control.sock")},
             {"TETHER_SIM_REPORT", dir.file("report.json")},
             {"TMPDIR", dir.path()}};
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
    auto answer = control.request(request);
    EXPECT_TRUE(answer && (*answer)["ok"] == true) << request.dump();
    return answer.value_or(json());
  }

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
    json report = parse(readFile(dir.file("report.json")));
    ASSERT_TRUE(report.is_object()) << readFile(dir.file("report.json"));
    EXPECT_EQ(report["liveRefs"], 0);
    EXPECT_EQ(report["badReleases"], 0);
  }

  TempDir dir;
  HelperProcess proc;
  ControlClient control;
};

class DwellanSession : public ::testing::Test, public SessionDriver {};

}  // namespace dwellan_e2e
