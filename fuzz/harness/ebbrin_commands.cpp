// Ebbrin's command intake under fuzzing: lines through drainCommands and
// handle of a started adapter, against the stand-in's default world. While
// live view runs, a viewer watches its stream, so frames are pulled between
// the commands as they would be for a host.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanonAdapter.h"
#include "Clock.h"
#include "EDSDK.h"
#include "Wire.h"
#include "edsim/EdsSim.h"
#include "harness.h"
#include "loopback.h"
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

// Routes Wire's lines into `lines`, and its notices of messages it could not
// serialise into `notices`, while alive.
class Capture {
 public:
  Capture(std::vector<std::string>& lines, std::string& notices) {
    previous_ = ebbrin::Wire::setSink([&lines](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines.emplace_back(line);
    });
    previousErr_ = ebbrin::Wire::setErrorSink([&notices](std::string_view text) { notices += text; });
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

// A viewer that asks for the live view stream and then reads nothing: enough
// for the server to want frames.
class Viewer {
 public:
  ~Viewer() { close(); }
  // Opens the stream of a running live view once; a problem when its URL is
  // not on the loopback address.
  std::string follow(const ebbrin::CanonAdapter& adapter) {
    if (!adapter.liveView) {
      close();
      return {};
    }
    if (fd_ >= 0) return {};
    const std::string url = adapter.liveView->server->streamUrl();
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return "live view served off the loopback address: " + url;
    const std::size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return "live view URL without a path: " + url;
    std::string why;
    fd_ = connectLoopback(std::stoi(url.substr(prefix.size(), slash - prefix.size())), why);
    if (fd_ < 0) return "cannot reach the live view server at " + url + " (" + why + ")";
    const std::string request = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return "cannot ask for the live view stream";
    }
    // The server takes the request on its own thread.
    for (int i = 0; i < 200 && !adapter.liveView->server->wanted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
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
  std::string notices;
  Capture capture(out.lines, notices);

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

      // The reader queues every complete line it has received before the
      // loop wakes, so lines come in batches, each taken up by one pump; here
      // an empty line (which the reader drops) ends a batch.
      std::vector<std::string> batch;
      std::size_t fed = 0;
      Viewer viewer;
      auto runBatch = [&] {
        if (batch.empty() || adapter.shouldExit) return;
        const std::size_t before = out.lines.size();
        const std::size_t count = batch.size();
        const std::string first = batch.front();
        adapter.enqueueCommands(std::move(batch));
        batch.clear();
        pump(adapter);
        const std::string answered =
            checkAnswered(out.lines, before, count, /*rawBytesAllowed=*/false);
        if (!answered.empty() && out.problem.empty()) {
          out.problem = answered + " for the batch that begins: " + first;
        }
        const std::string watched = viewer.follow(adapter);
        if (!watched.empty() && out.problem.empty()) out.problem = watched;
        clock.advance(50);
      };
      for (std::string& line : splitLines(input)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
          runBatch();
        } else if (!escapesSandbox(line) && ++fed <= kMaxLines) {
          batch.push_back(std::move(line));
        }
      }
      runBatch();
      // Let every timer run out: shot bundles, the capture deadline and the
      // link check, the transfer backstop. After "shutdown" the main loop
      // pumps no more.
      for (const double ms : {1300.0, 16000.0, 21000.0}) {
        if (adapter.shouldExit) break;
        clock.advance(ms);
        pump(adapter);
      }
    }
    adapter.teardown();
  }

  if (out.problem.empty()) out.problem = checkLines(out.lines, /*rawBytesAllowed=*/false);
  // Every text in a message comes from valid JSON input or from the stand-in,
  // so every message must serialise.
  if (out.problem.empty() && !notices.empty()) out.problem = "a message was not written: " + notices;
  if (out.problem.empty() && (edsim::liveRefs() != 0 || edsim::badReleases() != 0)) {
    out.problem = "handle accounting after teardown: " + edsim::stats().dump();
  }
  edsim::reset();
  clearSandbox();
  return out;
}

}  // namespace tether_fuzz
