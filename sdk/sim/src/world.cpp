/*
 * Loads the JSON description a simulation starts from and reads numbers out of it. loadWorld()
 * uses the file named in the environment, or the caller's default if there is none, and
 * loadWorldFile() reports an unreadable or malformed file through its result. number() is the
 * common base for fields: numberOr() adds a fallback, and parseChoices() uses it for both the
 * property keys and the values in their lists.
 */
#include "sim/world.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

bool parseChoices(const nlohmann::json& field, std::uint64_t maxValue,
                  std::map<std::uint32_t, std::vector<std::uint64_t>>& out, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!field.is_object()) return fail("\"choices\" must be an object of lists by property");
  // Collected apart from out, so a bad entry leaves out untouched. On success the named properties
  // get new lists and the others keep theirs.
  std::map<std::uint32_t, std::vector<std::uint64_t>> parsed;
  for (auto it = field.begin(); it != field.end(); ++it) {
    // JSON keys are strings, so the key is wrapped as one for number(): "0x104" and "260" name the
    // same property.
    auto id = number(nlohmann::json(it.key()));
    if (!id || *id > 0xFFFFFFFFu || !it.value().is_array())
      return fail("bad choices for property " + it.key());
    std::vector<std::uint64_t> values;
    for (const auto& v : it.value()) {
      auto n = number(v);
      if (!n || *n > maxValue) return fail("bad value in the choices for property " + it.key());
      values.push_back(*n);
    }
    parsed[static_cast<std::uint32_t>(*id)] = std::move(values);
  }
  for (auto& [id, values] : parsed) out[id] = std::move(values);
  return true;
}

// An unset variable and an empty one look the same to the caller.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

WorldLoad loadWorldFile(const std::string& path) {
  WorldLoad out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot read world file " + path;
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    out.error = "world file " + path + " is not valid JSON";
    return out;
  }
  if (!parsed.is_object()) {
    out.error = "world file " + path + " is not a JSON object";
    return out;
  }
  out.ok = true;
  out.world = std::move(parsed);
  return out;
}

WorldLoad loadWorld(const nlohmann::json& defaultWorld) {
  std::string path = env("TETHER_SIM_WORLD");
  if (path.empty()) {
    WorldLoad out;
    out.ok = true;
    out.world = defaultWorld;
    return out;
  }
  return loadWorldFile(path);
}

std::optional<std::uint64_t> number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return static_cast<std::uint64_t>(i);  // negative values wrap, as a C cast would
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range is checked before the cast, which is undefined for values that do not fit; NaN
    // fails the first test. 3.0 is accepted, 3.5 is not.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    int base = 10;
    std::size_t start = 0;
    // A bare "0x" is too short for this branch and fails on the x as a decimal digit. A leading
    // zero does not mean octal: "010" is 10.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      start = 2;
    }
    std::uint64_t value = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
      char c = s[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return std::nullopt;
      std::uint64_t next = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      // For "18446744073709551616" the last step wraps to 0, and 0 / 10 no longer gives the
      // previous value.
      if (next / static_cast<std::uint64_t>(base) != value) return std::nullopt;  // overflow
      value = next;
    }
    return value;
  }
  return std::nullopt;
}

// The fallback also covers a value that is present but cannot be read as a number.
std::uint64_t numberOr(const nlohmann::json& obj, const char* key, std::uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  auto n = number(*it);
  return n ? *n : fallback;
}

}  // namespace sim
