// The link to the one camera Dwellan serves: discovery, the connection
// sequence, the maintenance rules, teardown and the connection callbacks.
#include <string>

#include "clock.h"
#include "dwellan.h"
#include "ptp.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

namespace {

constexpr const char* kExitConnectFailed =
    "connect failed; exiting for a clean SDK state (host restarts us)";

void emitDeviceRemoved(const std::string& deviceId) {
  std::string line = R"({"type":"event","event":"deviceRemoved","deviceId":")";
  line += jsonEscape(deviceId);
  line += "\"}";
  emitLine(line);
}

// Printable ASCII of the identifier bytes, up to the length or the first NUL.
std::string serialFrom(const std::uint8_t* id, std::uint32_t size) {
  std::string serial;
  if (!id) return serial;
  for (std::uint32_t i = 0; i < size && id[i] != 0; ++i) {
    if (id[i] >= 0x20 && id[i] <= 0x7E) serial.push_back(static_cast<char>(id[i]));
  }
  return serial;
}

void heartbeat() {
  SCRSDK::CrDeviceHandle handle = 0;
  std::uint64_t losses = 0;
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_handle == 0) return;
    use = SdkUse::beginLocked();
    if (!use.held()) return;
    handle = g_handle;
    losses = g_linkLosses;
  }
  const std::uint32_t codes[1] = {SCRSDK::CrDeviceProperty_FNumber};
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t count = 0;
  SCRSDK::CrError err = SCRSDK::GetSelectDeviceProperties(handle, 1, codes, &props, &count);
  if (props) (void)SCRSDK::ReleaseDeviceProperties(handle, props);
  use.end();
  if (err == 0) return;
  bool marked = false;
  {
    // Unless the session was torn down meanwhile (its marks are gone with
    // it), or the link was reported lost while the read was under way: the
    // loss explains the failure and has its own window, and a heartbeat mark
    // left behind would end the session once the camera is back.
    std::lock_guard<std::mutex> lock(g_m);
    marked = g_handle == handle && g_phase == kConnected && g_linkLosses == losses &&
             markReconnecting(clock().nowMs());
    if (marked) g_heartbeatMarked = true;
  }
  if (marked) wireLog("warn", "camera stopped answering the heartbeat");
}

// The body answers, but not as a remote: its USB Connection is set to
// another mode. Nothing to restart for; the record says what to change, and
// a later openSession tries again.
void refuseNotRemote(std::int64_t id) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_m);
    first = g_caps.blockingIssue != kNotRemoteText;
    g_caps = Caps{};
    g_caps.blockingIssue = kNotRemoteText;
  }
  if (first) {
    wireLog("warn", format("connect refused: the camera is not in PC Remote mode (0x%x)",
                           static_cast<unsigned>(SCRSDK::CrError_Connect_NotRemote)));
    emitDeviceEvent("deviceChanged");
  }
  replyFail(id, kNotRemoteText, "UNSUPPORTED");
}

}  // namespace

void discover() {
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    use = SdkUse::beginLocked();
    if (!use.held()) return;
  }
  SCRSDK::ICrEnumCameraObjectInfo* list = nullptr;
  SCRSDK::CrError err = SCRSDK::EnumCameraObjects(&list, 3);
  if (err != 0 || list == nullptr) return;
  const SCRSDK::ICrCameraObjectInfo* entry =
      list->GetCount() > 0 ? list->GetCameraObjectInfo(0) : nullptr;
  if (entry == nullptr) {
    list->Release();
    return;
  }
  // Read one by one, in the order of the parameters they fill.
  const char* const entryName = entry->GetName();
  const char* const entryModel = entry->GetModel();
  const std::uint16_t usbPid = entry->GetUsbPid();
  const std::uint8_t* const idBytes = entry->GetId();
  const std::uint32_t idSize = entry->GetIdSize();
  const std::uint32_t idType = entry->GetIdType();
  const std::uint32_t connectionStatus = entry->GetConnectionStatus();
  const char* const adaptorName = entry->GetAdaptorName();
  const std::uint32_t pairing = entry->GetPairingNecessity();
  const std::uint32_t ssh = entry->GetSshSupport();
  SCRSDK::ICrCameraObjectInfo* info =
      SCRSDK::CreateCameraObjectInfo(entryName, entryModel, usbPid, idBytes, idSize, idType,
                                     connectionStatus, adaptorName, pairing, ssh);
  std::string serial = serialFrom(entry->GetId(), entry->GetIdSize());
  list->Release();
  if (info == nullptr) return;
  const char* nameText = info->GetName();
  std::string name = nameText ? nameText : "Sony camera";
  bool adopted = false;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Once the process is ending, a camera found meanwhile is not taken.
    if (g_phase == kIdle && g_info == nullptr && !g_ending.load()) {
      adopted = true;
      g_info = info;
      g_name = name;
      g_model = name;
      g_serial = serial;
      const char* adaptor = info->GetAdaptorName();
      g_transport = adaptor && std::string(adaptor) == "Network" ? "ptpip" : "usb";
      g_deviceId = "sony-" + (serial.empty() ? name : serial);
      g_phase = kFound;
    }
  }
  if (!adopted) {
    info->Release();  // a camera is known already; keep that one
    return;
  }
  emitDeviceEvent("deviceAdded");
}

std::optional<int> openSession(std::int64_t id) {
  SCRSDK::ICrCameraObjectInfo* info = nullptr;
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase == kConnected) {
      replyOk(id);
      return std::nullopt;
    }
    if (g_phase == kFound && g_info != nullptr) use = SdkUse::beginLocked();
    if (!use.held()) {
      replyFail(id, "no camera to open", "DEVICE_NOT_FOUND");
      return std::nullopt;
    }
    info = g_info;
  }

  // A spool that could not be made at start-up may be possible now.
  (void)ensureSpoolDir();
  clearStalePtpSession();

  g_connectedFlag = false;
  g_connectEnteredMs = clock().nowMs();
  SCRSDK::CrDeviceHandle handle = 0;
  SCRSDK::CrError err = SCRSDK::Connect(info, &callbacks(), &handle, SCRSDK::CrSdkControlMode_Remote,
                                        SCRSDK::CrReconnecting_ON, nullptr, nullptr, nullptr, 0);
  g_connectEnteredMs = 0;
  if (err == SCRSDK::CrError_Connect_NotRemote) {
    use.end();
    refuseNotRemote(id);
    return std::nullopt;
  }
  if (err != 0) {
    use.end();
    replyFail(id, format("connect failed (0x%x)", err), "IO_ERROR");
    wireLog("warn", kExitConnectFailed);
    return 3;
  }

  bool answered;
  {
    std::unique_lock<std::mutex> lock(g_m);
    g_handle = handle;
    use.endLocked();
    answered = clock().waitUntil(g_connectCv, lock, clock().nowMs() + 25000,
                                 [] { return g_connectedFlag.load(); });
  }
  if (!answered) {
    replyFail(id, "camera did not answer the connection", "IO_ERROR");
    wireLog("warn", kExitConnectFailed);
    return 3;
  }

  postConnectSetup();
  {
    std::lock_guard<std::mutex> lock(g_m);
    std::string line = R"({"type":"event","event":"sessionOpened","deviceId":")";
    line += jsonEscape(g_deviceId);
    line += "\"}";
    emitLine(line);
  }
  emitDeviceEvent("deviceChanged");
  announceAdopted();
  replyOk(id);
  return std::nullopt;
}

bool trySetSaveInfo() {
  SCRSDK::CrDeviceHandle handle = 0;
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_handle != 0) use = SdkUse::beginLocked();
    handle = g_handle;
  }
  if (!use.held()) return false;
  SCRSDK::CrError err = SCRSDK::SetSaveInfo(handle, g_spoolDir.c_str(), "", -1);
  use.end();
  bool firstFailure = false, recovered = false;
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_saveInfoOk = err == 0;
    if (err == 0) {
      recovered = g_saveInfoFailing;
      g_saveInfoFailing = false;
    } else {
      firstFailure = !g_saveInfoFailing;
      g_saveInfoFailing = true;
    }
  }
  // Logged once until it succeeds; retried meanwhile.
  if (firstFailure) wireLog("warn", "SetSaveInfo failed; captures may not reach the host");
  if (recovered) wireLog("info", "SetSaveInfo succeeded; captures reach the host again");
  return err == 0;
}

void postConnectSetup() {
  (void)trySetSaveInfo();
  trySetStoreDestination();
  (void)refreshCaps();
}

std::optional<int> maintenanceTick(std::int64_t n) {
  if (g_ending.load()) return std::nullopt;
  if (parentGone()) return 2;

  std::int64_t entered = g_connectEnteredMs.load();
  if (entered != 0 && clock().nowMs() - entered > 40000) {
    wireLog("warn", "Connect has been blocked for 40s; exiting (host restarts us)");
    return 2;
  }

  std::int32_t phase;
  std::int64_t lostAt;
  {
    std::lock_guard<std::mutex> lock(g_m);
    phase = g_phase;
    lostAt = g_lostAt;
  }

  if (phase == kIdle) {
    if (n % 6 == 0) discover();
    return std::nullopt;
  }
  if (phase == kLost) {
    if (clock().nowMs() - lostAt > 30000) {
      wireLog("warn", "reconnect window expired; exiting for a clean SDK state (host restarts us)");
      return 3;
    }
    return std::nullopt;
  }
  if (phase != kConnected) return std::nullopt;

  // a. The link came back after a loss: set up again and announce the body.
  if (g_needResetupAnnounce.exchange(false)) {
    (void)endLiveView(kLiveViewReconnectedReason);
    postConnectSetup();
    emitDeviceEvent("deviceAdded");
    return std::nullopt;
  }
  // b. The SDK reconnected by itself.
  if (g_needResetup.exchange(false)) {
    (void)endLiveView(kLiveViewReconnectedReason);
    postConnectSetup();
    emitDeviceEvent("deviceChanged");
    return std::nullopt;
  }
  // c. Waiting for the SDK to reconnect (no heartbeat meanwhile); d. heartbeat.
  std::int64_t reconnecting = g_reconnectingSinceMs.load();
  if (reconnecting != 0) {
    if (clock().nowMs() - reconnecting > 6000) {
      std::string deviceId;
      {
        std::lock_guard<std::mutex> lock(g_m);
        deviceId = g_deviceId;
      }
      wireLog("warn", "camera did not come back; exiting for a clean SDK state (host restarts us)");
      emitDeviceRemoved(deviceId);
      return 3;
    }
  } else if (n % 10 == 0) {
    heartbeat();
  }
  // e. Properties changed.
  if (g_propsDirty.exchange(false)) {
    refreshAndAnnounce();
    return std::nullopt;
  }
  // f. Keep asking for the host as store destination, and for the spool as
  //    the place files go.
  if (n % 20 == 0) {
    std::uint16_t destination;
    bool saveInfoOk;
    {
      std::lock_guard<std::mutex> lock(g_m);
      destination = g_caps.storeDestination;
      saveInfoOk = g_saveInfoOk;
    }
    if (!saveInfoOk && trySetSaveInfo()) g_propsDirty = true;
    if (destination != 1 && destination != 3) {
      trySetStoreDestination();
      g_propsDirty = true;
    }
  }
  return std::nullopt;
}

void maintenanceLoop() {
  for (std::int64_t n = 1;; ++n) {
    clock().sleepMs(500);
    if (auto status = maintenanceTick(n)) exitNow(*status);
  }
}

std::int64_t ptpcameradSuppressorStep() {
  std::int32_t phase;
  {
    std::lock_guard<std::mutex> lock(g_m);
    phase = g_phase;
  }
  if (phase == kConnected) return 2000;
#if defined(__APPLE__)
  // The system's PTP daemon grabs Sony bodies while no session holds them.
  if (!g_ending.load()) {
    static const char* const kPkill[] = {"/usr/bin/pkill", "-9", "ptpcamerad", nullptr};
    (void)runQuietly(kPkill);
  }
#endif
  // Elsewhere there is no such daemon: nothing to stop, same cadence.
  return 250;
}

void ptpcameradSuppressor() {
  for (;;) clock().sleepMs(ptpcameradSuppressorStep());
}

void teardownAndRelease() {
  (void)endLiveView(kLiveViewClosedReason);
  SCRSDK::CrDeviceHandle handle = 0;
  SCRSDK::ICrCameraObjectInfo* info = nullptr;
  SdkUse use;
  {
    std::unique_lock<std::mutex> lock(g_m);
    // No thread may be inside an SDK call on what is given back below.
    quiesceSdkUseLocked(lock);
    handle = g_handle;
    info = g_info;
    g_handle = 0;
    g_info = nullptr;
    g_deviceId.clear();
    g_caps = Caps{};
    g_phase = kIdle;
    g_saveInfoOk = false;
    g_saveInfoFailing = false;
    clearSessionMarksLocked();
    reopenSdkUseLocked();
    // Disconnect and ReleaseDevice are calls in flight too: the SDK's Release
    // waits for them. Once the SDK is released there is nothing to give back.
    if (handle != 0 || info != nullptr) use = SdkUse::beginLocked();
  }
  if (!use.held()) return;
  if (handle != 0) {
    (void)SCRSDK::Disconnect(handle);
    (void)SCRSDK::ReleaseDevice(handle);
  }
  if (info != nullptr) info->Release();
}

void onConnected() {
  std::int32_t old;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // A late notice for a session already torn down changes nothing.
    if (g_info == nullptr) return;
    old = g_phase;
    g_phase = kConnected;
  }
  g_connectedSinceMs = clock().nowMs();
  // Logged before the waiter may go on (it waits for the flag, which may
  // already be looked at before this thread runs again), so the line always
  // precedes openSession's lines.
  wireLog("info", "camera connected");
  if (old == kLost) g_needResetupAnnounce = true;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Unless the connection was lost or torn down meanwhile.
    if (g_info != nullptr && g_phase == kConnected) g_connectedFlag = true;
  }
  g_connectCv.notify_all();
}

void onDisconnected(std::uint32_t error) {
  std::string deviceId;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase != kConnected) return;
    g_phase = kLost;
    g_lostAt = clock().nowMs();
    ++g_linkLosses;
    // A heartbeat that failed just before the SDK noticed the loss was the
    // loss itself: from here the reconnect window decides.
    if (g_heartbeatMarked) {
      g_heartbeatMarked = false;
      g_reconnectingSinceMs = 0;
    }
    deviceId = g_deviceId;
  }
  g_connectedFlag = false;
  liveViewLinkChanged();
  wireLog("warn", format("camera disconnected (0x%x)", error));
  emitDeviceRemoved(deviceId);
}

}  // namespace dwellan
