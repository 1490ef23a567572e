// Dwellan's operations, grouped by concern. The process-wide state they share
// is in state.h; the line writer in wire.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <crsdk/CrSdk.h>
#include <liveview/LiveViewServer.h>

#include "spool.h"

namespace dwellan {

// ---- Capabilities and settings (caps.cpp) ----------------------------------

extern const char* const kCardOnlyText;
extern const char* const kNotRemoteText;
extern const char* const kRawOnlyText;
extern const char* const kHeifText;
extern const char* const kCannotConfirmText;
extern const char* const kNoSpoolText;
extern const char* const kNoSaveInfoText;

std::string apertureLabel(std::uint64_t v);
std::string shutterLabel(std::uint64_t v);
std::string isoLabel(std::uint64_t v);
std::string modeLabel(std::uint64_t v);
std::string whiteBalanceLabel(std::uint64_t v);
// Exposure compensation in thousandths of a stop: "+1/3", "0", "-1 2/3";
// empty for a value between thirds and halves.
std::string exposureCompensationLabel(std::uint64_t v);

// The seven properties the device record is made from.
inline constexpr std::uint32_t kRecordProperties[] = {
    SCRSDK::CrDeviceProperty_FNumber,          SCRSDK::CrDeviceProperty_ShutterSpeed,
    SCRSDK::CrDeviceProperty_IsoSensitivity,   SCRSDK::CrDeviceProperty_ExposureProgramMode,
    SCRSDK::CrDeviceProperty_WhiteBalance,     SCRSDK::CrDeviceProperty_FileType,
    SCRSDK::CrDeviceProperty_StillImageStoreDestination};
inline constexpr std::uint32_t kRecordPropertyCount = sizeof kRecordProperties / sizeof kRecordProperties[0];

// Reads the seven properties into a new g_caps; true when it changed.
bool refreshCaps();
// Asks the body to store stills on the host and its card.
void trySetStoreDestination();
// Why captured files have nowhere to go (the spool is missing, or the camera
// has not taken it as its save folder); empty when they do. The caller holds g_m.
std::string deliveryIssueLocked();
// The device record as JSON text; the caller holds g_m.
std::string describeLocked();
// {"type":"event","event":"<name>","device":<record>} unless no camera is known.
void emitDeviceEvent(const char* name);
// refreshCaps(), and "deviceChanged" when the record changed; the refresh's
// log line and the event go out in one write.
void refreshAndAnnounce();

// ---- Connection lifecycle (connection.cpp) ---------------------------------

// One discovery step: enumerate, adopt the first body, announce it.
void discover();
// The openSession command. Returns the exit status when it ends the process.
std::optional<int> openSession(std::int64_t id);
void postConnectSetup();
// SetSaveInfo with the spool directory; its failure is logged once until a
// later call succeeds. True when the camera took it.
bool trySetSaveInfo();
// One maintenance tick (n counts from 1). Returns the exit status when the
// process must end now.
std::optional<int> maintenanceTick(std::int64_t n);
[[noreturn]] void maintenanceLoop();
// One look at the phase; returns how long to sleep before the next.
std::int64_t ptpcameradSuppressorStep();
[[noreturn]] void ptpcameradSuppressor();
// Runs a program (argv[0] an absolute path, the list ended by null) with its
// standard streams on /dev/null, nothing blocked and default signal
// dispositions, and waits for it; its exit status, or -1.
int runQuietly(const char* const argv[]);
void teardownAndRelease();

// Connection callbacks (bodies of Callbacks::OnConnected / OnDisconnected).
void onConnected();
void onDisconnected(std::uint32_t error);

// ---- Capture delivery (delivery.cpp) ---------------------------------------

bool isJpegName(std::string_view name);
void onCompleteDownload(const char* filename);
void onWarning(std::uint32_t code);
void onError(std::uint32_t code);
void onPropertyChanged();
void listItems(std::int64_t id);
void download(std::int64_t id, const std::string& line);

// Makes `path` the spool directory (before any thread starts); its status
// also sets whether the spool is ready.
SpoolStatus useSpoolDir(const std::string& path);
// Makes the spool directory again when it is missing; true when it exists.
bool ensureSpoolDir();
// Takes over the photos of earlier processes' spools in `parent`.
void adoptEarlierSpools(const std::string& parent);
// Announces the photos taken over, once, with the current device id.
void announceAdopted();

// File operations that download uses; tests swap them to force the copy
// path, a file system without hard links, or a failing write or flush.
// Each returns 0 (or a count) on success, else -1 with errno set.
struct FileOps {
  long (*write)(int fd, const void* data, unsigned long size);
  // Flushes a file's data to the disk itself (F_FULLFSYNC where offered).
  int (*syncFile)(int fd);
  // Gives the file at `from` the further name `to`; EEXIST when taken.
  int (*link)(const char* from, const char* to);
  // Moves `from` to `to`; EEXIST when taken, never replacing a file.
  int (*renameNoReplace)(const char* from, const char* to);
  // Flushes a folder's entries.
  int (*syncDir)(int fd);
};
FileOps& fileOps();

// ---- Remote settings (settings.cpp) ----------------------------------------

// The helper error code for a failed SDK call.
const char* helperCode(SCRSDK::CrError err);
void getSettingChoices(std::int64_t id);
void setSetting(std::int64_t id, const std::string& line);

// ---- Live view (live_view.cpp) ---------------------------------------------

extern const char* const kLiveViewClosedReason;
extern const char* const kLiveViewLostReason;
extern const char* const kLiveViewFailingReason;
extern const char* const kLiveViewReconnectedReason;
extern const char* const kLiveViewExitReason;

void startLiveView(std::int64_t id);
void stopLiveView(std::int64_t id);
// Stops live view and closes its streams; with a reason, writes
// liveViewStopped when it was running. True when it was running.
bool endLiveView(const char* reason);
// Lets the live-view thread look at the link again (it may have been lost).
void liveViewLinkChanged();
// The live-view server's figures (for the benchmark); nullopt when live view
// is not running. With `reset`, its counters start again.
std::optional<liveview::Server::Stats> liveViewStats(bool reset = false);

// ---- Commands and process (commands.cpp, main_loop.cpp) --------------------

// Handles one input line (without its LF). Returns the exit status when the
// line ends the process; for 0 the SDK has already been released.
std::optional<int> handleLine(const std::string& line);
void listDevices(std::int64_t id);
void closeSession(std::int64_t id);
void takePicture(std::int64_t id);

// Stops the SDK after waiting for every call in flight (once).
void releaseSdk();
// The process's end: from here on the background threads start no new work
// and nothing is written after `lastLine` (unless empty); then the session
// is torn down and the SDK released.
void endProcess(std::string_view lastLine = {});

// The single callback object given to Connect.
SCRSDK::IDeviceCallback& callbacks();

// Parent process id seen at start-up (0 when not recorded); the host counts
// as gone when the parent changes or becomes 1.
void setStartParent(long ppid);
bool parentGone();
// The rule behind parentGone: the parent now against the one at start-up.
bool hostGone(long startParent, long parent);

// Ends the process at once with `status` (standard output flushed first).
[[noreturn]] void exitNow(int status);

// Options: --verbose (the SDK's own log lines as "debug" records) and
// --network-camera ADDRESS[:PORT] (a body on the network, where the SDK has them).
int runMain(int argc = 0, char** argv = nullptr);

}  // namespace dwellan
