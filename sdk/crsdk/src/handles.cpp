// Handles: camera-info objects and lists, device handles and sessions, calls
// entering a handle, armed faults and slow-downs, and the accounting around them.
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

// Keeps the objects and handles that callers hold, and polices how they are used. Info objects and
// lists are owned here under their address until released, while device handles map to sessions
// that connect opens, disconnect closes and releaseDevice retires. Calls on a handle pass through
// enterLocked and are undone by leave, whose counts reveal overlapping teardown and stale use.
// Armed faults and delays are consumed on the way in. Sessions, owned objects and race counters
// share m_, and sleeps happen outside it.
std::optional<std::string> optText(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Serves both as a list entry and as an object made by createInfo. The text and id getters return
// pointers into the object's own strings, so these last only as long as the object does.
class CameraInfo final : public ICrCameraObjectInfo, public Owned {
 public:
  // Optional, so that a null passed to createInfo comes back from the getter as null and not as
  // empty text.
  std::optional<std::string> name, model, adaptorName;
  std::uint16_t usbPid = 0;
  std::string id;
  std::uint32_t idType = 1, connectionStatus = 1, pairingNecessity = 0, sshSupport = 0;
  bool standalone = false;  // from CreateCameraObjectInfo (else a list entry)

  void Release() override {
    // The cast matters: with two base classes the interface may sit at a different address from
    // the object, and the void pointer must equal the key given to adoptLocked.
    Simulator::instance().releaseObject(static_cast<const ICrCameraObjectInfo*>(this));
  }
  const char* GetName() const override { return read("GetName", name ? name->c_str() : nullptr); }
  const char* GetModel() const override { return read("GetModel", model ? model->c_str() : nullptr); }
  std::uint16_t GetUsbPid() const override { return read("GetUsbPid", usbPid); }
  const std::uint8_t* GetId() const override {
    return read("GetId", reinterpret_cast<const std::uint8_t*>(id.data()));
  }
  std::uint32_t GetIdSize() const override { return read("GetIdSize", static_cast<std::uint32_t>(id.size())); }
  std::uint32_t GetIdType() const override { return read("GetIdType", idType); }
  std::uint32_t GetConnectionStatus() const override { return read("GetConnectionStatus", connectionStatus); }
  const char* GetAdaptorName() const override {
    return read("GetAdaptorName", adaptorName ? adaptorName->c_str() : nullptr);
  }
  std::uint32_t GetPairingNecessity() const override { return read("GetPairingNecessity", pairingNecessity); }
  std::uint32_t GetSshSupport() const override { return read("GetSshSupport", sshSupport); }

 private:
  // A list entry notes each accessor read, so tests can see the order.
  template <typename T>
  T read(const char* accessor, T value) const {
    if (!standalone) Simulator::instance().noteEntryRead(accessor);
    return value;
  }
};

// Owns its entries, so they go when the list is destroyed. Only the list itself is registered in
// the accounting.
class EnumList final : public ICrEnumCameraObjectInfo, public Owned {
 public:
  std::vector<std::unique_ptr<CameraInfo>> entries;

  std::uint32_t GetCount() const override { return static_cast<std::uint32_t>(entries.size()); }
  const ICrCameraObjectInfo* GetCameraObjectInfo(std::uint32_t index) const override {
    return index < entries.size() ? entries[index].get() : nullptr;
  }
  void Release() override {
    Simulator::instance().releaseObject(static_cast<const ICrEnumCameraObjectInfo*>(this));
  }
};

}  // namespace

// Needs m_ held. Ownership and accounting use the same key, which must be the exact pointer the
// caller will later release.
void Simulator::adoptLocked(const void* key, std::unique_ptr<Owned> object) {
  owned_[key] = std::move(object);
  accounting_.acquire(key);
}

// Releasing does not destroy the object at once. It joins a queue, and the oldest is destroyed
// only when more than kKeepReleasedObjects are waiting, so a late read soon after release still
// finds valid memory.
void Simulator::releaseObject(const void* object) {
  std::lock_guard<std::mutex> g(m_);
  if (!accounting_.release(object)) return;
  // A key can be in the accounting without an owned object, as device handles are.
  if (!owned_.count(object)) return;
  releasedOrder_.push_back(object);
  if (releasedOrder_.size() > kKeepReleasedObjects) {
    owned_.erase(releasedOrder_.front());
    releasedOrder_.pop_front();
  }
}

// Must be called without m_ held, or the sleep would stall callbacks and every other call that
// needs the lock.
void Simulator::slowDown(const std::string& call) {
  if (auto ms = slow_.take(call)) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

// Needs m_ held, and each success must be matched by one leave with the same teardown flag.
// Unknown and released handles count as stale and are not entered.
CrError Simulator::enterLocked(CrDeviceHandle handle, bool teardown, Session** out) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end() || it->second.released) {
    ++staleHandleCalls_;
    return CrError_InvalidHandle;
  }
  Session& s = it->second;
  // Tested before the counts go up, so a call does not race with itself. With one image read in
  // flight, inFlight is 1 and an arriving Disconnect counts one race; a read arriving during a
  // teardown counts one too.
  if ((teardown && s.inFlight > 0) || s.teardownInFlight > 0) ++handleRaces_;
  ++s.inFlight;
  if (teardown) ++s.teardownInFlight;
  if (out) *out = &s;
  return CrError_None;
}

// Takes m_ itself, so it must not be called with the lock held. It still finds released sessions,
// because releaseDevice leaves them in the map.
void Simulator::leave(CrDeviceHandle handle, bool teardown) {
  std::lock_guard<std::mutex> g(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return;
  --it->second.inFlight;
  if (teardown) --it->second.teardownInFlight;
}

// Enters the handle under the lock, sleeps without it, then locks again to do the work. The gap
// lets another thread overlap the call, which is how handle races become visible. run executes
// with m_ held, so it may use only the Locked helpers.
CrError Simulator::handleCall(const char* name, CrDeviceHandle handle, bool teardown,
                              bool argumentsValid, const std::function<CrError(Session&)>& run) {
  // The armed failure is taken before the call is counted, so a test that
  // sees the count can arm the next call's failure without a race.
  const auto fault = faults_.takeFault(name);
  accounting_.countCall(name);
  if (fault && !fault->taken) return fault->code;
  if (!argumentsValid) return CrError_InvalidParameter;
  HandleCall call{*this, handle, teardown};
  {
    std::lock_guard<std::mutex> g(m_);
    if (CrError e = enterLocked(handle, teardown, nullptr)) return e;
    call.entered = true;
  }
  slowDown(name);
  std::lock_guard<std::mutex> g(m_);
  // Looked up afresh, since the sessions may have changed while the lock was free.
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return CrError_InvalidHandle;
  const CrError e = run(it->second);
  // Reached with a fault only when it is marked taken: the work is done, yet the caller sees the
  // armed code.
  return fault ? fault->code : e;
}

// Adds the demand for a live connection after the delay, so a body unplugged during a slowed call
// gives a disconnected error and run is skipped.
CrError Simulator::connectedCall(const char* name, CrDeviceHandle handle, bool argumentsValid,
                                 const std::function<CrError(Session&, Body&)>& run) {
  return handleCall(name, handle, false, argumentsValid, [&](Session& s) -> CrError {
    Body* b = bodyByIdLocked(s.bodyId);
    if (s.state != SessionState::Connected || !b || !b->plugged)
      return CrError_Connect_Disconnected;
    return run(s, *b);
  });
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
  // Lists bodies in the order they were plugged in, whatever their order in bodies_.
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
    // 0 marks a body that already has an open session, 1 one that has none.
    e->connectionStatus = openSessionLocked(*b) ? 0 : 1;
    e->adaptorName = "USB";
    l->entries.push_back(std::move(e));
  }
  // Taken before the move empties l, and typed as the interface so that it matches the key
  // EnumList::Release passes.
  ICrEnumCameraObjectInfo* out = l.get();
  adoptLocked(out, std::move(l));
  *list = out;
  return CrError_None;
}

// Copies the text and id it is given, so the caller's buffers may go afterwards. Any armed fault
// yields null whatever its code, as there is no error to return. The result is owned by the
// simulator until its Release.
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
  // Refuses objects of any other class that implements the interface, since the fields are read
  // directly below.
  auto* ci = dynamic_cast<CameraInfo*>(info);
  if (!ci) return CrError_InvalidParameter;
  // Only standalone objects are checked, because list entries are not registered on their own and
  // would look dead.
  if (ci->standalone && !accounting_.isLive(static_cast<const ICrCameraObjectInfo*>(ci))) {
    ++staleHandleCalls_;
    return CrError_InvalidParameter;
  }
  // A copy, because the blocking wait below frees the lock and the info object could be released
  // and destroyed meanwhile.
  const std::string id = ci->id;
  Body* b = bodyByIdLocked(id);
  if (!b || !b->plugged) return CrError_Connect_Failed;
  if (b->connect == ConnectMode::Error)
    return b->connectError ? b->connectError : CrError_Connect_Failed;
  const bool silent = b->connect == ConnectMode::Silent;
  if (b->connect == ConnectMode::Block) {
    const std::uint64_t gen = generation_;
    // Only a new generation ends the wait early. Running out of time is the normal path, after
    // which the connect goes on.
    blockCv_.wait_for(lk, std::chrono::milliseconds(b->blockMs),
                      [&] { return generation_ != gen; });
    if (generation_ != gen) return CrError_Connect_Failed;  // the SDK was stopped meanwhile
    // The lock was free during the wait, so the old pointer may no longer hold and the body may
    // have been unplugged.
    b = bodyByIdLocked(id);
    if (!b || !b->plugged) return CrError_Connect_Failed;
  }
  // Checked after the wait, so a session opened by another thread in the meantime is noticed.
  if (openSessionLocked(*b)) return CrError_Connect_Busy;
  CrDeviceHandle h = kHandleBase | nextHandle_++;
  Session& s = sessions_[h];
  s.handle = h;
  s.bodyId = id;
  s.callback = callback;
  s.state = SessionState::Connecting;
  b->session = h;
  accounting_.acquire(handleKey(h));
  // Connect returns with the session still Connecting; the dispatch loop completes it. A silent
  // body gets no event and stays that way. The lock is held until return, so *handle is written
  // before OnConnected can run.
  if (!silent) {
    std::uint32_t v = version_;
    queueLocked(
        h, EventKind::Connected, [v](IDeviceCallback* cb) { cb->OnConnected(v); },
        kConnectedDelay);
  }
  *handle = h;
  return CrError_None;
}

// Closes the session but keeps the handle, which still needs releaseDevice. Events still queued
// for it are dropped by the dispatch loop.
CrError Simulator::disconnect(CrDeviceHandle handle) {
  return handleCall("Disconnect", handle, true, true, [](Session& s) -> CrError {
    s.state = SessionState::Closed;
    s.pressed = false;
    return CrError_None;
  });
}

// Does not use handleCall, because releasing an unknown or already released handle must also reach
// the accounting.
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
    // The result can be ignored: the same lock is held and its two failure cases were ruled out
    // just above.
    enterLocked(handle, true, nullptr);
    call.entered = true;
  }
  slowDown("ReleaseDevice");
  std::lock_guard<std::mutex> g(m_);
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return CrError_InvalidHandle;
  it->second.state = SessionState::Closed;
  // The entry stays in the map, flagged, so later use of the handle is counted as stale and calls
  // still in flight can leave.
  it->second.released = true;
  accounting_.release(handleKey(handle));
  return CrError_None;
}

void Simulator::fail(const std::string& call, std::uint32_t code, int times, bool taken) {
  faults_.arm(call, code, times, taken);
}

void Simulator::slow(const std::string& call, std::uint32_t ms, int times) {
  slow_.arm(call, ms, times);
}

// Has its own mutex, so accessors do not need m_. After 4096 entries new reads are dropped and the
// earliest are kept.
void Simulator::noteEntryRead(const char* accessor) {
  std::lock_guard<std::mutex> g(entryReadsM_);
  if (entryReads_.size() < 4096) entryReads_.emplace_back(accessor);
}

std::vector<std::string> Simulator::entryReads() {
  std::lock_guard<std::mutex> g(entryReadsM_);
  return entryReads_;
}

std::size_t Simulator::handleRaces() {
  std::lock_guard<std::mutex> g(m_);
  return handleRaces_;
}

std::size_t Simulator::staleHandleCalls() {
  std::lock_guard<std::mutex> g(m_);
  return staleHandleCalls_;
}

std::string Simulator::sessionState(const std::string& id) {
  std::lock_guard<std::mutex> g(m_);
  const Session* s = lastSessionLocked(id);
  if (!s) return "none";
  // Tested before the state, so a released session reads as closed whatever its state. A body with
  // no session to report gives "none".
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
