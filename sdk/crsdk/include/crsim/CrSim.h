// In-process control of the simulated Sony bodies behind the SCRSDK stand-in,
// for tests. The control socket (TETHER_SIM_CONTROL) is a thin layer over
// control(). Every function is thread-safe; none may be called from inside
// an SDK callback except where noted.
//
// A body is named by its identifier text ("id" in the world file: code points
// up to U+00FF stand for one byte each, so "\u0000" or "\u00ff" name any
// byte); an empty name picks the only known body (error when there are none
// or several). SCRSDK::Init puts the world's bodies on the bus, replacing
// any plugged before.
//
// Callbacks: one stand-in thread delivers them in the order they were
// raised. OnConnected follows Connect (or a plug-back) after about 10 ms.
// No callback is delivered for a session after Disconnect or ReleaseDevice;
// files already written stay in the save directory.
//
// Live view (body field "liveView", see the README): frames count from the
// session's OnConnected and follow sim::liveNow() (sim/liveview.h; tests may
// install their own clock with sim::setLiveClock). Settings (body field
// "choices"): SetDeviceProperty of a value outside a property's list answers
// CrError_InvalidParameter, of a property the exposure mode fixes
// CrError_Api_Refused; set() ignores both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace crsim {

// Forgets everything: stops a running SDK (without writing the report), drops
// bodies, sessions, handle accounting, call counts, armed failures and
// records. The next SCRSDK::Init uses `world` when given, else the file named
// by TETHER_SIM_WORLD, else defaultWorld().
void reset(std::optional<nlohmann::json> world = std::nullopt);

// The world used without TETHER_SIM_WORLD: one Sony body ("ILCE-7M4",
// id "D12345678") set to JPEG and saving to host and card.
nlohmann::json defaultWorld();

// True between a successful SCRSDK::Init and SCRSDK::Release.
bool initialised();

// A body (object as in the world file) joins the bus. Plugging back a body
// that was unplugged keeps its state, overrides the fields given, and
// reconnects its session (OnConnected on the same handle).
bool plug(const nlohmann::json& body, std::string* error = nullptr);
// The body leaves the bus; with a session open: OnDisconnected(0x8201).
bool unplug(const std::string& id = "", std::string* error = nullptr);
// The body's own shutter button: one release.
bool shutter(const std::string& id = "", std::string* error = nullptr);
// Sets a property value; with a session open: OnPropertyChanged.
bool set(const std::string& id, std::uint32_t code, std::uint64_t value,
         std::string* error = nullptr);
// Removes a property, so reads no longer answer it.
bool clear(const std::string& id, std::uint32_t code, std::string* error = nullptr);
// OnWarning(code) / OnError(code) on the body's session.
bool warning(std::uint32_t code, const std::string& id = "", std::string* error = nullptr);
bool error(std::uint32_t code, const std::string& id = "", std::string* error = nullptr);
// The next `times` calls of SDK function `call` (e.g. "Connect") fail with
// `code`; functions answering a boolean or a pointer give false / null.
// With `taken`, a call on a connected handle does its work first and then
// answers `code`: a request the body acted on whose answer was lost.
void fail(const std::string& call, std::uint32_t code, int times = 1, bool taken = false);
// The next `times` calls of SDK function `call` take `ms` longer (to overlap
// calls from several threads in tests).
void slow(const std::string& call, std::uint32_t ms, int times = 1);

// {"ok":true,"liveRefs":N,"badReleases":N,"calls":{"<function>":N,...}}
nlohmann::json stats();
std::size_t liveRefs();
std::size_t badReleases();
std::size_t calls(const std::string& function);
// Disconnect/ReleaseDevice entered while another thread was inside an SDK
// call on the same handle.
std::size_t handleRaces();
// Calls made with a device handle that was never issued or already released.
std::size_t staleHandleCalls();
// The accessors read on camera list entries (from EnumCameraObjects) since
// reset(), by name ("GetName", "GetModel", ...), in the order they were read.
std::vector<std::string> entryReads();

// Current value of a property; nullopt when the body or the property is absent.
std::optional<std::uint64_t> property(const std::string& id, std::uint32_t code);

// The last property write the body accepted or refused (code, value, value type).
struct PropertyWrite {
  std::uint32_t code = 0;
  std::uint64_t value = 0;
  std::uint32_t valueType = 0;
  bool accepted = false;
};
std::vector<PropertyWrite> propertyWrites(const std::string& id = "");

// One file of a release.
struct ProducedFile {
  std::string name;   // e.g. "DSC00001.JPG"
  std::string bytes;  // the whole content
  std::string path;   // where it was written; empty when it was not delivered
};
// One release of a body's shutter.
struct Release {
  std::string bodyId;
  std::uint64_t frame = 0;  // the number in the base name
  bool byHost = false;      // fired by SendCommand (false: the body's own button)
  std::vector<ProducedFile> files;
};
// The releases since reset(), oldest first (the last 256 only).
std::vector<Release> releases();

// What SetSaveInfo recorded on the body's current or last session.
struct SaveInfo {
  std::string path;
  std::string prefix;
  std::int32_t startNumber = -1;
};
std::optional<SaveInfo> saveInfo(const std::string& id = "");

// Session state of the body: "none", "connecting" (no OnConnected yet),
// "connected", "lost" (unplugged while open), "closed" (Disconnect called).
std::string sessionState(const std::string& id = "");

// Waits until no callback is queued or running; false on timeout. Safe to
// call while no SDK is running.
bool waitIdle(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Runs one control op (the same objects as on the control socket) and
// returns the answer object. Besides plug, unplug, shutter, set, warning,
// error, fail and stats: {"op":"get","prop":P} answers "value";
// {"op":"clear","prop":P} removes a property; {"op":"slow","call":F,"ms":N,
// "times":T} as slow(); {"op":"handles"} answers "handleRaces" and
// "staleHandleCalls"; {"op":"releases"} lists the releases with their files
// (name, size, path).
nlohmann::json control(const nlohmann::json& request);

}  // namespace crsim
