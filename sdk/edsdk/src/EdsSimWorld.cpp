// World files, the bus and the SDK's start and stop: bodies built from JSON,
// plugged in and out, and the default world.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

// Values above 0xFFFFFFFF are refused rather than cut down to 32 bits, and `out` is written only
// on success, so a caller's default survives a bad value.
bool readU32(const json& v, std::uint32_t& out) {
  auto n = sim::number(v);
  if (!n || *n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

// Three outcomes besides an error: a missing key leaves `out` as it was, null clears it, and a
// string replaces it. Keeping the old value on a missing key is what lets `update` change just the
// fields it is given.
bool optionalText(const json& obj, const char* key, std::optional<std::string>& out,
                  std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) {
    if (error) *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Unlike `optionalText`, null is an error here, because a plain bool has no unset state to return
// to.
bool optionalBool(const json& obj, const char* key, bool& out, std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) {
    if (error) *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool optionalCount(const json& obj, const char* key, std::uint64_t& out, std::string* error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  auto n = sim::number(*it);
  if (!n) {
    if (error) *error = std::string("bad ") + key;
    return false;
  }
  out = *n;
  return true;
}

// Properties are stored one by one, so those read before a bad entry stay in `b`. Callers
// therefore pass a body they can throw away: `parseBody` a new one, `update` a copy.
bool mergeProps(const json& props, Body& b, std::string* error) {
  if (!props.is_object()) {
    if (error) *error = "\"props\" must be an object";
    return false;
  }
  for (auto it = props.begin(); it != props.end(); ++it) {
    std::uint32_t id = 0, value = 0;
    // JSON object keys are strings, so the key is wrapped as a JSON value to go through the same
    // number parsing as the property's value.
    if (!readU32(json(it.key()), id) || !readU32(it.value(), value)) {
      if (error) *error = "bad property " + it.key();
      return false;
    }
    b.props[id] = value;
  }
  return true;
}

bool addWorldFile(Body& b, const std::shared_ptr<Volume>& vol, const json& f,
                  std::string* error) {
  if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) {
    if (error) *error = "a card file needs a \"path\"";
    return false;
  }
  std::string path = f["path"].get<std::string>();
  auto parts = splitPath(path);
  if (parts.empty()) {
    if (error) *error = "empty card path";
    return false;
  }
  // A path that ends in a slash declares a folder, which may stay empty; the other fields of the
  // entry are then ignored.
  if (path.back() == '/') {
    if (ensureFolder(vol, parts)) return true;
    if (error) *error = "a file is in the way of " + path;
    return false;
  }
  // The last part is taken off first so that `ensureFolder` makes the parents alone:
  // "DCIM/100/A.JPG" needs the folders DCIM and 100.
  std::string leaf = parts.back();
  parts.pop_back();
  auto folder = ensureFolder(vol, parts);
  if (!folder) {
    if (error) *error = "a file is in the way of " + path;
    return false;
  }
  auto node = std::make_shared<Node>();
  node->name = leaf;
  if (f.contains("name")) {
    if (!f["name"].is_string()) {
      if (error) *error = "\"name\" must be a string";
      return false;
    }
    node->name = f["name"].get<std::string>();
  }
  node->path = path;
  node->parent = folder;
  node->volume = vol;
  // The default format comes from `node->name`, so an overriding "name" has to be applied before
  // this point.
  bool ok = readU32(f.value("group", json(0)), node->group) &&
            readU32(f.value("format", json(formatFor(node->name))), node->format) &&
            readU32(f.value("time", json(kDefaultFileTime)), node->time);
  if (!ok) {
    if (error) *error = "bad group, format or time for " + path;
    return false;
  }
  // The frame number comes from the last part of the path, even when "name" gives the file another
  // name.
  if (auto n = imgNumber(leaf)) node->frame = *n;
  // A given size wins. Without one, a JPEG name gets a generated 640 by 480 picture and the exact
  // length of its encoding, and any other file gets `kDefaultBytes`. The picture is made after the
  // fields above are filled in, since it is built from the node.
  if (f.contains("size")) {
    auto size = sim::number(f["size"]);
    if (!size) {
      if (error) *error = "bad size for " + path;
      return false;
    }
    node->size = *size;
  } else if (isJpegName(node->name)) {
    node->picture = pictureOf(b, *node, 640, 480);
    node->size = sim::makeJpeg(*node->picture).size();
  } else {
    node->size = kDefaultBytes;
  }
  // Indexing adds an empty slot for a new path. When the path is already a file, the later entry
  // takes its place at the same position among the folder's children, so a duplicate never shows
  // up twice; a folder there is an error.
  auto& slot = vol->index[path];
  if (slot) {
    if (slot->folder) {
      if (error) *error = "a folder is in the way of " + path;
      return false;
    }
    std::replace(folder->children.begin(), folder->children.end(), slot, node);
  } else {
    folder->children.push_back(node);
  }
  slot = node;
  return true;
}

// Builds a body without touching the shared `Sim`, so `plug` can run it before taking the lock. On
// failure the half-built body is dropped and nullptr returned.
std::shared_ptr<Body> parseBody(const json& j, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "a body must be an object";
    return nullptr;
  }
  auto b = std::make_shared<Body>();
  std::optional<std::string> port, description;
  if (!optionalText(j, "port", port, error) || !optionalText(j, "description", description, error) ||
      !optionalText(j, "productName", b->productName, error) ||
      !optionalText(j, "serial", b->serial, error) || !optionalText(j, "firmware", b->firmware, error) ||
      !optionalBool(j, "afFails", b->afFails, error) ||
      !optionalBool(j, "silentShutter", b->silentShutter, error) ||
      !optionalBool(j, "groupIds", b->groupIds, error))
    return nullptr;
  // A missing or null port becomes the empty string. Two such bodies count as being on the same
  // port, so plugging in the second displaces the first.
  b->port = port.value_or("");
  b->description = description.value_or("");
  if (!optionalCount(j, "jpegBytes", b->jpegBytes, error) || !optionalCount(j, "keepFiles", b->keepFiles, error))
    return nullptr;
  if (j.contains("props") && !mergeProps(j["props"], *b, error)) return nullptr;
  if (j.contains("choices") && !sim::parseChoices(j["choices"], 0xFFFFFFFFu, b->choices, error))
    return nullptr;
  if (j.contains("liveView") && !sim::parseLiveView(j["liveView"], b->liveView, error)) return nullptr;
  // This has to follow the parsing of "props" and "liveView": it does nothing unless live view is
  // enabled, and it keeps an output device already set by the props instead of adding its default.
  setUpLiveView(*b);
  if (j.contains("card")) {
    if (!j["card"].is_array()) {
      if (error) *error = "\"card\" must be an array of volumes";
      return nullptr;
    }
    int index = 0;
    for (const auto& v : j["card"]) {
      if (!v.is_object()) {
        if (error) *error = "a volume must be an object";
        return nullptr;
      }
      auto vol = std::make_shared<Volume>();
      // The number is the position in the array and also advances past labelled volumes: if just
      // the first of two has a label, the second is "volume1".
      vol->label = "volume" + std::to_string(index);
      if (v.contains("label")) {
        if (!v["label"].is_string()) {
          if (error) *error = "a volume \"label\" must be a string";
          return nullptr;
        }
        vol->label = v["label"].get<std::string>();
      }
      if (v.contains("files")) {
        if (!v["files"].is_array()) {
          if (error) *error = "\"files\" must be an array";
          return nullptr;
        }
        for (const auto& f : v["files"])
          if (!addWorldFile(*b, vol, f, error)) return nullptr;
      }
      b->volumes.push_back(vol);
      ++index;
    }
  }
  std::uint32_t maxGroup = 0;
  for (const auto& vol : b->volumes) {
    std::vector<const Node*> files;
    walkCard(*vol, *vol->root, files);
    for (const Node* n : files) maxGroup = std::max(maxGroup, n->group);
  }
  // New groups start above the highest one on the card: groups 0, 4 and 7 give 8, and a card
  // without files gives 1. If the highest is 0xFFFFFFFF the sum wraps to 0, and 1 is used instead.
  b->nextGroup = maxGroup + 1 == 0 ? 1 : maxGroup + 1;
  return b;
}

// The caller holds the lock. The body leaves the bus but stays in `s.known`, so `findBody` can
// still find it when `needPlugged` is false.
void unplugLocked(Sim& s, const std::shared_ptr<Body>& b) {
  b->plugged = false;
  b->session = false;
  s.bus.erase(std::remove(s.bus.begin(), s.bus.end(), b), s.bus.end());
}

// Keeps at most one body per port on the bus and in `s.known`. The caller holds the lock.
void plugLocked(Sim& s, const std::shared_ptr<Body>& b, bool announce) {
  // Loops over a copy of the bus because `unplugLocked` erases from the real one.
  for (const auto& other : std::vector<std::shared_ptr<Body>>(s.bus))
    if (other->port == b->port) unplugLocked(s, other);
  bool replaced = false;
  for (auto& k : s.known)
    if (k->port == b->port) {
      k = b;
      replaced = true;
    }
  if (!replaced) s.known.push_back(b);
  s.bus.push_back(b);
  if (announce) enqueue(s, Event{Event::Kind::CameraAdded, nullptr, 0, 0, nullptr, nullptr});
}

// An empty port means the sole body on the bus or, when the bus is empty, the sole known one. With
// two plugged in it fails and asks for a port. The caller holds the lock.
std::shared_ptr<Body> findBody(Sim& s, const std::string& port, bool needPlugged,
                               std::string* error) {
  std::shared_ptr<Body> b;
  if (port.empty()) {
    if (s.bus.size() == 1) return s.bus.front();
    if (s.bus.empty() && s.known.size() == 1) {
      b = s.known.front();
    } else {
      if (error)
        *error = s.bus.empty() ? std::string("no Canon body")
                               : "name the body by port (" + std::to_string(s.bus.size()) +
                                     " plugged in)";
      return nullptr;
    }
  } else {
    for (const auto& k : s.known)
      if (k->port == port) b = k;
    if (!b) {
      if (error) *error = "no Canon body on port " + port;
      return nullptr;
    }
  }
  if (needPlugged && !b->plugged) {
    if (error) *error = "body " + b->port + " is not plugged in";
    return nullptr;
  }
  return b;
}

// Parses every body before changing `s`, so a bad world leaves the state as it was. Bodies already
// present are not cleared here; `reset` does that beforehand. The caller holds the lock.
bool installWorld(Sim& s, const json& world, std::string* error) {
  if (!world.is_object()) {
    if (error) *error = "the world must be a JSON object";
    return false;
  }
  std::vector<std::shared_ptr<Body>> bodies;
  if (world.contains("canon")) {
    const json& canon = world["canon"];
    if (!canon.is_object()) {
      if (error) *error = "\"canon\" must be an object";
      return false;
    }
    // Checked here so that a bad value fails at install time; `EdsInitializeSDK` is what acts on
    // it.
    if (canon.contains("initError") && !sim::number(canon["initError"])) {
      if (error) *error = "bad \"initError\"";
      return false;
    }
    if (canon.contains("bodies")) {
      if (!canon["bodies"].is_array()) {
        if (error) *error = "\"bodies\" must be an array";
        return false;
      }
      for (const auto& bj : canon["bodies"]) {
        auto b = parseBody(bj, error);
        if (!b) return false;
        bodies.push_back(b);
      }
    }
  }
  s.world = world;
  s.worldInstalled = true;
  // Not announced: these bodies count as present from the start, so no CameraAdded event is queued
  // for them.
  for (const auto& b : bodies) plugLocked(s, b, false);
  return true;
}

Sim& S() {
  static Sim* sim = new Sim;  // never destroyed: threads may outlive static destruction
  return *sim;
}

// Stops the control socket and the event thread; drops queued events and
// handler registrations. Called without the lock.
void shutdown(Sim& s) {
  // The server is moved out under the lock but stopped without it, since a request still being
  // served may be waiting for that lock.
  std::unique_ptr<sim::ControlServer> control;
  {
    Lock lk(s.m);
    control = std::move(s.control);
  }
  if (control) control->stop();
  std::thread t;
  {
    Lock lk(s.m);
    s.stopThread = true;
    s.cv.notify_all();
    t = std::move(s.eventThread);
  }
  // Joined without the lock, because a thread waiting on `cv` must retake the lock before it can
  // end. If no thread was ever started there is nothing to join, so `reset` can call this at any
  // time.
  if (t.joinable()) t.join();
  Lock lk(s.m);
  // Cleared after the join; any earlier and the thread could miss the request to stop.
  s.stopThread = false;
  s.initialized = false;
  s.queue.clear();
  s.addedHandler = {};
  // Goes through `known` rather than `bus` so that unplugged bodies lose their handlers too.
  for (const auto& b : s.known) {
    b->objectHandler = {};
    b->propertyHandler = {};
    b->stateHandler = {};
    b->session = false;
  }
  s.cv.notify_all();
}

}  // namespace edsim::detail

extern "C" {

// A repeated call while initialized returns OK and starts no second event thread. A world
// installed earlier is kept; the default is loaded only when there is none.
EdsError EdsInitializeSDK(void) {
  if (EdsError f = enter("EdsInitializeSDK")) return f;
  Sim& s = S();
  {
    Lock lk(s.m);
    if (s.initialized) return EDS_ERR_OK;
    if (!s.worldInstalled) {
      sim::WorldLoad load = sim::loadWorld(edsim::defaultWorld());
      std::string error = load.error;
      if (!load.ok || !installWorld(s, load.world, &error)) {
        std::fprintf(stderr, "EDSDK stand-in: %s\n", error.c_str());
        return EDS_ERR_INTERNAL_ERROR;
      }
    }
    json canon = s.world.value("canon", json::object());
    auto initError = static_cast<EdsError>(sim::numberOr(canon, "initError", 0));
    // Returned before `initialized` is set or the thread started, so there is nothing to undo and
    // a later call runs the same check again.
    if (initError != EDS_ERR_OK) return initError;
    s.initialized = true;
    s.stopThread = false;
    s.eventThread = std::thread(eventLoop);
  }
  std::string path = sim::env("TETHER_SIM_CONTROL");
  if (!path.empty()) {
    auto server = std::make_unique<sim::ControlServer>();
    std::string error;
    if (!server->start(path, [](const json& req) { return edsim::control(req); }, &error)) {
      std::fprintf(stderr, "EDSDK stand-in: %s\n", error.c_str());
      // The event thread is already running by now, so a failed control socket has to take
      // everything down again.
      shutdown(s);
      return EDS_ERR_INTERNAL_ERROR;
    }
    Lock lk(s.m);
    s.control = std::move(server);
  }
  return EDS_ERR_OK;
}

// An armed fault is kept and returned at the end instead of at once, so the shutdown and the
// report still happen.
EdsError EdsTerminateSDK(void) {
  EdsError f = enter("EdsTerminateSDK");
  Sim& s = S();
  bool was;
  {
    Lock lk(s.m);
    was = s.initialized;
  }
  if (!was) return f ? f : EDS_ERR_INTERNAL_ERROR;
  shutdown(s);
  s.accounting.writeReport(sim::env("TETHER_SIM_REPORT"));
  return f;
}

}  // extern "C"

namespace edsim {

// `shutdown` takes the lock itself, so it must run before the lock is taken here.
void reset() {
  Sim& s = S();
  shutdown(s);
  Lock lk(s.m);
  // Open file descriptors are closed before the handles that hold them are dropped; a negative
  // `fd` means there is no file.
  for (auto& [raw, h] : s.handles)
    if (h->fd >= 0) ::close(h->fd);
  s.handles.clear();
  s.bus.clear();
  s.known.clear();
  s.world = json::object();
  s.worldInstalled = false;
  s.hold = false;
  s.accounting.reset();
  s.faults.clear();
}

// The old world is gone even when the new one is refused. `worldInstalled` then stays false, and
// the next `EdsInitializeSDK` loads the default.
bool reset(const json& world, std::string* error) {
  reset();
  Sim& s = S();
  Lock lk(s.m);
  return installWorld(s, world, error);
}

json defaultWorld() { return json{{"canon", sim::defaultCanonSection()}}; }

bool initialized() {
  Sim& s = S();
  Lock lk(s.m);
  return s.initialized;
}

bool plug(const json& body, std::string* error) {
  auto b = parseBody(body, error);
  if (!b) return false;
  Sim& s = S();
  Lock lk(s.m);
  plugLocked(s, b, true);
  return true;
}

bool unplug(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  unplugLocked(s, b);
  return true;
}

// Differs from `unplug` in queuing a Shutdown state event, which is done before `unplugLocked`
// ends the session.
bool powerOff(const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  enqueue(s, Event{Event::Kind::State, b, kEdsStateEvent_Shutdown, 0, nullptr, nullptr});
  unplugLocked(s, b);
  return true;
}

// All or nothing: the fields are applied to a copy, and the real body changes once all of them
// have parsed. Keys not read here, such as "port" or "card", are ignored.
bool update(const json& fields, const std::string& port, std::string* error) {
  if (!fields.is_object()) {
    if (error) *error = "\"fields\" must be an object";
    return false;
  }
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  Body copy = *b;
  std::optional<std::string> description = copy.description;
  bool ok = optionalText(fields, "productName", copy.productName, error) &&
            optionalText(fields, "serial", copy.serial, error) &&
            optionalText(fields, "firmware", copy.firmware, error) &&
            optionalText(fields, "description", description, error) &&
            optionalBool(fields, "afFails", copy.afFails, error) &&
            optionalBool(fields, "silentShutter", copy.silentShutter, error) &&
            optionalBool(fields, "groupIds", copy.groupIds, error) &&
            (!fields.contains("props") || mergeProps(fields["props"], copy, error)) &&
            (!fields.contains("choices") ||
             sim::parseChoices(fields["choices"], 0xFFFFFFFFu, copy.choices, error));
  if (!ok) return false;
  b->productName = copy.productName;
  b->serial = copy.serial;
  b->firmware = copy.firmware;
  b->description = description.value_or("");
  b->afFails = copy.afFails;
  b->silentShutter = copy.silentShutter;
  b->groupIds = copy.groupIds;
  // Read before the props are replaced, because `evfOutputChanged` restarts the live view clock
  // only when the PC bit goes from off to on. An update that leaves PC output on does not disturb
  // it.
  const std::uint32_t evfBefore = evfOutput(*b);
  b->props = copy.props;
  b->choices = copy.choices;
  evfOutputChanged(*b, evfBefore);
  return true;
}

// Lists plugged-in bodies in the order they were plugged in; one that is plugged in again moves to
// the end.
std::vector<std::string> ports() {
  Sim& s = S();
  Lock lk(s.m);
  std::vector<std::string> out;
  for (const auto& b : s.bus) out.push_back(b->port);
  return out;
}

}  // namespace edsim
