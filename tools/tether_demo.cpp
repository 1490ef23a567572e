// tether-demo: plays the host application against both helpers.
//
// Starts Ebbrin and Dwellan one after the other, as the desktop application
// does, against the simulated cameras; opens a session, fires one picture from
// the app and one from the body's own shutter button (through the control
// socket), downloads every JPEG that is announced into the photos directory,
// watches a few frames of live view, and shows each protocol line as it passes.
//
//   tether-demo --ebbrin PATH --dwellan PATH --photos DIR [--quiet]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_session.h"
#include "http_client.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the same scripted session against each helper in turn and stops at the first failure. main
// parses the arguments, empties a picture directory per helper and hands a fresh Run to runOne,
// which starts the helper, opens a session, takes and fetches two pictures and shuts it down. The
// steps share that Run: they send commands through its host and leave the reason for a failure in
// its error, which main prints. Delivered paths and live-view reports gather in two lists for the
// closing summary.
const char* kUsage = "usage: tether-demo --ebbrin PATH --dwellan PATH --photos DIR [--quiet]\n";

struct Run {
  std::string name;
  testsupport::HostSession host;
  std::string error;

  // Always returns false, so a bool step can return the call itself; steps that return an optional
  // use the comma operator to record the reason and then yield nullopt.
  bool fail(const std::string& why) {
    error = name + ": " + why;
    return false;
  }
  std::optional<json> ok(json cmd, std::chrono::milliseconds timeout = 20s) {
    // Copied out before cmd is moved into the host, because the failure message below still needs
    // the name.
    std::string what = cmd.value("cmd", std::string());
    auto r = host.command(std::move(cmd), timeout);
    // No answer at all is reported with the host's error; an answer that says no is reported with
    // the helper's own.
    if (!r) return fail(host.error()), std::nullopt;
    if (!r->value("ok", false)) return fail(what + " failed: " + r->value("error", std::string())), std::nullopt;
    return r;
  }
};

// Downloads the JPEG announced by the next "itemAdded" event; the path written.
std::optional<std::string> fetchNext(Run& run, const std::string& deviceId, const std::string& dir) {
  auto added = run.host.event("itemAdded", 15s);
  if (!added) return run.fail(run.host.error()), std::nullopt;
  auto r = run.ok({{"cmd", "download"}, {"deviceId", deviceId}, {"itemId", (*added)["item"]["id"]}, {"destDir", dir}});
  if (!r) return std::nullopt;
  std::string path = r->value("path", std::string());
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // ec must be tested first: a failed file_size returns the largest unsigned value, which becomes
  // -1 in the cast and would equal the default used when "bytes" is missing.
  if (ec || static_cast<std::int64_t>(size) != r->value("bytes", std::int64_t{-1}))
    return run.fail("download answered " + path + " but the file there does not match"), std::nullopt;
  return path;
}

// Returns once the body has accepted the press; the picture itself arrives later as an "itemAdded"
// event, which the caller collects with fetchNext.
bool pressBodyShutter(Run& run, const std::string& control) {
  testsupport::ControlClient c;
  if (!c.connect(control, 5s)) return run.fail("cannot reach the simulated camera at " + control);
  json req = {{"op", "shutter"}};
  std::printf("%-7s ** the body's own shutter button: %s\n", run.name.c_str(), req.dump().c_str());
  auto a = c.request(req);
  if (!a || !a->value("ok", false)) return run.fail("the simulated body refused the shutter");
  return true;
}

// Starts live view, reads a few frames from its stream as a viewer would,
// reports the rate seen, and stops it.
bool watchLiveView(Run& run, const std::string& deviceId, std::string& report) {
  auto started = run.ok({{"cmd", "startLiveView"}, {"deviceId", deviceId}});
  if (!started) return false;
  testsupport::MjpegViewer viewer;
  // One frame is read and dropped before the clock starts, so connecting and waiting for the first
  // picture do not lower the measured rate.
  if (!viewer.open(started->value("url", std::string())) || !viewer.next(5s))
    return run.fail("no live view frame from " + started->value("url", std::string()));
  constexpr int kFrames = 30;
  auto t0 = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto frame = viewer.next(5s);
    // An empty part fails this comparison too, so each frame counted begins with the JPEG start
    // marker.
    if (!frame || frame->compare(0, 2, "\xFF\xD8") != 0) return run.fail("live view stream broke off: " + viewer.error());
    bytes += frame->size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[160];
  // For example, 30 frames totalling 3072000 bytes in 1.50 s print as 20.0 fps and 100 KB each.
  std::snprintf(line, sizeof line, "%s live view: %d frames in %.2f s (%.1f fps, %.0f KB each)", run.name.c_str(), kFrames,
                secs, kFrames / secs, bytes / 1024.0 / kFrames);
  report = line;
  std::printf("%-7s ** %s\n", run.name.c_str(), line);
  // The viewer is still connected while the stop command runs; it is destroyed only after the
  // answer is in.
  return run.ok({{"cmd", "stopLiveView"}, {"deviceId", deviceId}}).has_value();
}

bool runOne(Run& run, const std::string& binary, const std::string& control, const std::string& photos,
            std::vector<std::string>& delivered, std::vector<std::string>& liveViews) {
  testsupport::SpawnOptions opt;
  opt.binary = binary;
  opt.env["TETHER_SIM_CONTROL"] = control;
  opt.unsetEnv = {"TETHER_SIM_WORLD", "TETHER_SIM_REPORT"};
  if (!run.host.start(opt)) return run.fail(run.host.error());
  auto added = run.host.event("deviceAdded", 15s);
  if (!added) return run.fail(run.host.error());
  std::string deviceId = (*added)["device"].value("id", std::string());
  if (!run.ok({{"cmd", "openSession"}, {"deviceId", deviceId}})) return false;

  // Each picture is fetched before the next is fired, so the "itemAdded" event that fetchNext
  // takes belongs to the shot just made.
  if (!run.ok({{"cmd", "takePicture"}, {"deviceId", deviceId}})) return false;
  auto first = fetchNext(run, deviceId, photos);
  if (!first) return false;
  delivered.push_back(*first);

  if (!pressBodyShutter(run, control)) return false;
  auto second = fetchNext(run, deviceId, photos);
  if (!second) return false;
  delivered.push_back(*second);

  if (run.name == "dwellan") {
    std::string report;
    if (!watchLiveView(run, deviceId, report)) return false;
    liveViews.push_back(report);
  }

  // An empty status means the host could not report an exit; a nonzero one means the helper ended
  // but reported failure. Both fail the run, even though the pictures have already arrived.
  auto status = run.host.shutdown();
  if (!status) return run.fail(run.host.error());
  if (*status != 0) return run.fail("exited with status " + std::to_string(*status));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ebbrin, dwellan, photos;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool valued = a == "--ebbrin" || a == "--dwellan" || a == "--photos";
    // Checked before any branch advances i, so argv[++i] below stays within the arguments. Wrong
    // usage exits with 2, a failed run with 1.
    if (valued && i + 1 >= argc) {
      std::fprintf(stderr, "tether-demo: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    if (a == "--ebbrin") ebbrin = argv[++i];
    else if (a == "--dwellan") dwellan = argv[++i];
    else if (a == "--photos") photos = argv[++i];
    else if (a == "--quiet") quiet = true;
    else {
      std::fprintf(stderr, "tether-demo: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // An option given an empty value is treated like one left out.
  if (ebbrin.empty() || dwellan.empty() || photos.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  auto started = std::chrono::steady_clock::now();
  testsupport::TempDir scratch;
  std::vector<std::string> delivered, liveViews;
  const std::pair<const char*, std::string> helpers[] = {{"ebbrin", ebbrin}, {"dwellan", dwellan}};
  for (const auto& [name, binary] : helpers) {
    // Declared inside the loop, so the first helper's host is gone before the second helper
    // starts.
    Run run{name, {}, {}};
    if (!quiet)
      run.host.setObserver([&run](const char* dir, const std::string& line) {
        // Padding to seven columns, the length of "dwellan", lines up the output of both helpers.
        // The flush after it shows each line at once even when standard output is a pipe.
        std::printf("%-7s %s %s\n", run.name.c_str(), dir, line.c_str());
        std::fflush(stdout);
      });
    std::string dir = photos + "/" + (std::string(name) == "ebbrin" ? "canon" : "sony");
    std::error_code ec;
    // Deletes whatever an earlier run left in this helper's subdirectory, so it ends up holding
    // this run's pictures only. Other entries in the photos directory are untouched.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    // The directory is made absolute because it is sent to the helper as "destDir", and its
    // meaning must not depend on the helper's working directory.
    if (!runOne(run, binary, scratch.file(std::string(name) + ".sock"), fs::absolute(dir).string(), delivered, liveViews)) {
      std::fprintf(stderr, "tether-demo: FAILED: %s\n", run.error.c_str());
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\n");
  for (const auto& p : delivered) std::printf("delivered %s\n", p.c_str());
  for (const auto& l : liveViews) std::printf("%s\n", l.c_str());
  // This stays the last line printed, and its beginning stays fixed, because the test of the demo
  // matches "demo: 4 photos delivered in " against the final line.
  std::printf("demo: %zu photos delivered in %.1f s (Canon and Sony, one fired from the app and one from the body each) into %s\n",
              delivered.size(), secs, photos.c_str());
  return 0;
}
