// The libgphoto2 layer behind EDSDK.h: what its files share. Each file holds
// one concern (thread and objects, detection, session, properties, events
// and handles, capture, files, live view).
//
// One thread of the layer's own makes every libgphoto2 call (GP() aborts
// anywhere else). Ebbrin's calls read what that thread keeps under `m`: the
// bodies, their settings snapshot and card listing, the event queue. Only a
// few calls post work to the thread and wait for its answer (runOnThread).
#pragma once

#include <gphoto2/gphoto2.h>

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
#include <unordered_map>
#include <vector>

#include "EDSDK.h"
#include "LayerProbe.h"
#include "edscommon/Events.h"
#include "edscommon/Handles.h"
#include "Pacing.h"

namespace edgp {

// ---- Thread.cpp: the thread check and libgphoto2's objects

// Aborts unless called on the layer's thread.
void requireLayerThread(const char* call);
#define GP(fn, ...) (::edgp::requireLayerThread(#fn), fn(__VA_ARGS__))

void made(GpKind kind, const void* object);
void freed(GpKind kind, const void* object);

// Made and freed exactly once each, counted.
Camera* newCamera();
void freeCamera(Camera* camera);
CameraFile* newFile();
CameraFile* newFileFromHandler(CameraFileHandler* handler, void* priv);
void freeFile(CameraFile* file);
CameraList* newList();
void freeList(CameraList* list);
void freeWidget(CameraWidget* widget);
// The configuration tree (freed with freeWidget), or the libgphoto2 error.
int readConfig(Camera* camera, CameraWidget** root);

// While one lives, libgphoto2's error lines are read for the PTP response
// code of a failed operation ("... (0x2019)"), which lastResponse() gives
// (0 outside a watch). Only around calls whose answer code matters: with any
// log function registered, libgphoto2 formats a hex dump of every block it
// reads, which costs a transfer two thirds of its speed.
class ResponseWatch {
 public:
  ResponseWatch();
  ~ResponseWatch();
  ResponseWatch(const ResponseWatch&) = delete;
  ResponseWatch& operator=(const ResponseWatch&) = delete;
};
unsigned lastResponse();

// The text of libgphoto2's last error message on the layer's context since
// the last call (empty when none came), cleared.
std::string takeContextError();

// Called before each libgphoto2 call that moves image data (a file, an
// event wait that may fetch a RAM capture, a live-view frame): counts it in
// the figures when a log function is registered meanwhile.
void bulkCall();

// libgphoto2 may close descriptor 0 when it ends a network link: it is
// pointed at /dev/null again at once.
void keepDescriptorZero();

// ---- The model

struct Volume;

struct Node {
  std::string folder;  // libgphoto2's folder of a card item ("/store_00020001/DCIM")
  std::string name;    // the name Ebbrin sees
  bool isFolder = false;
  std::uint64_t size = 0;
  std::uint32_t format = 0;
  std::uint32_t time = 0;
  std::uint32_t group = 0;
  std::string spool;  // a photo captured into the host's RAM: the layer's copy
  bool hostOnly = false;
  std::weak_ptr<Node> parent;
  std::weak_ptr<Volume> volume;
  std::vector<std::shared_ptr<Node>> children;
  std::string path() const { return folder == "/" ? "/" + name : folder + "/" + name; }
};

struct Volume {
  std::string base;  // "/store_00020001"
  std::string label;
  std::uint64_t capacity = 0;
  std::uint64_t freeBytes = 0;
  std::uint32_t access = 0;
  std::shared_ptr<Node> root = std::make_shared<Node>();
};

using edscommon::Registration;

struct Body {
  // Fixed at detection.
  std::string port;   // libgphoto2's port path
  std::string model;  // libgphoto2's model name (or the device info's)
  std::string transport = "usb";

  // Under Layer::m.
  bool present = true;
  bool lost = false;
  bool session = false;
  std::map<std::uint32_t, std::uint32_t> props;
  std::map<std::uint32_t, std::vector<std::uint32_t>> choices;
  std::string productName, firmware, serial;
  std::uint32_t saveTo = kEdsSaveTo_Camera;
  std::vector<std::shared_ptr<Volume>> volumes;
  Registration<EdsObjectEventHandler> objectHandler;
  Registration<EdsPropertyEventHandler> propertyHandler;
  Registration<EdsStateEventHandler> stateHandler;
  std::vector<std::string> spoolPaths;       // RAM captures Ebbrin has not taken yet
  std::shared_ptr<const std::string> frame;  // newest live-view frame
  bool evfWanted = false;

  // The layer's thread only.
  Camera* camera = nullptr;
  std::uint32_t nextGroup = 1;
  std::map<std::string, std::uint32_t> groupOfBase;
  std::uint32_t ramGroup = 0;
  bool reopened = false;  // opened again after a failed transfer, not yet answered since
  std::chrono::steady_clock::time_point nextFrameAt{};
  std::chrono::steady_clock::time_point darkUntil{};
};

using Event = edscommon::Event<Body, Volume, Node>;

}  // namespace edgp

struct EdsOpaqueObject {
  enum class Kind { List, Camera, Volume, Item, Stream, EvfImage } kind = Kind::List;
  std::vector<std::shared_ptr<edgp::Body>> list;
  std::shared_ptr<edgp::Body> body;
  std::shared_ptr<edgp::Volume> volume;
  std::shared_ptr<edgp::Node> node;
  int fd = -1;
  std::shared_ptr<std::string> memory;
};

namespace edgp {

using Handle = EdsOpaqueObject;
using Kind = EdsOpaqueObject::Kind;
using Lock = std::unique_lock<std::mutex>;

struct Layer {
  std::mutex m;
  std::condition_variable cv;
  bool initialized = false;
  bool stop = false;
  std::thread thread;
  std::deque<std::function<void()>> tasks;
  bool detectWanted = false;
  std::vector<std::shared_ptr<Body>> bodies;  // the last detection's Canon bodies
  std::map<std::string, bool> canonPorts;     // generic PTP bodies, once asked
  edscommon::HandleTable<Handle> handles;
  std::size_t badReleases = 0;
  std::deque<Event> events;
  Registration<EdsCameraAddedHandler> added;
  EdsLogHandler log = nullptr;
  void* logCtx = nullptr;
  std::vector<std::string> network;  // "ptpip:ADDRESS:PORT:PORT"
  std::string spoolDir;
  std::uint64_t spoolCounter = 0;
  std::int64_t startedAt = 0;

  // The layer's thread only.
  GPContext* context = nullptr;
  GPPortInfoList* ports = nullptr;
  CameraAbilitiesList* abilities = nullptr;
};

Layer& L();

// Runs `fn` on the layer's thread and waits for its answer.
EdsError runOnThread(std::function<EdsError()> fn);
// Posts `fn` to the layer's thread without waiting.
void post(std::function<void()> fn);
// Whether libgphoto2's debug lines are wanted (a log handler is set).
void updateLogFunctions();
void forwardLog(const std::string& line);

// ---- Handles.cpp

Handle* newHandle(Layer& l, Kind kind, std::shared_ptr<Body> body,
                  std::shared_ptr<Volume> volume = nullptr, std::shared_ptr<Node> node = nullptr);
Handle* lookup(Layer& l, EdsBaseRef ref);
// A camera handle of a body that is there (and in session when asked).
EdsError cameraOf(Layer& l, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out);
// A volume or item handle of a body in session.
EdsError cardOf(Layer& l, EdsBaseRef ref, Handle*& out);
void enqueue(Layer& l, Event e);
using edscommon::copyText;

// ---- Detection.cpp

// Detects the Canon bodies now; new ones raise the camera-added event, a
// body in session that is gone is lost.
void detect(Layer& l);
// Whether the body's port is still detected (asked again now).
bool stillThere(Layer& l, const Body& b);

// ---- Session.cpp

EdsError openCamera(Layer& l, Body& b);
void closeCamera(Layer& l, Body& b);
// The SDK's code for a failed libgphoto2 call on a body in session; a lost
// link, confirmed by detecting again, ends the session.
EdsError failure(Layer& l, const std::shared_ptr<Body>& b, int result);
void markLost(Layer& l, const std::shared_ptr<Body>& b);
// Handles every event libgphoto2 has queued for the body, without waiting
// for one. False when the link was lost.
bool drainEvents(Layer& l, const std::shared_ptr<Body>& b);
std::shared_ptr<Body> bodyOf(Layer& l, const Body* b);

// ---- Properties.cpp

// Reads the whole configuration into the body's snapshot.
int refreshSettings(Layer& l, const std::shared_ptr<Body>& b);
int writeWidget(Layer& l, Body& b, const char* name, const std::string& value);

// ---- Files.cpp

void listCard(Layer& l, const std::shared_ptr<Body>& b);
void fileAdded(Layer& l, const std::shared_ptr<Body>& b, const std::string& folder,
               const std::string& name);
void folderAdded(Layer& l, const std::shared_ptr<Body>& b, const std::string& folder,
                 const std::string& name);
void dropSpool(Layer& l, Body& b);

// ---- LiveView.cpp

void pullFrame(Layer& l, const std::shared_ptr<Body>& b);

}  // namespace edgp
