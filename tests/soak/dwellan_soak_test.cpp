// Dwellan under a long, seeded shoot: mostly the body's own shutter (fast),
// some app releases (800 ms each), with unplugs, SDK reconnect blips, busy
// shutter commands, property changes, warnings and errors in between, and now
// and then a fault that makes Dwellan leave for a clean SDK (status 3), after
// which the soak starts a new process as the host would. The host downloads
// every itemAdded. At the end every JPEG the body wrote for an open session
// reached the host byte for byte or was lost to an announced exit.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "soak_support.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

json sonyBody() {
  return json{{"name", "ILCE-7M4"},
              {"id", "D12345678"},
              {"props",
               {{"0x100", 280}, {"0x103", "0x0001007D"}, {"0x104", 100}, {"0x105", 1}, {"0x106", 1},
                {"0x108", 0}, {"0x119", 3}}},
              {"connect", "ok"},
              {"destinationSettable", true}};
}

bool isJpegName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const std::string& s) {
    return name.size() > 4 && name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".jpg") || ends(".jpeg");
}

// One Dwellan process and what the host learnt from it.
struct Instance {
  int index = 0;
  std::string dir, dest, spool;
  std::unique_ptr<Host> host;
  ControlClient control;
  std::map<std::uint64_t, json> releases;  // frame -> the stand-in's record
  std::map<std::uint64_t, Clock::time_point> seenAt;  // frame -> when the host learnt of it
  struct Announced {
    std::string bytes;       // what the SDK wrote into the spool, until fetched
    std::size_t size = 0;
    bool delivered = false;  // downloaded and byte-identical
  };
  std::map<std::string, Announced> announced;  // by file name
  std::deque<std::string> toDownload;
  int deviceAdded = 0, deviceRemoved = 0;
  std::string leaveNotice;  // the "(host restarts us)" line, when one came
  bool exitProvoked = false;
  Clock::time_point provokedAt;
  std::optional<int> status;
};

class DwellanSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = seedFromEnv(20240611);
    target = intFromEnv("SOAK_RELEASES", 240);
    restartBudget = intFromEnv("SOAK_RESTARTS", std::max(2, target / 120));
    std::cout << "soak dwellan: seed " << seed << " (SOAK_SEED), " << target << " releases (SOAK_RELEASES)\n";
  }

  std::string where() const {
    return "[seed " + std::to_string(seed) + ", process " + std::to_string(cur ? cur->index : -1) + ", step " +
           std::to_string(step) + "]";
  }

  void onMessage(Instance& in, const json& m) {
    if (m["type"] == "log") {
      const std::string msg = m.value("msg", "");
      if (msg.size() > 18 && msg.compare(msg.size() - 18, 18, "(host restarts us)") == 0) in.leaveNotice = msg;
      return;
    }
    const std::string ev = m.value("event", "");
    if (ev == "deviceAdded") ++in.deviceAdded;
    if (ev == "deviceRemoved") ++in.deviceRemoved;
    if (ev == "itemAdded") {
      const std::string name = m["item"].value("id", "");
      Instance::Announced a;
      if (auto bytes = readBytes(in.spool + "/" + name)) a.bytes = std::move(*bytes);
      a.size = a.bytes.size();
      EXPECT_EQ(m["item"].value("sizeBytes", std::uint64_t{0}), a.size) << name << " " << where();
      in.announced[name] = std::move(a);
      in.toDownload.push_back(name);
    }
  }

  bool startInstance() {
    auto in = std::make_unique<Instance>();
    in->index = nextIndex++;
    in->dir = root.path() + "/run-" + std::to_string(in->index);
    in->dest = in->dir + "/photos";
    std::filesystem::create_directories(in->dir);
    testsupport::writeJsonFile(in->dir + "/world.json",
                               json{{"sony", {{"initOk", true}, {"version", "0x02010300"}, {"bodies", {sonyBody()}}}}});
    Instance* raw = in.get();
    in->host = std::make_unique<Host>([this, raw](const json& m) { onMessage(*raw, m); });
    testsupport::SpawnOptions o;
    o.binary = DWELLAN_BIN;
    o.env = {{"TETHER_SIM_WORLD", in->dir + "/world.json"},
             {"TETHER_SIM_CONTROL", in->dir + "/control.sock"},
             {"TETHER_SIM_REPORT", in->dir + "/report.json"},
             {"TMPDIR", in->dir}};
    if (cur) retire();
    cur = std::move(in);
    if (!cur->host->start(o)) {
      ADD_FAILURE() << "no ready line " << where();
      return false;
    }
    cur->spool = cur->dir + "/tessaly-sony-spool-" + std::to_string(cur->host->process().pid());
    if (!cur->control.connect(cur->dir + "/control.sock")) {
      ADD_FAILURE() << "no control socket " << where();
      return false;
    }
    return openSession();
  }

  // Waits for the camera to be announced and opens a session on it.
  bool openSession() {
    if (!cur->host->pumpUntil([&] { return cur->deviceAdded > 0; }, 8s)) {
      ADD_FAILURE() << "camera never announced " << where();
      return false;
    }
    auto r = cur->host->command({{"cmd", "openSession"}, {"deviceId", "sony-D12345678"}}, 30s);
    if (!r || (*r)["ok"] != true) {
      ADD_FAILURE() << "openSession: " << (r ? r->dump() : "no result") << " " << where();
      return false;
    }
    return true;
  }

  json control(const json& req) {
    trace("ctl", req.dump());
    auto r = cur->control.request(req);
    return r ? *r : json{{"ok", false}, {"error", "no answer"}};
  }

  void pollReleases() {
    json r = control({{"op", "releases"}});
    if (r["ok"] != true) return;
    for (const auto& rel : r["releases"]) {
      const auto frame = rel["frame"].get<std::uint64_t>();
      cur->releases[frame] = rel;
      cur->seenAt.emplace(frame, Clock::now());
    }
  }

  void serviceDownloads() {
    Instance& in = *cur;
    while (!in.toDownload.empty() && !in.host->ended()) {
      const std::string name = in.toDownload.front();
      in.toDownload.pop_front();
      auto r = in.host->command({{"cmd", "download"}, {"itemId", name}, {"destDir", in.dest}});
      if (!r) return;  // the helper went away; reconciled at its end
      auto& a = in.announced[name];
      if ((*r)["ok"] != true) {
        ADD_FAILURE() << "download " << name << ": " << r->dump() << " " << where();
        continue;
      }
      EXPECT_EQ((*r)["path"], in.dest + "/" + name) << where();
      auto bytes = readBytes(in.dest + "/" + name);
      a.delivered = bytes && *bytes == a.bytes && (*r)["bytes"] == a.size;
      EXPECT_TRUE(a.delivered) << name << " differs from what the SDK wrote " << where();
      // Handed on to the guests: the host keeps no copy.
      std::filesystem::remove(in.dest + "/" + name);
      std::string().swap(a.bytes);
    }
  }

  // Lets the helper announce what the body wrote so far and fetches it.
  void settle(std::chrono::milliseconds timeout) {
    pollReleases();
    auto allAnnounced = [&] {
      for (const auto& [frame, rel] : cur->releases)
        for (const auto& f : rel["files"])
          if (isJpegName(f["name"]) && !f["path"].get<std::string>().empty() &&
              !cur->announced.count(f["name"].get<std::string>()))
            return false;
      return true;
    };
    cur->host->pumpUntil(allAnnounced, timeout);
    serviceDownloads();
  }

  // Ends the current process as the host would after its last command, or
  // records how it ended by itself, and accounts for its photos.
  void retire() {
    Instance& in = *cur;
    if (!in.host->ended()) {
      settle(3s);
      auto r = in.host->command({{"cmd", "shutdown"}}, 15s);
      EXPECT_TRUE(r && (*r)["ok"] == true) << where();
    }
    in.status = in.host->finish(15s);
    in.control.close();
    if (in.exitProvoked) {
      EXPECT_TRUE(in.status == 3 || in.status == 2) << "status " << in.status.value_or(-1) << " " << where();
      EXPECT_FALSE(in.leaveNotice.empty()) << "left without saying why " << where();
    } else {
      EXPECT_EQ(in.status, 0) << where();
      json report = testsupport::parse(testsupport::readFile(in.dir + "/report.json"));
      EXPECT_TRUE(report.is_object() && report["liveRefs"] == 0 && report["badReleases"] == 0)
          << "stand-in report " << report.dump() << " " << where();
    }
    EXPECT_FALSE(hasSanitizerReport(in.host->stderrText())) << in.host->stderrText() << where();
    for (const auto& line : in.host->protocolErrors()) ADD_FAILURE() << "protocol: " << line << " " << where();

    for (const auto& [frame, rel] : in.releases) {
      ++tally.releases;
      for (const auto& f : rel["files"]) {
        const std::string name = f["name"];
        // Only files the SDK wrote for the helper's session count: with no
        // session open (or the link down) the body keeps its pictures.
        if (!isJpegName(name) || f["path"].get<std::string>().empty()) continue;
        ++tally.photos;
        auto a = in.announced.find(name);
        if (a != in.announced.end() && a->second.delivered) {
          EXPECT_EQ(a->second.size, f["size"].get<std::size_t>()) << name << " " << where();
          ++tally.delivered;
        } else if (in.exitProvoked && !in.leaveNotice.empty() && in.seenAt[frame] + 2s >= in.provokedAt) {
          // Made in the last moments of a process that said why it left.
          ++tally.explained["helper left for a restart: " + in.leaveNotice];
        } else {
          tally.unexplained.push_back("process " + std::to_string(in.index) + " " + name);
        }
      }
    }
    done.push_back(std::move(cur));
  }

  void provoke() {
    cur->exitProvoked = true;
    cur->provokedAt = Clock::now();
  }

  // Body releases while the helper runs out a fault, until it leaves.
  void shootUntilExit(std::chrono::milliseconds limit) {
    provoke();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cur->host->ended() && std::chrono::steady_clock::now() < deadline) {
      control({{"op", "shutter"}});
      pollReleases();
      cur->host->pump(150ms);
      serviceDownloads();
    }
    EXPECT_TRUE(cur->host->ended()) << "the helper did not leave " << where();
  }

  void bodyShutter() {
    control({{"op", "shutter"}});
    pollReleases();
    cur->host->pump(20ms);
  }

  void oneStep() {
    enum { Body, App, Busy, Prop, Warn, Err, Blip, Unplug, Reopen, Heartbeat, Stall, Refuse };
    std::vector<unsigned> weights = {700, 40, 10, 40, 15, 15, 8, 12, 5, 0, 0, 0};
    if (restarts < restartBudget) weights[Heartbeat] = weights[Stall] = weights[Refuse] = 3;
    switch (rng.pick(weights)) {
      case Body:
        bodyShutter();
        break;
      case App: {
        cur->host->command({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
        pollReleases();
        break;
      }
      case Busy:
        ++tally.faults["busy shutter command"];
        control({{"op", "fail"}, {"call", "SendCommand"}, {"code", "0x8402"}, {"times", 1}});
        cur->host->command({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
        pollReleases();
        break;
      case Prop: {
        ++tally.faults["property change"];
        static const std::uint32_t props[] = {0x100, 0x104, 0x105, 0x108, 0x106};
        std::uint32_t prop = props[rng.below(5)];
        std::uint64_t value = rng.below(400);
        if (prop == 0x106) value = std::vector<std::uint64_t>{1, 1, 1, 3, 3, 2}[rng.below(6)];
        control({{"op", "set"}, {"prop", prop}, {"value", value}});
        break;
      }
      case Warn:
        ++tally.faults["camera warning"];
        control({{"op", "warning"}, {"code", std::vector<std::uint32_t>{0x20011, 0x2000A, 0x20033}[rng.below(3)]}});
        break;
      case Err:
        ++tally.faults["camera error"];
        control({{"op", "error"}, {"code", std::vector<std::uint32_t>{0x8201, 0x8402, 0x8000}[rng.below(3)]}});
        break;
      case Blip: {
        // The SDK loses the link and gets it back before Dwellan gives up.
        ++tally.faults["reconnect blip"];
        control({{"op", "warning"}, {"code", 0x20002}});
        for (std::uint64_t i = rng.below(6); i > 0; --i) bodyShutter();
        control({{"op", "warning"}, {"code", 0x20001}});
        break;
      }
      case Unplug: {
        ++tally.faults["unplug and replug"];
        const int removed = cur->deviceRemoved, added = cur->deviceAdded;
        // Now and then the cable goes while a picture is on its way to the spool.
        if (rng.chance(0.5)) control({{"op", "shutter"}});
        control({{"op", "unplug"}});
        pollReleases();
        EXPECT_TRUE(cur->host->pumpUntil([&] { return cur->deviceRemoved > removed; }, 3s)) << where();
        control({{"op", "shutter"}});  // unplugged: no release
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng.below(1500)));
        control({{"op", "plug"}, {"body", sonyBody()}});
        EXPECT_TRUE(cur->host->pumpUntil([&] { return cur->deviceAdded > added; }, 5s)) << where();
        break;
      }
      case Reopen: {
        ++tally.faults["close and reopen"];
        const int added = cur->deviceAdded;
        settle(2s);
        cur->host->command({{"cmd", "closeSession"}});
        control({{"op", "shutter"}});  // no session: the body keeps it
        pollReleases();
        if (cur->host->pumpUntil([&] { return cur->deviceAdded > added; }, 8s)) {
          auto r = cur->host->command({{"cmd", "openSession"}, {"deviceId", "sony-D12345678"}}, 30s);
          EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        } else {
          ADD_FAILURE() << "not announced again after closeSession " << where();
        }
        break;
      }
      case Heartbeat:
        // The camera stops answering: the heartbeat fails and Dwellan leaves.
        ++tally.faults["heartbeat lost (exit)"];
        control({{"op", "fail"}, {"call", "GetSelectDeviceProperties"}, {"code", "0x8201"}, {"times", 100000}});
        shootUntilExit(20s);
        break;
      case Stall:
        // The SDK starts reconnecting and never finishes.
        ++tally.faults["reconnect stalled (exit)"];
        control({{"op", "warning"}, {"code", 0x20002}});
        shootUntilExit(12s);
        break;
      case Refuse: {
        ++tally.faults["connection refused (exit)"];
        const int added = cur->deviceAdded;
        settle(2s);
        cur->host->command({{"cmd", "closeSession"}});
        control({{"op", "fail"}, {"call", "Connect"}, {"code", "0x8202"}, {"times", 1}});
        provoke();
        if (cur->host->pumpUntil([&] { return cur->deviceAdded > added; }, 8s)) {
          auto r = cur->host->command({{"cmd", "openSession"}, {"deviceId", "sony-D12345678"}}, 30s);
          ASSERT_TRUE(r) << where();
          const json expected{{"type", "result"},
                              {"id", (*r)["id"]},
                              {"ok", false},
                              {"error", "connect failed (0x8202)"},
                              {"code", "IO_ERROR"}};
          EXPECT_EQ(*r, expected) << where();
        }
        cur->host->pumpUntil([&] { return cur->host->ended(); }, 5s);
        break;
      }
    }
    serviceDownloads();
  }

  std::uint64_t knownReleases() const {
    std::uint64_t n = cur ? cur->releases.size() : 0;
    for (const auto& in : done) n += in->releases.size();
    return n;
  }

  TempDir root;
  std::uint64_t seed = 0;
  int target = 0, restartBudget = 0, restarts = 0, nextIndex = 0;
  std::uint64_t step = 0;
  Rng rng{0};
  Tally tally;
  std::unique_ptr<Instance> cur;
  std::vector<std::unique_ptr<Instance>> done;
};

TEST_F(DwellanSoak, EveryPhotoDeliveredOrExplained) {
  rng = Rng(seed);
  ASSERT_TRUE(startInstance());
  while (knownReleases() < static_cast<std::uint64_t>(target)) {
    if (cur->host->ended()) {
      ++restarts;
      ++tally.restarts;
      if (!startInstance()) break;
    }
    ++step;
    oneStep();
    if (::testing::Test::HasFatalFailure()) break;
  }
  retire();

  std::cout << tally.summary("dwellan", seed);
  EXPECT_GE(tally.releases, static_cast<std::uint64_t>(target));
  EXPECT_GT(tally.delivered, 0u);
  EXPECT_EQ(tally.delivered + tally.explainedTotal(), tally.photos);
  for (const auto& photo : tally.unexplained) ADD_FAILURE() << "neither delivered nor explained: " << photo;
}

}  // namespace
