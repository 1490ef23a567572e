// The simulated Sony bus behind the SCRSDK stand-in: bodies, sessions,
// handle accounting and the callback thread. One process-wide instance,
// implemented by concern: world.cpp, handles.cpp, events.cpp,
// properties.cpp, capture.cpp, liveview.cpp (sdk.cpp maps the SDK calls
// onto it, crsim.cpp the control API and ops).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crsdk/CrSdk.h"
#include "crsim/CrSim.h"
#include "sim/accounting.h"
#include "sim/control.h"
#include "sim/liveview.h"

namespace crsim::detail {

using Clock = std::chrono::steady_clock;

// Anything handed to the caller that the simulator owns.
struct Owned {
  virtual ~Owned() = default;
};

// Identifier text as written in JSON: code points up to U+00FF become one
// byte each, so any byte can be written with a JSON escape.
std::string idBytes(const std::string& utf8);
// The reverse, for JSON answers: each byte from 0x80 up as its code point.
std::string idText(const std::string& bytes);

enum class ConnectMode { Ok, Silent, Error, Block };

// A Sony body's live view unless its world entry says otherwise.
inline sim::LiveViewSpec cameraLiveView() {
  sim::LiveViewSpec spec;
  spec.width = 1024;
  spec.height = 680;
  return spec;
}

struct Body {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::uint16_t usbPid = 0x0D9F;
  std::map<std::uint32_t, std::uint64_t> props;
  ConnectMode connect = ConnectMode::Ok;
  std::uint32_t connectError = 0;
  std::uint32_t blockMs = 0;
  bool destinationSettable = true;
  std::uint64_t jpegBytes = 0;  // size of the JPEGs a release makes (0: a small picture)
  // Values the body accepts per property, from the world file; the settings
  // a host changes have lists by default (see choicesOf).
  std::map<std::uint32_t, std::vector<std::uint64_t>> choices;
  sim::LiveViewSpec liveView = cameraLiveView();
  std::shared_ptr<sim::LiveFrames> frames;  // null: the body has no live view
  bool plugged = false;
  std::uint64_t plugSeq = 0;
  std::uint64_t nextFrame = 1;
  SCRSDK::CrDeviceHandle session = 0;  // current or last session
  std::vector<PropertyWrite> writes;
};

enum class SessionState { Connecting, Connected, Lost, Closed };

struct Session {
  SCRSDK::CrDeviceHandle handle = 0;
  std::string bodyId;
  SCRSDK::IDeviceCallback* callback = nullptr;
  SessionState state = SessionState::Connecting;
  bool released = false;
  bool pressed = false;
  std::optional<SaveInfo> saveInfo;
  sim::LiveClock::time_point liveSince{};  // live view frames count from the connection
  std::uint64_t lastLiveFrame = 0;          // the last frame GetLiveViewImage handed out
  int inFlight = 0;        // SDK calls inside on this handle
  int teardownInFlight = 0;  // of which Disconnect / ReleaseDevice
};

enum class EventKind { Connected, Other };

struct Event {
  Clock::time_point due;
  SCRSDK::CrDeviceHandle handle = 0;
  EventKind kind = EventKind::Other;
  std::function<void(SCRSDK::IDeviceCallback*)> deliver;
};

class Simulator {
 public:
  static Simulator& instance();

  // SDK entry points.
  bool init();
  bool release();
  std::uint32_t version();
  SCRSDK::CrError enumerate(SCRSDK::ICrEnumCameraObjectInfo** list);
  SCRSDK::ICrCameraObjectInfo* createInfo(const char* name, const char* model,
                                          std::uint16_t usbPid, const std::uint8_t* id,
                                          std::uint32_t idSize, std::uint32_t idType,
                                          std::uint32_t connectionStatus, const char* adaptorName,
                                          std::uint32_t pairingNecessity,
                                          std::uint32_t sshSupport);
  SCRSDK::CrError connect(SCRSDK::ICrCameraObjectInfo* info, SCRSDK::IDeviceCallback* callback,
                          SCRSDK::CrDeviceHandle* handle);
  SCRSDK::CrError disconnect(SCRSDK::CrDeviceHandle handle);
  SCRSDK::CrError releaseDevice(SCRSDK::CrDeviceHandle handle);
  SCRSDK::CrError getProperties(SCRSDK::CrDeviceHandle handle, std::uint32_t codeCount,
                                const std::uint32_t* codes, SCRSDK::CrDeviceProperty** properties,
                                std::int32_t* count);
  SCRSDK::CrError releaseProperties(SCRSDK::CrDeviceHandle handle,
                                    SCRSDK::CrDeviceProperty* properties);
  SCRSDK::CrError setProperty(SCRSDK::CrDeviceHandle handle, SCRSDK::CrDeviceProperty* property);
  SCRSDK::CrError liveViewInfo(SCRSDK::CrDeviceHandle handle, SCRSDK::CrImageInfo* info);
  SCRSDK::CrError liveViewImage(SCRSDK::CrDeviceHandle handle, SCRSDK::CrImageDataBlock* block);
  SCRSDK::CrError sendCommand(SCRSDK::CrDeviceHandle handle, std::uint32_t command,
                              std::uint32_t param);
  SCRSDK::CrError setSaveInfo(SCRSDK::CrDeviceHandle handle, const char* path,
                              const char* prefix, std::int32_t startNumber);

  // Gives back an object from enumerate / createInfo (counted as a bad
  // release when it is not live).
  void releaseObject(const void* object);

  // In-process control (crsim::).
  void reset(std::optional<nlohmann::json> world);
  bool initialised();
  bool plug(const nlohmann::json& body, std::string* error);
  bool unplug(const std::string& id, std::string* error);
  bool shutter(const std::string& id, std::string* error);
  bool set(const std::string& id, std::uint32_t code, std::optional<std::uint64_t> value,
           std::string* error);
  bool notify(const std::string& id, bool isWarning, std::uint32_t code, std::string* error);
  void fail(const std::string& call, std::uint32_t code, int times, bool taken = false);
  void slow(const std::string& call, std::uint32_t ms, int times);
  sim::Accounting& accounting() { return accounting_; }
  std::size_t handleRaces();
  std::size_t staleHandleCalls();
  // Accessors read on camera list entries, in order (not under m_: the
  // caller reads entries outside any SDK call).
  void noteEntryRead(const char* accessor);
  std::vector<std::string> entryReads();
  std::optional<std::uint64_t> property(const std::string& id, std::uint32_t code);
  std::optional<std::vector<PropertyWrite>> propertyWrites(const std::string& id);
  std::vector<Release> releases();
  std::optional<SaveInfo> saveInfo(const std::string& id);
  std::string sessionState(const std::string& id);
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  Simulator() = default;

  // Entering / leaving an SDK call on a device handle.
  struct HandleCall;
  SCRSDK::CrError enterLocked(SCRSDK::CrDeviceHandle handle, bool teardown, Session** out);
  void leave(SCRSDK::CrDeviceHandle handle, bool teardown);
  // An SDK call on a device handle: counts `call`, returns a fault armed for it, rejects invalid
  // arguments, enters the handle for the call's length and applies a slow-down armed for it;
  // `run` then works on the handle's session under the lock.
  SCRSDK::CrError handleCall(const char* call, SCRSDK::CrDeviceHandle handle, bool teardown,
                             bool argumentsValid,
                             const std::function<SCRSDK::CrError(Session&)>& run);
  // The same for a call that needs the session connected and its body plugged in.
  SCRSDK::CrError connectedCall(const char* call, SCRSDK::CrDeviceHandle handle,
                                bool argumentsValid,
                                const std::function<SCRSDK::CrError(Session&, Body&)>& run);

  bool loadWorldLocked(const nlohmann::json& world, std::string* error);
  bool parseBody(const nlohmann::json& j, Body& into, bool merge, std::string* error);
  Body* findBodyLocked(const std::string& id, std::string* error);
  Body* bodyByIdLocked(const std::string& idBytes);
  Session* openSessionLocked(Body& body);
  // The body named `id` (see findBodyLocked) if it is on the bus; else null with `error` set.
  Body* pluggedBodyLocked(const std::string& id, std::string* error);
  // The session the body named `id` last had, whatever its state; null if none.
  Session* lastSessionLocked(const std::string& id);
  void releaseLocked(Body& body, bool byHost);
  void queueLocked(SCRSDK::CrDeviceHandle handle, EventKind kind,
                   std::function<void(SCRSDK::IDeviceCallback*)> deliver,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void dispatchLoop(std::uint64_t gen);  // runs until generation_ moves on
  void stopRuntime();
  void adoptLocked(const void* key, std::unique_ptr<Owned> object);
  void slowDown(const std::string& call);

  std::mutex m_;
  std::condition_variable dispatchCv_;
  std::condition_variable idleCv_;
  std::condition_variable blockCv_;

  bool running_ = false;
  std::uint64_t generation_ = 0;  // bumped by reset and Release: wakes blocked connects
  std::optional<nlohmann::json> worldOverride_;
  std::uint32_t version_ = 0x02010300;

  std::vector<std::unique_ptr<Body>> bodies_;
  std::uint64_t plugSeq_ = 0;
  std::map<SCRSDK::CrDeviceHandle, Session> sessions_;
  SCRSDK::CrDeviceHandle nextHandle_ = 1;

  std::map<const void*, std::unique_ptr<Owned>> owned_;
  std::deque<const void*> releasedOrder_;

  std::deque<Event> queue_;
  bool busy_ = false;
  std::thread dispatcher_;

  std::vector<Release> releases_;
  std::size_t handleRaces_ = 0;
  std::size_t staleHandleCalls_ = 0;
  std::mutex entryReadsM_;
  std::vector<std::string> entryReads_;

  sim::Accounting accounting_;
  sim::FaultTable faults_;
  sim::FaultTable slow_;
  sim::ControlServer control_;
};

constexpr std::uint32_t kDefaultVersion = 0x02010300;
constexpr std::uint64_t kMaxFrame = 99999;
constexpr std::size_t kKeepReleasedObjects = 4096;  // released objects kept to catch double releases
constexpr std::size_t kKeepReleases = 256;
constexpr std::size_t kRawFillerBytes = 48 * 1024;
constexpr auto kConnectedDelay = std::chrono::milliseconds(10);
// Handles live far above any heap address, so they never collide with the
// pointers kept in the same accounting.
constexpr SCRSDK::CrDeviceHandle kHandleBase = SCRSDK::CrDeviceHandle{1} << 56;

inline const void* handleKey(SCRSDK::CrDeviceHandle h) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(h));
}

struct PropertyArray final : Owned {
  std::unique_ptr<SCRSDK::CrDeviceProperty[]> items;
  std::vector<std::vector<std::uint64_t>> values;  // the accepted values the items point into
};

// The values the body accepts for a property (empty: any value).
std::vector<std::uint64_t> choicesOf(const Body& b, std::uint32_t code);
// Whether the host may write the property now: exposure modes fix some
// exposure settings.
bool writableNow(const Body& b, std::uint32_t code);

// An SDK call inside a device handle: leaves the handle when it ends.
struct Simulator::HandleCall {
  Simulator& sim;
  SCRSDK::CrDeviceHandle handle;
  bool teardown;
  bool entered = false;
  ~HandleCall() {
    if (entered) sim.leave(handle, teardown);
  }
};

// The control op dispatcher (socket and crsim::control).
nlohmann::json controlOp(const nlohmann::json& request);

}  // namespace crsim::detail
