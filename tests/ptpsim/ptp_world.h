// Worlds for the PTP body tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_process.h"

namespace ptptest {

// `body` with `extra` fields merged in ("props" merged property by property).
inline nlohmann::json withFields(nlohmann::json body, const nlohmann::json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.key() == "props")
      for (auto p = it->begin(); p != it->end(); ++p) body["props"][p.key()] = p.value();
    else
      body[it.key()] = it.value();
  }
  return body;
}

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
  return withFields(body, extra);
}

inline nlohmann::json canonWorld(const nlohmann::json& extra = nlohmann::json::object()) {
  return {{"canon", {{"bodies", {canonBody(extra)}}}}};
}

// One setting as libgphoto2 shows it: its widget, the body's SDK property,
// how many choices it offers, the current one, the one a test writes and the
// SDK value the body then holds.
struct SettingCase {
  const char* name;
  const char* sdk;
  std::size_t choices;
  std::string current, target;
  std::uint64_t written;
};

// The six settings of an EOS body whose world gives each three choices
// (canonSettingFields()): the first current, the last written.
inline const std::vector<SettingCase>& canonSettingCases() {
  static const std::vector<SettingCase> cases = {
      {"iso", "0x402", 3, "100", "400", 0x58},
      {"shutterspeed", "0x406", 3, "1/30", "1/125", 0x70},
      {"aperture", "0x405", 3, "4", "8", 0x38},
      {"whitebalance", "0x106", 3, "Auto", "Shadow", 8},
      {"exposurecompensation", "0x408", 3, "-1", "1", 0x08},
      {"imageformat", "0x100", 3, "Large Fine JPEG", "RAW + Large Fine JPEG", 0x00640013},
  };
  return cases;
}

// The body fields behind canonSettingCases(): three choices per setting.
inline nlohmann::json canonSettingFields() {
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> values = {
      {"0x402", {0x48, 0x50, 0x58}},   {"0x406", {0x60, 0x68, 0x70}},
      {"0x405", {0x28, 0x30, 0x38}},   {"0x106", {0, 1, 8}},
      {"0x408", {0xF8, 0x00, 0x08}},   {"0x100", {0x0013ff0f, 0x00640f0f, 0x00640013}},
  };
  nlohmann::json choices = nlohmann::json::object(), props = nlohmann::json::object();
  for (const auto& [prop, v] : values) {
    choices[prop] = v;
    props[prop] = v[0];
  }
  return {{"choices", choices}, {"props", props}};
}

}  // namespace ptptest
