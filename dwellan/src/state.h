// Dwellan's process-wide state. Fields of the first group are guarded by the
// state lock g_m; the marks of the second group are atomic. The lock order is
// g_m before the output lock, never the reverse.
//
// The objects behind these names are never destroyed, so detached threads
// that still run while the process exits never touch a dead object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <crsdk/CrSdk.h>

namespace dwellan {

enum Phase : std::int32_t { kIdle = 0, kFound = 1, kConnected = 2, kLost = 3 };

// Capability and settings snapshot of the connected body.
struct Caps {
  bool valid = false;
  bool canTransferJPEG = false;
  bool canTransferRAW = false;
  std::uint16_t storeDestination = 0;  // 1 host, 2 card, 3 both; 0 not reported
  std::string blockingIssue;
  std::string mode;
  std::string shutter;
  std::string aperture;
  std::string iso;
  std::string whiteBalance;
};

// Set once before any thread starts; read-only afterwards.
extern std::string& g_spoolDir;

// Under g_m.
extern std::mutex& g_m;
extern std::condition_variable& g_connectCv;
extern std::int32_t g_phase;
extern SCRSDK::ICrCameraObjectInfo* g_info;
extern SCRSDK::CrDeviceHandle g_handle;  // 0: none
extern std::string& g_deviceId;
extern std::string& g_name;
extern std::string& g_model;
extern std::string& g_serial;
// "usb", or "ptpip" for a body on the network.
extern std::string& g_transport;
extern Caps& g_caps;
extern std::int64_t g_lostAt;
// Links lost during a session so far (OnDisconnected in phase connected).
extern std::uint64_t g_linkLosses;
// g_reconnectingSinceMs was set by a failed heartbeat (not by the SDK's
// reconnecting warning); a loss of the link that follows takes it over.
extern bool g_heartbeatMarked;
// The spool directory with every symbolic link resolved (empty when it does
// not exist); a capture file is taken only when it lies directly inside it.
extern std::string& g_spoolDirResolved;
// The spool directory exists (it is made again before each session while not).
extern bool g_spoolReady;
// The last SetSaveInfo of this session succeeded; g_saveInfoFailing: its
// failure has been logged and not yet cleared by a success.
extern bool g_saveInfoOk;
extern bool g_saveInfoFailing;
// Photos taken over from the spools of earlier processes, announced with
// itemAdded once a session is open.
extern std::vector<std::string>& g_adopted;

// Lock-free marks; times in ms of the monotonic clock, 0 = not set.
extern std::atomic<bool> g_connectedFlag;
extern std::atomic<std::int64_t> g_connectEnteredMs;
extern std::atomic<std::int64_t> g_connectedSinceMs;
extern std::atomic<std::int64_t> g_reconnectingSinceMs;
extern std::atomic<bool> g_needResetupAnnounce;
extern std::atomic<bool> g_needResetup;
extern std::atomic<bool> g_propsDirty;
// Set once the process is ending (shutdown, end of input, a signal): the
// background threads start no new work from then on.
extern std::atomic<bool> g_ending;

// Sets g_reconnectingSinceMs to `now` unless a mark is already there.
// True when this call set it.
bool markReconnecting(std::int64_t now);

// ---------------------------------------------------------------------------
// SDK use guard.
//
// A thread that calls into the SDK on the session's handle (or on the
// camera-info object, or at all from a background thread) holds an SdkUse for
// the duration. Teardown first stops new uses, waits until none is in flight,
// and only then detaches the handle and info object and calls Disconnect /
// ReleaseDevice; shutting the SDK down waits the same way before Release.
// So Disconnect, ReleaseDevice and Release never run while another thread is
// inside an SDK call on what they free.
class SdkUse {
 public:
  SdkUse() = default;
  // Begins a use; the caller holds g_m. Empty (held() false) while a teardown
  // or the SDK shutdown is under way.
  static SdkUse beginLocked();
  ~SdkUse();  // end() when still held; the caller must not hold g_m
  SdkUse(SdkUse&& other) noexcept;
  SdkUse& operator=(SdkUse&& other) noexcept;
  SdkUse(const SdkUse&) = delete;
  SdkUse& operator=(const SdkUse&) = delete;

  bool held() const { return held_; }
  void end();        // takes g_m
  void endLocked();  // the caller holds g_m

 private:
  bool held_ = false;
};

// With g_m held through `lock`: stops new SDK uses and waits until none is in
// flight. Pair with reopenSdkUseLocked().
void quiesceSdkUseLocked(std::unique_lock<std::mutex>& lock);
void reopenSdkUseLocked();

// With g_m held: forgets the marks a session leaves (connected, reconnecting,
// a failed heartbeat, a re-set-up owed), so that none reaches the next one.
void clearSessionMarksLocked();

// Before the SDK's Release: refuses every later use and waits for those in
// flight. Returns false when the SDK was already closed.
bool closeSdkUse();

// Puts every field and mark back to its start-up value, output open again
// (for tests and a fresh start). No other Dwellan thread may run.
void resetState();

}  // namespace dwellan
