// Ebbrin under a long, seeded shoot: releases from the app and from the
// bodies' own buttons, with unplugs, power-offs, quick replugs, cards whose
// numbering starts again, the link dropping in the middle of transfers, busy
// shutter and property answers, capture errors and time-outs, autofocus
// failures, property changes, card listings, a destination the host cannot
// write to for a while, two bodies at once, and the helper shut down while
// photos wait for their transfer. The host downloads every itemAdded at once
// into one folder per body, and keeps what it gets. At the end every
// JPEG-class file a body made while its session was open reached the host
// byte for byte (under that body, in a file of its own that nothing
// overwrote) or was named in an event that says why not, the item table
// stayed bounded, and the stand-in held no handle after any of the runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "soak_support.h"

namespace {

using namespace soak;
using testsupport::ControlClient;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::uint32_t kJpeg = kCanonJpeg, kRawJpeg = 0x0060001F, kHeif = 0x0080000F, kRawOnly = 0x0060000F;

// The faults that came last, each with its switch. All are on; SOAK_FAULTS
// names the ones to run instead (a comma-separated list of these names, or
// "none" for the run without them).
struct Switches {
  bool twoBodies = true;         // "two-bodies": a second body, both sessions open
  bool busyProbe = true;         // "busy-probe": property reads answer busy now and then
  bool unwritableDest = true;    // "unwritable-dest": the host's folder refuses files for a while
  bool shutdownInGrace = true;   // "shutdown-in-grace": "--host-only" runs shut down with photos waiting
  bool quickReplug = true;       // "quick-replug": unplugged and plugged again at once
  bool numberingRestart = true;  // "numbering-restart": a fresh card numbers from IMG_0001 again

  static Switches fromEnv() {
    Switches s;
    const char* v = std::getenv("SOAK_FAULTS");
    if (!v || !*v) return s;
    const std::string list = std::string(",") + v + ",";
    if (list == ",all,") return s;
    auto on = [&](const char* name) { return list.find(std::string(",") + name + ",") != std::string::npos; };
    s.twoBodies = on("two-bodies");
    s.busyProbe = on("busy-probe");
    s.unwritableDest = on("unwritable-dest");
    s.shutdownInGrace = on("shutdown-in-grace");
    s.quickReplug = on("quick-replug");
    s.numberingRestart = on("numbering-restart");
    return s;
  }
  std::string describe() const {
    std::string out;
    auto add = [&](bool on, const char* name) { out += std::string(" ") + name + (on ? "=on" : "=off"); };
    add(twoBodies, "two-bodies");
    add(busyProbe, "busy-probe");
    add(unwritableDest, "unwritable-dest");
    add(shutdownInGrace, "shutdown-in-grace");
    add(quickReplug, "quick-replug");
    add(numberingRestart, "numbering-restart");
    return out;
  }
};

bool isPhotoName(const std::string& name) {
  auto ends = [&](const char* s) {
    const std::size_t n = std::char_traits<char>::length(s);
    return name.size() > n && name.compare(name.size() - n, n, s) == 0;
  };
  return ends(".JPG") || ends(".HIF");
}

// A file written under a free name keeps the camera's name recognisable:
// the same stem at its start and the same extension at its end.
bool recognisable(const std::string& written, const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot), ext = name.substr(dot);
  return written.size() >= name.size() && written.compare(0, stem.size(), stem) == 0 &&
         written.compare(written.size() - ext.size(), ext.size(), ext) == 0;
}

struct Body {
  std::string port, id;
  int lastNumber = 0;
  int card = 0;  // counts the fresh cards that started numbering again
  bool sessionOpen = false;
  std::string destDir;  // the host's folder for this body's photos
  bool unwritable = false;  // the host's folder refuses files for now
  int expectedLosses = 0;   // removals the soak caused and not yet seen
};

struct Photo {
  std::string bodyId, name, volume, path;
  int card = 0;
  std::uint64_t size = 0;
  std::size_t hash = 0;          // of the bytes the body made
  Clock::time_point releasedAt;  // when the body made it
  bool inSession = false;        // its body's session was open then
  enum class State { Made, Announced, Delivered, Failed } state = State::Made;
  std::string itemId, failure, deliveredTo;
};

class EbbrinSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = seedFromEnv(20240611);
    target = intFromEnv("SOAK_RELEASES", 400);
    calm = intFromEnv("SOAK_CALM", 0);
    on = Switches::fromEnv();
    std::cout << "soak ebbrin: seed " << seed << " (SOAK_SEED), " << target << " releases (SOAK_RELEASES), "
              << calm << " calm releases (SOAK_CALM); faults (SOAK_FAULTS):" << on.describe() << "\n";
    rng = Rng(seed);
    auto addBody = [&](const char* port, const char* id) {
      Body b;
      b.port = port;
      b.id = id;
      bodies.push_back(b);
    };
    addBody("usb 20/1", "canon-usb20-1");
    if (on.twoBodies) addBody("usb 20/2", "canon-usb20-2");
    for (Body& b : bodies) {
      b.destDir = root.path() + "/photos/" + b.id;
      fs::create_directories(b.destDir);
    }
    if (geteuid() == 0) {
      // Nothing stops the superuser writing into a directory of its own
      // but a file system that takes no files.
      unwritableDir = "/proc/self";
    } else {
      unwritableDir = root.file("read-only");
      fs::create_directories(unwritableDir);
      fs::permissions(unwritableDir, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }

  std::string where() const {
    return "[seed " + std::to_string(seed) + ", step " + std::to_string(step) + "]";
  }

  Body* bodyById(const std::string& id) {
    for (Body& b : bodies)
      if (b.id == id) return &b;
    return nullptr;
  }

  static std::string key(const std::string& bodyId, int card, const std::string& name) {
    return bodyId + "|" + std::to_string(card) + "|" + name;
  }
  static std::string key(const Body& b, const std::string& name) { return key(b.id, b.card, name); }
  static std::string key(const Photo& p) { return key(p.bodyId, p.card, p.name); }

  // The photo an event names: the file `name` of body `deviceId`, on its
  // present card, or else the latest earlier one that still waits. Anything
  // else is reported: a file of another body, or of none.
  Photo* photoNamed(const json& deviceId, const std::string& name, const char* what, const json& m) {
    Body* b = deviceId.is_string() ? bodyById(deviceId.get<std::string>()) : nullptr;
    Photo* found = nullptr;
    for (int card = b ? b->card : -1; card >= 0; --card) {
      auto it = photos.find(key(b->id, card, name));
      if (it == photos.end()) continue;
      if (!found) found = &it->second;
      if (it->second.state == Photo::State::Made || it->second.state == Photo::State::Announced) return &it->second;
    }
    if (found) return found;
    bool elsewhere = false;
    for (const Body& other : bodies) elsewhere = elsewhere || photos.count(key(other, name)) > 0;
    ADD_FAILURE() << what << (elsewhere ? " under the wrong body: " : " for a file no release made: ") << m.dump()
                  << " " << where();
    return nullptr;
  }

  void onMessage(const json& m) {
    const std::string type = m.value("type", "");
    if (type == "log") {
      const std::string level = m.value("level", "");
      const std::string msg = m.value("msg", "");
      if (level == "warn" || level == "error") notices.emplace_back(Clock::now(), msg);
      // The reason for the removal of a body that is not the active one
      // follows it as a warning "<deviceId>: <reason>".
      if (level == "warn" && !losses.empty() && losses.back().why == "camera removed" &&
          msg.rfind(losses.back().bodyId + ": ", 0) == 0)
        losses.back().why += ": " + msg.substr(losses.back().bodyId.size() + 2);
      return;
    }
    if (type != "event") return;
    const std::string ev = m.value("event", "");
    const json deviceId = m.contains("deviceId") ? m["deviceId"] : json();
    if (ev == "itemAdded") {
      const json& item = m["item"];
      const std::string name = item.value("name", "");
      Photo* p = photoNamed(deviceId, name, "itemAdded", m);
      if (!p || p->state != Photo::State::Made) return;
      p->state = Photo::State::Announced;
      p->itemId = item.value("id", "");
      EXPECT_EQ(item.value("sizeBytes", std::uint64_t{0}), p->size) << where();
      toDownload.push_back(key(*p));
    } else if (ev == "itemTransferred") {
      const std::string path = m.value("path", "");
      // The transfer names the item by its id; its file name ends it.
      const std::string itemId = m.value("itemId", "");
      Photo* p = photoNamed(deviceId, itemId.substr(itemId.rfind('/') + 1), "itemTransferred", m);
      if (p) delivered(*p, path, m.value("bytes", std::uint64_t{0}));
    } else if (ev == "deviceRemoved" || ev == "sessionClosed") {
      Body* b = deviceId.is_string() ? bodyById(deviceId.get<std::string>()) : nullptr;
      if (!b) return;
      const bool wasOpen = b->sessionOpen;
      b->sessionOpen = false;
      if (ev == "deviceRemoved") {
        if (b->expectedLosses > 0) {
          --b->expectedLosses;
        } else {
          ADD_FAILURE() << b->id << " dropped without a cause " << where();
        }
      }
      // Sessions that close as the helper shuts down explain nothing: what
      // waits then is delivered or named.
      if (!shuttingDown && (wasOpen || ev == "sessionClosed"))
        losses.push_back({Clock::now(), b->id, ev == "deviceRemoved" ? "camera removed" : "session closed"});
    } else if (ev == "deviceAdded") {
      ++added;
    } else if (ev == "state") {
      // The reason for a removal follows it as the detail of "recovering".
      if (m.value("state", "") == "recovering" && !losses.empty() && losses.back().why == "camera removed")
        losses.back().why += ": " + m.value("detail", std::string("?"));
    } else if (ev == "captureFailed") {
      ++captureFailures;
    }
  }

  // A photo's file reached the host at `path`: it must be that photo, whole,
  // in a file of its own.
  void delivered(Photo& p, const std::string& path, std::uint64_t bytes) {
    const auto data = readBytes(path);
    if (!data || std::hash<std::string>{}(*data) != p.hash || data->size() != p.size || bytes != p.size) {
      ADD_FAILURE() << p.bodyId << " " << p.name << " at " << path << " differs from the body's file " << where();
      return;
    }
    auto [owner, fresh] = deliveredPaths.emplace(path, key(p));
    if (!fresh && owner->second != key(p))
      ADD_FAILURE() << p.name << " written over " << owner->second << " at " << path << " " << where();
    if (!recognisable(path.substr(path.rfind('/') + 1), p.name))
      ADD_FAILURE() << p.name << " delivered as " << path << " " << where();
    owner->second = key(p);
    p.state = Photo::State::Delivered;
    p.deliveredTo = path;
  }

  json control(const json& req) {
    trace("ctl", req.dump());
    auto r = ctl.request(req, 30s);
    return r ? *r : json{{"ok", false}, {"error", "no answer"}};
  }

  void registerFiles(Body& b, const json& files) {
    for (const auto& f : files) {
      const std::string name = f.value("name", "");
      int number = 0;
      if (std::sscanf(name.c_str(), "IMG_%d.", &number) == 1) b.lastNumber = std::max(b.lastNumber, number);
      if (!isPhotoName(name) || photos.count(key(b, name))) continue;
      Photo p;
      p.bodyId = b.id;
      p.card = b.card;
      p.volume = f.value("volume", "");
      p.path = f.value("path", "");
      p.name = name;
      p.size = f.value("size", std::uint64_t{0});
      p.releasedAt = Clock::now();
      p.inSession = b.sessionOpen;
      const json original = control({{"op", "file"}, {"port", b.port}, {"path", p.path}, {"volume", p.volume}});
      if (original["ok"] != true) {
        ADD_FAILURE() << "the body cannot give " << p.path << " " << where();
        continue;
      }
      p.hash = std::hash<std::string>{}(fromBase64(original["data"]));
      photos.emplace(key(b, name), p);
    }
    ++releases;
  }

  bool openSession(Body& b) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto r = host->command({{"cmd", "openSession"}, {"deviceId", b.id}});
      if (r && (*r)["ok"] == true) {
        b.sessionOpen = true;
        active = &b;
        return true;
      }
      host->pump(500ms);
    }
    ADD_FAILURE() << "cannot open a session with " << b.id << " " << where();
    return false;
  }

  // Waits for a body to come back after a loss and opens it again.
  void reconnect(Body& b, int addedBefore) {
    if (!host->pumpUntil([&] { return added > addedBefore; }, 20s)) {
      ADD_FAILURE() << b.id << " not announced again " << where();
      return;
    }
    openSession(b);
  }

  void serviceDownloads() {
    while (!toDownload.empty() && !host->ended()) {
      Photo& p = photos.at(toDownload.front());
      toDownload.pop_front();
      if (p.state != Photo::State::Announced) continue;  // delivered meanwhile
      Body& b = *bodyById(p.bodyId);
      // A photo that its body's loss took with it is answered ITEM_NOT_FOUND
      // without a transfer: there is no link to cut under it.
      const bool cut = faults && b.sessionOpen && !b.unwritable && !lostAfter(p) && rng.chance(0.01);
      if (cut) {
        ++tally.faults["link lost during transfer"];
        ++b.expectedLosses;
        control({{"op", "fail"}, {"call", "EdsDownload"}, {"code", "0xC1"}, {"times", 1}});
      }
      const int addedBefore = added;
      const std::string dest = b.unwritable ? unwritableDir : b.destDir;
      auto r = host->command({{"cmd", "download"}, {"deviceId", b.id}, {"itemId", p.itemId}, {"destDir", dest}});
      if (!r) return;
      if ((*r)["ok"] == true) {
        EXPECT_FALSE(cut) << "download went through a cut link " << where();
        EXPECT_FALSE(b.unwritable) << "download into a folder that takes no files " << where();
        const std::string path = (*r).value("path", "");
        EXPECT_EQ(path.rfind(dest + "/", 0), 0u) << path << " " << where();
        // The itemTransferred event before the result has checked the file.
        EXPECT_EQ(p.deliveredTo, path) << p.name << " " << where();
        continue;
      }
      if (b.unwritable && !cut) {
        // The host's side failed: the photo waits for a later download.
        EXPECT_EQ((*r).value("code", ""), "IO_ERROR") << r->dump() << " " << where();
        retryLater.push_back(key(p));
        continue;
      }
      p.state = Photo::State::Failed;
      p.failure = (*r).value("code", "");
      if (cut) {
        const json expected{{"type", "result"},
                            {"id", (*r)["id"]},
                            {"ok", false},
                            {"error", "download failed for " + p.name + ": COMM_DISCONNECTED"},
                            {"code", "DEVICE_NOT_FOUND"}};
        EXPECT_EQ(*r, expected) << where();
        host->pumpUntil([&] { return !b.sessionOpen; }, 3s);
        reconnect(b, addedBefore);
      }
    }
  }

  void checkItemTable() {
    auto r = host->command({{"cmd", "getState"}});
    if (!r || (*r)["ok"] != true) return;
    const auto pending = (*r).value("pendingItems", std::uint64_t{0});
    maxPending = std::max(maxPending, pending);
    EXPECT_LE(pending, 1510u + toDownload.size() + retryLater.size()) << where();
  }

  Body& someBody() { return bodies[rng.below(bodies.size())]; }

  void bodyShutter(Body& b) {
    json r = control({{"op", "shutter"}, {"port", b.port}});
    if (r["ok"] == true) registerFiles(b, r["files"]);
  }

  // The app fires the body whose session was opened last.
  void appShutter() {
    if (!active || !active->sessionOpen) return;
    Body& b = *active;
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", b.id}});
    if (r && (*r)["ok"] == true) registerFiles(b, control({{"op", "release"}, {"port", b.port}})["files"]);
  }

  // With the shutter silent the app's capture yields no image.
  void silentCapture(bool reportError) {
    if (!active || !active->sessionOpen) return;
    Body& b = *active;
    const std::uint64_t before = captureFailures;
    control({{"op", "update"}, {"port", b.port}, {"fields", {{"silentShutter", true}}}});
    auto r = host->command({{"cmd", "takePicture"}, {"deviceId", b.id}});
    if (r && (*r)["ok"] == true) {
      if (reportError) control({{"op", "state"}, {"port", b.port}, {"event", "0x305"}, {"data", 1}});
      EXPECT_TRUE(host->pumpUntil([&] { return captureFailures > before; }, 5s)) << "no captureFailed " << where();
    }
    control({{"op", "update"}, {"port", b.port}, {"fields", {{"silentShutter", false}}}});
  }

  // Now and then a photo on its way, and a moment for it to travel.
  void maybePhotoInFlight(Body& b) {
    if (rng.chance(0.5)) bodyShutter(b);
    host->pump(std::chrono::milliseconds(rng.below(60)));
  }

  enum class Replug { Later, AtOnce, FreshCard };

  void loseBody(Body& b, bool powerOff, Replug replug) {
    ++tally.faults[powerOff ? "power off" : replug == Replug::AtOnce ? "quick replug" : "unplug"];
    if (replug == Replug::FreshCard) ++tally.faults["card numbering restarted"];
    maybePhotoInFlight(b);
    const int addedBefore = added;
    const bool wasOpen = b.sessionOpen;
    ++b.expectedLosses;
    control({{"op", powerOff ? "powerOff" : "unplug"}, {"port", b.port}});
    if (replug != Replug::AtOnce) {
      // The host notices on its next command to the camera.
      if (!powerOff) host->command({{"cmd", "keepAwake"}, {"deviceId", b.id}});
      if (wasOpen) {
        EXPECT_TRUE(host->pumpUntil([&] { return !b.sessionOpen; }, 5s)) << "loss not announced " << where();
      }
      bodyShutter(b);  // off the bus: no release
      serviceDownloads();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(800)));
    }
    if (replug == Replug::FreshCard) {
      b.lastNumber = 0;
      ++b.card;
    }
    control({{"op", "plug"}, {"body", canonBody(b.port, b.lastNumber)}});
    if (replug == Replug::AtOnce) {
      // The old handle is dead: the body is removed and announced again,
      // and a session opens on the new one.
      EXPECT_TRUE(host->pumpUntil([&] { return added > addedBefore; }, 20s)) << "not announced again " << where();
      if (b.expectedLosses > 0) --b.expectedLosses;  // a body without a session may be replaced quietly
      b.sessionOpen = false;
      openSession(b);
      return;
    }
    reconnect(b, addedBefore);
  }

  // The host's folder for one body refuses every file for a few steps; the
  // photos that could not be written wait and are fetched afterwards.
  void unwritableStretch(Body& b) {
    ++tally.faults["destination not writable"];
    b.unwritable = true;
    for (int i = 0; i < 3; ++i) {
      bodyShutter(b);
      host->pump(20ms);
      serviceDownloads();
    }
    b.unwritable = false;
    for (auto& k : retryLater) toDownload.push_back(k);
    retryLater.clear();
    serviceDownloads();
  }

  // The next property read answers busy, and nothing else reads one before
  // the liveness probe comes (every 15 s): the body is not dropped for that.
  void busyLivenessProbe() {
    ++tally.faults["liveness probe answered busy"];
    const auto reads = [&] { return control({{"op", "stats"}})["calls"].value("EdsGetPropertyData", 0); };
    const int before = reads();
    control({{"op", "fail"}, {"call", "EdsGetPropertyData"}, {"code", "0x81"}, {"times", 1}});
    EXPECT_TRUE(host->pumpUntil([&] { return reads() > before; }, 20s)) << "no probe came " << where();
    host->pump(100ms);
  }

  // Photos announced and not yet fetched when the host shuts the helper
  // down: each reaches the fallback folder or is named in a log record.
  void shutdownWithPhotosWaiting() {
    ++tally.faults[hostOnly ? "shutdown in the grace window, host only" : "shutdown in the grace window"];
    for (Body& b : bodies) {
      if (!b.sessionOpen) continue;
      bodyShutter(b);
      if (rng.chance(0.5)) bodyShutter(b);
    }
    host->pump(100ms);
    toDownload.clear();  // the host never gets to them
    endRun();
    for (Body& b : bodies) b.sessionOpen = false;  // nothing to explain: the photos are checked below
    for (auto& [k, p] : photos) {
      if (p.state != Photo::State::Announced || lostAfter(p) || namedInNotice(p)) continue;
      ADD_FAILURE() << p.bodyId << " " << p.name << " waiting at shutdown, neither delivered nor named " << where();
      p.state = Photo::State::Failed;
    }
    startRun(rng.chance(0.5));
  }

  void oneStep() {
    enum { BodyShot, App, Burst, Busy, Af, CaptureError, CaptureTimeout, Prop, Quality, State, List, Close, Unplug,
           Off, QuickReplug, FreshCard, Unwritable, BusyProbe, Shutdown };
    const std::vector<unsigned> weights = {500, 250, 20, 15, 10, 6, 4, 40, 12, 15, 3, 5, 6, 6,
                                           on.quickReplug ? 5u : 0u, on.numberingRestart ? 3u : 0u,
                                           on.unwritableDest ? 4u : 0u, on.busyProbe ? 2u : 0u,
                                           on.shutdownInGrace ? 2u : 0u};
    trace("--", "step " + std::to_string(step));
    for (Body& b : bodies)
      if (!b.sessionOpen) openSession(b);
    Body& b = someBody();
    switch (rng.pick(weights)) {
      case BodyShot:
        bodyShutter(b);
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
        if (!active) break;
        ++tally.faults["autofocus failure"];
        control({{"op", "update"}, {"port", active->port}, {"fields", {{"afFails", true}}}});
        appShutter();
        control({{"op", "update"}, {"port", active->port}, {"fields", {{"afFails", false}}}});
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
        control({{"op", "set"}, {"port", b.port}, {"prop", prop}, {"value", values[rng.below(values.size())]}});
        break;
      }
      case Quality: {
        ++tally.faults["image quality change"];
        const std::uint32_t q[] = {kJpeg, kJpeg, kJpeg, kRawJpeg, kHeif, kRawOnly};
        control({{"op", "set"}, {"port", b.port}, {"prop", 0x100}, {"value", q[rng.below(6)]}});
        break;
      }
      case State: {
        ++tally.faults["camera state event"];
        const std::uint32_t events[] = {0x302, 0x303, 0x306, 0x309};
        control({{"op", "state"}, {"port", b.port}, {"event", events[rng.below(4)]}, {"data", rng.below(4)}});
        break;
      }
      case List: {
        auto r = host->command({{"cmd", "listItems"}, {"deviceId", b.id}}, 60s);
        EXPECT_TRUE(r && (*r)["ok"] == true) << where();
        break;
      }
      case Close:
        ++tally.faults["session closed by the host"];
        maybePhotoInFlight(b);  // announced, maybe not fetched before the close
        host->command({{"cmd", "closeSession"}, {"deviceId", b.id}});
        b.sessionOpen = false;
        serviceDownloads();
        bodyShutter(b);  // no session: the body keeps it
        openSession(b);
        break;
      case Unplug:
        loseBody(b, false, Replug::Later);
        break;
      case Off:
        loseBody(b, true, Replug::Later);
        break;
      case QuickReplug:
        loseBody(b, false, Replug::AtOnce);
        break;
      case FreshCard:
        loseBody(b, false, Replug::FreshCard);
        break;
      case Unwritable:
        unwritableStretch(b);
        break;
      case BusyProbe:
        busyLivenessProbe();
        break;
      case Shutdown:
        shutdownWithPhotosWaiting();
        break;
    }
    host->pump(5ms);
    serviceDownloads();
  }

  // Everything made so far is either fetched or announced as lost.
  void settle() {
    for (auto& k : retryLater) toDownload.push_back(k);
    retryLater.clear();
    auto resolved = [&] {
      for (const auto& [k, p] : photos)
        if (p.inSession && (p.state == Photo::State::Made || p.state == Photo::State::Announced) &&
            !lostAfter(p) && !namedInNotice(p))
          return false;
      return true;
    };
    for (int i = 0; i < 100 && !resolved(); ++i) {
      host->pump(50ms);
      serviceDownloads();
    }
  }

  // The loss of its body that explains a photo: one announced soon after it
  // was made (a photo is announced within milliseconds while the link holds).
  const std::string* lostAfter(const Photo& p) const {
    for (const auto& loss : losses)
      if (loss.bodyId == p.bodyId && loss.at >= p.releasedAt && loss.at - p.releasedAt < 5s) return &loss.why;
    return nullptr;
  }

  // A warning or error after the photo was made that names its file and
  // says why it was not delivered.
  const std::string* namedInNotice(const Photo& p) const {
    for (const auto& [at, msg] : notices)
      if (at >= p.releasedAt && msg.find(p.name) != std::string::npos &&
          msg.rfind("no download request for ", 0) != 0)
        return &msg;
    return nullptr;
  }

  // Starts a helper on the bodies as they stand and opens every session.
  void startRun(bool withHostOnly) {
    ++runs;
    hostOnly = withHostOnly;
    json world = json::array();
    for (const Body& b : bodies) world.push_back(canonBody(b.port, b.lastNumber));
    const std::string run = std::to_string(runs);
    const std::string worldFile =
        testsupport::writeJsonFile(root.file("world" + run + ".json"), json{{"canon", {{"bodies", world}}}});
    std::vector<std::string> args{"--download-dir", root.file("fallback"), "--capture-timeout-ms", "1500"};
    if (hostOnly) args.push_back("--host-only");
    host = std::make_unique<Host>([this](const json& m) { onMessage(m); });
    added = 0;
    ASSERT_TRUE(host->start({EBBRIN_BIN,
                             args,
                             {{"TETHER_SIM_WORLD", worldFile},
                              {"TETHER_SIM_CONTROL", root.file("control" + run + ".sock")},
                              {"TETHER_SIM_REPORT", root.file("report" + run + ".json")}},
                             {}}));
    ctl.close();
    ASSERT_TRUE(ctl.connect(root.file("control" + run + ".sock")));
    ASSERT_TRUE(host->pumpUntil([&] { return added >= static_cast<int>(bodies.size()); }, 10s));
    for (Body& b : bodies) {
      b.expectedLosses = 0;
      ASSERT_TRUE(openSession(b));
    }
  }

  // Shuts the helper down and checks what it left.
  void endRun() {
    shuttingDown = true;
    auto r = host->command({{"cmd", "shutdown"}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << "the helper is gone " << where();
    EXPECT_EQ(host->finish(20s), 0) << where();
    shuttingDown = false;
    const std::string run = std::to_string(runs);
    json report = testsupport::parse(testsupport::readFile(root.file("report" + run + ".json")));
    EXPECT_TRUE(report.is_object() && report["liveRefs"] == 0 && report["badReleases"] == 0)
        << "stand-in report of run " << run << ": " << report.dump();
    liveRefs += report.value("liveRefs", 0);
    badReleases += report.value("badReleases", 0);
    EXPECT_FALSE(hasSanitizerReport(host->stderrText())) << host->stderrText();
    for (const auto& line : host->protocolErrors()) ADD_FAILURE() << "protocol: " << line;
  }

  TempDir root;
  std::uint64_t seed = 0;
  int target = 0, calm = 0;
  Switches on;
  Rng rng{0};
  Tally tally;
  std::unique_ptr<Host> host;
  ControlClient ctl;
  std::uint64_t step = 0, releases = 0, captureFailures = 0, maxPending = 0;
  int added = 0, runs = 0, liveRefs = 0, badReleases = 0;
  bool faults = true, hostOnly = false, shuttingDown = false;
  std::vector<Body> bodies;
  Body* active = nullptr;
  std::string unwritableDir;
  std::map<std::string, Photo> photos;               // by body, card and file name
  std::map<std::string, std::string> deliveredPaths;  // path on the host -> the photo it holds
  std::deque<std::string> toDownload, retryLater;
  struct Loss {
    Clock::time_point at;
    std::string bodyId, why;
  };
  std::vector<Loss> losses;
  std::vector<std::pair<Clock::time_point, std::string>> notices;
};

TEST_F(EbbrinSoak, EveryPhotoDeliveredOrExplained) {
  ASSERT_NO_FATAL_FAILURE(startRun(false));

  while (releases < static_cast<std::uint64_t>(target) && !host->ended()) {
    ++step;
    oneStep();
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 25 == 0) checkItemTable();
  }
  // A long quiet session: the item table reaches its bound and stays there.
  faults = false;
  Body& first = bodies.front();
  // In JPEG, whatever quality the faults left: every release makes an item.
  if (calm > 0) control({{"op", "set"}, {"port", first.port}, {"prop", 0x100}, {"value", kJpeg}});
  for (int i = 0; i < calm && !host->ended(); ++i) {
    ++step;
    bodyShutter(first);
    host->pump(2ms);
    serviceDownloads();
    if (i % 100 == 99) checkItemTable();
  }
  settle();
  checkItemTable();

  endRun();
  ctl.close();

  // Nothing delivered was overwritten afterwards.
  for (const auto& [path, owner] : deliveredPaths) {
    const Photo& p = photos.at(owner);
    const auto data = readBytes(path);
    EXPECT_TRUE(data && std::hash<std::string>{}(*data) == p.hash) << path << " no longer holds " << owner;
  }

  tally.releases = releases;
  tally.restarts = static_cast<std::uint64_t>(runs - 1);
  for (const auto& [k, p] : photos) {
    if (!p.inSession) continue;
    ++tally.photos;
    if (p.state == Photo::State::Delivered) {
      ++tally.delivered;
    } else if (const std::string* why = lostAfter(p)) {
      ++tally.explained[*why];
    } else if (const std::string* msg = namedInNotice(p)) {
      ++tally.explained["named: " + msg->substr(0, 60)];
    } else {
      // Its body's losses, in ms after the release, show how near an
      // explanation came.
      std::string near;
      for (const auto& loss : losses) {
        if (loss.bodyId != p.bodyId) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(loss.at - p.releasedAt).count();
        near += " [" + std::to_string(ms) + " ms: " + loss.why + "]";
      }
      tally.unexplained.push_back(k + (p.failure.empty() ? "" : " (download " + p.failure + ")") + near);
    }
  }
  std::cout << tally.summary("ebbrin", seed) << "  item table peak: " << maxPending
            << " pending items; handles after " << runs << " runs: " << liveRefs << " live, " << badReleases
            << " bad releases\n";
  EXPECT_GE(tally.releases, static_cast<std::uint64_t>(target));
  EXPECT_GT(tally.delivered, 0u);
  for (const auto& photo : tally.unexplained) ADD_FAILURE() << "neither delivered nor explained: " << photo;
  if (calm >= 1600) {
    EXPECT_GE(maxPending, 1500u) << "the calm stretch should fill the item table";
  }
}

}  // namespace
