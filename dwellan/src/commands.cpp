// The command loop's dispatch and the commands with short bodies.
#include <string>

#include "clock.h"
#include "dwellan.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

void listDevices(std::int64_t id) {
  std::lock_guard<std::mutex> lock(g_m);
  if (g_deviceId.empty()) {
    replyOk(id, R"("devices":[])");
  } else {
    replyOk(id, R"("devices":[)" + describeLocked() + "]");
  }
}

void closeSession(std::int64_t id) {
  teardownAndRelease();
  replyOk(id);
}

void takePicture(std::int64_t id) {
  SCRSDK::CrDeviceHandle handle = 0;
  std::string issue;
  const char* issueCode = "UNSUPPORTED";
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase != kConnected) {
      replyFail(id, "session not open", "NO_SESSION");
      return;
    }
    handle = g_handle;
    // With nowhere for the file to go, a release would lose the photo.
    issue = deliveryIssueLocked();
    if (!issue.empty()) {
      issueCode = "IO_ERROR";
    } else {
      issue = g_caps.blockingIssue;
    }
    if (issue.empty() && handle != 0) use = SdkUse::beginLocked();
  }
  if (!issue.empty()) {
    replyFail(id, issue, issueCode);
    return;
  }
  // The handle stays in use from press to release, so a teardown waits for
  // the whole press. The release goes out after every press attempt: a press
  // reported as failed may still have reached the body (an answer lost on a
  // busy link), and a button left held keeps firing in continuous drive.
  if (use.held()) {
    const SCRSDK::CrError press =
        SCRSDK::SendCommand(handle, SCRSDK::CrCommandId_Release, SCRSDK::CrCommandParam_Down);
    if (press == 0) clock().sleepMs(800);
    const SCRSDK::CrError release =
        SCRSDK::SendCommand(handle, SCRSDK::CrCommandId_Release, SCRSDK::CrCommandParam_Up);
    use.end();
    if (press != 0) {
      replyFail(id, format("shutter press failed (0x%x)", press), "IO_ERROR");
      return;
    }
    if (release != 0) {
      replyFail(id, format("shutter release failed (0x%x)", release), "IO_ERROR");
      return;
    }
  }
  replyOk(id);
}

std::optional<int> handleLine(const std::string& line) {
  if (line.empty()) return std::nullopt;
  std::int64_t id = 0;
  std::string cmd;
  if (!readId(line, id) || !jsonStr(line, "cmd", cmd)) {
    wireLog("error", "unparseable command line");
    return std::nullopt;
  }
  if (cmd == "listDevices") {
    listDevices(id);
  } else if (cmd == "openSession") {
    return openSession(id);
  } else if (cmd == "closeSession") {
    closeSession(id);
  } else if (cmd == "takePicture") {
    takePicture(id);
  } else if (cmd == "listItems") {
    listItems(id);
  } else if (cmd == "download") {
    download(id, line);
  } else if (cmd == "getSettingChoices") {
    getSettingChoices(id);
  } else if (cmd == "setSetting") {
    setSetting(id, line);
  } else if (cmd == "startLiveView") {
    startLiveView(id);
  } else if (cmd == "stopLiveView") {
    stopLiveView(id);
  } else if (cmd == "shutdown") {
    endProcess(okLine(id));
    return 0;
  } else {
    replyFail(id, "unknown command: " + cmd, "UNSUPPORTED");
  }
  return std::nullopt;
}

}  // namespace dwellan
