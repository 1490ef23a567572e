// Dwellan on libgphoto2 under a long, seeded shoot against the simulated
// Alpha behind the stand-in libusb: mostly the body's own shutter, some app
// releases, with the faults a PTP link has: Device Busy (0x2019) answers to
// the event poll (GetAllDevicePropData), the press, the photo's transfer and
// setting writes, slow operations, the link cut in the middle of a transfer,
// unplug and replug, power off, settings changed on the body, and the host
// restarting the helper (after a shutdown, or a termination signal with
// photos still in the spool, which the next process takes over). The host
// downloads every itemAdded. At the end every JPEG the body made while a
// session was open reached the host byte for byte (matched by its bytes: the
// layer names the files) or came shortly before an event that says the body
// went; every process ended with status 0, the bus's devices closed but the
// pulled ones, and no process left a photo in a spool folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cinttypes>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "gphoto2_soak.h"
#include "sony_world.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

const char* const kDevice = "sony-D12345678";

bool isJpegName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const std::string& s) {
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".jpg") || ends(".jpeg");
}

class DwellanGphotoSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = seedFromEnv(20240611);
    target = intFromEnv("SOAK_RELEASES", 60);
    rng = Rng(seed);
    dest = root.file("photos");
    std::filesystem::create_directories(dest);
    std::filesystem::create_directories(tmpdir());
    std::cout << "soak dwellan-gphoto2: seed " << seed << " (SOAK_SEED), " << target
              << " releases (SOAK_RELEASES)\n";
  }

  std::string where() const {
    return "[seed " + std::to_string(seed) + ", process " + std::to_string(runs) + ", step " + std::to_string(step) +
           "]";
  }
  std::string tmpdir() const { return root.path() + "/tmp"; }

  // The body the world starts with, and plugs back: numbering on past every
  // photo so far, so that no two photos have the same bytes; ISO choices
  // for the host to write.
  json body() const {
    return testsupport::sonyBody({{"nextFrame", nextFrame + 10},
                                  {"choices", {{"0x104", {"0xFFFFFF", 100, 200, 400}}, {"0x108", {0, 17, 19}}}}});
  }

  void onMessage(const json& m) {
    const std::string type = m.value("type", "");
    if (shutdownAnswered) ++linesAfterShutdown;
    if (type == "log") {
      const std::string msg = m.value("msg", "");
      if (msg.size() > 18 && msg.compare(msg.size() - 18, 18, "(host restarts us)") == 0) leaveNotice = msg;
      return;
    }
    if (type != "event") return;
    const std::string ev = m.value("event", "");
    if ((ev == "deviceAdded" || ev == "deviceChanged") && m.contains("device"))
      sessionOpen = m["device"].value("hasOpenSession", false);
    if (ev == "deviceAdded") ++added;
    if (ev == "deviceRemoved") {
      if (expectedLosses == 0 && sessionOpen) ADD_FAILURE() << "the body dropped without a cause " << where();
      if (expectedLosses > 0) --expectedLosses;
      if (sessionOpen) ledger.loss("camera removed");
      sessionOpen = false;
      ++removed;
    }
    if (ev == "itemAdded") {
      const std::string name = m["item"].value("id", "");
      if (isJpegName(name)) toDownload.push_back(name);
    }
  }

  json control(const json& req) { return soak::control(ctl, req); }

  void registerFiles(const json& files) {
    for (const auto& f : files) {
      const std::string name = f.value("name", "");
      std::uint64_t frame = 0;
      if (std::sscanf(name.c_str(), "DSC%" SCNu64 ".", &frame) == 1) nextFrame = std::max(nextFrame, frame + 1);
      lastName = name;
      if (!isJpegName(name)) continue;
      const json d = control({{"op", "file"}, {"name", name}, {"digest", true}});
      ASSERT_EQ(d["ok"], true) << "the body cannot give " << name << " " << where();
      lastSize = d.value("size", std::uint64_t{0});
      ledger.made({name, d.value("fnv1a64", ""), lastSize, Clock::now(), sessionOpen});
    }
    ++releases;
  }

  void bodyShutter() {
    json r = control({{"op", "shutter"}});
    if (r["ok"] == true && !r["files"].empty()) registerFiles(r["files"]);
    host->pump(20ms);
  }

  // An app capture, and the release it made once the body has developed it
  // (a refused press makes none).
  std::optional<json> appShutter() {
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", kDevice}});
    const auto until = Clock::now() + (r && (*r)["ok"] == true ? 5s : 300ms);
    do {
      json rel = control({{"op", "release"}});
      if (rel["ok"] == true && !rel["files"].empty() && rel["files"][0].value("name", "") != lastName) {
        registerFiles(rel["files"]);
        break;
      }
      host->pump(20ms);
    } while (Clock::now() < until);
    return r;
  }

  bool openSession() {
    for (int attempt = 0; attempt < 5 && !host->ended(); ++attempt) {
      auto r = host->command({{"cmd", "openSession"}, {"deviceId", kDevice}}, 30s);
      if (r && (*r)["ok"] == true) return sessionOpen = true;
      host->pump(500ms);
    }
    ADD_FAILURE() << "cannot open a session " << where();
    return false;
  }

  void serviceDownloads() {
    while (!toDownload.empty() && !host->ended()) {
      const std::string name = toDownload.front();
      toDownload.pop_front();
      auto r = host->command({{"cmd", "download"}, {"itemId", name}, {"destDir", dest}});
      if (!r) return;
      if ((*r)["ok"] != true) {
        ADD_FAILURE() << "download " << name << ": " << r->dump() << " " << where();
        continue;
      }
      const std::string path = (*r).value("path", "");
      const auto bytes = readBytes(path);
      const Ledger::Photo* p = bytes ? ledger.deliver(*bytes) : nullptr;
      if (!p) ADD_FAILURE() << name << " at " << path << " is none of the body's photos " << where();
      std::filesystem::remove(path);
    }
  }

  void settle() {
    for (int i = 0; i < 200 && !ledger.allResolved() && !host->ended(); ++i) {
      host->pump(50ms);
      serviceDownloads();
    }
  }

  // The body leaves the bus (unplugged, powered off, or its link cut in the
  // middle of a photo's transfer) and comes back.
  void loseBody(const std::string& how) {
    ++tally.faults[how];
    const int addedBefore = added, removedBefore = removed;
    const bool wasOpen = sessionOpen;
    ++expectedLosses;
    ++pulled;
    if (how == "link cut during a transfer") {
      // Within the next photo's transfer, which libgphoto2 makes itself
      // (photos differ little in size).
      if (lastSize == 0) bodyShutter();
      control({{"op", "cut"}, {"bytes", lastSize / 4 + rng.below(lastSize / 2 + 1)}});
      bodyShutter();
    } else {
      if (rng.chance(0.5)) bodyShutter();  // a photo on its way
      control({{"op", how == "power off" ? "powerOff" : "unplug"}});
    }
    if (wasOpen) {
      EXPECT_TRUE(host->pumpUntil([&] { return removed > removedBefore; }, 10s)) << "loss not announced " << where();
    }
    control({{"op", "shutter"}});  // off the bus: no release
    std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(800)));
    control({{"op", "plug"}, {"body", body()}});
    rawOnly = false;
    if (!host->pumpUntil([&] { return added > addedBefore; }, 20s)) {
      ADD_FAILURE() << "the body was not announced again " << where();
      return;
    }
    host->pump(200ms);
    if (!sessionOpen) openSession();
  }

  void oneStep() {
    enum { Body, App, BusyEvent, BusyPress, BusyTransfer, BusyWrite, Slow, Cut, Unplug, Off, Prop, Restart, Signal };
    const std::vector<unsigned> weights = {600, 100, 15, 10, 15, 5, 15, 5, 6, 5, 30, 5, 5};
    trace("--", "step " + std::to_string(step));
    if (!sessionOpen) openSession();
    switch (rng.pick(weights)) {
      case Body:
        bodyShutter();
        break;
      case App:
        appShutter();
        break;
      case BusyEvent:
        ++tally.faults["event poll busy"];
        control({{"op", "fail"}, {"call", "GetAllDevicePropData"}, {"code", "0x2019"}, {"times", 1 + rng.below(3)}});
        bodyShutter();
        break;
      case BusyPress: {
        // The half press is refused: Dwellan names the failure and lets the
        // button go; the body makes no photo.
        ++tally.faults["press busy"];
        control({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2019"}});
        auto r = appShutter();
        if (r && sessionOpen && !rawOnly) {  // RAW only: refused before any press
          EXPECT_EQ((*r)["code"], "IO_ERROR") << r->dump() << " " << where();
          EXPECT_EQ((*r).value("error", "").rfind("shutter press failed (", 0), 0u) << r->dump() << " " << where();
        }
        control({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2019"}, {"times", 0}});
        bodyShutter();  // the button was let go: the body's own shutter works
        break;
      }
      case BusyTransfer:
        ++tally.faults["transfer busy"];
        control({{"op", "fail"}, {"call", "GetObject"}, {"code", "0x2019"}});
        bodyShutter();
        host->pump(300ms);
        control({{"op", "fail"}, {"call", "GetObject"}, {"code", "0x2019"}, {"times", 0}});
        break;
      case BusyWrite: {
        ++tally.faults["setting write busy"];
        const std::uint64_t iso = control({{"op", "property"}, {"prop", "0x104"}}).value("value", std::uint64_t{0});
        const std::string value = iso == 400 ? "200" : "400";
        control({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2019"}, {"times", 1000}});
        auto r = host->command({{"cmd", "setSetting"}, {"setting", "iso"}, {"value", value}}, 30s);
        control({{"op", "fail"}, {"call", "SetControlDeviceB"}, {"code", "0x2019"}, {"times", 0}});
        if (r && sessionOpen) {
          const json expected{{"type", "result"}, {"id", (*r)["id"]}, {"ok", false},
                              {"error", "the camera refused iso " + value + " (0x8402)"}, {"code", "DEVICE_BUSY"}};
          EXPECT_EQ(*r, expected) << where();
        }
        break;
      }
      case Slow: {
        static const char* const calls[] = {"GetAllDevicePropData", "GetObject", "SetControlDeviceB"};
        const std::string call = calls[rng.below(3)];
        ++tally.faults["slow " + call];
        control({{"op", "slow"}, {"call", call}, {"ms", 200 + rng.below(1300)}});
        if (call == "SetControlDeviceB") appShutter(); else bodyShutter();
        break;
      }
      case Cut:
        loseBody("link cut during a transfer");
        break;
      case Unplug:
        loseBody("unplug");
        break;
      case Off:
        loseBody("power off");
        break;
      case Prop: {
        ++tally.faults["setting changed on the body"];
        static const std::uint32_t props[] = {0x100, 0x104, 0x108, 0x106};
        const std::uint32_t prop = props[rng.below(4)];
        std::uint64_t value = std::vector<std::uint64_t>{280, 400, 560}[rng.below(3)];
        if (prop == 0x104) value = std::vector<std::uint64_t>{100, 200, 400}[rng.below(3)];
        if (prop == 0x108) value = std::vector<std::uint64_t>{0, 17, 19}[rng.below(3)];
        if (prop == 0x106) value = std::vector<std::uint64_t>{1, 1, 1, 3, 3, 2}[rng.below(6)];
        control({{"op", "set"}, {"prop", prop}, {"value", value}});
        if (prop == 0x106) rawOnly = value == 2;
        break;
      }
      case Restart:
        ++tally.faults["helper shut down and started again"];
        endRun(false);
        startRun();
        break;
      case Signal:
        // The host ends the helper with photos in the spool it has not
        // fetched; the next process takes them over.
        ++tally.faults["SIGTERM with photos in the spool"];
        endRun(true);
        startRun();
        break;
    }
    serviceDownloads();
  }

  void startRun() {
    ++runs;
    const std::string run = std::to_string(runs);
    testsupport::writeJsonFile(root.file("world" + run + ".json"), testsupport::sonyWorld({body()}));
    host = std::make_unique<Host>([this](const json& m) { onMessage(m); });
    added = removed = expectedLosses = linesAfterShutdown = 0;
    pulled = 0;
    shutdownAnswered = false;
    sessionOpen = rawOnly = false;
    leaveNotice.clear();
    testsupport::SpawnOptions o;
    o.binary = DWELLAN_GPHOTO2_BIN;
    o.env = {{"TETHER_SIM_WORLD", root.file("world" + run + ".json")},
             {"TETHER_SIM_CONTROL", root.file("control" + run + ".sock")},
             {"TETHER_SIM_REPORT", root.file("report" + run + ".json")},
             {"TMPDIR", tmpdir()},
             {"LD_LIBRARY_PATH", SIMUSB_DIR},
             {"HOME", root.path()}};
    ASSERT_TRUE(host->start(o)) << "no ready line " << where();
    ctl.close();
    ASSERT_TRUE(ctl.connect(root.file("control" + run + ".sock"))) << where();
    ASSERT_TRUE(host->pumpUntil([&] { return added > 0; }, 20s)) << "camera never announced " << where();
    ASSERT_TRUE(openSession());
    settle();  // photos a process before left in its spool
  }

  // Ends the process as the host does: with "shutdown" once what the body
  // made has arrived, or with SIGTERM before the host fetched it.
  void endRun(bool signal) {
    if (!host->ended()) {
      if (signal) {
        // Everything before is delivered; the last photo waits in the spool.
        settle();
        bodyShutter();
        host->pumpUntil([&] { return !toDownload.empty(); }, 5s);
        host->process().sendSignal(SIGTERM);
      } else {
        settle();
        auto r = host->command({{"cmd", "shutdown"}}, 30s);
        EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        shutdownAnswered = true;
      }
    }
    toDownload.clear();
    EXPECT_EQ(host->finish(30s), 0) << (leaveNotice.empty() ? "" : leaveNotice + " ") << where();
    EXPECT_EQ(linesAfterShutdown, 0) << "lines after the shutdown result " << where();
    const std::string run = std::to_string(runs);
    expectCleanExit(*host, root.file("report" + run + ".json"), pulled, where());
  }

  TempDir root;
  std::string dest;
  std::uint64_t seed = 0;
  int target = 0;
  Rng rng{0};
  Tally tally;
  Ledger ledger;
  std::unique_ptr<Host> host;
  ControlClient ctl;
  std::uint64_t step = 0, releases = 0, lastSize = 0, nextFrame = 1;
  std::string lastName, leaveNotice;
  int added = 0, removed = 0, runs = 0, expectedLosses = 0, pulled = 0, linesAfterShutdown = 0;
  bool sessionOpen = false, shutdownAnswered = false, rawOnly = false;
  std::deque<std::string> toDownload;
};

TEST_F(DwellanGphotoSoak, EveryPhotoDeliveredOrExplained) {
  ASSERT_NO_FATAL_FAILURE(startRun());
  const auto t0 = Clock::now();
  while (releases < static_cast<std::uint64_t>(target)) {
    if (host->ended()) {
      // Left by itself: the host starts it again.
      ledger.loss("the helper left: " + leaveNotice);
      ++tally.faults["helper left by itself"];
      endRun(false);
      ASSERT_NO_FATAL_FAILURE(startRun());
    }
    ++step;
    oneStep();
    if (::testing::Test::HasFatalFailure()) return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  endRun(false);
  ctl.close();

  tally.releases = releases;
  tally.restarts = static_cast<std::uint64_t>(runs - 1);
  expectEveryPhotoDeliveredOrExplained(tally, ledger, "dwellan-gphoto2", seed, target, ms,
                                       std::to_string(runs) + " processes");
  // The last process ended cleanly: nothing waits in any spool folder.
  for (const auto& entry : listDir(tmpdir()))
    for (const auto& file : listDir(tmpdir() + "/" + entry))
      if (isJpegName(file)) ADD_FAILURE() << "left in " << entry << ": " << file;
}

}  // namespace
