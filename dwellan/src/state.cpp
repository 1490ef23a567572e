/*
 * Defines the shared state and the gate that keeps SDK calls and teardown apart. beginLocked
 * counts a user in unless a gate is up or the SDK is closed, ending the use counts it out, and the
 * last one out wakes whoever waits for zero. Gates are lifted again by reopenSdkUseLocked, while
 * the closed flag stays until resetState.
 */
#include "state.h"

#include "wire.h"

namespace dwellan {

std::string& g_spoolDir = *new std::string;

std::mutex& g_m = *new std::mutex;
std::condition_variable& g_connectCv = *new std::condition_variable;
std::int32_t g_phase = kIdle;
SCRSDK::ICrCameraObjectInfo* g_info = nullptr;
SCRSDK::CrDeviceHandle g_handle = 0;
std::string& g_deviceId = *new std::string;
std::string& g_name = *new std::string;
std::string& g_model = *new std::string;
std::string& g_serial = *new std::string;
std::string& g_transport = *new std::string("usb");
Caps& g_caps = *new Caps;
std::int64_t g_lostAt = 0;
std::uint64_t g_linkLosses = 0;
bool g_heartbeatMarked = false;
std::string& g_spoolDirResolved = *new std::string;
bool g_spoolReady = false;
bool g_saveInfoOk = false;
bool g_saveInfoFailing = false;
std::vector<std::string>& g_adopted = *new std::vector<std::string>;

std::atomic<bool> g_connectedFlag{false};
std::atomic<std::int64_t> g_connectEnteredMs{0};
std::atomic<std::int64_t> g_connectedSinceMs{0};
std::atomic<std::int64_t> g_reconnectingSinceMs{0};
std::atomic<bool> g_needResetupAnnounce{false};
std::atomic<bool> g_needResetup{false};
std::atomic<bool> g_propsDirty{false};
std::atomic<bool> g_ending{false};

namespace {
// Under g_m.
int g_sdkUsers = 0;
// A count, not a flag: when two teardowns overlap, uses begin again only after both have reopened.
int g_sdkGates = 0;
bool g_sdkClosed = false;
std::condition_variable& g_sdkIdle = *new std::condition_variable;
}  // namespace

bool markReconnecting(std::int64_t now) {
  std::int64_t expected = 0;
  // Only a mark of 0 is replaced, so the earliest time survives when two threads report the same
  // trouble.
  return g_reconnectingSinceMs.compare_exchange_strong(expected, now);
}

SdkUse SdkUse::beginLocked() {
  SdkUse use;
  if (g_sdkGates > 0 || g_sdkClosed) return use;
  ++g_sdkUsers;
  use.held_ = true;
  return use;
}

SdkUse::~SdkUse() { end(); }

SdkUse::SdkUse(SdkUse&& other) noexcept : held_(other.held_) { other.held_ = false; }

SdkUse& SdkUse::operator=(SdkUse&& other) noexcept {
  if (this != &other) {
    // Gives back a use already held here, which locks g_m; under that lock, assign only to an
    // empty SdkUse.
    end();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void SdkUse::end() {
  // Returns before locking, so an empty or moved-from use may be destroyed while g_m is held.
  if (!held_) return;
  std::lock_guard<std::mutex> lock(g_m);
  endLocked();
}

void SdkUse::endLocked() {
  if (!held_) return;
  held_ = false;
  if (--g_sdkUsers == 0) g_sdkIdle.notify_all();
}

void quiesceSdkUseLocked(std::unique_lock<std::mutex>& lock) {
  // The gate goes up before the wait, which releases g_m; otherwise new uses could keep the count
  // above zero. A caller that holds a use itself would wait forever.
  ++g_sdkGates;
  g_sdkIdle.wait(lock, [] { return g_sdkUsers == 0; });
}

void reopenSdkUseLocked() { --g_sdkGates; }

bool closeSdkUse() {
  std::unique_lock<std::mutex> lock(g_m);
  if (g_sdkClosed) return false;
  g_sdkClosed = true;
  g_sdkIdle.wait(lock, [] { return g_sdkUsers == 0; });
  return true;
}

void clearSessionMarksLocked() {
  g_connectedFlag = false;
  g_connectedSinceMs = 0;
  g_reconnectingSinceMs = 0;
  g_heartbeatMarked = false;
  g_needResetupAnnounce = false;
  g_needResetup = false;
}

void resetState() {
  std::lock_guard<std::mutex> lock(g_m);
  g_phase = kIdle;
  g_info = nullptr;
  g_handle = 0;
  g_deviceId.clear();
  g_name.clear();
  g_model.clear();
  g_serial.clear();
  g_transport = "usb";
  g_caps = Caps{};
  g_lostAt = 0;
  g_linkLosses = 0;
  g_spoolDirResolved.clear();
  g_spoolReady = false;
  g_saveInfoOk = false;
  g_saveInfoFailing = false;
  g_adopted.clear();
  clearSessionMarksLocked();
  g_connectEnteredMs = 0;
  g_propsDirty = false;
  g_ending = false;
  // Forced to zero, so no SdkUse may still be held: ending one later would take the count to -1.
  g_sdkUsers = 0;
  g_sdkGates = 0;
  g_sdkClosed = false;
  reopenOutput();
}

}  // namespace dwellan
