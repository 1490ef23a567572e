// Ebbrin on libgphoto2 under a long, seeded shoot against the simulated EOS
// body behind the stand-in libusb: releases from the app and from the body's
// button, with the faults a PTP link has: Device Busy (0x2019) answers to the
// event poll, the release, the photo's transfer and setting writes, slow
// operations, the link cut in the middle of a transfer, unplug and replug,
// power off, setting changes on the body, and the helper shut down and
// started again (half of the new processes capture into the host's RAM).
// The host downloads every itemAdded at once. At the end every JPEG the body
// made while a session was open reached the host byte for byte (matched by
// its bytes, as libgphoto2 names RAM captures itself) or came shortly before
// an event that says the body went; after every run the layer freed every
// libgphoto2 object once and the bus holds only the devices that were pulled.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "gphoto2_soak.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

const std::uint32_t kJpeg = kCanonJpeg, kRawJpeg = 0x0060001F;
const char* const kPort = "usb 20/1";

bool isPhotoName(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".JPG") == 0;
}

class EbbrinGphotoSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = seedFromEnv(20240611);
    target = intFromEnv("SOAK_RELEASES", 60);
    rng = Rng(seed);
    dest = root.file("photos");
    std::filesystem::create_directories(dest);
    std::cout << "soak ebbrin-gphoto2: seed " << seed << " (SOAK_SEED), " << target
              << " releases (SOAK_RELEASES)\n";
  }

  std::string where() const { return "[seed " + std::to_string(seed) + ", step " + std::to_string(step) + "]"; }

  void onMessage(const json& m) {
    // A photo libgphoto2 dropped while fetching it into the host's RAM (a
    // busy piece): the layer reports the capture failed, which Ebbrin logs
    // whoever released the shutter.
    if (m.value("type", "") == "log" && m.value("msg", "").rfind("camera reported a capture error", 0) == 0)
      ledger.loss("capture error");
    if (m.value("type", "") != "event") return;
    const std::string ev = m.value("event", "");
    if (ev == "deviceAdded") {
      deviceId = m["device"].value("id", "");
      ++added;
    } else if (ev == "itemAdded") {
      const json& item = m["item"];
      if (isPhotoName(item.value("name", ""))) toDownload.push_back(item.value("id", ""));
    } else if (ev == "itemTransferred") {
      received(m.value("path", ""));  // before the download's result, or from the backstop
    } else if (ev == "deviceRemoved" || ev == "sessionClosed") {
      if (ev == "deviceRemoved" && expectedLosses == 0) ADD_FAILURE() << "the body dropped without a cause " << where();
      if (ev == "deviceRemoved" && expectedLosses > 0) --expectedLosses;
      if (sessionOpen && !shuttingDown) ledger.loss(ev == "deviceRemoved" ? "camera removed" : "session closed");
      sessionOpen = false;
    }
  }

  // A file the host got: it must be one of the body's photos, whole. The
  // host hands it on and keeps no copy.
  void received(const std::string& path) {
    if (!isPhotoName(path)) {
      // A RAW file libgphoto2 fetched into the host's RAM with its JPEG
      // (named by its content), which the backstop keeps at shutdown.
      std::filesystem::remove(path);
      return;
    }
    const auto bytes = readBytes(path);
    const Ledger::Photo* p = bytes ? ledger.deliver(*bytes) : nullptr;
    if (!p) ADD_FAILURE() << path << " is none of the body's photos " << where();
    lastReceived = path;
    std::filesystem::remove(path);
  }

  json control(const json& req) { return soak::control(ctl, req); }

  // The body's files of a release, with the digest of each photo.
  void registerFiles(const json& files) {
    for (const auto& f : files) {
      const std::string name = f.value("name", "");
      int number = 0;
      if (std::sscanf(name.c_str(), "IMG_%d.", &number) == 1) lastNumber = std::max(lastNumber, number);
      lastHandle = std::max(lastHandle, f.value("handle", std::uint64_t{0}));
      if (!isPhotoName(name)) continue;
      const json d = control({{"op", "file"}, {"port", kPort}, {"path", f.value("path", "")}, {"digest", true}});
      ASSERT_EQ(d["ok"], true) << "the body cannot give " << f.dump() << " " << where();
      lastSize = d.value("size", std::uint64_t{0});
      ledger.made({name, d.value("fnv1a64", ""), lastSize, Clock::now(), sessionOpen});
    }
    ++releases;
  }

  void bodyShutter() {
    json r = control({{"op", "shutter"}, {"port", kPort}});
    if (r["ok"] == true) registerFiles(r["files"]);
  }

  // The release an app capture made, once the body has developed it (its
  // handle is newer than any seen); none within `wait` when there was none.
  void awaitRelease(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    do {
      json r = control({{"op", "release"}, {"port", kPort}});
      if (r["ok"] == true && !r["files"].empty() && r["files"][0].value("handle", std::uint64_t{0}) > lastHandle) {
        registerFiles(r["files"]);
        return;
      }
      host->pump(20ms);
    } while (Clock::now() < until);
  }

  // An app capture; a refused one may still have released the shutter.
  std::optional<json> appShutter() {
    if (!sessionOpen) return std::nullopt;
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", deviceId}});
    awaitRelease(r && (*r)["ok"] == true ? 5s : 300ms);
    return r;
  }

  bool openSession() {
    for (int attempt = 0; attempt < 5 && !host->ended(); ++attempt) {
      auto r = host->command({{"cmd", "openSession"}, {"deviceId", deviceId}}, 30s);
      if (r && (*r)["ok"] == true) return sessionOpen = true;
      host->pump(500ms);
    }
    ADD_FAILURE() << "cannot open a session with " << deviceId << " " << where();
    return false;
  }

  void serviceDownloads() {
    while (!toDownload.empty() && !host->ended()) {
      const std::string id = toDownload.front();
      toDownload.pop_front();
      auto r = host->command({{"cmd", "download"}, {"deviceId", deviceId}, {"itemId", id}, {"destDir", dest}}, 60s);
      if (!r) return;
      const std::string path = (*r).value("path", "");
      if ((*r)["ok"] == true && retried.count(id) > 0 && lastReceived != path) {
        received(path);  // the card's copy: no itemTransferred
      } else if ((*r)["ok"] == true) {
        EXPECT_EQ(lastReceived, path) << "no itemTransferred before the result " << where();
      } else if ((*r)["code"] == "DEVICE_BUSY" && sessionOpen && retried.insert(id).second) {
        // A transfer the body refused is spent, but the file is still on
        // the card: the host lists the card and takes it from there.
        auto listing = host->command({{"cmd", "listItems"}, {"deviceId", deviceId}}, 60s);
        EXPECT_TRUE(listing && (*listing)["ok"] == true) << where();
        toDownload.push_back(id);
      }
    }
  }

  // The body leaves the bus (unplugged, powered off, or its link cut in the
  // middle of a transfer) and comes back.
  void loseBody(const char* how) {
    ++tally.faults[how];
    const int addedBefore = added;
    const bool wasOpen = sessionOpen;
    ++expectedLosses;
    if (std::string(how) == "link cut during a transfer") {
      // Within the next photo's transfer (photos differ little in size):
      // the host's download, or libgphoto2's own from the body's RAM.
      if (lastSize == 0) bodyShutter();
      control({{"op", "cut"}, {"port", kPort}, {"bytes", lastSize / 4 + rng.below(lastSize / 2 + 1)}});
      bodyShutter();
      for (int i = 0; i < 200 && sessionOpen; ++i) {
        host->pump(50ms);
        serviceDownloads();
      }
      ++tally.faults["pulled"];
    } else {
      if (rng.chance(0.5)) bodyShutter();  // a photo on its way
      host->pump(std::chrono::milliseconds(rng.below(60)));
      control({{"op", std::string(how) == "power off" ? "powerOff" : "unplug"}, {"port", kPort}});
      if (wasOpen) ++tally.faults["pulled"];
    }
    if (wasOpen) {
      EXPECT_TRUE(host->pumpUntil([&] { return !sessionOpen; }, 10s)) << "loss not announced " << where();
    }
    bodyShutter();  // off the bus: no release
    std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(800)));
    control({{"op", "plug"}, {"body", canonBody(kPort, lastNumber)}});
    lastHandle = 0;  // a body plugged in numbers its objects afresh
    if (!host->pumpUntil([&] { return added > addedBefore; }, 20s)) {
      ADD_FAILURE() << "the body was not announced again " << where();
      return;
    }
    openSession();
  }

  void oneStep() {
    enum { Body, App, BusyEvent, BusyRelease, BusyTransfer, BusyWrite, Slow, Cut, Unplug, Off, Prop, Write, Restart };
    const std::vector<unsigned> weights = {500, 150, 15, 12, 15, 8, 15, 6, 6, 5, 30, 10, 8};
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
        // The event poll is answered busy a few times; the photo still comes.
        ++tally.faults["event poll busy"];
        control({{"op", "fail"}, {"port", kPort}, {"call", "EOS_GetEvent"}, {"code", "0x2019"},
                 {"times", 1 + rng.below(3)}});
        bodyShutter();
        break;
      case BusyRelease: {
        ++tally.faults["release busy"];
        control({{"op", "fail"}, {"port", kPort}, {"call", "EOS_RemoteReleaseOn"}, {"code", "0x2019"}});
        appShutter();
        control({{"op", "fail"}, {"port", kPort}, {"call", "EOS_RemoteReleaseOn"}, {"code", "0x2019"}, {"times", 0}});
        break;
      }
      case BusyTransfer: {
        // The next photo's transfer is answered busy once: from the card
        // (GetObject) or from the body's RAM (GetPartialObject).
        const std::string call = hostOnly ? "GetPartialObject" : "GetObject";
        ++tally.faults["transfer busy"];
        control({{"op", "fail"}, {"port", kPort}, {"call", call}, {"code", "0x2019"}});
        bodyShutter();
        host->pump(50ms);
        serviceDownloads();
        control({{"op", "fail"}, {"port", kPort}, {"call", call}, {"code", "0x2019"}, {"times", 0}});
        break;
      }
      case BusyWrite: {
        ++tally.faults["setting write busy"];
        const std::string iso = std::vector<std::string>{"200", "400", "800"}[rng.below(3)];
        control({{"op", "fail"}, {"port", kPort}, {"call", "EOS_SetDevicePropValueEx"}, {"code", "0x2019"}});
        auto r = host->command({{"cmd", "setSetting"}, {"deviceId", deviceId}, {"setting", "iso"}, {"value", iso}});
        if (r && sessionOpen) {
          const json expected{{"type", "result"}, {"id", (*r)["id"]}, {"ok", false},
                              {"error", "could not set iso to " + iso + ": DEVICE_BUSY"}, {"code", "DEVICE_BUSY"}};
          EXPECT_EQ(*r, expected) << where();
        }
        control({{"op", "fail"}, {"port", kPort}, {"call", "EOS_SetDevicePropValueEx"}, {"code", "0x2019"},
                 {"times", 0}});
        break;
      }
      case Slow: {
        const std::string calls[] = {"EOS_GetEvent", hostOnly ? "GetPartialObject" : "GetObject",
                                     "EOS_RemoteReleaseOn"};
        const std::string call = calls[rng.below(3)];
        ++tally.faults["slow " + call];
        control({{"op", "slow"}, {"port", kPort}, {"call", call}, {"ms", 200 + rng.below(1300)}});
        if (call == "EOS_RemoteReleaseOn") appShutter(); else bodyShutter();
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
        static const std::pair<std::uint32_t, std::vector<std::uint32_t>> props[] = {
            {0x402, {0x48, 0x50, 0x58, 0x60}}, {0x406, {0x68, 0x70, 0x78}}, {0x405, {0x20, 0x28, 0x30}},
            {0x106, {0, 1, 2}}, {0x8, {100, 80, 50, 20}}, {0x100, {kJpeg, kJpeg, kRawJpeg}}};
        const auto& [prop, values] = props[rng.below(6)];
        control({{"op", "set"}, {"port", kPort}, {"prop", prop}, {"value", values[rng.below(values.size())]}});
        break;
      }
      case Write: {
        const std::string iso = std::vector<std::string>{"100", "200", "400", "800"}[rng.below(4)];
        auto r = host->command({{"cmd", "setSetting"}, {"deviceId", deviceId}, {"setting", "iso"}, {"value", iso}});
        if (r && sessionOpen) {
          EXPECT_EQ((*r)["ok"], true) << r->dump() << " " << where();
        }
        break;
      }
      case Restart:
        ++tally.faults["helper shut down and started again"];
        endRun();
        startRun(rng.chance(0.5));
        break;
    }
    host->pump(5ms);
    serviceDownloads();
  }

  // Lets what the body made arrive, or its loss be told.
  void settle() {
    for (int i = 0; i < 200 && !ledger.allResolved() && !host->ended(); ++i) {
      host->pump(50ms);
      serviceDownloads();
    }
  }

  void startRun(bool withHostOnly) {
    ++runs;
    hostOnly = withHostOnly;
    const std::string run = std::to_string(runs);
    const std::string world = testsupport::writeJsonFile(root.file("world" + run + ".json"),
                                                         json{{"canon", {{"bodies", {canonBody(kPort, lastNumber)}}}}});
    std::vector<std::string> args{"--download-dir", root.file("fallback"), "--capture-timeout-ms", "3000"};
    if (hostOnly) args.push_back("--host-only");
    if (const char* t = std::getenv("SOAK_TRACE"); t && *t && std::string(t) != "0")
      args.push_back("--verbose");  // libgphoto2's own log too
    host = std::make_unique<Host>([this](const json& m) { onMessage(m); });
    added = 0;
    expectedLosses = 0;
    lastHandle = 0;
    pulledBefore = tally.faults["pulled"];
    ASSERT_TRUE(host->start({EBBRIN_GPHOTO2_BIN,
                             args,
                             {{"TETHER_SIM_WORLD", world},
                              {"TETHER_SIM_CONTROL", root.file("control" + run + ".sock")},
                              {"TETHER_SIM_REPORT", root.file("report" + run + ".json")},
                              {"TETHER_GPHOTO2_REPORT", root.file("layer" + run + ".json")},
                              {"LD_LIBRARY_PATH", SIMUSB_DIR},
                              {"HOME", root.path()}},
                             {}}));
    ctl.close();
    ASSERT_TRUE(ctl.connect(root.file("control" + run + ".sock")));
    ASSERT_TRUE(host->pumpUntil([&] { return added > 0; }, 20s)) << where();
    ASSERT_TRUE(openSession());
  }

  // Shuts the helper down once what the body made has arrived, and checks
  // what it left.
  void endRun() {
    settle();
    shuttingDown = true;
    auto r = host->command({{"cmd", "shutdown"}}, 30s);
    EXPECT_TRUE(r && (*r)["ok"] == true) << "the helper is gone " << where();
    EXPECT_EQ(host->finish(30s), 0) << where();
    shuttingDown = false;
    sessionOpen = false;
    toDownload.clear();
    const std::string run = std::to_string(runs);
    const json layer = testsupport::parse(testsupport::readFile(root.file("layer" + run + ".json")));
    EXPECT_TRUE(layer.is_object() && layer["liveHandles"] == 0 && layer["badReleases"] == 0 &&
                layer["badFrees"] == 0 && layer["made"] == layer["freed"])
        << "layer report of run " << run << ": " << layer.dump();
    expectCleanExit(*host, root.file("report" + run + ".json"),
                    static_cast<int>(tally.faults["pulled"] - pulledBefore), where());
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
  std::string deviceId;
  std::uint64_t step = 0, releases = 0, lastHandle = 0, lastSize = 0, pulledBefore = 0;
  int added = 0, runs = 0, lastNumber = 0, expectedLosses = 0;
  bool sessionOpen = false, shuttingDown = false, hostOnly = false;
  std::string lastReceived;
  std::deque<std::string> toDownload;
  std::set<std::string> retried;
};

TEST_F(EbbrinGphotoSoak, EveryPhotoDeliveredOrExplained) {
  ASSERT_NO_FATAL_FAILURE(startRun(false));
  const auto t0 = Clock::now();
  while (releases < static_cast<std::uint64_t>(target) && !host->ended()) {
    ++step;
    oneStep();
    if (::testing::Test::HasFatalFailure()) return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  endRun();
  ctl.close();

  tally.releases = releases;
  tally.restarts = static_cast<std::uint64_t>(runs - 1);
  expectEveryPhotoDeliveredOrExplained(tally, ledger, "ebbrin-gphoto2", seed, target, ms,
                                       std::to_string(runs) + " runs");
}

}  // namespace
