// The "id" of a command line, read from the number as it was written.
#include "CommandId.h"

#include <string>

namespace ebbrin {

namespace {

// Finds the text of the top-level "id" member's number, when that number is
// not an integer in JSON's reading (a fraction or an exponent was written,
// or it is beyond 64 bits). Like the parsed object, the last "id" wins.
class IdText {
 public:
  using string_t = Json::string_t;
  std::optional<std::string> text;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const string_t& written) {
    const bool id = idNext_;
    value();
    if (id) text = written;
    return true;
  }
  bool string(string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    value();
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return start_object(0); }
  bool end_array() { return end_object(); }
  bool key(string_t& name) {
    idNext_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value() {
    if (idNext_) text.reset();
    idNext_ = false;
    return true;
  }
  int depth_ = 0;
  bool idNext_ = false;
};

}  // namespace

std::optional<std::int64_t> exactInteger(std::string_view number) {
  // JSON's grammar: -?digits(.digits)?([eE][+-]?digits)?
  std::size_t at = 0;
  const bool negative = !number.empty() && number[0] == '-';
  if (negative) ++at;
  std::string digits;
  long long exponent = 0;
  for (; at < number.size() && number[at] >= '0' && number[at] <= '9'; ++at) digits += number[at];
  if (at < number.size() && number[at] == '.') {
    for (++at; at < number.size() && number[at] >= '0' && number[at] <= '9'; ++at) {
      digits += number[at];
      --exponent;
    }
  }
  if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
    ++at;
    bool minus = false;
    if (at < number.size() && (number[at] == '+' || number[at] == '-')) minus = number[at++] == '-';
    long long written = 0;
    for (; at < number.size() && number[at] >= '0' && number[at] <= '9'; ++at) {
      if (written < 1000000) written = written * 10 + (number[at] - '0');
    }
    exponent += minus ? -written : written;
  }
  if (at != number.size() || digits.empty()) return std::nullopt;

  // The value is digits x 10^exponent.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return std::nullopt;  // a fraction remains
  if (static_cast<long long>(digits.size()) + exponent > 19) return std::nullopt;
  std::uint64_t magnitude = 0;  // below 10^19, so within 64 bits
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (long long i = 0; i < exponent; ++i) magnitude *= 10;
  constexpr std::uint64_t kMax = 9223372036854775807u;
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> commandIdOf(const Json& id, std::string_view line) {
  if (id.is_number_unsigned()) {
    const auto u = id.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (!id.is_number_float()) return std::nullopt;
  // The parsed double may be a rounding of what was written: read the text.
  IdText found;
  if (!Json::sax_parse(line, &found) || !found.text) return std::nullopt;
  return exactInteger(*found.text);
}

}  // namespace ebbrin
