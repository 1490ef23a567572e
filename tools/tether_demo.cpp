// tether-demo: plays the host application against both helpers.
//
// Starts Ebbrin and Dwellan one after the other, as the desktop application
// does, against the simulated cameras; opens a session, fires one picture from
// the app and one from the body's own shutter button (through the control
// socket), downloads every JPEG that is announced into the photos directory,
// and shows each protocol line as it passes.
//
//   tether-demo --ebbrin PATH --dwellan PATH --photos DIR [--quiet]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "helper_process.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

bool g_quiet = false;

struct Failure {
  std::string what;
};

class Host {
 public:
  Host(std::string name, std::string binary, std::string controlPath)
      : name_(std::move(name)), binary_(std::move(binary)), control_(std::move(controlPath)) {}

  void start() {
    testsupport::SpawnOptions opt;
    opt.binary = binary_;
    opt.env["TETHER_SIM_CONTROL"] = control_;
    opt.unsetEnv = {"TETHER_SIM_WORLD", "TETHER_SIM_REPORT"};
    if (!proc_.start(opt)) throw Failure{"cannot start " + binary_};
    await([](const json& m) { return m.value("type", "") == "ready"; }, 10s, "the ready line");
  }

  // Reads lines, showing each, until one satisfies `pred`.
  json await(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout,
             const std::string& what) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (pred(*it)) {
        json m = *it;
        backlog_.erase(it);
        return m;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Failure{name_ + ": no " + what + " within " + std::to_string(timeout.count()) + " ms"};
      auto line = proc_.readLine(left);
      if (!line) {
        if (proc_.waitExit(0ms)) throw Failure{name_ + " ended while waiting for " + what};
        continue;
      }
      show("→", *line);
      json m = testsupport::parse(*line);
      if (!m.is_object()) throw Failure{name_ + " wrote a line that is not JSON: " + *line};
      if (pred(m)) return m;
      if (m.value("type", "") == "event" && m.value("event", "") == "itemAdded") backlog_.push_back(m);
    }
  }

  json command(json cmd, std::chrono::milliseconds timeout = 10s) {
    std::int64_t id = nextId_++;
    cmd["id"] = id;
    std::string line = cmd.dump();
    show("←", line);
    if (!proc_.writeLine(line)) throw Failure{name_ + ": cannot write to its standard input"};
    json r = await([id](const json& m) { return m.value("type", "") == "result" && m.value("id", -1) == id; },
                   timeout, "result for " + cmd.value("cmd", std::string()));
    if (!r.value("ok", false) && cmd.value("cmd", "") != "shutdown")
      throw Failure{name_ + ": " + cmd.value("cmd", std::string()) + " failed: " + r.value("error", std::string())};
    return r;
  }

  json event(const std::string& name, std::chrono::milliseconds timeout) {
    return await([&](const json& m) { return m.value("type", "") == "event" && m.value("event", "") == name; },
                 timeout, "\"" + name + "\" event");
  }

  void pressBodyShutter() {
    testsupport::ControlClient c;
    if (!c.connect(control_, 5s)) throw Failure{name_ + ": cannot reach the simulated camera at " + control_};
    json req = {{"op", "shutter"}};
    show("⏺", "body shutter button pressed (" + req.dump() + ")");
    auto a = c.request(req);
    if (!a || !a->value("ok", false)) throw Failure{name_ + ": the simulated body refused the shutter"};
  }

  int finish() {
    command({{"cmd", "shutdown"}});
    auto st = proc_.waitExit(10s);
    if (!st) throw Failure{name_ + " did not exit after shutdown"};
    return *st;
  }

  void show(const char* arrow, const std::string& line) const {
    if (!g_quiet) std::printf("%-7s %s %s\n", name_.c_str(), arrow, line.c_str());
    std::fflush(stdout);
  }

 private:
  std::string name_, binary_, control_;
  testsupport::HelperProcess proc_;
  std::deque<json> backlog_;
  std::int64_t nextId_ = 1;
};

// Downloads the JPEG announced by an "itemAdded" event; returns the path written.
std::string fetch(Host& host, const json& added, const std::string& deviceId, const std::string& dir) {
  const json& item = added["item"];
  json r = host.command({{"cmd", "download"}, {"deviceId", deviceId}, {"itemId", item["id"]}, {"destDir", dir}}, 20s);
  std::string path = r.value("path", std::string());
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || static_cast<std::int64_t>(size) != r.value("bytes", std::int64_t{-1}))
    throw Failure{"download answered " + path + " but the file there does not match"};
  return path;
}

int runOne(const std::string& name, const std::string& binary, const std::string& control,
           const std::string& photos, std::vector<std::string>& delivered) {
  Host host(name, binary, control);
  host.start();
  json added = host.event("deviceAdded", 15s);
  std::string deviceId = added["device"].value("id", std::string());
  host.command({{"cmd", "openSession"}, {"deviceId", deviceId}}, 20s);

  host.command({{"cmd", "takePicture"}, {"deviceId", deviceId}}, 20s);
  delivered.push_back(fetch(host, host.event("itemAdded", 15s), deviceId, photos));

  host.pressBodyShutter();
  delivered.push_back(fetch(host, host.event("itemAdded", 15s), deviceId, photos));
  return host.finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::string ebbrin, dwellan, photos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tether-demo: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--ebbrin") ebbrin = value();
    else if (a == "--dwellan") dwellan = value();
    else if (a == "--photos") photos = value();
    else if (a == "--quiet") g_quiet = true;
    else {
      std::fprintf(stderr, "usage: tether-demo --ebbrin PATH --dwellan PATH --photos DIR [--quiet]\n");
      return 2;
    }
  }
  if (ebbrin.empty() || dwellan.empty() || photos.empty()) {
    std::fprintf(stderr, "usage: tether-demo --ebbrin PATH --dwellan PATH --photos DIR [--quiet]\n");
    return 2;
  }
  auto started = std::chrono::steady_clock::now();
  testsupport::TempDir scratch;
  std::vector<std::string> delivered;
  try {
    for (auto [name, binary] : {std::pair{std::string("ebbrin"), ebbrin}, std::pair{std::string("dwellan"), dwellan}}) {
      std::string dir = photos + "/" + (name == "ebbrin" ? "canon" : "sony");
      fs::remove_all(dir);
      fs::create_directories(dir);
      int status = runOne(name, binary, scratch.file(name + ".sock"), fs::absolute(dir).string(), delivered);
      if (status != 0) throw Failure{name + " exited with status " + std::to_string(status)};
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "tether-demo: FAILED: %s\n", f.what.c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\n");
  for (const auto& p : delivered) std::printf("delivered %s\n", p.c_str());
  std::printf("demo: %zu photos delivered in %.1f s (Canon and Sony, each one fired from the app and one from the body) into %s\n",
              delivered.size(), secs, photos.c_str());
  return 0;
}
