// Dwellan's command loop under fuzzing: lines through handleLine with the SDK
// up and no camera on the bus, so only the commands that need no camera act.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <crsdk/CrSdk.h>
#include <crsim/CrSim.h>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "dwellan.h"
#include "harness.h"
#include "output_checks.h"
#include "state.h"
#include "wire.h"

namespace tether_fuzz {

namespace {

constexpr std::size_t kMaxLines = 32;

// Time that moves only by the sleeps and waits asked of it, so no command
// ever waits for real.
class InstantClock final : public dwellan::Clock {
 public:
  std::int64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t ms) override { now_ += ms; }
  bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, std::int64_t deadlineMs,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    if (now_ < deadlineMs) now_ = deadlineMs;
    return pred();
  }

 private:
  std::int64_t now_ = 1'000'000;
};

// Whether the line is a "download" command, as Dwellan reads it, whose
// destination lies outside the sandbox.
bool escapesSandbox(const std::string& line) {
  std::string cmd, dest;
  if (!dwellan::jsonStr(line, "cmd", cmd) || cmd != "download") return false;
  return dwellan::jsonStr(line, "destDir", dest) && !confinedPath(dest);
}

// jsonEscape's output, quoted, must read back as its input. Bytes from 0x80
// up are copied through unchecked, so they are replaced by a letter first.
std::string checkEscape(std::string_view input) {
  std::string ascii(input);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  }
  const std::string quoted = "\"" + dwellan::jsonEscape(ascii) + "\"";
  const auto back = nlohmann::json::parse(quoted, nullptr, false);
  if (!back.is_string() || back.get<std::string>() != ascii) {
    return "jsonEscape does not read back: " + quoted;
  }
  return {};
}

}  // namespace

Outcome runDwellanLines(std::string_view input) {
  Outcome out;
  const std::string spool = sandbox() + "/spool";
  ::mkdir(spool.c_str(), 0700);

  crsim::reset(nlohmann::json{
      {"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", nlohmann::json::array()}}}});
  dwellan::resetState();
  InstantClock clock;
  dwellan::setClock(&clock);
  dwellan::useSpoolDir(spool);
  dwellan::setLineCapture([&out](const std::string& line) { out.lines.push_back(line); });

  if (!SCRSDK::Init(0)) {
    out.problem = "SDK stand-in did not start";
  } else {
    std::size_t fed = 0;
    for (const std::string& line : splitLines(input)) {
      if (escapesSandbox(line)) continue;
      if (++fed > kMaxLines) break;
      const std::size_t before = out.lines.size();
      const auto status = dwellan::handleLine(line);
      if (out.problem.empty()) {
        if (line.empty() && out.lines.size() != before) {
          out.problem = "an empty line was answered";
        } else if (!line.empty()) {
          const std::string answered = checkAnswered(out.lines, before, 1, /*rawBytesAllowed=*/true);
          if (!answered.empty()) out.problem = answered + " for line: " + line;
        }
      }
      if (status) break;  // shutdown: the SDK is already released
    }
    dwellan::teardownAndRelease();
    dwellan::releaseSdk();
  }
  crsim::waitIdle();
  dwellan::setLineCapture(nullptr);
  dwellan::setClock(nullptr);

  if (out.problem.empty()) out.problem = checkLines(out.lines, /*rawBytesAllowed=*/true);
  if (out.problem.empty()) out.problem = checkEscape(input);
  if (out.problem.empty() && (crsim::liveRefs() != 0 || crsim::badReleases() != 0 ||
                              crsim::handleRaces() != 0 || crsim::staleHandleCalls() != 0)) {
    out.problem = "handle accounting after teardown: " + crsim::stats().dump();
  }
  crsim::reset();
  clearSandbox();
  return out;
}

}  // namespace tether_fuzz
