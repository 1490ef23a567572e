// Checks on the protocol lines a helper wrote, shared by the harnesses.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tether_fuzz {

// The line read as JSON; discarded (not an object) when it is not valid.
// With rawBytesAllowed, bytes from 0x80 up are read as plain letters first:
// Dwellan copies them through unchecked, so only the structure is judged.
inline nlohmann::json parseLine(const std::string& line, bool rawBytesAllowed) {
  if (!rawBytesAllowed) return nlohmann::json::parse(line, nullptr, false);
  std::string ascii = line;
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  }
  return nlohmann::json::parse(ascii, nullptr, false);
}

// The string member `key` of an object, or "" when absent or of another type.
inline std::string stringField(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty when every line is a JSON object whose "type" is one of the four
// message kinds; otherwise the first line that is not.
inline std::string checkLines(const std::vector<std::string>& lines, bool rawBytesAllowed) {
  for (const auto& line : lines) {
    const auto message = parseLine(line, rawBytesAllowed);
    const std::string type = message.is_object() ? stringField(message, "type") : std::string();
    if (type != "ready" && type != "result" && type != "event" && type != "log") {
      return "not a protocol line: " + line;
    }
  }
  return {};
}

// Empty when the lines from `from` on hold exactly `expected` answers to
// command lines: results and "unparseable command line" records.
inline std::string checkAnswered(const std::vector<std::string>& lines, std::size_t from,
                                 std::size_t expected, bool rawBytesAllowed) {
  std::size_t answers = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto message = parseLine(lines[i], rawBytesAllowed);
    if (!message.is_object()) continue;
    const std::string type = stringField(message, "type");
    if (type == "result" ||
        (type == "log" && stringField(message, "msg") == "unparseable command line")) {
      ++answers;
    }
  }
  if (answers == expected) return {};
  return std::to_string(answers) + " answers to " + std::to_string(expected) + " lines";
}

}  // namespace tether_fuzz
