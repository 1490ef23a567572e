// Simulated Canon bodies behind EDSDK.h, and the in-process control API of
// edsim/EdsSim.h: what the files of this directory share. Each file holds
// one concern (world, card, handles, events, transfers, camera operations,
// control ops, live view, settings).
//
// The whole simulated bus lives in one process-wide Sim guarded by one mutex.
// Handles are heap objects registered in Sim::handles; a pointer is looked up
// there before it is used, so a released or foreign handle is never touched.
// Events are queued under the mutex and delivered without it, either by the
// event thread or, when held, by EdsGetEvent on the caller's thread; the item
// handle an object handler receives is made at delivery, so events dropped at
// termination leave nothing live.
//
// World file, per body (see the simulated-bodies contract): port,
// description, productName, serial, firmware, props, card, afFails,
// silentShutter, groupIds. Card volumes are {"label", "files"}; a file is
// {"path", "size", "group", "format", "time"} plus, here, an optional "name"
// that overrides the last path component (to model odd camera file names);
// a path ending in "/" declares an empty folder.
//
// Control ops besides the contract's (plug, unplug, shutter, set, powerOff,
// state, object, fail, stats):
//   {"op":"update","fields":{...}}          merge body fields (see update())
//   {"op":"ports"}                          -> {"ports":[...]}
//   {"op":"property","prop":N}              -> {"value":N}
//   {"op":"card"}                           -> {"files":[file...]}
//   {"op":"release"}                        -> {"files":[...]} of the last release
//   {"op":"produced"}                       -> {"files":[...]} every file made
//   {"op":"file","path":P,"volume":V}       -> {"size":N,"data":"<base64>"}
//   {"op":"records"}                        -> capacities, commands, propertyWrites,
//                                              cancels, completes, pendingTransfers, session
//   {"op":"hold","hold":true|false}         hold events until EdsGetEvent
// A file is {"volume","path","name","size","group","format","time","onCard"}.
#pragma once

#include "EDSDK.h"
#include "edscommon/Events.h"
#include "edscommon/Handles.h"
#include "edsim/EdsSim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sim/accounting.h"
#include "sim/control.h"
#include "sim/jpeg.h"
#include "sim/liveview.h"
#include "sim/world.h"

namespace edsim::detail {

using json = nlohmann::json;

constexpr std::uint32_t kFormatFolder = 0x3001;
constexpr std::uint32_t kFormatOther = 0x3000;
constexpr std::uint32_t kFormatJpeg = 0x3801;
constexpr std::uint32_t kFormatCr3 = 0xB108;
constexpr std::uint32_t kFormatHeif = 0xB10B;
constexpr std::uint64_t kRawBytes = 1u << 20;   // filler size of a new .CR3
constexpr std::uint64_t kHeifBytes = 1u << 18;  // filler size of a new .HIF
constexpr std::uint64_t kDefaultBytes = 1u << 20;
constexpr std::uint64_t kVolumeCapacity = 64ull << 30;
constexpr std::uint32_t kDefaultFileTime = 1765000000;

struct Volume;
struct Body;

// A folder or file on a card; host-only files have a parent but are not
// among its children.
struct Node {
  std::string name;
  std::string path;  // relative to the volume, as in the world file
  bool folder = false;
  std::vector<std::shared_ptr<Node>> children;
  std::weak_ptr<Node> parent;  // the volume's root for top-level entries
  std::weak_ptr<Volume> volume;
  std::uint64_t size = 0;
  std::uint32_t group = 0;
  std::uint32_t format = 0;
  std::uint32_t time = 0;
  std::uint64_t frame = 0;
  // How a JPEG made by a release (or listed without a size) is drawn. Bytes are
  // made again from it, or from the size, whenever they are not in the cache.
  std::optional<sim::JpegSpec> picture;
  std::shared_ptr<const std::string> data;  // the bytes while the cache keeps them
  bool onCard = true;
  bool transferPending = false;
};

struct Volume {
  std::string label;
  std::shared_ptr<Node> root = std::make_shared<Node>();  // never handed out
  std::unordered_map<std::string, std::shared_ptr<Node>> index;  // card items by path
};

// A Canon body's live view unless its world entry says otherwise.
inline sim::LiveViewSpec cameraLiveView() {
  sim::LiveViewSpec spec;
  spec.width = 960;
  spec.height = 640;
  return spec;
}

using edscommon::Delivery;
using edscommon::Registration;

struct Body {
  std::string port;
  std::string description;
  std::optional<std::string> productName, serial, firmware;
  std::map<std::uint32_t, std::uint32_t> props;
  std::vector<std::shared_ptr<Volume>> volumes;
  bool afFails = false;
  bool silentShutter = false;
  bool groupIds = true;
  std::uint64_t jpegBytes = 0;  // size of the JPEGs a release makes (0: a small picture)
  std::uint64_t keepFiles = 0;  // releases' files kept on the card and in the record (0: all)
  // Values the body accepts per property, from the world file; the settings
  // a host changes have lists by default (see choicesOf).
  std::map<std::uint32_t, std::vector<std::uint64_t>> choices;
  sim::LiveViewSpec liveView = cameraLiveView();
  std::shared_ptr<sim::LiveFrames> frames;  // null: the body has no live view
  sim::LiveClock::time_point evfSince{};    // when the PC bit of the output device was last set

  bool plugged = true;
  bool session = false;
  Registration<EdsObjectEventHandler> objectHandler;
  Registration<EdsPropertyEventHandler> propertyHandler;
  Registration<EdsStateEventHandler> stateHandler;

  std::uint32_t lastNumber = 0;
  std::uint32_t nextGroup = 1;
  std::vector<std::shared_ptr<Node>> hostOnly;
  std::vector<std::shared_ptr<Node>> produced;
  std::vector<std::shared_ptr<Node>> lastRelease;

  std::vector<edsim::Capacity> capacities;
  std::vector<edsim::Command> commands;
  std::vector<edsim::PropertyWrite> writes;
  std::vector<std::string> cancels;
  std::vector<std::string> completes;
};

using Event = edscommon::Event<Body, Volume, Node>;

}  // namespace edsim::detail

// The handle behind every Eds*Ref.
struct EdsOpaqueObject {
  enum class Kind { List, Camera, Volume, Item, Stream, EvfImage } kind = Kind::List;
  std::vector<std::shared_ptr<edsim::detail::Body>> list;
  std::shared_ptr<edsim::detail::Body> body;
  std::shared_ptr<edsim::detail::Volume> volume;
  std::shared_ptr<edsim::detail::Node> node;
  int fd = -1;                          // a file stream's file
  std::shared_ptr<std::string> memory;  // a memory stream's bytes, shared with its evf images
};

namespace edsim::detail {

using Handle = EdsOpaqueObject;
using Kind = EdsOpaqueObject::Kind;

struct Sim {
  std::mutex m;
  std::condition_variable cv;
  sim::Accounting accounting;
  sim::FaultTable faults;

  bool worldInstalled = false;
  json world = json::object();
  std::vector<std::shared_ptr<Body>> bus;    // plugged bodies, in bus order
  std::vector<std::shared_ptr<Body>> known;  // latest body of each port
  edscommon::HandleTable<Handle> handles;

  bool initialized = false;
  Registration<EdsCameraAddedHandler> addedHandler;
  std::deque<Event> queue;
  bool hold = false;
  bool delivering = false;
  bool stopThread = false;
  std::thread eventThread;
  std::unique_ptr<sim::ControlServer> control;

  // JPEG bytes are kept for the files read or made last only, so that a long
  // shoot does not keep every photo in memory; the rest are made again.
  std::deque<std::weak_ptr<Node>> cached;
};

Sim& S();

using Lock = std::unique_lock<std::mutex>;

// ---- EdsSimWorld.cpp

bool readU32(const json& v, std::uint32_t& out);
bool optionalText(const json& obj, const char* key, std::optional<std::string>& out,
                  std::string* error);
bool optionalBool(const json& obj, const char* key, bool& out, std::string* error);
bool optionalCount(const json& obj, const char* key, std::uint64_t& out, std::string* error);
bool mergeProps(const json& props, Body& b, std::string* error);
bool addWorldFile(Body& b, const std::shared_ptr<Volume>& vol, const json& f,
                  std::string* error);
std::shared_ptr<Body> parseBody(const json& j, std::string* error);
void unplugLocked(Sim& s, const std::shared_ptr<Body>& b);
void plugLocked(Sim& s, const std::shared_ptr<Body>& b, bool announce);
std::shared_ptr<Body> findBody(Sim& s, const std::string& port, bool needPlugged,
                               std::string* error);
bool installWorld(Sim& s, const json& world, std::string* error);
Sim& S();
void shutdown(Sim& s);

// ---- EdsSimCard.cpp

std::string upper(std::string s);
std::string extensionOf(const std::string& name);
bool isJpegName(const std::string& name);
std::uint32_t formatFor(const std::string& name);
std::optional<std::uint32_t> imgNumber(const std::string& name);
using edscommon::copyText;
std::string bodyName(const Body& b);
std::string filler(const std::string& seed, std::uint64_t offset, std::size_t n);
std::optional<std::string> padJpeg(std::string jpeg, std::uint64_t size);
sim::JpegSpec pictureOf(const Body& b, const Node& n, int w, int h);
std::optional<std::string> jpegOfSize(const Body& b, const Node& n, std::uint64_t size);
std::string fillerSeed(const Body& b, const Node& node);
std::shared_ptr<const std::string> bytesOf(Sim& s, const Body& b, const std::shared_ptr<Node>& node);
std::string contentOf(Sim& s, const Body& b, const std::shared_ptr<Node>& node, std::uint64_t n);
std::vector<std::string> splitPath(const std::string& path);
std::shared_ptr<Node> childNamed(const Node& folder, const std::string& name);
std::shared_ptr<Node> ensureFolder(const std::shared_ptr<Volume>& vol,
                                   const std::vector<std::string>& parts);
std::shared_ptr<Node> findOnCard(const Volume& vol, std::string path);
std::shared_ptr<Volume> volumeNamed(const Body& b, const std::string& label);
std::shared_ptr<Node> findFile(const Body& b, const std::string& path, const std::string& label);
void walkCard(const Volume& vol, const Node& folder, std::vector<const Node*>& out);
std::uint64_t usedBytes(const Node& folder);
edsim::File fileOf(const Node& n);
json fileJson(const Node& n);
std::vector<edsim::File> files(const std::vector<std::shared_ptr<Node>>& nodes);
json filesJson(const std::vector<std::shared_ptr<Node>>& nodes);
std::vector<std::string> pendingPaths(const Body& b);

// ---- EdsSimHandles.cpp

Handle* newHandle(Sim& s, Kind kind, std::shared_ptr<Body> body,
                  std::shared_ptr<Volume> vol = nullptr, std::shared_ptr<Node> node = nullptr);
Handle* lookup(Sim& s, EdsBaseRef ref);
EdsError enter(const char* name);
EdsError camera(Sim& s, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out);
EdsError cardHandle(Sim& s, EdsBaseRef ref, Handle*& out);
EdsError fileItem(Sim& s, EdsBaseRef ref, Handle*& out);

// ---- EdsSimEvents.cpp

bool hasHandler(const Sim& s, const Event& e);
void enqueue(Sim& s, Event e);
Delivery prepare(Sim& s, const Event& e);
void eventLoop();

// ---- EdsSimTransfers.cpp

bool writeAll(int fd, const char* data, std::size_t size);
bool writeContent(Sim& s, int fd, const Body& b, const std::shared_ptr<Node>& node, std::uint64_t n);
EdsError endTransfer(const char* name, EdsBaseRef ref, std::vector<std::string> Body::*record);

// ---- EdsSimCamera.cpp

void forgetOldFiles(Body& b);
EdsError release(Sim& s, const std::shared_ptr<Body>& b, bool fromHelper);
void setPropertyLocked(Sim& s, const std::shared_ptr<Body>& b, std::uint32_t id,
                       std::uint32_t value);

// ---- EdsSimLiveView.cpp

// Gives a body with live view its frames and, when absent, the output device
// property (TFT); called when the body is built.
void setUpLiveView(Body& b);
// The output device property (0 when absent).
std::uint32_t evfOutput(const Body& b);
// After a change of the output device property from `before`: a PC bit newly
// set starts the frames again.
void evfOutputChanged(Body& b, std::uint32_t before);

// ---- EdsSimSettings.cpp

// The values the body accepts for a property (empty: any value).
std::vector<std::uint32_t> choicesOf(const Body& b, std::uint32_t id);
// Whether the host may write the property now: shooting modes fix some
// exposure settings.
bool writableNow(const Body& b, std::uint32_t id);
// Why a write of an existing property is refused by the body (0: accepted).
EdsError refusal(const Body& b, std::uint32_t id, std::uint32_t value);

// ---- EdsSimControl.cpp

std::string base64(const std::string& in);

// A call on a camera handle: counts `name` and returns a fault armed for it, rejects invalid
// arguments, then, under the lock, runs `fn(body)` once `ref` is found to be a live camera of
// a plugged body (with its session open when `needSession`).
template <typename Fn>
EdsError cameraCall(const char* name, EdsBaseRef ref, bool needSession, bool argumentsValid,
                    Fn&& fn) {
  if (EdsError f = enter(name)) return f;
  if (!argumentsValid) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  std::shared_ptr<Body> b;
  if (EdsError e = camera(s, ref, needSession, b)) return e;
  return fn(*b);
}

// The same for a volume or directory item handle of the given kind (see cardHandle): runs
// `fn(handle)`.
template <typename Fn>
EdsError cardCall(const char* name, EdsBaseRef ref, Kind kind, bool argumentsValid, Fn&& fn) {
  if (EdsError f = enter(name)) return f;
  if (!argumentsValid) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = nullptr;
  if (EdsError e = cardHandle(s, ref, h)) return e;
  if (h->kind != kind) return EDS_ERR_INVALID_PARAMETER;
  return fn(*h);
}

// Reads a body (plugged in or not) under the lock: `get(body)`, or T{} when there is none.
template <typename T, typename Get>
T fromBody(const std::string& port, Get get) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, false, nullptr);
  return b ? get(*b) : T{};
}

}  // namespace edsim::detail
