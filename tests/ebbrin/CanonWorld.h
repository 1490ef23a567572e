// What the Ebbrin tests, in process and end to end, share: Canon bodies and
// worlds as world files hold them, and the exact lines Ebbrin writes about
// the default body.
#pragma once

#include <cstdlib>
#include <string>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ebbrin::testing {

using nlohmann::json;

// The id Ebbrin gives the default body (on port "usb 20/1"): the simulated
// SDK names it by that port, libgphoto2 by its bus and address.
inline const char* const kCam = [] {
  const char* driver = std::getenv("EBBRIN_E2E_DRIVER");
  return driver && std::string(driver) == "gphoto2" ? "canon-usb:020,001" : "canon-usb20-1";
}();

// A world with no Canon body.
inline json emptyWorld() { return json{{"canon", json{{"bodies", json::array()}}}}; }

// A Canon body as in a world file; `overrides` members replace the defaults.
inline json body(const json& overrides = json::object()) {
  json b{{"port", "usb 20/1"},
         {"description", "Canon EOS R6"},
         {"productName", "Canon EOS R6"},
         {"serial", "083021001234"},
         {"firmware", "1.8.1"},
         {"props",
          {{"0xB", 1}, {"0x100", "0x0013ff0f"}, {"0x402", "0x48"}, {"0x406", "0x68"},
           {"0x405", "0x20"}, {"0x400", 3}, {"0x106", 0}, {"0x8", 100}, {"0x40A", 950}}},
         {"card",
          json::array({{{"label", "SD1"},
                        {"files", json::array({{{"path", "DCIM/100CANON/IMG_0001.JPG"},
                                                {"size", 524288},
                                                {"group", 0},
                                                {"format", "0x3801"},
                                                {"time", 1765000000}}})}}})}};
  b.update(overrides);
  return b;
}

// A world holding the given Canon bodies.
inline json worldWith(const std::vector<json>& bodies) {
  return json{{"canon", json{{"bodies", bodies}}}};
}

// A command line naming a device: {"id":id,"cmd":cmd,"deviceId":deviceId}.
inline std::string command(const char* cmd, int id, const std::string& deviceId = kCam) {
  return json{{"id", id}, {"cmd", cmd}, {"deviceId", deviceId}}.dump();
}

// A "log" line as Ebbrin writes it.
inline std::string logLine(const char* level, const std::string& msg) {
  return json{{"level", level}, {"msg", msg}, {"type", "log"}}.dump();
}

// The ready line: the libgphoto2 program names its driver and the system it
// runs on.
inline const char* const kReady = [] {
  const char* driver = std::getenv("EBBRIN_E2E_DRIVER");
  return driver && std::string(driver) == "gphoto2"
             ? R"({"driver":"gphoto2","helperVersion":"mac-canon-0.1.0","platform":"linux","protocol":2,"type":"ready"})"
             : R"({"driver":"edsdk","helperVersion":"mac-canon-0.1.0","platform":"darwin","protocol":2,"type":"ready"})";
}();
inline const char* const kDiscovering =
    R"({"detail":"Looking for a Canon body over USB.","event":"state","state":"discovering","type":"event"})";

// The default body found, before its session is open.
inline const char* const kAddedBeforeSession =
    R"({"device":{"blockingIssue":null,"bodyTriggerObserved":false,"canSaveToCardAndHost":false,)"
    R"("canTakePicture":true,"canTransferJPEG":false,"canTransferRAW":false,"canTriggerFromApp":true,)"
    R"("canTriggerFromBody":true,"canUsePhysicalShutter":true,"driver":"edsdk","firmware":null,)"
    R"("hasOpenSession":false,"id":"canon-usb20-1","make":"Canon","model":"Canon EOS R6",)"
    R"("name":"Canon EOS R6","serial":null,"transport":"usb"},"event":"deviceAdded","type":"event"})";

inline const char* const kRemoved =
    R"({"deviceId":"canon-usb20-1","event":"deviceRemoved","type":"event"})";

// The device record of the default body once its session is open.
inline const char* const kOpenedDevice =
    R"({"blockingIssue":null,"bodyTriggerObserved":false,"canSaveToCardAndHost":true,)"
    R"("canTakePicture":true,"canTransferJPEG":true,"canTransferRAW":false,"canTriggerFromApp":true,)"
    R"("canTriggerFromBody":true,"canUsePhysicalShutter":true,"driver":"edsdk","firmware":"1.8.1",)"
    R"("hasOpenSession":true,"id":"canon-usb20-1","imageQuality":"0x0013FF0F","make":"Canon",)"
    R"("model":"Canon EOS R6","name":"Canon EOS R6","saveTo":3,"serial":"083021001234",)"
    R"("settings":{"aperture":"2.8","iso":"100","mode":"M","shutter":"1\/60","whiteBalance":"Auto"},)"
    R"("transport":"usb"})";

}  // namespace ebbrin::testing
