// Worlds for the PTP body tests.
#pragma once

#include <nlohmann/json.hpp>

#include "helper_process.h"

namespace ptptest {

// One EOS R6 as the default world has it, with `extra` fields merged in
// ("props" merged property by property).
inline nlohmann::json canonBody(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json body = {
      {"port", "usb 20/1"},
      {"description", "Canon EOS R6"},
      {"productName", "Canon EOS R6"},
      {"serial", "083021001234"},
      {"firmware", "1.8.1"},
      {"props",
       {{"0xB", 1}, {"0x100", "0x0013ff0f"}, {"0x402", "0x48"}, {"0x406", "0x68"}, {"0x405", "0x30"},
        {"0x400", 3}, {"0x106", 0}, {"0x408", 0}, {"0x8", 100}, {"0x40A", 950}}},
      {"card",
       {{{"label", "SD1"},
         {"files",
          {{{"path", "DCIM/100CANON/IMG_0001.JPG"}, {"size", 524288}, {"time", 1765000000}},
           {{"path", "DCIM/100CANON/IMG_0002.CR3"}, {"size", 1048576}, {"time", 1765000060}}}}}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.key() == "props")
      for (auto p = it->begin(); p != it->end(); ++p) body["props"][p.key()] = p.value();
    else
      body[it.key()] = it.value();
  }
  return body;
}

inline nlohmann::json canonWorld(const nlohmann::json& extra = nlohmann::json::object()) {
  return {{"canon", {{"bodies", {canonBody(extra)}}}}};
}

}  // namespace ptptest
