// The layer's state, split by who may touch it: callers' threads read and
// write what `Layer::m` guards; the bodies and libgphoto2's objects belong to
// the layer's thread (worker.h) alone.
#pragma once

#include <gphoto2/gphoto2.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crsdk/CrSdk.h"

namespace crgp::detail {

using namespace SCRSDK;

// Bound on a caller's wait for the thread: a plain call, and a property
// write (shutter speed and aperture move one step at a time).
inline constexpr int kCallWaitMs = 10000;
inline constexpr int kWriteWaitMs = 60000;
// Each gp_camera_wait_for_event stays under 100 ms: from 100 ms on,
// libgphoto2 waits on the interrupt endpoint with its 20 s port time-out.
inline constexpr int kEventWaitMs = 40;
inline constexpr int kWatchedEventWaitMs = 5;
// A session's idle rhythm: a wait that reads the body once (one
// GetAllDevicePropData), then the thread rests on its queue (a call wakes it
// at once). libgphoto2 polls no faster inside a longer wait.
inline constexpr int kIdleEventWaitMs = 1;
inline constexpr int kEventRestMs = 50;
// While live view is watched a frame is pulled this often, in step: faster
// than a body's 30 fps, so a pull late by several milliseconds still catches
// each frame; between pulls the thread rests (each pull and each event wait
// reads the body over the link).
inline constexpr auto kFrameInterval = std::chrono::milliseconds(20);

// One property as Dwellan reads it.
struct Prop {
  std::uint32_t code = 0;
  std::uint64_t value = 0;
  std::uint32_t type = CrDataType_Undefined;
  std::vector<std::uint64_t> values;
  bool writable = false;
};
using Snapshot = std::vector<Prop>;

// A Sony body the thread has found and holds open. Thread only.
struct Body {
  std::string port;  // libgphoto2's port path: "usb:001,002", "ptpip:…"
  std::string model;
  std::string serial;
  std::uint16_t pid = 0;
  bool network = false;
  bool capture = true;     // libgphoto2 can capture with it (PC Remote)
  int openResult = GP_OK;  // the last gp_camera_init's result
  Camera* camera = nullptr;
  bool seen = true;  // listed by the latest detection
  CrDeviceHandle session = 0;
  bool releaseOpen = false;  // files of a release are arriving
  std::chrono::steady_clock::time_point nextFrame{};  // live view's next pull
};

// What an enumeration lists of a body. Under Layer::m.
struct Entry {
  std::string model, serial, adaptor;
  std::uint16_t pid = 0;
  std::uint32_t status = 1;
};

enum class SessionState { Connected, Lost, Closed };

// One handle from Connect, until ReleaseDevice. Under Layer::m.
struct Session {
  CrDeviceHandle handle = 0;
  IDeviceCallback* callback = nullptr;
  std::string serial;
  SessionState state = SessionState::Connected;
  Snapshot snapshot;
  bool saveInfo = false;
  std::string saveDir, prefix;
  std::string stamp;  // the session's start, in its photos' names
  unsigned photos = 0;
  // Live view: the newest frame, its number and the last number handed out.
  std::string frame;
  std::uint32_t frameNo = 0, frameGiven = 0;
  bool liveViewRefused = false;
  int pullFailures = 0;  // preview pulls failed in a row
  std::chrono::steady_clock::time_point liveViewAsked{};  // frames are pulled while recent
};

// An object handed to the caller (list, camera info, property array).
struct Owned {
  virtual ~Owned() = default;
};

struct Layer {
  static Layer& get();

  std::mutex m;
  // Under m.
  bool up = false;
  std::vector<Entry> entries;
  std::map<CrDeviceHandle, std::shared_ptr<Session>> sessions;
  std::map<const void*, std::unique_ptr<Owned>> owned;
  std::vector<std::string> networkCameras;  // "ptpip:ADDRESS:PORT:PORT"
  CrDeviceHandle nextHandle = 1;
  void (*logSink)(const char*, void*) = nullptr;
  void* logContext = nullptr;

  // The layer's thread only.
  GPContext* ctx = nullptr;
  CameraAbilitiesList* abilities = nullptr;
  std::vector<std::unique_ptr<Body>> bodies;
  std::chrono::steady_clock::time_point nextPoll{}, nextSnapshot{};
  bool snapshotDue = false;
};

std::shared_ptr<Session> sessionOf(CrDeviceHandle handle);  // takes m
Body* bodyOfSession(CrDeviceHandle handle);                 // thread
Body* bodyBySerial(const std::string& serial);              // thread

// Detection (detect.cpp), on the thread.
void pollBodies();
// True when the port of a USB body is still listed on the bus.
bool stillListed(const std::string& port);
void dropBody(Body& body);
void publishEntries();

// Connection (connection.cpp), on the thread.
bool isLinkError(int result);
// A libgphoto2 call on the body failed with `result`: when the link is
// gone, the body is let go and its session told.
void afterFailure(Body& body, int result);
// A body has come back with the serial of a lost session.
void reattach(Body& body, Session& session);
// Raises a callback for the session while it is connected.
void raise(CrDeviceHandle handle, const std::function<void(IDeviceCallback*)>& call);

// Properties (properties.cpp), on the thread.
// `failure`, when given, gets the first link error of the reads (else 0).
Snapshot readSnapshot(Body& body, int* failure = nullptr);
// Reads the body's properties; OnPropertyChanged when they moved.
void refreshSnapshot(Body& body, bool announceAlways = false);

// Events and photos (capture.cpp), on the thread.
// `waitMs`: each wait's time-out (shorter while live view is watched, so
// frames are pulled between them more often).
// True when an event came (a photo, a property change).
bool pumpEvents(Body& body, int waitMs = kEventWaitMs);
void drainEvents(Body& body);

// Live view (liveview.cpp), on the thread.
void pullFrame(Body& body);

// Callers' side of connections, properties, commands and live view.
CrError connect(ICrCameraObjectInfo* info, IDeviceCallback* callback, CrDeviceHandle* handle);
CrError disconnect(CrDeviceHandle handle);
CrError releaseDevice(CrDeviceHandle handle);
CrError getProperties(CrDeviceHandle handle, std::uint32_t codeCount, const std::uint32_t* codes,
                      CrDeviceProperty** properties, std::int32_t* count);
CrError releaseProperties(CrDeviceProperty* properties);
CrError setProperty(CrDeviceHandle handle, const CrDeviceProperty* property);
CrError sendCommand(CrDeviceHandle handle, std::uint32_t command, std::uint32_t param);
CrError setSaveInfo(CrDeviceHandle handle, const char* path, const char* prefix);
CrError liveViewInfo(CrDeviceHandle handle, CrImageInfo* info);
CrError liveViewImage(CrDeviceHandle handle, CrImageDataBlock* block);

// Callers' side of detection (detect.cpp).
CrError enumerate(ICrEnumCameraObjectInfo** out);
ICrCameraObjectInfo* createInfo(const char* name, const char* model, std::uint16_t usbPid,
                                const std::uint8_t* id, std::uint32_t idSize, std::uint32_t idType,
                                std::uint32_t connectionStatus, const char* adaptorName,
                                std::uint32_t pairingNecessity, std::uint32_t sshSupport);
// The serial an info object names (its id bytes); empty for a foreign object.
std::string serialOfInfo(ICrCameraObjectInfo* info);

// libgphoto2 2.5.30 closes descriptor 0 whenever it ends a PTP/IP
// connection: the layer keeps /dev/null there (sdk.cpp). True when it had
// to open it again.
bool restoreInput();
// A line for the host's log (libgphoto2's own and the layer's), when the
// host asked for them.
void logLine(const char* text);
// libgphoto2's own lines reach the host's log only while one of these lives
// (presses, setting writes, opening a body): with a log function registered
// libgphoto2 formats a hex dump of every block it reads, photos included.
// Thread only; nests.
class LogWatch {
 public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
};
// Called before each call that moves image data (event waits, which fetch
// photos, file copies, preview pulls): counts those made while libgphoto2
// had a log function.
void noteImageCall();
// The layer's version, as GetSDKVersion gives it.
std::uint32_t layerVersion();

}  // namespace crgp::detail
