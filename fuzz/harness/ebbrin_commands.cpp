// Ebbrin's command intake under fuzzing: lines through drainCommands and
// handle of a started adapter, against the stand-in's default world.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "CanonAdapter.h"
#include "Clock.h"
#include "EDSDK.h"
#include "Wire.h"
#include "edsim/EdsSim.h"
#include "harness.h"
#include "output_checks.h"

namespace tether_fuzz {

namespace {

// More lines add little once a session has been opened, used and closed.
constexpr std::size_t kMaxLines = 32;

// Whether the line is a "download" command, as Ebbrin reads it, whose
// destination lies outside the sandbox.
bool escapesSandbox(const std::string& line) {
  const auto command = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!command.is_object()) return false;
  const auto cmd = command.find("cmd");
  const auto dest = command.find("destDir");
  if (cmd == command.end() || !cmd->is_string() || *cmd != "download") return false;
  if (dest == command.end() || !dest->is_string()) return false;
  return !confinedPath(dest->get<std::string>());
}

// Routes Wire's lines into `lines` while alive.
class Capture {
 public:
  explicit Capture(std::vector<std::string>& lines) {
    previous_ = ebbrin::Wire::setSink([&lines](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines.emplace_back(line);
    });
    previousErr_ = ebbrin::Wire::setErrorSink([](std::string_view) {});
  }
  ~Capture() {
    ebbrin::Wire::setSink(std::move(previous_));
    ebbrin::Wire::setErrorSink(std::move(previousErr_));
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  ebbrin::Wire::Sink previous_;
  ebbrin::Wire::Sink previousErr_;
};

void pump(ebbrin::CanonAdapter& adapter) {
  if (adapter.sdkLoaded) EdsGetEvent();
  adapter.drainCallbacks();
  adapter.drainCommands();
  adapter.tick();
}

}  // namespace

Outcome runEbbrinCommands(std::string_view input) {
  Outcome out;
  const std::string scratch = sandbox();
  Capture capture(out.lines);

  std::string error;
  if (!edsim::reset(edsim::defaultWorld(), &error)) {
    out.problem = "stand-in world rejected: " + error;
    return out;
  }
  edsim::setHoldEvents(true);

  ebbrin::AdapterConfig config;
  config.fallbackDownloadDir = scratch + "/fallback";
  ebbrin::FakeClock clock;
  {
    ebbrin::CanonAdapter adapter(config, clock);
    if (!adapter.start()) {
      out.problem = "adapter did not start";
    } else {
      pump(adapter);  // the first scan finds the body

      std::size_t fed = 0;
      for (std::string& line : splitLines(input)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || escapesSandbox(line)) continue;
        if (++fed > kMaxLines) break;
        const std::size_t before = out.lines.size();
        adapter.enqueueCommands({line});
        pump(adapter);
        const std::string answered = checkAnswered(out.lines, before, /*rawBytesAllowed=*/false);
        if (!answered.empty() && out.problem.empty()) {
          out.problem = answered + " for line: " + line;
        }
        if (adapter.shouldExit) break;
        clock.advance(50);
      }
      // Let every timer run out: shot bundles, the capture deadline and the
      // link check, the transfer backstop.
      for (const double ms : {1300.0, 16000.0, 21000.0}) {
        clock.advance(ms);
        pump(adapter);
      }
    }
    adapter.teardown();
  }

  if (out.problem.empty()) out.problem = checkLines(out.lines, /*rawBytesAllowed=*/false);
  if (out.problem.empty() && (edsim::liveRefs() != 0 || edsim::badReleases() != 0)) {
    out.problem = "handle accounting after teardown: " + edsim::stats().dump();
  }
  edsim::reset();
  clearSandbox();
  return out;
}

}  // namespace tether_fuzz
