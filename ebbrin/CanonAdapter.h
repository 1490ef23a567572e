// CanonAdapter: the one object that owns everything Ebbrin knows about
// cameras, sessions, captures and items, with the records it keeps and the
// settings it runs with.
//
// Its implementation is split by concern:
//   CanonAdapter.cpp            creation, start, teardown, state, tick
//   CanonAdapterDispatch.cpp    command intake and dispatch
//   CanonAdapterRecords.cpp     device and item records
//   CanonAdapterPaths.cpp       item paths and dates
//   CanonAdapterDiscovery.cpp   discovery and liveness
//   CanonAdapterSession.cpp     session open, configure and close
//   CanonAdapterEvents.cpp      SDK handlers and the callback queue
//   CanonAdapterCapture.cpp     capture command, object intake and shot bundling
//   CanonAdapterTransfer.cpp    transfers to disk
//   CanonAdapterListing.cpp     card listing
//   CanonAdapterItems.cpp       item bookkeeping
//   CanonAdapterLiveView.cpp    live view: the camera's preview served to viewers
//   CanonAdapterSettings.cpp    remote settings: what each may be, and changing it
//
// Everything runs on the main thread except the two queues, which other
// threads append to under their locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Clock.h"
#include "EDSDK.h"
#include "FallbackDirectory.h"
#include "FileOps.h"
#include "Waker.h"
#include "Wire.h"
#include "liveview/LiveViewServer.h"

namespace ebbrin {

// Settings, fixed for the life of the adapter (see parseArguments).
struct AdapterConfig {
  bool autoOpen = false;
  bool verbose = false;
  // Bodies on the network, ADDRESS[:PORT] each (--network-camera).
  std::vector<std::string> networkCameras;
  // Where files go when no host asks for them in time (see parseArguments
  // and FallbackDirectory).
  std::string fallbackDownloadDir;
  // fallbackDownloadDir is the usual private one under the shared temporary
  // directory, which may be moved elsewhere when first needed.
  bool privateFallback = false;
  double bundleWindowMs = 1200;
  double transferGraceMs = 20000;
  double captureTimeoutMs = 15000;
  double discoverMinMs = 750;
  double discoverMaxMs = 8000;
  double listRescanMs = 30000;
  std::int64_t maxListItems = 5000;
  bool saveToBoth = true;
};

// The id of the command being answered; none when the adapter acts on its own.
using CommandId = std::optional<std::int64_t>;

enum class AdapterState { absent, discovering, connecting, ready, capturing, recovering };

// The wire name of a state: "absent", "discovering", ...
const char* stateName(AdapterState state);

// A millisecond setting written as a whole number, fraction dropped (900.9 -> "900").
std::string wholeNumber(double value);

// Six capability flags of a camera.
struct Capabilities {
  bool canTriggerFromApp = true;
  bool canTriggerFromBody = true;
  bool canTransferJPEG = false;
  bool canTransferRAW = false;
  bool canSaveToCardAndHost = false;
  bool bodyTriggerObserved = false;

  // The six flags plus "blockingIssue".
  Json dictionary() const;
};

// The text of "blockingIssue" for a camera set to RAW only.
extern const char* const kRawOnlyBlockingIssue;

// One camera known to discovery. The entry owns `ref`.
struct CameraEntry {
  std::string id;
  EdsCameraRef ref = nullptr;
  std::string portName;
  std::string transport = "usb";  // as the seam names the link
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  bool hasOpenSession = false;
  bool handlersRegistered = false;
  Capabilities caps;
  std::optional<std::uint32_t> saveTo;
  std::optional<std::uint32_t> imageQuality;
  std::optional<std::uint32_t> iso;
  std::optional<std::uint32_t> shutter;
  std::optional<std::uint32_t> aperture;
  std::optional<std::uint32_t> aeMode;
  std::optional<std::int32_t> whiteBalance;

  // The device record.
  Json dictionary() const;
};

// A file on disk as this process wrote it: its size and identity, so that a
// later look can tell whether it is still that file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t bytes = 0;
  std::int64_t modifiedNs = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A copy fully received from the camera that is not delivered yet, and how
// far its delivery got: kept, never deleted, and taken up by the next attempt
// without asking the camera again.
struct ReceivedCopy {
  std::string path;
  bool flushed = false;  // its data is on the disk
  bool placed = false;   // `path` is its final name
};

// A body's file: the body's id and the file's item id. Two cards can hold
// the same path; with the body's id it names exactly one file.
using ItemKey = std::pair<std::string, std::string>;

// One file the camera announced and that was taken in.
struct PendingItem {
  std::string deviceId;
  std::string id;
  std::string name;
  std::string kind;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> createdAt;
  std::uint32_t groupID = 0;
  std::uint32_t format = 0;
  std::string captureId;
  TimePoint arrived;
  // Every camera reference this item holds; each released exactly once.
  std::vector<EdsDirectoryItemRef> refs;
  // The reference whose transfer the camera asked for (also in refs), or null.
  EdsDirectoryItemRef transferRef = nullptr;
  std::optional<std::string> localPath;
  std::optional<std::int64_t> localBytes;
  // What was on disk at localPath when this item wrote it.
  std::optional<FileIdentity> localIdentity;
  // A copy fully received from the camera whose delivery failed on the host's side.
  std::optional<ReceivedCopy> received;
  bool resolved = false;
  // Automatic delivery after a failure on the host's side: when the backstop
  // tries again, the interval after that, and whether that failure was logged.
  TimePoint retryAt = TimePoint::distantPast();
  double retryMs = 0;
  bool failureLogged = false;
  bool backstopWarned = false;

  // The item record (eight members).
  Json dictionary() const;
};

// The files of one shutter release.
struct ShotBundle {
  std::string captureId;
  std::string deviceId;
  TimePoint opened;
  std::vector<std::string> itemIds;
  std::string trigger;  // "app", "body" or "unknown"
  bool ambiguous = false;
  bool emitted = false;
};

// One queued SDK notification, with the id of the body it came from.
struct ObjectCallback {
  std::uint32_t event = 0;
  // Owned by the record until handed on or released; may be null.
  EdsBaseRef object = nullptr;
  std::string deviceId;
};
struct PropertyCallback {
  std::uint32_t propertyId = 0;
  std::uint32_t parameter = 0;
  std::string deviceId;
};
struct StateCallback {
  std::uint32_t event = 0;
  std::uint32_t data = 0;
  std::string deviceId;
};
struct CameraAddedCallback {};
using Callback = std::variant<ObjectCallback, PropertyCallback, StateCallback, CameraAddedCallback>;

// Live view of the active camera while it runs: the server its viewers
// reach, the SDK references frames come through, and the output device to
// give back at the end. Frames are pulled on the main thread only.
struct LiveView {
  std::string deviceId;
  std::unique_ptr<liveview::Server> server;
  EdsStreamRef stream = nullptr;    // owned; released once, at the end
  EdsEvfImageRef image = nullptr;   // owned; released once, at the end
  std::uint32_t savedOutputDevice = 0;
  bool pulling = false;             // viewers wanted frames at the last pump
  TimePoint nextPullAt = TimePoint::distantPast();
  // Since when every pull has failed; none while frames come.
  std::optional<TimePoint> failingSince;
  std::string lastFrame;            // the bytes published last, so a repeat is not sent again
  double handOverMs = 0;            // camera hand-over to publish, all frames together
};

// The text of a lost link: "Lost the link to <name>. Looking for it again."
std::string lostLinkReason(const std::string& name);

// The failure of one copy to disk.
struct DownloadError {
  std::string message;
  std::string code;
  bool fatalLink = false;
  // The failure is on the host's side (a directory, a write, a full disk, a
  // placement): the camera still holds the file and may be asked again.
  bool hostSide = false;
  // A copy fully received but not delivered; kept, never deleted.
  std::optional<ReceivedCopy> received;
};
// A copy that succeeded: the path written, its size and identity.
struct CopyResult {
  std::string path;
  std::int64_t bytes = 0;
  std::optional<FileIdentity> identity;
};
using CopyOutcome = std::variant<CopyResult, DownloadError>;

class CanonAdapter;

// The context the SDK hands to one body's event handlers: every callback
// knows the body it came from.
struct HandlerContext {
  CanonAdapter* adapter = nullptr;
  std::string deviceId;
};

// A capture that timed out without an image, and the body it was fired on.
struct UnresolvedCapture {
  std::string token;
  std::string deviceId;
  bool operator==(const UnresolvedCapture&) const = default;
};

class CanonAdapter {
 public:
  explicit CanonAdapter(AdapterConfig config, const Clock& clock = systemClock());
  CanonAdapter(const CanonAdapter&) = delete;
  CanonAdapter& operator=(const CanonAdapter&) = delete;

  static const Clock& systemClock();

  // ---- Lifecycle and state (CanonAdapter.cpp) ----

  // Brings the SDK up and writes the ready record; false when the SDK
  // cannot be initialised.
  bool start();
  // Delivers what the camera still holds for transfer, closes sessions,
  // gives back every SDK reference, terminates the SDK.
  void teardown();
  // Before a session closes (one body's, or every body's at shutdown): every
  // item the camera still holds for transfer goes to the fallback directory,
  // within a few seconds in all, since closing cancels the camera's transfers
  // and a body saving to the host only keeps no copy. `when` ends the log
  // records ("before shutdown").
  void deliverWaiting(const std::optional<std::string>& deviceId, const std::string& when);
  // Changes the state and writes a "state" event.
  void setState(AdapterState newState, std::optional<std::string> detail = std::nullopt);
  // Every time-driven duty, once per pump.
  void tick();

  TimePoint now() const { return clock_.now(); }
  // Writes a "debug" log record when running verbose.
  void debug(const std::string& msg) const;

  // ---- Queues shared with other threads ----

  // Appends lines under commandLock, then wakes the main loop.
  void enqueueCommands(std::vector<std::string> lines);
  // The command queue is full at this many lines or bytes of lines.
  static constexpr std::size_t kCommandQueueLines = 1024;
  static constexpr std::size_t kCommandQueueBytes = 1u << 20;
  // Waits while the command queue is full (the input reader's backpressure);
  // the next drainCommands makes room.
  void waitForCommandRoom();
  // Appends one record under callbackLock, then wakes the main loop.
  // Safe from any thread. Once teardown has closed the queue, an object
  // handle is released at once instead.
  void enqueueCallback(Callback callback);
  // The handler context of one body; made on first use, kept for the life
  // of the adapter (the SDK may call a handler until it terminates).
  HandlerContext* handlerContext(const std::string& deviceId);

  // ---- Command intake and dispatch (CanonAdapterDispatch.cpp) ----

  void drainCommands();
  void handle(const std::string& line);

  // ---- Item paths and dates (CanonAdapterPaths.cpp) ----

  // The item id of a camera object: "/" + outer levels + "/" + name.
  // The adapter keeps ownership of ref.
  std::string itemPath(EdsBaseRef ref, const std::string& name);
  // ISO 8601 UTC text of the camera's date-time; none at or before 2000-01-01T00:00:00Z.
  static std::optional<std::string> isoDate(std::uint32_t seconds);
  // The capture id of a camera file under `scope`: its group, or without one
  // its name less the extension (a leading dot does not start an extension).
  static std::string captureId(const std::string& scope, std::uint32_t groupId,
                               const std::string& name);

  // ---- Discovery and liveness (CanonAdapterDiscovery.cpp) ----

  void scan();
  // Whether a known body's handle still answers (false after an unplug).
  bool handleAnswers(const CameraEntry& entry);
  // Drops a known body whose handle is gone: one with an open session as a
  // lost link (true), any other with "deviceRemoved" alone (false). Either
  // way the body is awaited from then on.
  bool dropBody(const std::string& deviceId);
  void checkLink(const std::string& deviceId);
  void handleDeviceLost(const std::string& deviceId, const std::string& reason);
  void registerHandlers(CameraEntry& entry);
  // The camera-added notice, drained from the callback queue.
  void handleCameraAdded();
  // "canon-" + the port name without spaces and with "/" as "-"; when that
  // leaves nothing, "canon-" + the position in the camera list.
  static std::string cameraId(const std::string& portName, std::size_t position);

  // ---- Session open, configure and close (CanonAdapterSession.cpp) ----

  bool openSession(CommandId commandId, const std::string& deviceId);
  void configure(CameraEntry& entry);
  void announceCapacity(CameraEntry& entry);
  void readExposure(CameraEntry& entry);
  // Free space in whole 4096-byte clusters, at most 2147483647 (also when unknown).
  static std::int32_t freeClusters(std::optional<std::uint64_t> freeBytes);
  void keepAwake(std::int64_t commandId, const std::string& deviceId);
  bool closeSession(CommandId commandId, const std::string& deviceId);

  // ---- Camera event intake (CanonAdapterEvents.cpp) ----

  // SDK handlers; the context is a HandlerContext (the camera-added handler's
  // is the adapter). They only queue.
  static EdsError cameraAddedHandler(EdsVoid* context);
  static EdsError objectEventHandler(EdsObjectEvent event, EdsBaseRef object, EdsVoid* context);
  static EdsError propertyEventHandler(EdsPropertyEvent event, EdsPropertyID id,
                                       EdsUInt32 parameter, EdsVoid* context);
  static EdsError stateEventHandler(EdsStateEvent event, EdsUInt32 data, EdsVoid* context);

  void drainCallbacks();
  void handlePropertyEvent(const std::string& deviceId, std::uint32_t id, std::uint32_t parameter);
  void handleStateEvent(const std::string& deviceId, std::uint32_t event, std::uint32_t data);

  // ---- Capture, object intake and shot bundling (CanonAdapterCapture.cpp) ----

  void takePicture(std::int64_t commandId, const std::string& deviceId);
  EdsError press(CameraEntry& entry, std::uint32_t shutter);
  // Takes over ref (may be null).
  void ingest(const std::string& deviceId, EdsBaseRef ref, bool requiresTransfer);
  // Ends the capture in flight on `deviceId`, if any, with "captureFailed".
  void failCaptureOf(const std::string& deviceId, const std::string& error, const char* code);
  void attachToBundle(PendingItem& item, const std::string& deviceId);
  void closeDueBundles(TimePoint now);
  void emitShot(const ShotBundle& bundle);

  // ---- Transfers to disk (CanonAdapterTransfer.cpp) ----

  void download(std::int64_t commandId, const std::string& deviceId, const std::string& itemId,
                const std::string& destDir);
  // Without a command id (the backstop, shutdown) nothing is answered; the
  // reason of a failure goes to `error` when given.
  bool performDownload(PendingItem& item, const std::string& destDir, CommandId commandId,
                       std::string* error = nullptr);
  CopyOutcome copyToDisk(EdsDirectoryItemRef ref, const std::string& name, std::uint64_t size,
                         const std::string& destDir, bool completeTransfer,
                         const std::optional<ReceivedCopy>& received = std::nullopt);
  // The copy of an item already transferred, answered or placed again.
  bool placeEarlierCopy(PendingItem& item, const std::string& destDir, CommandId commandId);
  void runTransferBackstop(TimePoint now);

  // ---- Card listing (CanonAdapterListing.cpp) ----

  void listItems(std::int64_t commandId, const std::string& deviceId);
  void enumerateCard(CameraEntry& entry);
  void walk(EdsBaseRef ref, const std::string& prefix, std::vector<std::string>& list, int depth);

  // ---- Live view (CanonAdapterLiveView.cpp) ----

  void startLiveView(std::int64_t commandId, const std::string& deviceId);
  void stopLiveView(std::int64_t commandId, const std::string& deviceId);
  // Ends live view on `deviceId` without a command (session closed, body
  // lost, frames failing) and says so with "liveViewStopped". restoreCamera:
  // give the camera back its output device (not when the link is gone).
  void endLiveView(const std::string& deviceId, const std::string& reason, bool restoreCamera);
  // Pulls one frame when one is due and a viewer wants frames (from tick).
  void pullLiveViewFrame(TimePoint now);
  // How long the main loop may wait: `longest`, or less when a frame is due sooner.
  std::chrono::microseconds loopWait(std::chrono::microseconds longest) const;

  // ---- Remote settings (CanonAdapterSettings.cpp) ----

  void getSettingChoices(std::int64_t commandId, const std::string& deviceId);
  void setSetting(std::int64_t commandId, const std::string& deviceId, const std::string& setting,
                  const std::string& value);
  // The image quality for a file format ("jpeg", "raw+jpeg", "raw", "heif")
  // among the codes offered: the current size kept, the finest compression;
  // none when no offered code has that format.
  static std::optional<std::uint32_t> qualityFor(const std::string& format, std::uint32_t current,
                                                 const std::vector<std::uint32_t>& offered);

  // ---- Item bookkeeping (CanonAdapterItems.cpp) ----

  // Every item of one body (all bodies when `deviceId` is none).
  void releaseAllItemRefs(bool cancelTransfers,
                          const std::optional<std::string>& deviceId = std::nullopt);
  // The card listing, when it is of `deviceId` (any body when none).
  void releaseListed(const std::optional<std::string>& deviceId = std::nullopt);
  void pruneResolvedItems();

  // ---- Fields ----

  const AdapterConfig config;
  bool sdkLoaded = false;
  std::map<std::string, CameraEntry> devices;
  std::optional<std::string> activeDeviceId;
  // Bodies lost while known, until a scan takes them in again. While one is
  // awaited, discovery keeps looking even with a session active, so that a
  // body lost beside another's open session can come back; a body never
  // known is still announced only once no session is active.
  std::set<std::string> awaitedBodies;
  std::map<ItemKey, PendingItem> items;
  // The last card walk, of one body (listedDeviceId).
  std::string listedDeviceId;
  std::map<ItemKey, EdsDirectoryItemRef> listed;
  std::vector<std::string> listedItems;  // each record serialised
  bool listDirty = true;
  TimePoint lastListScan = TimePoint::distantPast();
  std::map<std::string, ShotBundle> bundles;
  AdapterState state = AdapterState::absent;
  TimePoint nextScanAt = TimePoint::distantPast();
  double scanBackoffMs;
  std::map<std::string, TimePoint> openCooloff;
  std::map<std::string, int> openFailures;
  TimePoint nextHealthCheckAt = TimePoint::distantFuture();
  std::optional<std::string> captureToken;
  std::string captureDeviceId;  // the body of the capture in flight
  TimePoint captureDeadline = TimePoint::distantFuture();
  std::int64_t captureCounter = 0;
  std::vector<UnresolvedCapture> unresolvedCaptures;
  std::mutex callbackLock;
  std::vector<Callback> callbackQueue;
  bool callbacksClosed = false;  // under callbackLock; set by teardown
  std::map<std::string, std::unique_ptr<HandlerContext>> handlerContexts;
  std::mutex commandLock;
  std::vector<std::string> commandQueue;
  std::size_t commandQueueBytes = 0;  // the text in commandQueue, under commandLock
  std::condition_variable commandRoom;
  bool shouldExit = false;
  std::unique_ptr<LiveView> liveView;

  // Woken whenever a line or a callback is queued; the main loop waits on it.
  Waker wakeup;
  // Where the backstop writes; made when first needed.
  FallbackDirectory fallback;
  // The file operations of transfers to disk.
  FileOps files = systemFileOps();

 private:
  // The entry of a known device with an open session; otherwise answers
  // `commandId` with DEVICE_NOT_FOUND or NO_SESSION and returns null.
  CameraEntry* sessionEntryOrFail(std::int64_t commandId, const std::string& deviceId);
  // Stops the server and gives back live view's SDK references; with
  // restoreCamera also the camera's output device. The result of that write
  // (OK when not asked).
  EdsError finishLiveView(bool restoreCamera);

  const Clock& clock_;
};

}  // namespace ebbrin
