// Ebbrin's option parsing under fuzzing.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "Options.h"
#include "harness.h"

namespace tether_fuzz {

namespace {

constexpr std::size_t kMaxArgs = 64;

std::vector<std::string> splitArgs(std::string_view input) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < input.size() && args.size() < kMaxArgs) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) {
      args.emplace_back(input.substr(start));
      break;
    }
    args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Outcome runEbbrinOptions(std::string_view input) {
  Outcome out;
  (void)sandbox();  // TMPDIR names the scratch directory: the default directory needs no disk
  const std::vector<std::string> args = splitArgs(input);
  std::ostringstream err;
  const ebbrin::AdapterConfig config = ebbrin::parseArguments(args, err);

  const std::string text = err.str();
  std::istringstream warnings(text);
  for (std::string line; std::getline(warnings, line);) out.lines.push_back(line);
  if (!text.empty() && text.back() != '\n') {
    out.problem = "standard error does not end with a line feed";
    return out;
  }
  // Each warning is one line unless an argument holds a line feed itself.
  bool plainArgs = true;
  for (const auto& a : args) plainArgs = plainArgs && a.find('\n') == std::string::npos;
  for (std::size_t i = 0; plainArgs && i < out.lines.size(); ++i) {
    const std::string& line = out.lines[i];
    const bool unknown = startsWith(line, "ignoring unknown argument ");
    // A missing value stops the parsing, so it can only be the last warning;
    // an empty download directory or network camera is warned about the
    // same way, anywhere.
    const bool lastMissing = i + 1 == out.lines.size() && startsWith(line, "--") &&
                             endsWith(line, " needs a value");
    const bool emptyDir = line == "--download-dir needs a value" || line == "--network-camera needs a value";
    if (!unknown && !lastMissing && !emptyDir) {
      out.problem = "unexpected warning: " + line;
      return out;
    }
  }
  if (config.fallbackDownloadDir.empty()) {
    out.problem = "no fallback download directory";
    return out;
  }
  for (const double ms : {config.bundleWindowMs, config.transferGraceMs, config.captureTimeoutMs,
                          config.listRescanMs}) {
    if (!std::isfinite(ms)) {
      out.problem = "a millisecond setting is not finite";
      return out;
    }
  }
  if (const auto n = ebbrin::parseNumber(input)) {
    const char first = input.front();
    if (!std::isfinite(*n) || first == ' ' || (first >= '\t' && first <= '\r')) {
      out.problem = "a number was read from white space or is not finite";
    }
  }
  return out;
}

}  // namespace tether_fuzz
