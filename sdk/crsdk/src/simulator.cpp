/*
 * Plays a set of camera bodies in memory behind the SDK calls. A JSON world fills the bodies,
 * connect opens a session per handle, and session events pass through one time-ordered queue that
 * a dispatcher thread hands to the callback. Bodies, sessions, queue and owned objects are shared
 * under m_, and methods ending in Locked expect it to be held. Callbacks run with m_ free, so they
 * can call back in. init must succeed before enumerate or connect work; stopRuntime ends a run by
 * raising generation_, which the dispatcher and blocked connects watch.
 */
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

namespace {

constexpr std::uint32_t kDefaultVersion = 0x02010300;
// The largest number that fits the five digits used in file names; the frame after it is 1.
constexpr std::uint64_t kMaxFrame = 99999;
constexpr std::size_t kKeepReleasedObjects = 4096;  // released objects kept to catch double releases
constexpr std::size_t kKeepReleases = 256;
constexpr std::size_t kRawFillerBytes = 48 * 1024;
// Holds OnConnected back for a moment so that connect can return to its caller first.
constexpr auto kConnectedDelay = std::chrono::milliseconds(10);
// Handles live far above any heap address, so they never collide with the
// pointers kept in the same accounting.
constexpr CrDeviceHandle kHandleBase = CrDeviceHandle{1} << 56;

// The result is only a key for accounting_ and must not be dereferenced.
const void* handleKey(CrDeviceHandle h) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(h));
}

// Keeps null apart from an empty string, so the getters can hand null back where null was given.
std::optional<std::string> optText(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// A standalone object is held by the simulator under its own address, while a list entry belongs
// to its EnumList and is not registered with accounting_.
class CameraInfo final : public ICrCameraObjectInfo, public Owned {
 public:
  std::optional<std::string> name, model, adaptorName;
  std::uint16_t usbPid = 0;
  std::string id;
  std::uint32_t idType = 1, connectionStatus = 1, pairingNecessity = 0, sshSupport = 0;
  bool standalone = false;  // from CreateCameraObjectInfo (else a list entry)

  // The cast yields the interface address, which is the key createInfo registers. With two base
  // classes the Owned part can lie at another address, and a lookup by that would miss.
  void Release() override {
    Simulator::instance().releaseObject(static_cast<const ICrCameraObjectInfo*>(this));
  }
  const char* GetName() const override { return name ? name->c_str() : nullptr; }
  const char* GetModel() const override { return model ? model->c_str() : nullptr; }
  std::uint16_t GetUsbPid() const override { return usbPid; }
  // The id can contain zero bytes, so its length has to come from GetIdSize and not from a
  // terminator.
  const std::uint8_t* GetId() const override {
    return reinterpret_cast<const std::uint8_t*>(id.data());
  }
  std::uint32_t GetIdSize() const override { return static_cast<std::uint32_t>(id.size()); }
  std::uint32_t GetIdType() const override { return idType; }
  std::uint32_t GetConnectionStatus() const override { return connectionStatus; }
  const char* GetAdaptorName() const override {
    return adaptorName ? adaptorName->c_str() : nullptr;
  }
  std::uint32_t GetPairingNecessity() const override { return pairingNecessity; }
  std::uint32_t GetSshSupport() const override { return sshSupport; }
};

class EnumList final : public ICrEnumCameraObjectInfo, public Owned {
 public:
  // The list owns its entries, so a pointer from GetCameraObjectInfo is good only as long as the
  // list itself.
  std::vector<std::unique_ptr<CameraInfo>> entries;

  std::uint32_t GetCount() const override { return static_cast<std::uint32_t>(entries.size()); }
  const ICrCameraObjectInfo* GetCameraObjectInfo(std::uint32_t index) const override {
    return index < entries.size() ? entries[index].get() : nullptr;
  }
  void Release() override {
    Simulator::instance().releaseObject(static_cast<const ICrEnumCameraObjectInfo*>(this));
  }
};

// Lets a plain array live among the owned objects. It is registered under the address of its first
// item, because that is the pointer the caller gets and later gives back.
struct PropertyArray final : Owned {
  std::unique_ptr<CrDeviceProperty[]> items;
};

// Codes not named here are reported as 64-bit values. Only reading uses this table; setProperty
// records whatever type the caller sent.
std::uint32_t valueTypeOf(std::uint32_t code) {
  switch (code) {
    case CrDeviceProperty_FNumber:
    case CrDeviceProperty_FileType:
    case CrDeviceProperty_WhiteBalance:
    case CrDeviceProperty_StillImageStoreDestination:
      return CrDataType_UInt16;
    case CrDeviceProperty_ShutterSpeed:
    case CrDeviceProperty_IsoSensitivity:
    case CrDeviceProperty_ExposureProgramMode:
      return CrDataType_UInt32;
    default:
      return CrDataType_UInt64;
  }
}

// Only the low 16 bits choose the files: 0x10003 is treated as 3 and gives a raw file plus a JPEG.
// Unlisted values give a JPEG alone.
std::vector<std::string> extensionsFor(std::uint64_t fileType) {
  switch (fileType & 0xFFFF) {
    case 2:
    case 4:
      return {".ARW"};
    case 3:
      return {".ARW", ".JPG"};
    case 5:
      return {".HIF"};
    default:
      return {".JPG"};
  }
}

// The content depends only on name and frame, so the same pair gives the same bytes. For
// DSC00007.ARW the header takes 20 bytes, and the first filler byte is (20 * 131 + 7) & 0xFF = 67.
std::string filler(const std::string& name, std::uint64_t frame) {
  std::string out = "SIMRAW " + name + "\n";
  out.reserve(kRawFillerBytes);
  for (std::size_t i = out.size(); i < kRawFillerBytes; ++i)
    out.push_back(static_cast<char>((i * 131 + frame) & 0xFF));
  return out;
}

// Writes a new file (never replacing one) into `dir`; on a name clash tries
// base_1.ext, base_2.ext, ... Returns the name used, or nullopt.
std::optional<std::string> writeNewFile(const std::string& dir, const std::string& base,
                                        const std::string& ext, const std::string& bytes,
                                        std::string* path) {
  // Adds the slash only if it is missing, so /tmp/a and /tmp/a/ lead to the same file.
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // Tries the plain name and then the suffixes _1 to _999; if all are taken it gives up without a
  // message.
  for (int k = 0; k < 1000; ++k) {
    std::string name = k == 0 ? base + ext : base + "_" + std::to_string(k) + ext;
    std::string p = prefix + name;
    // O_EXCL makes the existence test and the creation one step, so two writers cannot both get
    // the same name. Only EEXIST moves on to the next suffix; other errors would hit the next name
    // as well and end the search.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "crsdk stand-in: cannot write %s: %s\n", p.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
    std::size_t done = 0;
    bool ok = true;
    // write may accept fewer bytes than asked, so each round resumes at done. An interrupted call
    // is simply repeated.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close can report an error from an earlier write, so it counts as a failure too. A failed
    // file is removed, which keeps partial pictures out of the folder.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "crsdk stand-in: cannot write %s\n", p.c_str());
      ::unlink(p.c_str());
      return std::nullopt;
    }
    *path = p;
    return name;
  }
  return std::nullopt;
}

}  // namespace

// Turns JSON text into raw id bytes: code points up to 0xFF become one byte and higher ones keep
// their UTF-8 form. For C3 A9 the result is (3 << 6) | 0x29 = 0xE9, while C4 80 gives 0x100 and is
// copied unchanged.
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
    // The lead byte gives the sequence length. A stray continuation byte counts as length 1 and is
    // copied as it is.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (len == 2 && i + 1 < utf8.size()) {
      unsigned cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp <= 0xFF) {
        out.push_back(static_cast<char>(cp));
        i += 2;
        continue;
      }
    }
    // Cuts a sequence that runs past the end of the text, so neither the copy nor the index goes
    // beyond it.
    len = std::min(len, utf8.size() - i);
    out.append(utf8, i, len);
    i += len;
  }
  return out;
}

// Writes each byte from 0x80 up as a two-byte UTF-8 character, so 0xE9 becomes C3 A9. Passing the
// result to idBytes gives the same bytes back, also for ids that are not valid UTF-8.
std::string idText(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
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

// ---------------------------------------------------------------- world

bool Simulator::parseBody(const json& j, Body& b, bool merge, std::string* error) {
  // With merge set, keys absent from j leave the body's values alone. Fields are written as they
  // are checked, so a failure can leave b half filled; callers therefore use a fresh Body or JSON
  // that has already passed once.
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!j.is_object()) return fail("a Sony body must be an object");
  if (auto it = j.find("id"); it != j.end()) {
    // Both spellings lead to the same bytes: the text "é" and the array [233] each give the single
    // byte 0xE9.
    if (it->is_string()) {
      b.id = idBytes(it->get<std::string>());
    } else if (it->is_array()) {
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
  // Under merge an absent key and a null differ: absent keeps the old text, null clears it.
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
    // Collected apart so that one bad entry leaves b.props as it was. A props object replaces the
    // whole set, even under merge.
    std::map<std::uint32_t, std::uint64_t> props;
    for (auto p = it->begin(); p != it->end(); ++p) {
      // JSON keys are strings, so the key is wrapped as a JSON value to go through the same number
      // parser as the values.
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
    // Clears both numbers first, so switching mode leaves no old error code or wait behind. In an
    // object holding both, a valid error wins because it is tested before blockMs.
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
  if (auto it = j.find("jpegBytes"); it != j.end()) {
    auto n = sim::number(*it);
    if (!n) return fail("body jpegBytes must be a number");
    b.jpegBytes = *n;
  }
  if (auto it = j.find("destinationSettable"); it != j.end()) {
    if (!it->is_boolean()) return fail("body destinationSettable must be true or false");
    b.destinationSettable = it->get<bool>();
  } else if (!merge) {
    b.destinationSettable = true;
  }
  return true;
}

bool Simulator::loadWorldLocked(const json& world, std::string* error) {
  // Everything is built in locals and moved into place at the end, so a world that is turned down
  // leaves bodies_ and version_ untouched.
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
      // A body without an id has an empty one, so two such bodies count as duplicates as well.
      std::set<std::string> ids;
      for (const auto& j : *it) {
        auto b = std::make_unique<Body>();
        if (!parseBody(j, *b, false, error)) return false;
        if (!ids.insert(b->id).second) {
          *error = "two Sony bodies with the same id";
          return false;
        }
        bodies.push_back(std::move(b));
      }
    }
  }
  bodies_ = std::move(bodies);
  // Rising numbers in world order make enumerate list the bodies as the world does, with those
  // plugged later at the end.
  for (auto& b : bodies_) {
    b->plugged = true;
    b->plugSeq = ++plugSeq_;
  }
  version_ = version;
  return true;
}

// ---------------------------------------------------------------- runtime

bool Simulator::init() {
  // Counted before the fault check, so a call that fails by injection still shows in the
  // accounting.
  accounting_.countCall("Init");
  if (faults_.take("Init")) return false;
  std::optional<json> world;
  {
    // The lock is dropped before the world is loaded, so other calls need not wait for that. A
    // world given to reset takes the place of the loaded one.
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
    // False with an empty error means the world asked for a failed start, so init fails without
    // printing anything.
    if (!error.empty() || !loadWorldLocked(load.world, &error)) {
      if (!error.empty()) std::fprintf(stderr, "crsdk stand-in: %s\n", error.c_str());
      return false;
    }
    running_ = true;
    // The thread gets the current generation by value, so it serves this run only. It starts while
    // m_ is held and so cannot look at the queue until this block ends.
    std::uint64_t gen = generation_;
    dispatcher_ = std::thread([this, gen] { dispatchLoop(gen); });
  }
  std::string path = sim::env("TETHER_SIM_CONTROL");
  if (!path.empty()) {
    std::string error;
    // A control channel that cannot start is only reported; init still succeeds.
    if (!control_.start(path, controlOp, &error))
      std::fprintf(stderr, "crsdk stand-in: %s\n", error.c_str());
  }
  return true;
}

bool Simulator::release() {
  accounting_.countCall("Release");
  if (faults_.take("Release")) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return false;
  }
  // Takes m_ itself, so the lock above has to be gone by now. It also comes before the report, so
  // that the dispatcher is normally finished when the counts are written.
  stopRuntime();
  accounting_.writeReport(sim::env("TETHER_SIM_REPORT"));
  return true;
}

void Simulator::stopRuntime() {
  control_.stop();
  std::thread t;
  {
    // Under one lock the run is marked as over, undelivered events are dropped and the thread
    // object is taken out, which leaves dispatcher_ free for the next init.
    std::lock_guard<std::mutex> g(m_);
    running_ = false;
    ++generation_;
    queue_.clear();
    t = std::move(dispatcher_);
  }
  // The dispatcher may be asleep on an empty queue or a due time, and a connect may be waiting in
  // Block mode. Both must wake to see the new generation.
  dispatchCv_.notify_all();
  blockCv_.notify_all();
  // Joined without m_, because the loop has to take the lock again after a callback before it can
  // end. A thread cannot join itself, hence the other branch.
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from inside a callback: the loop ends by itself
    else
      t.join();
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // If the stop came from inside a callback, busy_ is still set; clearing it lets waitIdle
    // return.
    busy_ = false;
  }
  idleCv_.notify_all();
}

void Simulator::dispatchLoop(std::uint64_t gen) {
  std::unique_lock<std::mutex> lk(m_);
  // Compares generations instead of reading running_: after a quick restart running_ is true
  // again, but a detached loop from the earlier run still sees that its number is out of date and
  // ends.
  while (generation_ == gen) {
    if (queue_.empty()) {
      idleCv_.notify_all();
      dispatchCv_.wait(lk);
      continue;
    }
    // A copy, not a reference, because the queue can be cleared while the wait has the lock
    // released. After waking, the loop starts over and looks at the front again.
    auto due = queue_.front().due;
    if (Clock::now() < due) {
      dispatchCv_.wait_until(lk, due);
      continue;
    }
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    IDeviceCallback* cb = nullptr;
    // The session is looked up at delivery, not when the event was queued, so events for a handle
    // closed or released since then are dropped.
    auto it = sessions_.find(ev.handle);
    if (it != sessions_.end() && !it->second.released &&
        it->second.state != SessionState::Closed) {
      Session& s = it->second;
      // The state changes before the callback runs, so OnConnected can already use the handle. If
      // the body was unplugged during the delay, the session becomes Lost and no callback is made.
      if (ev.kind == EventKind::Connected) {
        Body* b = bodyByIdLocked(s.bodyId);
        if (b && b->plugged) {
          s.state = SessionState::Connected;
          cb = s.callback;
        } else {
          s.state = SessionState::Lost;  // plugging it back connects it
        }
      } else {
        cb = s.callback;
      }
    }
    if (!cb) continue;
    // The event has left the queue but is not finished, so busy_ keeps waitIdle waiting. The lock
    // is released for the callback because an SDK call made inside it takes m_, which cannot be
    // locked twice by one thread.
    busy_ = true;
    lk.unlock();
    ev.deliver(cb);
    lk.lock();
    busy_ = false;
  }
  idleCv_.notify_all();
}

void Simulator::queueLocked(CrDeviceHandle handle, EventKind kind,
                            std::function<void(IDeviceCallback*)> deliver,
                            std::chrono::milliseconds delay) {
  // Without a running dispatcher nobody would deliver the event, so it is dropped.
  if (!running_) return;
  auto due = Clock::now() + delay;
  // The loop looks only at the front, so due times must not go down. If OnConnected is due in 8 ms
  // and a property change is queued without delay, the change is also put at 8 ms.
  if (!queue_.empty() && queue_.back().due > due) due = queue_.back().due;  // keep the order
  queue_.push_back(Event{due, handle, kind, std::move(deliver)});
  dispatchCv_.notify_all();
}

bool Simulator::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  // Events still waiting for their due time count as work. Called from a callback this cannot
  // succeed while the run goes on, since busy_ stays set until that callback returns.
  return idleCv_.wait_for(lk, timeout, [&] { return queue_.empty() && !busy_; });
}

void Simulator::adoptLocked(const void* key, std::unique_ptr<Owned> object) {
  // The key has to be the exact pointer handed to the caller, because the later release finds the
  // object by it.
  owned_[key] = std::move(object);
  accounting_.acquire(key);
}

void Simulator::releaseObject(const void* object) {
  std::lock_guard<std::mutex> g(m_);
  if (!accounting_.release(object)) return;
  if (!owned_.count(object)) return;
  // The object is kept for a while after release so that its address cannot be used for a new one,
  // and a second release is still recognised. Once 4096 are kept, each further release frees the
  // oldest.
  releasedOrder_.push_back(object);
  if (releasedOrder_.size() > kKeepReleasedObjects) {
    owned_.erase(releasedOrder_.front());
    releasedOrder_.pop_front();
  }
}

void Simulator::slowDown(const std::string& call) {
  // Must be called without m_: the sleep is there to let other calls overlap with this one.
  if (auto ms = slow_.take(call)) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

Body* Simulator::bodyByIdLocked(const std::string& id) {
  for (auto& b : bodies_)
    if (b->id == id) return b.get();
  return nullptr;
}

Body* Simulator::findBodyLocked(const std::string& id, std::string* error) {
  // An empty id stands for the only body, plugged or not. With none or several it is an error.
  if (id.empty()) {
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
  // Also returns closed and released sessions, so that queries can still tell how the last one
  // ended.
  Body* b = findBodyLocked(id, nullptr);
  if (!b || !b->session) return nullptr;
  auto it = sessions_.find(b->session);
  return it == sessions_.end() ? nullptr : &it->second;
}

Session* Simulator::openSessionLocked(Body& body) {
  // Open includes Connecting and Lost, so a session whose body was unplugged still blocks a new
  // connect.
  if (!body.session) return nullptr;
  auto it = sessions_.find(body.session);
  if (it == sessions_.end() || it->second.released || it->second.state == SessionState::Closed)
    return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------- handle calls

struct Simulator::HandleCall {
  Simulator& sim;
  CrDeviceHandle handle;
  bool teardown;
  // Set only once enterLocked has raised the counters, so a refused call does not lower them.
  bool entered = false;
  // leave takes m_, so a HandleCall must be declared before the lock guard of its function. Locals
  // are destroyed in reverse order, which frees the lock first; the other way round would
  // deadlock.
  ~HandleCall() {
    if (entered) sim.leave(handle, teardown);
  }
};

CrError Simulator::enterLocked(CrDeviceHandle handle, bool teardown, Session** out) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end() || it->second.released) {
    ++staleHandleCalls_;
    return CrError_InvalidHandle;
  }
  Session& s = it->second;
  // A race is a teardown that starts while another call is inside, or any call that starts during
  // a teardown. If a property read is sleeping and Disconnect enters, one race is counted; two
  // overlapping reads count none. The call goes ahead either way.
  if ((teardown && s.inFlight > 0) || s.teardownInFlight > 0) ++handleRaces_;
  ++s.inFlight;
  if (teardown) ++s.teardownInFlight;
  if (out) *out = &s;
  return CrError_None;
}

void Simulator::leave(CrDeviceHandle handle, bool teardown) {
  std::lock_guard<std::mutex> g(m_);
  auto it = sessions_.find(handle);
  // reset may have cleared the sessions while the call was asleep, and then there is nothing left
  // to count down.
  if (it == sessions_.end()) return;
  --it->second.inFlight;
  if (teardown) --it->second.teardownInFlight;
}

CrError Simulator::handleCall(const char* name, CrDeviceHandle handle, bool teardown,
                              bool argumentsValid, const std::function<CrError(Session&)>& run) {
  accounting_.countCall(name);
  // An armed fault comes before the argument and handle checks, so it is returned even for a call
  // that would have failed anyway.
  if (auto f = faults_.take(name)) return *f;
  if (!argumentsValid) return CrError_InvalidParameter;
  HandleCall call{*this, handle, teardown};
  {
    std::lock_guard<std::mutex> g(m_);
    if (CrError e = enterLocked(handle, teardown, nullptr)) return e;
    call.entered = true;
  }
  // Sleeps with the session marked as in use but m_ free, which is what lets enterLocked notice
  // overlaps.
  slowDown(name);
  std::lock_guard<std::mutex> g(m_);
  // Looked up again because the session may have gone during the sleep. run is called with m_
  // held, so it may use the Locked methods but nothing that takes the lock itself.
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return CrError_InvalidHandle;
  return run(it->second);
}

CrError Simulator::connectedCall(const char* name, CrDeviceHandle handle, bool argumentsValid,
                                 const std::function<CrError(Session&, Body&)>& run) {
  return handleCall(name, handle, false, argumentsValid, [&](Session& s) -> CrError {
    Body* b = bodyByIdLocked(s.bodyId);
    // A session that is still Connecting or is Lost gets the same error as one that was closed.
    if (s.state != SessionState::Connected || !b || !b->plugged)
      return CrError_Connect_Disconnected;
    return run(s, *b);
  });
}

std::uint32_t Simulator::version() {
  accounting_.countCall("GetSDKVersion");
  std::lock_guard<std::mutex> g(m_);
  return version_;
}

CrError Simulator::enumerate(ICrEnumCameraObjectInfo** list) {
  accounting_.countCall("EnumCameraObjects");
  if (auto f = faults_.take("EnumCameraObjects")) return *f;
  if (!list) return CrError_InvalidParameter;
  slowDown("EnumCameraObjects");
  std::lock_guard<std::mutex> g(m_);
  if (!running_) return CrError_NotInitialised;
  std::vector<Body*> plugged;
  for (auto& b : bodies_)
    if (b->plugged) plugged.push_back(b.get());
  // bodies_ keeps a body's place when it is unplugged, so the sort is needed to move a body
  // plugged in again to the end.
  std::sort(plugged.begin(), plugged.end(),
            [](const Body* a, const Body* b) { return a->plugSeq < b->plugSeq; });
  auto l = std::make_unique<EnumList>();
  for (Body* b : plugged) {
    auto e = std::make_unique<CameraInfo>();
    e->name = b->name;
    e->model = b->model ? b->model : b->name;
    e->usbPid = b->usbPid;
    e->id = b->id;
    e->idType = 1;
    e->connectionStatus = openSessionLocked(*b) ? 0 : 1;
    e->adaptorName = "USB";
    l->entries.push_back(std::move(e));
  }
  // Taken before the move, which empties l. The interface type matters, since EnumList::Release
  // uses that same address as its key.
  ICrEnumCameraObjectInfo* out = l.get();
  adoptLocked(out, std::move(l));
  *list = out;
  return CrError_None;
}

ICrCameraObjectInfo* Simulator::createInfo(const char* name, const char* model,
                                           std::uint16_t usbPid, const std::uint8_t* id,
                                           std::uint32_t idSize, std::uint32_t idType,
                                           std::uint32_t connectionStatus,
                                           const char* adaptorName,
                                           std::uint32_t pairingNecessity,
                                           std::uint32_t sshSupport) {
  accounting_.countCall("CreateCameraObjectInfo");
  if (faults_.take("CreateCameraObjectInfo")) return nullptr;
  auto info = std::make_unique<CameraInfo>();
  info->name = optText(name);
  info->model = optText(model);
  info->usbPid = usbPid;
  if (id && idSize) info->id.assign(reinterpret_cast<const char*>(id), idSize);
  info->idType = idType;
  info->connectionStatus = connectionStatus;
  info->adaptorName = optText(adaptorName);
  info->pairingNecessity = pairingNecessity;
  info->sshSupport = sshSupport;
  // Nothing here is compared with the bodies on the bus; connect does that later, by id alone. The
  // flag tells connect that this object is registered and can be checked for an earlier release.
  info->standalone = true;
  std::lock_guard<std::mutex> g(m_);
  ICrCameraObjectInfo* out = info.get();
  adoptLocked(out, std::move(info));
  return out;
}

CrError Simulator::connect(ICrCameraObjectInfo* info, IDeviceCallback* callback,
                           CrDeviceHandle* handle) {
  accounting_.countCall("Connect");
  if (auto f = faults_.take("Connect")) return *f;
  if (!info || !callback || !handle) return CrError_InvalidParameter;
  slowDown("Connect");
  std::unique_lock<std::mutex> lk(m_);
  if (!running_) return CrError_NotInitialised;
  auto* ci = dynamic_cast<CameraInfo*>(info);
  if (!ci) return CrError_InvalidParameter;
  // Only standalone objects are in accounting_; a list entry would fail this test even while its
  // list is alive.
  if (ci->standalone && !accounting_.isLive(static_cast<const ICrCameraObjectInfo*>(ci))) {
    ++staleHandleCalls_;
    return CrError_InvalidParameter;
  }
  // Copied because the wait below gives up m_, and another thread could release the info object
  // meanwhile.
  const std::string id = ci->id;
  Body* b = bodyByIdLocked(id);
  if (!b || !b->plugged) return CrError_Connect_Failed;
  // An error code of 0 would read as success without a handle, so it is replaced by a general
  // failure.
  if (b->connect == ConnectMode::Error)
    return b->connectError ? b->connectError : CrError_Connect_Failed;
  const bool silent = b->connect == ConnectMode::Silent;
  if (b->connect == ConnectMode::Block) {
    // Waits until blockMs has passed or the run ends, whichever comes first. If the time simply
    // runs out, the connect goes on as in Ok mode.
    const std::uint64_t gen = generation_;
    blockCv_.wait_for(lk, std::chrono::milliseconds(b->blockMs),
                      [&] { return generation_ != gen; });
    if (generation_ != gen) return CrError_Connect_Failed;  // the SDK was stopped meanwhile
    // The bodies may have been replaced or unplugged while the lock was free, so the old pointer
    // cannot be used.
    b = bodyByIdLocked(id);
    if (!b || !b->plugged) return CrError_Connect_Failed;
  }
  // Checked after the wait so that a session opened by another thread in the meantime is seen.
  if (openSessionLocked(*b)) return CrError_Connect_Busy;
  // Joins the high base bit with a counter: 5 gives 0x0100000000000005. The counter is not set
  // back by reset, so handles from before a reset do not come round again.
  CrDeviceHandle h = kHandleBase | nextHandle_++;
  Session& s = sessions_[h];
  s.handle = h;
  s.bodyId = id;
  s.callback = callback;
  s.state = SessionState::Connecting;
  // Replaces the handle of an earlier closed session. That session stays in sessions_ until reset,
  // so late use of its handle can still be recognised.
  b->session = h;
  accounting_.acquire(handleKey(h));
  // A silent body returns a handle but never reports back: the session stays in Connecting.
  if (!silent) {
    std::uint32_t v = version_;
    queueLocked(
        h, EventKind::Connected, [v](IDeviceCallback* cb) { cb->OnConnected(v); },
        kConnectedDelay);
  }
  *handle = h;
  return CrError_None;
}

CrError Simulator::disconnect(CrDeviceHandle handle) {
  return handleCall("Disconnect", handle, true, true, [](Session& s) -> CrError {
    // No OnDisconnected is queued, and events still waiting for this handle will be dropped. The
    // body can be connected again at once, even before the handle is released.
    s.state = SessionState::Closed;
    s.pressed = false;
    return CrError_None;
  });
}

CrError Simulator::releaseDevice(CrDeviceHandle handle) {
  accounting_.countCall("ReleaseDevice");
  if (auto f = faults_.take("ReleaseDevice")) return *f;
  HandleCall call{*this, handle, true};
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end() || it->second.released) {
      accounting_.release(handleKey(handle));  // counts the bad release
      return CrError_InvalidHandle;
    }
    // Cannot fail here, as the same checks have just passed under the same lock.
    enterLocked(handle, true, nullptr);
    call.entered = true;
  }
  slowDown("ReleaseDevice");
  std::lock_guard<std::mutex> g(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return CrError_InvalidHandle;
  it->second.state = SessionState::Closed;
  // Marked and kept instead of erased, so a later call with this handle counts as stale. Releasing
  // without Disconnect also closes the session.
  it->second.released = true;
  accounting_.release(handleKey(handle));
  return CrError_None;
}

CrError Simulator::getProperties(CrDeviceHandle handle, std::uint32_t codeCount,
                                 const std::uint32_t* codes, CrDeviceProperty** properties,
                                 std::int32_t* count) {
  const bool valid = properties && count && (!codeCount || codes);
  return connectedCall("GetSelectDeviceProperties", handle, valid, [&](Session&, Body& b) -> CrError {
    std::vector<CrDeviceProperty> found;
    for (std::uint32_t i = 0; i < codeCount; ++i) {
      auto p = b.props.find(codes[i]);
      // Codes the body lacks are left out without an error, so the count can be lower than asked
      // and callers must match results by code.
      if (p == b.props.end()) continue;
      CrDeviceProperty prop;
      prop.SetCode(p->first);
      prop.SetCurrentValue(p->second);
      prop.SetValueType(valueTypeOf(p->first));
      found.push_back(prop);
    }
    auto array = std::make_unique<PropertyArray>();
    // Allocates at least one item, so even an empty result has an address of its own to release.
    // Three codes with one match give a count of 1; no match gives 0 and still one item.
    array->items.reset(new CrDeviceProperty[std::max<std::size_t>(found.size(), 1)]);
    std::copy(found.begin(), found.end(), array->items.get());
    CrDeviceProperty* out = array->items.get();
    adoptLocked(out, std::move(array));
    *properties = out;
    *count = static_cast<std::int32_t>(found.size());
    return CrError_None;
  });
}

CrError Simulator::releaseProperties(CrDeviceHandle, CrDeviceProperty* properties) {
  accounting_.countCall("ReleaseDeviceProperties");
  if (auto f = faults_.take("ReleaseDeviceProperties")) return *f;
  if (!properties) return CrError_InvalidParameter;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!accounting_.isLive(properties)) {
      accounting_.release(properties);  // counts the bad release
      return CrError_InvalidParameter;
    }
  }
  // Outside the block above because releaseObject locks m_ itself.
  releaseObject(properties);
  return CrError_None;
}

CrError Simulator::setProperty(CrDeviceHandle handle, CrDeviceProperty* property) {
  return connectedCall("SetDeviceProperty", handle, property != nullptr,
                       [&](Session&, Body& b) -> CrError {
    PropertyWrite w{property->GetCode(), property->GetCurrentValue(), property->GetValueType(),
                    false};
    CrError result;
    // The store destination depends on its own switch, even if the body does not list it as a
    // property; other codes must already exist on the body.
    if (w.code == CrDeviceProperty_StillImageStoreDestination)
      result = b.destinationSettable ? CrError_None : CrError_Api_Refused;
    else
      result = b.props.count(w.code) ? CrError_None : CrError_NotSupported;
    w.accepted = result == CrError_None;
    // Refused writes are recorded too, with accepted left false. Only accepted ones change the
    // value and queue a notice, even if the value stays the same.
    b.writes.push_back(w);
    if (w.accepted) {
      b.props[w.code] = w.value;
      queueLocked(handle, EventKind::Other, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
    }
    return result;
  });
}

CrError Simulator::liveViewInfo(CrDeviceHandle handle, CrImageInfo* info) {
  return connectedCall("GetLiveViewImageInfo", handle, info != nullptr,
                       [](Session&, Body&) -> CrError { return CrError_NotSupported; });
}

CrError Simulator::liveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) {
  return connectedCall("GetLiveViewImage", handle, block != nullptr,
                       [](Session&, Body&) -> CrError { return CrError_NotSupported; });
}

CrError Simulator::sendCommand(CrDeviceHandle handle, std::uint32_t command, std::uint32_t param) {
  return connectedCall("SendCommand", handle, true, [&](Session& s, Body& b) -> CrError {
    if (command != CrCommandId_Release) return CrError_NotSupported;
    // The picture is taken on Up, and only after a Down. Repeated Downs followed by one Up give
    // one picture, and an Up on its own succeeds without doing anything.
    if (param == CrCommandParam_Down) {
      s.pressed = true;
    } else if (param == CrCommandParam_Up) {
      if (s.pressed) {
        s.pressed = false;
        releaseLocked(b, true);
      }
    } else {
      return CrError_InvalidParameter;
    }
    return CrError_None;
  });
}

CrError Simulator::setSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix,
                               std::int32_t startNumber) {
  return connectedCall("SetSaveInfo", handle, path != nullptr, [&](Session& s, Body& b) -> CrError {
    // The folder is not checked here; a bad path shows up only when a picture is written.
    s.saveInfo = SaveInfo{path, prefix ? prefix : "", startNumber};
    // Zero or a negative number keeps the body's own counter. 120000 is cut to 99999, and the
    // frame after that is 1.
    if (startNumber > 0)
      b.nextFrame = std::min<std::uint64_t>(static_cast<std::uint64_t>(startNumber), kMaxFrame);
    return CrError_None;
  });
}

// ---------------------------------------------------------------- the bodies

void Simulator::releaseLocked(Body& b, bool byHost) {
  const std::uint64_t frame = b.nextFrame;
  b.nextFrame = frame >= kMaxFrame ? 1 : frame + 1;
  auto prop = [&](std::uint32_t code) -> std::optional<std::uint64_t> {
    auto it = b.props.find(code);
    if (it == b.props.end()) return std::nullopt;
    return it->second;
  };
  // A session that is open but not Connected is treated as none, so pictures taken then are
  // recorded but not sent to the host.
  Session* s = openSessionLocked(b);
  if (s && s->state != SessionState::Connected) s = nullptr;
  const std::uint64_t dest = prop(CrDeviceProperty_StillImageStoreDestination).value_or(0) & 0xFFFF;
  const bool deliver = s && s->saveInfo && b.plugged &&
                       (dest == CrStillImageStoreDestination_HostPC ||
                        dest == CrStillImageStoreDestination_HostPCAndMemoryCard);
  std::string prefix = "DSC";
  if (s && s->saveInfo && !s->saveInfo->prefix.empty()) prefix = s->saveInfo->prefix;
  char number[24];
  // With no prefix set, frame 42 becomes DSC00042.
  std::snprintf(number, sizeof number, "%05llu", static_cast<unsigned long long>(frame));
  const std::string base = prefix + number;

  Release rel;
  rel.bodyId = b.id;
  rel.frame = frame;
  rel.byHost = byHost;
  // Queued ahead of the file events, so the callback hears of the shutter before any download.
  if (deliver)
    queueLocked(s->handle, EventKind::Other,
                [](IDeviceCallback* cb) { cb->OnWarning(CrWarning_ShutterFired); });
  // A missing file type counts as 1, which gives a JPEG. Files of one frame share the base name
  // but settle clashes separately, so one can get a suffix and the other not.
  for (const std::string& ext : extensionsFor(prop(CrDeviceProperty_FileType).value_or(1))) {
    ProducedFile f;
    f.name = base + ext;
    if (ext == ".JPG") {
      sim::JpegSpec spec;
      spec.body = b.name.value_or("Sony camera");
      spec.frame = frame;
      spec.time = static_cast<std::int64_t>(std::time(nullptr));
      if (b.jpegBytes) sim::fitTo(spec, b.jpegBytes);
      f.bytes = sim::makeJpeg(spec);
    } else {
      f.bytes = filler(f.name, frame);
    }
    if (deliver) {
      std::string path;
      // The file is complete on disk before its event is queued. If writing fails, the file is
      // still recorded under its plain name, with no path and no download event.
      if (auto name = writeNewFile(s->saveInfo->path, base, ext, f.bytes, &path)) {
        f.name = *name;
        f.path = path;
        queueLocked(s->handle, EventKind::Other, [path](IDeviceCallback* cb) {
          // The callback takes a writable pointer, so each delivery gets a copy of its own. That
          // pointer is good only until the callback returns.
          std::string p = path;
          cb->OnCompleteDownload(p.data(), 0);
        });
      }
    }
    rel.files.push_back(std::move(f));
  }
  releases_.push_back(std::move(rel));
  if (releases_.size() > kKeepReleases) releases_.erase(releases_.begin());
}

void Simulator::reset(std::optional<json> world) {
  // Stops the run before the data is cleared, and before m_ is taken here, since stopRuntime locks
  // it too. A new init is needed afterwards.
  stopRuntime();
  std::lock_guard<std::mutex> g(m_);
  worldOverride_ = std::move(world);
  version_ = kDefaultVersion;
  bodies_.clear();
  sessions_.clear();
  owned_.clear();
  releasedOrder_.clear();
  queue_.clear();
  releases_.clear();
  handleRaces_ = 0;
  staleHandleCalls_ = 0;
  accounting_.reset();
  faults_.clear();
  slow_.clear();
}

bool Simulator::initialised() {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

bool Simulator::plug(const json& j, std::string* error) {
  // Parsed into a spare body first, so bad JSON is turned down before a known body is changed.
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
    parseBody(j, *b, true, error);  // same fields, already checked
  }
  b->plugged = true;
  b->plugSeq = ++plugSeq_;
  // A session that lost its body comes back on the same handle without a new connect; the
  // dispatcher sets it to Connected when it delivers the event.
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Lost) {
    std::uint32_t v = version_;
    queueLocked(
        s->handle, EventKind::Connected, [v](IDeviceCallback* cb) { cb->OnConnected(v); },
        kConnectedDelay);
  }
  return true;
}

bool Simulator::unplug(const std::string& id, std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = pluggedBodyLocked(id, error);
  if (!b) return false;
  b->plugged = false;
  // A session still Connecting is left alone, since its waiting event will find the body gone and
  // mark it Lost. The handle stays open in both cases.
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Connected) {
    s->state = SessionState::Lost;
    s->pressed = false;
    queueLocked(s->handle, EventKind::Other, [](IDeviceCallback* cb) {
      cb->OnDisconnected(CrError_Connect_Disconnected);
    });
  }
  return true;
}

bool Simulator::shutter(const std::string& id, std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = pluggedBodyLocked(id, error);
  if (!b) return false;
  // Files reach the host under the same conditions as for a picture it triggered; only the record
  // tells the two apart.
  releaseLocked(*b, false);
  return true;
}

bool Simulator::set(const std::string& id, std::uint32_t code, std::optional<std::uint64_t> value,
                    std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, error);
  if (!b) return false;
  // Changes the body directly: destinationSettable is not consulted and nothing is added to
  // writes. Without a value the property is removed. An unplugged body is changed too, but without
  // a notice.
  if (value)
    b->props[code] = *value;
  else
    b->props.erase(code);
  if (Session* s = openSessionLocked(*b); s && s->state == SessionState::Connected && b->plugged)
    queueLocked(s->handle, EventKind::Other, [](IDeviceCallback* cb) { cb->OnPropertyChanged(); });
  return true;
}

bool Simulator::notify(const std::string& id, bool isWarning, std::uint32_t code,
                       std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, error);
  if (!b) return false;
  // Any open session will do, including one that is Connecting or Lost.
  Session* s = openSessionLocked(*b);
  if (!s) {
    if (error) *error = "no session is open on that Sony body";
    return false;
  }
  if (isWarning)
    queueLocked(s->handle, EventKind::Other, [code](IDeviceCallback* cb) { cb->OnWarning(code); });
  else
    queueLocked(s->handle, EventKind::Other, [code](IDeviceCallback* cb) { cb->OnError(code); });
  return true;
}

void Simulator::fail(const std::string& call, std::uint32_t code, int times) {
  // The name must be the one the method passes to take, such as "EnumCameraObjects". GetSDKVersion
  // is counted but never asks for a fault.
  faults_.arm(call, code, times);
}

void Simulator::slow(const std::string& call, std::uint32_t ms, int times) {
  // Works for EnumCameraObjects, Connect, ReleaseDevice and the calls that go through handleCall;
  // the others never call slowDown.
  slow_.arm(call, ms, times);
}

std::size_t Simulator::handleRaces() {
  std::lock_guard<std::mutex> g(m_);
  return handleRaces_;
}

std::size_t Simulator::staleHandleCalls() {
  std::lock_guard<std::mutex> g(m_);
  return staleHandleCalls_;
}

std::optional<std::uint64_t> Simulator::property(const std::string& id, std::uint32_t code) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, nullptr);
  if (!b) return std::nullopt;
  auto it = b->props.find(code);
  if (it == b->props.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<PropertyWrite>> Simulator::propertyWrites(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, nullptr);
  // No value means that no body matched, while an empty list means that nothing was written to it.
  if (!b) return std::nullopt;
  return b->writes;
}

std::vector<Release> Simulator::releases() {
  std::lock_guard<std::mutex> g(m_);
  return releases_;
}

std::optional<SaveInfo> Simulator::saveInfo(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  // Still answers after the session is closed, until the body gets a new session or reset clears
  // it.
  const Session* s = lastSessionLocked(id);
  if (!s) return std::nullopt;
  return s->saveInfo;
}

std::string Simulator::sessionState(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  const Session* s = lastSessionLocked(id);
  if (!s) return "none";
  if (s->released) return "closed";
  switch (s->state) {
    case SessionState::Connecting:
      return "connecting";
    case SessionState::Connected:
      return "connected";
    case SessionState::Lost:
      return "lost";
    case SessionState::Closed:
      return "closed";
  }
  return "none";
}

}  // namespace crsim::detail
