// Ebbrin under a long, seeded shoot: releases from the app and from the
// body's own button, with unplugs, power-offs, the link dropping in the middle
// of transfers, busy shutter answers, capture errors and time-outs, autofocus
// failures, property changes and card listings in between. The host downloads
// every itemAdded at once. At the end every JPEG-class file the body made
// while a session was open reached the host byte for byte or was announced as
// lost (the camera removed, the session closed), the item table stayed
// bounded, and the stand-in holds no handle.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "soak_support.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

const char* const kDevice = "canon-usb20-1";
const std::uint32_t kJpeg = 0x0010000F, kRawJpeg = 0x0060001F, kHeif = 0x0080000F, kRawOnly = 0x0060000F;

// The body; `lastNumber` seeds its card so that a body plugged back in goes
// on numbering where the one before stopped, as a real card does.
json canonBody(int lastNumber) {
  json files = json::array({{{"path", "DCIM/100CANON/"}}});
  if (lastNumber > 0) {
    char name[64];
    std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_%04d.JPG", lastNumber);
    files.push_back({{"path", name}, {"group", 0}, {"time", 1765000000}});
  }
  return json{{"port", "usb 20/1"},
              {"description", "Canon EOS R6"},
              {"productName", "Canon EOS R6"},
              {"serial", "083021001234"},
              {"firmware", "1.8.1"},
              {"props",
               {{"0xB", 1}, {"0x100", kJpeg}, {"0x402", "0x48"}, {"0x406", "0x68"}, {"0x405", "0x20"},
                {"0x400", 3}, {"0x106", 0}, {"0x8", 100}, {"0x40A", 950}}},
              {"card", json::array({{{"label", "SD1"}, {"files", files}}})}};
}

bool isPhotoName(const std::string& name) {
  auto ends = [&](const char* s) {
    const std::size_t n = std::char_traits<char>::length(s);
    return name.size() > n && name.compare(name.size() - n, n, s) == 0;
  };
  return ends(".JPG") || ends(".HIF");
}

struct Photo {
  std::string volume, path, name;
  std::uint64_t size = 0;
  Clock::time_point releasedAt;  // when the body made it
  bool inSession = false;        // the host had a session open then
  enum class State { Made, Announced, Delivered, Failed } state = State::Made;
  std::string itemId, failure;
  int session = 0;  // the session that announced it
};

class EbbrinSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = seedFromEnv(20240611);
    target = intFromEnv("SOAK_RELEASES", 400);
    calm = intFromEnv("SOAK_CALM", 0);
    std::cout << "soak ebbrin: seed " << seed << " (SOAK_SEED), " << target << " releases (SOAK_RELEASES), "
              << calm << " calm releases (SOAK_CALM)\n";
    rng = Rng(seed);
  }

  std::string where() const {
    return "[seed " + std::to_string(seed) + ", step " + std::to_string(step) + "]";
  }

  void onMessage(const json& m) {
    if (m["type"] != "event") return;
    const std::string ev = m.value("event", "");
    if (ev == "itemAdded") {
      const json& item = m["item"];
      auto it = photos.find(item.value("name", ""));
      if (it == photos.end()) {
        ADD_FAILURE() << "itemAdded for a file no release made: " << m.dump() << " " << where();
        return;
      }
      it->second.state = Photo::State::Announced;
      it->second.itemId = item.value("id", "");
      it->second.session = sessions;
      EXPECT_EQ(item.value("sizeBytes", std::uint64_t{0}), it->second.size) << where();
      toDownload.push_back(it->first);
      ++outstanding;
    } else if (ev == "deviceRemoved" || ev == "sessionClosed") {
      sessionOpen = false;
      losses.emplace_back(Clock::now(), ev == "deviceRemoved" ? "camera removed" : "session closed");
    } else if (ev == "deviceAdded") {
      ++added;
    } else if (ev == "state") {
      // The reason for a removal follows it as the detail of "recovering".
      if (m.value("state", "") == "recovering" && !losses.empty() && losses.back().second == "camera removed")
        losses.back().second += ": " + m.value("detail", std::string("?"));
    } else if (ev == "captureFailed") {
      ++captureFailures;
    }
  }

  json control(const json& req) {
    trace("ctl", req.dump());
    auto r = ctl.request(req, 30s);
    return r ? *r : json{{"ok", false}, {"error", "no answer"}};
  }

  void registerFiles(const json& files) {
    for (const auto& f : files) {
      const std::string name = f.value("name", "");
      int number = 0;
      if (std::sscanf(name.c_str(), "IMG_%d.", &number) == 1) lastNumber = std::max(lastNumber, number);
      if (!isPhotoName(name) || photos.count(name)) continue;
      Photo p;
      p.volume = f.value("volume", "");
      p.path = f.value("path", "");
      p.name = name;
      p.size = f.value("size", std::uint64_t{0});
      p.releasedAt = Clock::now();
      p.inSession = sessionOpen;
      photos.emplace(name, p);
    }
    ++releases;
  }

  bool openSession() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto r = host->command({{"cmd", "openSession"}, {"deviceId", kDevice}});
      if (r && (*r)["ok"] == true) {
        sessionOpen = true;
        destDir = root.path() + "/photos/s" + std::to_string(++sessions);
        return true;
      }
      host->pump(500ms);
    }
    ADD_FAILURE() << "cannot open a session " << where();
    return false;
  }

  // Waits for the camera to come back after a loss and opens it again.
  void reconnect(int addedBefore) {
    if (!host->pumpUntil([&] { return added > addedBefore; }, 20s)) {
      ADD_FAILURE() << "camera not announced again " << where();
      return;
    }
    openSession();
  }

  void serviceDownloads() {
    while (!toDownload.empty() && !host->ended()) {
      Photo& p = photos.at(toDownload.front());
      toDownload.pop_front();
      --outstanding;
      const bool cut = faults && sessionOpen && p.session == sessions && rng.chance(0.01);
      if (cut) {
        ++tally.faults["link lost during transfer"];
        control({{"op", "fail"}, {"call", "EdsDownload"}, {"code", "0xC1"}, {"times", 1}});
      }
      const int addedBefore = added;
      auto r = host->command({{"cmd", "download"}, {"deviceId", kDevice}, {"itemId", p.itemId}, {"destDir", destDir}});
      if (!r) return;
      if ((*r)["ok"] == true) {
        EXPECT_FALSE(cut) << "download went through a cut link " << where();
        EXPECT_EQ((*r)["path"], destDir + "/" + p.name) << where();
        json original = control({{"op", "file"}, {"path", p.path}, {"volume", p.volume}});
        auto bytes = readBytes(destDir + "/" + p.name);
        if (original["ok"] == true && bytes && *bytes == fromBase64(original["data"]) &&
            (*r)["bytes"] == bytes->size()) {
          p.state = Photo::State::Delivered;
          std::filesystem::remove(destDir + "/" + p.name);  // handed on: the host keeps no copy
        } else {
          ADD_FAILURE() << p.name << " on the host differs from the card " << where();
        }
      } else {
        p.state = Photo::State::Failed;
        p.failure = (*r).value("code", "");
        // A transfer that fails leaves nothing under the photo's name.
        EXPECT_FALSE(std::filesystem::exists(destDir + "/" + p.name)) << p.name << " " << where();
        if (cut) {
          const json expected{{"type", "result"},
                              {"id", (*r)["id"]},
                              {"ok", false},
                              {"error", "download failed for " + p.name + ": COMM_DISCONNECTED"},
                              {"code", "DEVICE_NOT_FOUND"}};
          EXPECT_EQ(*r, expected) << where();
          host->pumpUntil([&] { return !sessionOpen; }, 3s);
          reconnect(addedBefore);
        }
      }
    }
  }

  void checkItemTable() {
    auto r = host->command({{"cmd", "getState"}});
    if (!r || (*r)["ok"] != true) return;
    const auto pending = (*r).value("pendingItems", std::uint64_t{0});
    maxPending = std::max(maxPending, pending);
    EXPECT_LE(pending, 1510u + outstanding) << where();
  }

  void bodyShutter() {
    json r = control({{"op", "shutter"}});
    if (r["ok"] == true) registerFiles(r["files"]);
  }

  void appShutter() {
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", kDevice}});
    if (r && (*r)["ok"] == true) registerFiles(control({{"op", "release"}})["files"]);
  }

  // With the shutter silent the app's capture yields no image.
  void silentCapture(bool reportError) {
    const std::uint64_t before = captureFailures;
    control({{"op", "update"}, {"fields", {{"silentShutter", true}}}});
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", kDevice}});
    if (r && (*r)["ok"] == true) {
      if (reportError) control({{"op", "state"}, {"event", "0x305"}, {"data", 1}});
      EXPECT_TRUE(host->pumpUntil([&] { return captureFailures > before; }, 5s)) << "no captureFailed " << where();
    }
    control({{"op", "update"}, {"fields", {{"silentShutter", false}}}});
  }

  // Now and then a photo on its way, and a moment for it to travel.
  void maybePhotoInFlight() {
    if (rng.chance(0.5)) bodyShutter();
    host->pump(std::chrono::milliseconds(rng.below(60)));
  }

  void loseBody(bool powerOff) {
    ++tally.faults[powerOff ? "power off" : "unplug"];
    maybePhotoInFlight();
    const int addedBefore = added;
    control({{"op", powerOff ? "powerOff" : "unplug"}});
    if (!powerOff) {
      // The host notices on its next command to the camera.
      host->command({{"cmd", "keepAwake"}, {"deviceId", kDevice}});
    }
    EXPECT_TRUE(host->pumpUntil([&] { return !sessionOpen; }, 5s)) << "loss not announced " << where();
    bodyShutter();  // off the bus: no release
    serviceDownloads();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(800)));
    control({{"op", "plug"}, {"body", canonBody(lastNumber)}});
    reconnect(addedBefore);
  }

  void oneStep() {
    enum { Body, App, Burst, Busy, Af, CaptureError, CaptureTimeout, Prop, Quality, State, List, Close, Unplug, Off };
    const std::vector<unsigned> weights = {500, 250, 20, 15, 10, 6, 4, 40, 12, 15, 3, 5, 6, 6};
    trace("--", "step " + std::to_string(step));
    if (!sessionOpen) openSession();
    switch (rng.pick(weights)) {
      case Body:
        bodyShutter();
        break;
      case App:
        appShutter();
        break;
      case Burst:
        // A second release while the first is in flight is answered busy.
        ++tally.faults["app release while capturing"];
        appShutter();
        appShutter();
        break;
      case Busy:
        ++tally.faults["camera busy"];
        control({{"op", "fail"}, {"call", "EdsSendCommand"}, {"code", "0x81"}, {"times", 1}});
        appShutter();
        // Refused before the camera was asked (a capture in flight): the
        // busy answer must not be left for a later call to find.
        control({{"op", "fail"}, {"call", "EdsSendCommand"}, {"code", "0x81"}, {"times", 0}});
        break;
      case Af:
        ++tally.faults["autofocus failure"];
        control({{"op", "update"}, {"fields", {{"afFails", true}}}});
        appShutter();
        control({{"op", "update"}, {"fields", {{"afFails", false}}}});
        break;
      case CaptureError:
        ++tally.faults["capture error"];
        silentCapture(true);
        break;
      case CaptureTimeout:
        ++tally.faults["capture time-out"];
        silentCapture(false);
        break;
      case Prop: {
        ++tally.faults["property change"];
        static const std::pair<std::uint32_t, std::vector<std::uint32_t>> props[] = {
            {0x402, {0x48, 0x50, 0x58, 0x60}}, {0x406, {0x68, 0x70, 0x78}}, {0x405, {0x20, 0x28, 0x30}},
            {0x400, {0, 1, 2, 3}},             {0x106, {0, 1, 2}},          {0x8, {100, 80, 50, 20}},
            {0x40A, {950, 900, 12}}};
        const auto& [prop, values] = props[rng.below(7)];
        control({{"op", "set"}, {"prop", prop}, {"value", values[rng.below(values.size())]}});
        break;
      }
      case Quality: {
        ++tally.faults["image quality change"];
        const std::uint32_t q[] = {kJpeg, kJpeg, kJpeg, kRawJpeg, kHeif, kRawOnly};
        control({{"op", "set"}, {"prop", 0x100}, {"value", q[rng.below(6)]}});
        break;
      }
      case State: {
        ++tally.faults["camera state event"];
        const std::uint32_t events[] = {0x302, 0x303, 0x306, 0x309};
        control({{"op", "state"}, {"event", events[rng.below(4)]}, {"data", rng.below(4)}});
        break;
      }
      case List: {
        auto r = host->command({{"cmd", "listItems"}, {"deviceId", kDevice}}, 60s);
        EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        break;
      }
      case Close:
        ++tally.faults["session closed by the host"];
        maybePhotoInFlight();  // announced, maybe not fetched before the close
        host->command({{"cmd", "closeSession"}, {"deviceId", kDevice}});
        sessionOpen = false;
        serviceDownloads();
        bodyShutter();  // no session: the body keeps it
        openSession();
        break;
      case Unplug:
        loseBody(false);
        break;
      case Off:
        loseBody(true);
        break;
    }
    host->pump(5ms);
    serviceDownloads();
  }

  // Everything made so far is either fetched or announced as lost.
  void settle() {
    auto resolved = [&] {
      for (const auto& [name, p] : photos)
        if (p.inSession && (p.state == Photo::State::Made || p.state == Photo::State::Announced) &&
            !lostAfter(p.releasedAt))
          return false;
      return true;
    };
    for (int i = 0; i < 100 && !resolved(); ++i) {
      host->pump(50ms);
      serviceDownloads();
    }
  }

  // The loss that explains a photo made at `made`: one announced soon after
  // (a photo is announced within milliseconds while the link holds).
  const std::string* lostAfter(Clock::time_point made) const {
    for (const auto& [at, why] : losses)
      if (at >= made && at - made < 5s) return &why;
    return nullptr;
  }

  TempDir root;
  std::uint64_t seed = 0;
  int target = 0, calm = 0;
  Rng rng{0};
  Tally tally;
  std::unique_ptr<Host> host;
  ControlClient ctl;
  std::uint64_t step = 0, releases = 0, captureFailures = 0, maxPending = 0, outstanding = 0;
  int added = 0, sessions = 0, lastNumber = 0;
  bool sessionOpen = false, faults = true;
  std::string destDir;
  std::map<std::string, Photo> photos;
  std::deque<std::string> toDownload;
  std::vector<std::pair<Clock::time_point, std::string>> losses;
};

TEST_F(EbbrinSoak, EveryPhotoDeliveredOrExplained) {
  const std::string world = testsupport::writeJsonFile(
      root.file("world.json"), json{{"canon", {{"bodies", json::array({canonBody(0)})}}}});
  host = std::make_unique<Host>([this](const json& m) { onMessage(m); });
  ASSERT_TRUE(host->start({EBBRIN_BIN,
                           {"--download-dir", root.file("fallback"), "--capture-timeout-ms", "1500"},
                           {{"TETHER_SIM_WORLD", world},
                            {"TETHER_SIM_CONTROL", root.file("control.sock")},
                            {"TETHER_SIM_REPORT", root.file("report.json")}},
                           {}}));
  ASSERT_TRUE(ctl.connect(root.file("control.sock")));
  ASSERT_TRUE(host->pumpUntil([&] { return added > 0; }, 10s));
  ASSERT_TRUE(openSession());

  while (releases < static_cast<std::uint64_t>(target) && !host->ended()) {
    ++step;
    oneStep();
    if (step % 25 == 0) checkItemTable();
  }
  // A long quiet session: the item table reaches its bound and stays there.
  faults = false;
  // In JPEG, whatever quality the faults left: every release makes an item.
  if (calm > 0) control({{"op", "set"}, {"prop", 0x100}, {"value", kJpeg}});
  for (int i = 0; i < calm && !host->ended(); ++i) {
    ++step;
    bodyShutter();
    host->pump(2ms);
    serviceDownloads();
    if (i % 100 == 99) checkItemTable();
  }
  settle();
  checkItemTable();

  auto r = host->command({{"cmd", "shutdown"}});
  EXPECT_TRUE(r && (*r)["ok"] == true) << "the helper is gone " << where();
  EXPECT_EQ(host->finish(20s), 0);
  ctl.close();
  json report = testsupport::parse(testsupport::readFile(root.file("report.json")));
  EXPECT_TRUE(report.is_object() && report["liveRefs"] == 0 && report["badReleases"] == 0)
      << "stand-in report " << report.dump();
  EXPECT_FALSE(hasSanitizerReport(host->stderrText())) << host->stderrText();
  for (const auto& line : host->protocolErrors()) ADD_FAILURE() << "protocol: " << line;

  tally.releases = releases;
  tally.restarts = 0;
  for (const auto& [name, p] : photos) {
    if (!p.inSession) continue;
    ++tally.photos;
    if (p.state == Photo::State::Delivered) {
      ++tally.delivered;
    } else if (const std::string* why = lostAfter(p.releasedAt)) {
      ++tally.explained[*why];
    } else {
      tally.unexplained.push_back(name + (p.failure.empty() ? "" : " (download " + p.failure + ")"));
    }
  }
  std::cout << tally.summary("ebbrin", seed) << "  item table peak: " << maxPending << " pending items\n";
  EXPECT_GE(tally.releases, static_cast<std::uint64_t>(target));
  EXPECT_GT(tally.delivered, 0u);
  for (const auto& photo : tally.unexplained) ADD_FAILURE() << "neither delivered nor explained: " << photo;
  if (calm >= 1600) {
    EXPECT_GE(maxPending, 1500u) << "the calm stretch should fill the item table";
  }
}

}  // namespace
