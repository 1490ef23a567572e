// World files and bodies: parsing, the bus, body lookups, and the SDK's start
// and stop.
#include "simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "sim/jpeg.h"
#include "sim/world.h"

namespace crsim::detail {

using namespace SCRSDK;
using json = nlohmann::json;

// Only two-byte sequences are folded, and only when the code point fits one byte. Everything else,
// ASCII included, reaches the output byte for byte.
std::string idBytes(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < utf8.size()) {
      // For U+00E9, stored as C3 A9, this is (0x03 << 6) | 0x29 = 0xE9, so one byte is written. C4
      // 80 gives 0x100, which is too large, and both bytes are copied below.
      unsigned cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp <= 0xFF) {
        out.push_back(static_cast<char>(cp));
        i += 2;
        continue;
      }
    }
    // A sequence cut short by the end of the string is copied only as far as it goes, so i never
    // passes the end.
    len = std::min(len, utf8.size() - i);
    out.append(utf8, i, len);
    i += len;
  }
  return out;
}

std::string idText(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Two bytes are enough for 0x80 to 0xFF: 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9,
      // which idBytes turns back into 0xE9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

Simulator& Simulator::instance() {
  // Never destroyed: SDK threads may still run while the process exits.
  static Simulator* s = new Simulator();
  return *s;
}

// Writes into b field by field, so a failure can leave b partly changed; callers with a live body
// parse into a scratch one first. With merge, a missing key keeps the value b has. Without it,
// most missing keys go back to their defaults, but usbPid, nextFrame and jpegBytes are left alone,
// which relies on b being freshly made.
bool Simulator::parseBody(const json& j, Body& b, bool merge, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!j.is_object()) return fail("a Sony body must be an object");
  if (auto it = j.find("id"); it != j.end()) {
    if (it->is_string()) {
      b.id = idBytes(it->get<std::string>());
    } else if (it->is_array()) {
      // The array form replaces the whole id and takes raw byte values, so they need no idBytes
      // conversion.
      b.id.clear();
      for (const auto& v : *it) {
        auto n = sim::number(v);
        if (!n || *n > 0xFF) return fail("body id bytes must be numbers 0-255");
        b.id.push_back(static_cast<char>(*n));
      }
    } else {
      return fail("body id must be a string or an array of bytes");
    }
  } else if (!merge) {
    b.id.clear();
  }
  for (auto [key, field] : {std::pair{"name", &b.name}, std::pair{"model", &b.model}}) {
    auto it = j.find(key);
    if (it == j.end()) {
      if (!merge) field->reset();
    } else if (it->is_null()) {
      field->reset();
    } else if (it->is_string()) {
      *field = it->get<std::string>();
    } else {
      return fail(std::string("body ") + key + " must be a string or null");
    }
  }
  if (auto it = j.find("usbPid"); it != j.end()) {
    auto n = sim::number(*it);
    if (!n || *n > 0xFFFF) return fail("body usbPid must be a 16-bit number");
    b.usbPid = static_cast<std::uint16_t>(*n);
  }
  if (auto it = j.find("props"); it != j.end()) {
    if (!it->is_object()) return fail("body props must be an object");
    // Collected apart and moved in at the end, so a bad entry leaves b.props as it was. A given
    // props object replaces the whole map, even when merging.
    std::map<std::uint32_t, std::uint64_t> props;
    for (auto p = it->begin(); p != it->end(); ++p) {
      // JSON object keys are strings, so the key is wrapped as a JSON value to go through the same
      // number reader as the values.
      auto code = sim::number(json(p.key()));
      auto value = sim::number(p.value());
      if (!code || *code > 0xFFFFFFFFu || !value)
        return fail("bad property " + p.key() + " in body props");
      props[static_cast<std::uint32_t>(*code)] = *value;
    }
    b.props = std::move(props);
  } else if (!merge) {
    b.props.clear();
  }
  if (auto it = j.find("connect"); it != j.end()) {
    // Both are cleared before the mode is chosen, so a body going from an error to a block keeps
    // no old error code. If an object holds a valid error and a valid blockMs, error wins.
    b.connectError = 0;
    b.blockMs = 0;
    if (it->is_string() && *it == "ok") {
      b.connect = ConnectMode::Ok;
    } else if (it->is_string() && *it == "silent") {
      b.connect = ConnectMode::Silent;
    } else if (it->is_object() && it->contains("error") && sim::number((*it)["error"]) &&
               *sim::number((*it)["error"]) <= 0xFFFFFFFFu) {
      b.connect = ConnectMode::Error;
      b.connectError = static_cast<std::uint32_t>(*sim::number((*it)["error"]));
    } else if (it->is_object() && it->contains("blockMs") && sim::number((*it)["blockMs"]) &&
               *sim::number((*it)["blockMs"]) <= 0xFFFFFFFFu) {
      b.connect = ConnectMode::Block;
      b.blockMs = static_cast<std::uint32_t>(*sim::number((*it)["blockMs"]));
    } else {
      return fail("body connect must be \"ok\", \"silent\", {\"error\":code} or {\"blockMs\":n}");
    }
  } else if (!merge) {
    b.connect = ConnectMode::Ok;
  }
  if (auto it = j.find("nextFrame"); it != j.end()) {
    auto n = sim::number(*it);
    if (!n || *n < 1 || *n > kMaxFrame) return fail("body nextFrame must be a number 1-99999");
    b.nextFrame = *n;
  }
  if (auto it = j.find("jpegBytes"); it != j.end()) {
    auto n = sim::number(*it);
    if (!n) return fail("body jpegBytes must be a number");
    b.jpegBytes = *n;
  }
  if (auto it = j.find("choices"); it != j.end()) {
    if (!merge) b.choices.clear();
    if (!sim::parseChoices(*it, ~std::uint64_t{0}, b.choices, error)) return false;
  } else if (!merge) {
    b.choices.clear();
  }
  if (auto it = j.find("liveView"); it != j.end()) {
    if (!sim::parseLiveView(*it, b.liveView, error)) return false;
  } else if (!merge) {
    b.liveView = cameraLiveView();
  }
  // Rebuilt on every parse, because the frames depend on both the live view settings and the name,
  // and either may just have changed.
  b.frames = b.liveView.enabled ? std::make_shared<sim::LiveFrames>(b.liveView, b.name.value_or("Sony camera"))
                                 : nullptr;
  if (auto it = j.find("destinationSettable"); it != j.end()) {
    if (!it->is_boolean()) return fail("body destinationSettable must be true or false");
    b.destinationSettable = it->get<bool>();
  } else if (!merge) {
    b.destinationSettable = true;
  }
  return true;
}

// The caller holds m_ and passes a non-null error. The world is built in locals and stored only
// once all of it has parsed, so a failure leaves the current bodies and version in place. False
// with an empty error means the world asked for Init to fail.
bool Simulator::loadWorldLocked(const json& world, std::string* error) {
  std::vector<std::unique_ptr<Body>> bodies;
  std::uint32_t version = kDefaultVersion;
  auto sony = world.find("sony");
  if (sony != world.end() && !sony->is_null()) {
    if (!sony->is_object()) {
      *error = "the world's sony section must be an object";
      return false;
    }
    if (auto it = sony->find("initOk"); it != sony->end()) {
      if (!it->is_boolean()) {
        *error = "sony initOk must be true or false";
        return false;
      }
      if (!it->get<bool>()) {
        error->clear();  // a deliberate failure, not a broken world
        return false;
      }
    }
    if (auto it = sony->find("version"); it != sony->end()) {
      auto v = sim::number(*it);
      if (!v || *v > 0xFFFFFFFFu) {
        *error = "sony version must be a 32-bit number";
        return false;
      }
      version = static_cast<std::uint32_t>(*v);
    }
    if (auto it = sony->find("bodies"); it != sony->end()) {
      if (!it->is_array()) {
        *error = "sony bodies must be an array";
        return false;
      }
      std::set<std::string> ids;
      for (const auto& j : *it) {
        auto b = std::make_unique<Body>();
        if (!parseBody(j, *b, false, error)) return false;
        // A body without an id has the empty id, so two such bodies in one world also count as
        // duplicates.
        if (!ids.insert(b->id).second) {
          *error = "two Sony bodies with the same id";
          return false;
        }
        bodies.push_back(std::move(b));
      }
    }
  }
  bodies_ = std::move(bodies);
  for (auto& b : bodies_) {
    // Bodies are numbered in file order. plugSeq_ is not set back by reset, so a later plug gets a
    // higher number than those before it, across worlds too.
    b->plugged = true;
    b->plugSeq = ++plugSeq_;
  }
  version_ = version;
  return true;
}

// A world given to reset takes precedence over the default one. When already running, the call
// succeeds and changes nothing.
bool Simulator::init() {
  accounting_.countCall("Init");
  if (faults_.take("Init")) return false;
  std::optional<json> world;
  {
    std::lock_guard<std::mutex> g(m_);
    if (running_) return true;
    world = worldOverride_;
  }
  sim::WorldLoad load;
  if (world) {
    load.ok = true;
    load.world = *world;
  } else {
    load = sim::loadWorld(crsim::defaultWorld());
  }
  if (!load.ok) {
    std::fprintf(stderr, "crsdk stand-in: %s\n", load.error.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    std::string error;
    if (!load.world.is_object()) error = "the world must be a JSON object";
    if (!error.empty() || !loadWorldLocked(load.world, &error)) {
      if (!error.empty()) std::fprintf(stderr, "crsdk stand-in: %s\n", error.c_str());
      return false;
    }
    running_ = true;
    // The generation is copied while m_ is held and belongs to this thread alone. A detached loop
    // from an earlier run still sees a different number and ends, even after a new Init.
    std::uint64_t gen = generation_;
    dispatcher_ = std::thread([this, gen] { dispatchLoop(gen); });
  }
  std::string path = sim::env("TETHER_SIM_CONTROL");
  if (!path.empty()) {
    std::string error;
    // A control server that fails to start is reported on stderr, but Init still succeeds.
    if (!control_.start(path, controlOp, &error))
      std::fprintf(stderr, "crsdk stand-in: %s\n", error.c_str());
  }
  return true;
}

// The report is written only after the runtime has stopped; a call that fails by an armed fault or
// because nothing is running writes none.
bool Simulator::release() {
  accounting_.countCall("Release");
  if (faults_.take("Release")) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return false;
  }
  stopRuntime();
  accounting_.writeReport(sim::env("TETHER_SIM_REPORT"));
  return true;
}

// Must be called without m_ held. It also works when nothing is running: the thread is then not
// joinable, but the generation still moves on.
void Simulator::stopRuntime() {
  control_.stop();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    running_ = false;
    // Changed under m_ before the notifies below, so a woken waiter that checks the generation
    // finds the new one.
    ++generation_;
    queue_.clear();
    // The thread is moved out so that it can be joined without m_; joining under the lock would
    // deadlock if the loop were waiting for it.
    t = std::move(dispatcher_);
  }
  dispatchCv_.notify_all();
  blockCv_.notify_all();
  if (t.joinable()) {
    // join throws when a thread tries to join itself, so this case has to be told apart.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from inside a callback: the loop ends by itself
    else
      t.join();
  }
  {
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
  }
  idleCv_.notify_all();
}

// Before a world is loaded this is the default version. After Release the last loaded one stays
// until reset or the next Init.
std::uint32_t Simulator::version() {
  accounting_.countCall("GetSDKVersion");
  std::lock_guard<std::mutex> g(m_);
  return version_;
}

// Takes the id as raw bytes, while findBodyLocked takes JSON text. Unplugged bodies are found too.
// The pointer survives additions to bodies_, which holds the bodies by unique_ptr, but not a reset
// or a world load.
Body* Simulator::bodyByIdLocked(const std::string& id) {
  for (auto& b : bodies_)
    if (b->id == id) return b.get();
  return nullptr;
}

Body* Simulator::findBodyLocked(const std::string& id, std::string* error) {
  if (id.empty()) {
    // An empty id stands for the only body, whether plugged in or not; with several the caller has
    // to name one.
    if (bodies_.size() == 1) return bodies_.front().get();
    if (error)
      *error = bodies_.empty() ? "no Sony body" : "several Sony bodies: name one with \"id\"";
    return nullptr;
  }
  Body* b = bodyByIdLocked(idBytes(id));
  if (!b && error) *error = "no Sony body with id " + id;
  return b;
}

Body* Simulator::pluggedBodyLocked(const std::string& id, std::string* error) {
  Body* b = findBodyLocked(id, error);
  if (b && !b->plugged) {
    if (error) *error = "that Sony body is not on the bus";
    return nullptr;
  }
  return b;
}

Session* Simulator::lastSessionLocked(const std::string& id) {
  Body* b = findBodyLocked(id, nullptr);
  if (!b || !b->session) return nullptr;
  auto it = sessions_.find(b->session);
  return it == sessions_.end() ? nullptr : &it->second;
}

// A session in state Lost still counts as open, which is how plug finds the one to reconnect.
// Released and Closed sessions do not.
Session* Simulator::openSessionLocked(Body& body) {
  if (!body.session) return nullptr;
  auto it = sessions_.find(body.session);
  if (it == sessions_.end() || it->second.released || it->second.state == SessionState::Closed)
    return nullptr;
  return &it->second;
}

// Leaves the simulator stopped, with no bodies until the next Init loads the given world, or the
// default one if none is given. stopRuntime comes first and outside the lock because it takes m_
// itself.
void Simulator::reset(std::optional<json> world) {
  stopRuntime();
  std::lock_guard<std::mutex> g(m_);
  worldOverride_ = std::move(world);
  version_ = kDefaultVersion;
  bodies_.clear();
  sessions_.clear();
  // Destroys the objects still held for callers, so pointers obtained before the reset are dead
  // afterwards.
  owned_.clear();
  releasedOrder_.clear();
  queue_.clear();
  releases_.clear();
  handleRaces_ = 0;
  staleHandleCalls_ = 0;
  {
    std::lock_guard<std::mutex> reads(entryReadsM_);
    entryReads_.clear();
  }
  accounting_.reset();
  faults_.clear();
  slow_.clear();
}

bool Simulator::initialised() {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

// Parsing into a scratch body first means bad input leaves a known body untouched, and its id
// tells whether the body is new or returning.
bool Simulator::plug(const json& j, std::string* error) {
  Body parsed;
  if (!parseBody(j, parsed, false, error)) return false;
  std::lock_guard<std::mutex> g(m_);
  Body* b = bodyByIdLocked(parsed.id);
  if (!b) {
    bodies_.push_back(std::make_unique<Body>(std::move(parsed)));
    b = bodies_.back().get();
  } else {
    if (b->plugged) {
      if (error) *error = "that Sony body is already on the bus";
      return false;
    }
    // Merging keeps what the JSON leaves out, such as the frame counter, along with the body's
    // session and recorded writes.
    parseBody(j, *b, true, error);  // same fields, already checked
  }
  b->plugged = true;
  b->plugSeq = ++plugSeq_;
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Lost) {
    // Copied while m_ is held, because the callback runs later. The session's state is not changed
    // here; only the event is queued.
    std::uint32_t v = version_;
    queueLocked(
        s->handle, EventKind::Connected, [v](IDeviceCallback* cb) { cb->OnConnected(v); },
        kConnectedDelay);
  }
  return true;
}

// The body stays in bodies_, so a later plug with the same id brings it back with its properties
// and session.
bool Simulator::unplug(const std::string& id, std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = pluggedBodyLocked(id, error);
  if (!b) return false;
  b->plugged = false;
  // Only a Connected session becomes Lost and is told of the disconnect; one still connecting gets
  // no event from here.
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Connected) {
    s->state = SessionState::Lost;
    s->pressed = false;
    queueLocked(s->handle, EventKind::Other, [](IDeviceCallback* cb) {
      cb->OnDisconnected(CrError_Connect_Disconnected);
    });
  }
  return true;
}

}  // namespace crsim::detail
