// Dwellan under a long, seeded shoot: mostly the body's own shutter (fast),
// some app releases (800 ms each), with unplugs (also while the heartbeat
// reads from the camera), SDK reconnect blips, failing
// shutter presses, a save folder the camera refuses for a while, close and
// reopen after connection warnings, property changes, warnings and errors in
// between, and now and then a fault that makes Dwellan leave for a clean SDK
// (status 3, also with photos the host has not fetched yet) or a termination
// signal while an SDK call is slow; after each the soak starts a new process
// as the host would, in the same temporary folder. The host downloads every
// itemAdded. At the end every JPEG the body wrote for an open session reached
// the host byte for byte, across restarts, or was named in an event that says
// why not; no process left a handle behind or wrote a line after its shutdown
// result.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <signal.h>

#include "soak_support.h"
#include "sony_world.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using testsupport::sonyBody;
using testsupport::sonyWorld;
using Clock = std::chrono::steady_clock;

const std::string kNoSaveFolder =
    "The camera has not accepted the folder for its photos, so no photo can reach Tessaly yet. Tessaly keeps "
    "trying; if this stays, unplug the camera and plug it in again.";

// The number in a file name such as DSC00012.JPG (0 when there is none).
std::uint64_t frameOf(const std::string& name) {
  std::uint64_t n = 0;
  for (char c : name) {
    if (c == '.') break;
    if (std::isdigit(static_cast<unsigned char>(c))) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool isJpegName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const std::string& s) {
    return name.size() > 4 && name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".jpg") || ends(".jpeg");
}

// A photo the host was told of, by whichever process announced it.
struct Announced {
  std::string bytes;       // what the SDK wrote into the spool, until fetched
  std::size_t size = 0;
  bool delivered = false;  // downloaded and byte-identical
  int announcements = 0;
};

// One Dwellan process and what the host learnt from it.
struct Instance {
  int index = 0;
  std::string dir, dest, spool;
  std::unique_ptr<Host> host;
  ControlClient control;
  std::map<std::uint64_t, json> releases;  // frame -> the stand-in's record
  std::deque<std::string> toDownload;
  int deviceAdded = 0, deviceRemoved = 0;
  std::string blockingIssue;  // of the last device record
  std::map<std::int64_t, json> results;  // of commands sent without waiting
  std::string leaveNotice;  // the "(host restarts us)" line, when one came
  std::deque<std::string> lastLogs;  // the last few log lines, to tell why it left
  bool exitProvoked = false;
  bool signalled = false;  // ended by a termination signal
  bool shutdownAnswered = false;
  int linesAfterShutdown = 0;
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
    if (in.shutdownAnswered) ++in.linesAfterShutdown;
    if (m["type"] == "result") {
      in.results[m.value("id", std::int64_t{-1})] = m;
      return;
    }
    if (m["type"] == "log") {
      const std::string msg = m.value("msg", "");
      if (msg.size() > 18 && msg.compare(msg.size() - 18, 18, "(host restarts us)") == 0) in.leaveNotice = msg;
      in.lastLogs.push_back(m.dump());
      if (in.lastLogs.size() > 8) in.lastLogs.pop_front();
      return;
    }
    const std::string ev = m.value("event", "");
    if (ev == "deviceAdded") ++in.deviceAdded;
    if (ev == "deviceRemoved") ++in.deviceRemoved;
    if ((ev == "deviceAdded" || ev == "deviceChanged") && m.contains("device"))
      in.blockingIssue = m["device"].value("blockingIssue", "");
    if (ev == "itemAdded") {
      const std::string name = m["item"].value("id", "");
      Announced& a = announced[name];
      ++a.announcements;
      if (a.delivered) {
        ADD_FAILURE() << name << " announced again after it was delivered " << where();
        return;
      }
      if (auto bytes = readBytes(in.spool + "/" + name)) a.bytes = std::move(*bytes);
      a.size = a.bytes.size();
      EXPECT_EQ(m["item"].value("sizeBytes", std::uint64_t{0}), a.size) << name << " " << where();
      if (a.announcements > 1) ++takenOver;
      in.toDownload.push_back(name);
    }
  }

  bool startInstance() {
    auto in = std::make_unique<Instance>();
    in->index = nextIndex++;
    in->dir = root.path() + "/run-" + std::to_string(in->index);
    in->dest = in->dir + "/photos";
    std::filesystem::create_directories(in->dir);
    std::filesystem::create_directories(tmpdir());
    // The camera's file numbers go on across the helper's restarts, past any
    // photo still waiting in a spool folder.
    testsupport::writeJsonFile(in->dir + "/world.json",
                               sonyWorld({sonyBody({{"nextFrame", highestFrame() + 50}})}));
    Instance* raw = in.get();
    in->host = std::make_unique<Host>([this, raw](const json& m) { onMessage(*raw, m); });
    testsupport::SpawnOptions o;
    o.binary = DWELLAN_BIN;
    o.env = {{"TETHER_SIM_WORLD", in->dir + "/world.json"},
             {"TETHER_SIM_CONTROL", in->dir + "/control.sock"},
             {"TETHER_SIM_REPORT", in->dir + "/report.json"},
             {"TMPDIR", tmpdir()}};
    if (cur) retire();
    cur = std::move(in);
    if (!cur->host->start(o)) {
      ADD_FAILURE() << "no ready line " << where();
      return false;
    }
    cur->spool = tmpdir() + "/tessaly-sony-spool-" + std::to_string(cur->host->process().pid());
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
    }
  }

  std::string tmpdir() const { return root.path() + "/tmp"; }

  std::uint64_t highestFrame() const {
    std::uint64_t n = 0;
    for (const auto& [name, a] : announced) n = std::max(n, frameOf(name));
    for (const Instance* in : instances())
      if (!in->releases.empty()) n = std::max(n, in->releases.rbegin()->first);
    return n;
  }

  std::vector<const Instance*> instances() const {
    std::vector<const Instance*> all;
    for (const auto& in : done) all.push_back(in.get());
    if (cur) all.push_back(cur.get());
    return all;
  }

  // A download whose answer never came (the helper ended meanwhile) may
  // still have moved the file.
  void checkUnanswered(Instance& in, const std::string& name) {
    Announced& a = announced[name];
    auto bytes = readBytes(in.dest + "/" + name);
    if (bytes && !a.bytes.empty() && *bytes == a.bytes) {
      a.delivered = true;
      std::filesystem::remove(in.dest + "/" + name);
      std::string().swap(a.bytes);
    }
  }

  void serviceDownloads() {
    Instance& in = *cur;
    while (!in.toDownload.empty() && !in.host->ended()) {
      const std::string name = in.toDownload.front();
      in.toDownload.pop_front();
      auto r = in.host->command({{"cmd", "download"}, {"itemId", name}, {"destDir", in.dest}});
      if (!r) {
        checkUnanswered(in, name);
        return;  // the helper went away; what is left is taken over by the next one
      }
      auto& a = announced[name];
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
              !announced.count(f["name"].get<std::string>()))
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
      in.shutdownAnswered = true;
    }
    in.status = in.host->finish(15s);
    in.control.close();
    EXPECT_EQ(in.linesAfterShutdown, 0) << "lines after the shutdown result " << where();
    const std::string status = in.status ? std::to_string(*in.status) : "none";
    if (in.shutdownAnswered)
      ++endings["shutdown, status " + status];
    else if (in.signalled)
      ++endings["SIGTERM, status " + status];
    else
      ++endings["left by itself, status " + status + ": " + in.leaveNotice];
    if (in.exitProvoked) {
      EXPECT_TRUE(in.status == 3 || in.status == 2) << "status " << in.status.value_or(-1) << " " << where();
      EXPECT_FALSE(in.leaveNotice.empty()) << "left without saying why " << where();
    } else {
      std::string logs;
      for (const auto& l : in.lastLogs) logs += "\n  " + l;
      EXPECT_EQ(in.status, 0) << in.leaveNotice << " " << where() << "; its last log lines:" << logs;
      json report = testsupport::parse(testsupport::readFile(in.dir + "/report.json"));
      EXPECT_TRUE(report.is_object() && report["liveRefs"] == 0 && report["badReleases"] == 0)
          << "stand-in report " << report.dump() << " " << where();
      if (report.is_object()) {
        ++reports;
        liveRefs += report.value("liveRefs", std::uint64_t{0});
        badReleases += report.value("badReleases", std::uint64_t{0});
      }
    }
    EXPECT_FALSE(hasSanitizerReport(in.host->stderrText())) << in.host->stderrText() << where();
    for (const auto& line : in.host->protocolErrors()) ADD_FAILURE() << "protocol: " << line << " " << where();

    done.push_back(std::move(cur));
  }

  // Every JPEG the body wrote for an open session, by whichever process
  // delivered it.
  void reconcile() {
    for (const Instance* in : instances()) {
      for (const auto& [frame, rel] : in->releases) {
        ++tally.releases;
        for (const auto& f : rel["files"]) {
          const std::string name = f["name"];
          // Only files the SDK wrote for the helper's session count: with no
          // session open (or the link down) the body keeps its pictures.
          if (!isJpegName(name) || f["path"].get<std::string>().empty()) continue;
          ++tally.photos;
          auto a = announced.find(name);
          if (a != announced.end() && a->second.delivered) {
            EXPECT_EQ(a->second.size, f["size"].get<std::size_t>()) << name;
            ++tally.delivered;
          } else {
            tally.unexplained.push_back("process " + std::to_string(in->index) + " " + name);
          }
        }
      }
    }
  }

  void provoke() {
    cur->exitProvoked = true;
  }

  // Body releases while the helper runs out a fault, until it leaves; with
  // `fetch` false the host downloads nothing meanwhile, so photos wait in the
  // spool folder when it goes.
  void shootUntilExit(std::chrono::milliseconds limit, bool fetch = true) {
    provoke();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cur->host->ended() && std::chrono::steady_clock::now() < deadline) {
      control({{"op", "shutter"}});
      pollReleases();
      cur->host->pump(150ms);
      if (fetch) serviceDownloads();
    }
    EXPECT_TRUE(cur->host->ended()) << "the helper did not leave " << where();
  }

  // A termination signal while an SDK call is slow: the process ends with
  // status 0 within the 5 s bound, every handle given back.
  void signalDuringSlowCall() {
    static const char* const calls[] = {"Disconnect", "SendCommand", "GetSelectDeviceProperties"};
    const std::string call = calls[rng.below(3)];
    ++tally.faults["signal during slow " + call];
    control({{"op", "slow"}, {"call", call}, {"ms", 1000 + rng.below(2500)}});
    if (call == "Disconnect") {
      settle(2s);
      cur->host->send({{"cmd", "closeSession"}});
    } else if (call == "SendCommand") {
      cur->host->send({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
    }  // else: the next heartbeat (every 5 s) is slow, or none comes in time
    cur->host->pump(std::chrono::milliseconds(50 + rng.below(1500)));
    pollReleases();
    cur->signalled = true;
    cur->host->process().sendSignal(SIGTERM);
    const auto t0 = Clock::now();
    cur->host->pumpUntil([&] { return cur->host->ended(); }, 8s);
    EXPECT_TRUE(cur->host->ended()) << "still running after SIGTERM " << where();
    EXPECT_LT(Clock::now() - t0, 6s) << where();
  }

  void bodyShutter() {
    control({{"op", "shutter"}});
    pollReleases();
    cur->host->pump(20ms);
  }

  void oneStep() {
    enum { Body, App, Busy, Prop, Warn, Err, Blip, Unplug, Reopen, SaveFolder, WarnReopen, Heartbeat, Stall, Refuse, Signal };
    std::vector<unsigned> weights = {700, 40, 10, 40, 15, 15, 8, 12, 5, 3, 3, 0, 0, 0, 0};
    if (restarts < restartBudget) weights[Heartbeat] = weights[Stall] = weights[Refuse] = weights[Signal] = 3;
    switch (rng.pick(weights)) {
      case Body:
        bodyShutter();
        break;
      case App: {
        cur->host->command({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
        pollReleases();
        break;
      }
      case Busy: {
        ++tally.faults["failing shutter press"];
        control({{"op", "fail"}, {"call", "SendCommand"}, {"code", "0x8402"}, {"times", 1}});
        auto r = cur->host->command({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
        if (r && cur->blockingIssue.empty()) {
          EXPECT_EQ((*r)["error"], "shutter press failed (0x8402)") << r->dump() << " " << where();
          EXPECT_EQ((*r)["code"], "IO_ERROR") << where();
        }
        pollReleases();
        break;
      }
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
        const auto t0 = Clock::now();
        control({{"op", "warning"}, {"code", 0x20002}});
        for (std::uint64_t i = rng.below(6); i > 0; --i) bodyShutter();
        control({{"op", "warning"}, {"code", 0x20001}});
        longestBlip = std::max(longestBlip, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
        break;
      }
      case Unplug: {
        ++tally.faults["unplug and replug"];
        const int removed = cur->deviceRemoved, added = cur->deviceAdded;
        // Unplugged for this long (a read in flight meanwhile fails).
        std::uint64_t downMs = 50 + rng.below(1500);
        if (rng.chance(0.5)) {
          // The cable goes while the heartbeat (every 5 s) reads from the
          // camera: that read fails, yet the session goes on once it is back.
          ++tally.faults["unplug during a heartbeat"];
          downMs = std::max<std::uint64_t>(downMs, 1000);
          const auto reads = [&] {
            return control({{"op", "stats"}})["calls"].value("GetSelectDeviceProperties", 0);
          };
          const int before = reads();
          control({{"op", "slow"}, {"call", "GetSelectDeviceProperties"}, {"ms", 500}, {"times", 1}});
          cur->host->pumpUntil([&] { return reads() > before; }, 6s);
        }
        // Now and then the cable goes while a picture is on its way to the spool.
        if (rng.chance(0.5)) control({{"op", "shutter"}});
        control({{"op", "unplug"}});
        pollReleases();
        EXPECT_TRUE(cur->host->pumpUntil([&] { return cur->deviceRemoved > removed; }, 3s)) << where();
        control({{"op", "shutter"}});  // unplugged: no release
        std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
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
      case SaveFolder: {
        // The camera refuses the spool as its save folder for a while: the
        // shutter is refused until the retry (every 10 s) gets through.
        ++tally.faults["save folder refused"];
        const int added = cur->deviceAdded;
        settle(2s);
        cur->host->command({{"cmd", "closeSession"}});
        if (!cur->host->pumpUntil([&] { return cur->deviceAdded > added; }, 8s)) {
          ADD_FAILURE() << "not announced again after closeSession " << where();
          break;
        }
        control({{"op", "fail"}, {"call", "SetSaveInfo"}, {"code", "0x8201"}, {"times", 1}});
        auto r = cur->host->command({{"cmd", "openSession"}, {"deviceId", "sony-D12345678"}}, 30s);
        EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        EXPECT_EQ(cur->blockingIssue, kNoSaveFolder) << where();
        r = cur->host->command({{"cmd", "takePicture"}, {"deviceId", "sony-D12345678"}});
        EXPECT_TRUE(r && (*r)["code"] == "IO_ERROR" && (*r)["error"] == kNoSaveFolder)
            << (r ? r->dump() : "no result") << " " << where();
        bodyShutter();  // nowhere to go: the body keeps it
        EXPECT_TRUE(cur->host->pumpUntil([&] { return cur->blockingIssue != kNoSaveFolder; }, 15s))
            << "the save folder was not asked for again " << where();
        break;
      }
      case WarnReopen: {
        // A connection warning, then close and open: the new session must
        // not inherit the old one's reconnect clock (6 s).
        ++tally.faults["close and reopen after a connection warning"];
        // The close follows the warning at once: left alone for 6 s, the
        // warning itself would end the session.
        settle(2s);
        const int added = cur->deviceAdded;
        control({{"op", "warning"}, {"code", 0x20002}});
        cur->host->command({{"cmd", "closeSession"}});
        if (!cur->host->pumpUntil([&] { return cur->deviceAdded > added; }, 8s)) {
          ADD_FAILURE() << "not announced again after closeSession " << where();
          break;
        }
        auto r = cur->host->command({{"cmd", "openSession"}, {"deviceId", "sony-D12345678"}}, 30s);
        EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        const auto until = Clock::now() + 7s;
        while (Clock::now() < until && !cur->host->ended()) {
          bodyShutter();
          cur->host->pump(200ms);
          serviceDownloads();
        }
        EXPECT_FALSE(cur->host->ended()) << "a healthy session ended " << where();
        break;
      }
      case Heartbeat:
        // The camera stops answering: the heartbeat fails and Dwellan leaves
        // with photos the host has not fetched; the next process takes them over.
        ++tally.faults["heartbeat lost (exit)"];
        control({{"op", "fail"}, {"call", "GetSelectDeviceProperties"}, {"code", "0x8201"}, {"times", 100000}});
        shootUntilExit(20s, /*fetch=*/false);
        break;
      case Signal:
        signalDuringSlowCall();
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
  std::map<std::string, Announced> announced;  // by file name, over every process
  std::uint64_t takenOver = 0;  // announced again by a later process
  std::map<std::string, int> endings;  // how each process ended, and why
  std::chrono::milliseconds longestBlip{0};  // from the SDK's reconnecting warning to its reconnected one
  // Summed over the stand-in reports of the processes that released the SDK
  // (those that left with status 2 or 3 end without releasing anything).
  std::uint64_t reports = 0, liveRefs = 0, badReleases = 0;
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
  // The last helper may have left by itself (status 2 or 3) with photos still
  // in its spool: the host starts it again, and the new one takes them over.
  if (cur->host->ended() && !::testing::Test::HasFatalFailure()) {
    ++restarts;
    ++tally.restarts;
    if (startInstance()) settle(5s);
  }
  retire();
  reconcile();

  std::cout << tally.summary("dwellan", seed);
  std::cout << "  photos taken over by the next process: " << takenOver << "\n";
  for (const auto& [ending, count] : endings) std::cout << "  processes ended by " << ending << ": " << count << "\n";
  std::cout << "  longest reconnect blip: " << longestBlip.count() << " ms\n";
  std::cout << "  stand-in reports: " << reports << ", live handles " << liveRefs << ", bad releases "
            << badReleases << "\n";
  EXPECT_GE(tally.releases, static_cast<std::uint64_t>(target));
  EXPECT_GT(tally.delivered, 0u);
  EXPECT_EQ(tally.delivered + tally.explainedTotal(), tally.photos);
  for (const auto& photo : tally.unexplained) ADD_FAILURE() << "neither delivered nor explained: " << photo;
  // The last process ended cleanly: nothing waits in any spool folder.
  for (const auto& entry : listDir(tmpdir()))
    for (const auto& file : listDir(tmpdir() + "/" + entry))
      if (isJpegName(file)) ADD_FAILURE() << "left in " << entry << ": " << file;
}

}  // namespace
