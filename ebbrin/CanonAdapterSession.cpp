// Sessions: open, configure, keep awake and close.
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

namespace {

constexpr double kHealthCheckSeconds = 15;
constexpr double kMaxCooloffSeconds = 15;
// This serves both as the divisor in freeClusters and as the unit sent by announceCapacity. The
// two must agree, or the camera would work out the wrong free space.
constexpr std::uint32_t kBytesPerCluster = 4096;

const char* const kBusyMessage =
    "Another application has the camera (EOS Utility, Photos, Image Capture). Quit it and replug.";

// A failed read gives nullopt, which keeps it distinct from a property whose value is really 0.
std::optional<std::uint32_t> readUInt32(EdsCameraRef camera, EdsPropertyID id) {
  EdsUInt32 value = 0;
  if (EdsGetPropertyData(camera, id, 0, sizeof value, &value) != EDS_ERR_OK) return std::nullopt;
  return value;
}

// Whole milliseconds from `from` to `to`, truncated; never negative.
std::int64_t elapsedMs(TimePoint from, TimePoint to) {
  const double ms = to.msSince(from);
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

std::string hex8(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace

std::string lostLinkReason(const std::string& name) {
  return "Lost the link to " + name + ". Looking for it again.";
}

// Divides the free bytes into 4096-byte clusters, so 8192000 bytes give 2000. The result is capped
// at the largest 32-bit signed value, which 8 TiB already exceeds by one. Unknown free space is
// reported as that maximum, not as zero.
std::int32_t CanonAdapter::freeClusters(std::optional<std::uint64_t> freeBytes) {
  constexpr std::uint64_t most = std::numeric_limits<std::int32_t>::max();
  if (!freeBytes) return static_cast<std::int32_t>(most);
  return static_cast<std::int32_t>(std::min<std::uint64_t>(*freeBytes / kBytesPerCluster, most));
}

// A call without a commandId is an automatic open: it sends no command answer and reports failure
// through the log, the state and the return value. Opening a session that is already open succeeds
// and at most makes that body the active one.
bool CanonAdapter::openSession(CommandId commandId, const std::string& deviceId) {
  // The id is copied because the caller's string might belong to state that handleDeviceLost
  // changes.
  const std::string id = deviceId;
  const auto it = devices.find(id);
  if (it == devices.end()) {
    if (commandId) Wire::fail(*commandId, "no such device: " + id, "DEVICE_NOT_FOUND");
    return false;
  }
  CameraEntry& entry = it->second;
  if (entry.hasOpenSession) {
    if (activeDeviceId != id) {
      // Open but not the active body (another was opened after it, or the
      // active one closed): it becomes the active body again.
      activeDeviceId = id;
      nextHealthCheckAt = now().plusSeconds(kHealthCheckSeconds);
      // A capture in progress keeps its state; announcing ready here would hide it.
      if (state != AdapterState::capturing) {
        setState(AdapterState::ready, "Tethered. Shoot with the camera's own shutter.");
      }
    }
    if (commandId) Wire::ok(*commandId);
    return true;
  }
  if (!commandId && shouldExit) return false;  // no automatic open once shutting down

  setState(AdapterState::connecting, "Opening a session with " + entry.name + ".");

  const TimePoint openStart = now();
  const EdsError err = EdsOpenSession(entry.ref);
  const std::int64_t openMs = elapsedMs(openStart, now());

  if (err != EDS_ERR_OK) {
    // The name is copied before handleDeviceLost runs, as the entry may be gone afterwards.
    const std::string name = entry.name;
    Wire::log("warn", "EdsOpenSession failed after " + std::to_string(openMs) +
                          " ms: " + Eds::name(err));
    const bool busy = err == EDS_ERR_COMM_PORT_IS_IN_USE || err == EDS_ERR_DEVICE_BUSY;
    const std::string message =
        busy ? std::string(kBusyMessage)
             : "Could not open a session with " + name + " (" + Eds::name(err) + ").";
    if (commandId) {
      Wire::fail(*commandId, message, Eds::helperCode(err));
    } else {
      Wire::log("error", message);
    }
    if (Eds::isLinkLost(err)) {
      const int failures = ++openFailures[id];
      // The wait doubles with each lost link in a row: 1, 2, 4 and 8 seconds, then 15 from the
      // fifth failure on, where 16 is capped. A successful open clears both the count and the
      // wait.
      const double seconds = std::min(std::ldexp(0.5, failures), kMaxCooloffSeconds);
      openCooloff[id] = now().plusSeconds(seconds);
      handleDeviceLost(id, lostLinkReason(name));
    } else {
      setState(AdapterState::recovering, message);
    }
    return false;
  }

  // This is set before configure, so the device records sent in deviceChanged and sessionOpened
  // already show the session as open.
  entry.hasOpenSession = true;
  activeDeviceId = id;
  openCooloff.erase(id);
  openFailures.erase(id);

  const TimePoint configureStart = now();
  // configure sends deviceChanged itself, so the host sees that event first, then sessionOpened,
  // then the ready state and finally the command's answer.
  configure(entry);
  const std::int64_t configureMs = elapsedMs(configureStart, now());

  Wire::log("info", "session opened in " + std::to_string(openMs + configureMs) +
                        " ms (EdsOpenSession " + std::to_string(openMs) + " ms, configure " +
                        std::to_string(configureMs) + " ms)");
  Wire::event("sessionOpened", Json{{"deviceId", id}, {"device", entry.dictionary()}});
  setState(AdapterState::ready, "Tethered. Shoot with the camera's own shutter.");
  nextHealthCheckAt = now().plusSeconds(kHealthCheckSeconds);
  if (commandId) Wire::ok(*commandId);
  return true;
}

void CanonAdapter::configure(CameraEntry& entry) {
  // Save destination: every new file must be offered to the host.
  EdsUInt32 saveTo = config.saveToBoth ? kEdsSaveTo_Both : kEdsSaveTo_Host;
  EdsError writeErr = EdsSetPropertyData(entry.ref, kEdsPropID_SaveTo, 0, sizeof saveTo, &saveTo);
  if (writeErr != EDS_ERR_OK && saveTo == kEdsSaveTo_Both) {
    Wire::log("warn", "SaveTo=Both rejected (" + Eds::name(writeErr) + "); trying host-only");
    saveTo = kEdsSaveTo_Host;
    writeErr = EdsSetPropertyData(entry.ref, kEdsPropID_SaveTo, 0, sizeof saveTo, &saveTo);
  }
  if (writeErr != EDS_ERR_OK) {
    Wire::log("error", "could not set kEdsPropID_SaveTo: " + Eds::name(writeErr) +
                           " \u2014 captures may stay on the card and never reach Tessaly");
  }

  // The capabilities follow what the camera reports back, not what was written, since a write may
  // have been refused.
  const auto readBack = readUInt32(entry.ref, kEdsPropID_SaveTo);
  entry.saveTo = readBack;
  entry.caps.canSaveToCardAndHost = readBack && *readBack == kEdsSaveTo_Both;
  // Both contains the Host bit, so this test accepts host-only as well as card and host. The
  // capacity matters just when files come to the computer.
  if (readBack && (*readBack & kEdsSaveTo_Host) != 0) {
    announceCapacity(entry);
  } else {
    Wire::log("warn", "save destination is card-only (" +
                          (readBack ? std::to_string(*readBack) : std::string("unknown")) +
                          "); no transfer events will arrive");
  }

  // If the product name cannot be read, the name the entry already had stays in place.
  if (auto product = Eds::propertyString(entry.ref, kEdsPropID_ProductName)) {
    entry.name = *product;
    entry.model = *product;
  }
  entry.serial = Eds::propertyString(entry.ref, kEdsPropID_BodyIDEx);
  entry.firmware = Eds::propertyString(entry.ref, kEdsPropID_FirmwareVersion);

  if (const auto quality = readUInt32(entry.ref, kEdsPropID_ImageQuality)) {
    entry.imageQuality = *quality;
    const Eds::ImageQuality decoded(*quality);
    entry.caps.canTransferJPEG = decoded.hasJPEG;
    entry.caps.canTransferRAW = decoded.hasRAW;
    if (decoded.hasRAW && !decoded.hasJPEG) {
      Wire::log("error", entry.name + " is set to RAW only (image quality " + hex8(*quality) +
                             "). Tessaly delivers the JPEG, so nothing will reach guests until "
                             "image quality includes a JPEG.");
    }
  } else {
    Wire::log("warn",
              "could not read kEdsPropID_ImageQuality; canTransferJPEG/canTransferRAW are "
              "reported false until a frame arrives");
  }

  // The exposure is read before deviceChanged is sent, so that record carries the current
  // settings.
  readExposure(entry);

  Wire::log("info", entry.name + " ready \u2014 serial " + entry.serial.value_or("?") +
                        ", firmware " + entry.firmware.value_or("?") + ", saveTo " +
                        (readBack ? std::to_string(*readBack) : std::string("?")));
  Wire::event("deviceChanged", Json{{"device", entry.dictionary()}});
}

void CanonAdapter::announceCapacity(CameraEntry& entry) {
  // The free space where the fallback directory is or will be: the nearest
  // directory of its path that exists (it is made only when a file needs it).
  std::optional<std::uint64_t> freeBytes;
  // The path is shortened one directory at a time until statvfs succeeds. A relative path such as
  // "a/b" goes to "a" and then to an empty path, which is looked up as the current directory.
  for (std::filesystem::path dir = fallback.path();; dir = dir.parent_path()) {
    struct statvfs fs {};
    if (statvfs(dir.empty() ? "." : dir.c_str(), &fs) == 0) {
      // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
      // first so the product is computed in 64 bits.
      freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
      break;
    }
    // The root is its own parent, so without this check the loop would never end when statvfs
    // keeps failing.
    if (dir.empty() || dir == dir.parent_path()) break;
  }

  EdsCapacity capacity{};
  capacity.numberOfFreeClusters = freeClusters(freeBytes);
  capacity.bytesPerSector = static_cast<EdsInt32>(kBytesPerCluster);
  capacity.reset = 1;
  const EdsError err = EdsSetCapacity(entry.ref, capacity);
  // A refusal is logged and the session carries on.
  if (err != EDS_ERR_OK) Wire::log("warn", "EdsSetCapacity: " + Eds::name(err));
}

void CanonAdapter::readExposure(CameraEntry& entry) {
  entry.iso = readUInt32(entry.ref, kEdsPropID_ISOSpeed);
  entry.shutter = readUInt32(entry.ref, kEdsPropID_Tv);
  entry.aperture = readUInt32(entry.ref, kEdsPropID_Av);
  entry.aeMode = readUInt32(entry.ref, kEdsPropID_AEMode);
  // White balance is read as a signed number, so it does not go through readUInt32.
  EdsInt32 whiteBalance = 0;
  if (EdsGetPropertyData(entry.ref, kEdsPropID_WhiteBalance, 0, sizeof whiteBalance,
                         &whiteBalance) == EDS_ERR_OK) {
    entry.whiteBalance = whiteBalance;
  }
}

// On nullptr the command has already been answered with a failure, so the caller must just return.
// Otherwise the pointer leads into devices and must not be used once the device has been removed.
CameraEntry* CanonAdapter::sessionEntryOrFail(std::int64_t commandId, const std::string& deviceId) {
  const auto found = devices.find(deviceId);
  if (found == devices.end()) {
    Wire::fail(commandId, "no such device: " + deviceId, "DEVICE_NOT_FOUND");
    return nullptr;
  }
  if (!found->second.hasOpenSession) {
    Wire::fail(commandId, "session not open for " + deviceId, "NO_SESSION");
    return nullptr;
  }
  return &found->second;
}

void CanonAdapter::keepAwake(std::int64_t commandId, const std::string& deviceId) {
  const std::string id = deviceId;
  const auto it = devices.find(id);
  if (it == devices.end() || !it->second.hasOpenSession) {
    Wire::fail(commandId, "no open session for " + id, "NO_SESSION");
    return;
  }
  const EdsError err = EdsSendCommand(it->second.ref, kEdsCameraCommand_ExtendShutDownTimer, 0);
  if (err == EDS_ERR_OK) {
    debug("extended shutdown timer");
    Wire::ok(commandId);
    return;
  }
  // The name is copied and the command answered before handleDeviceLost, which may remove the
  // entry.
  const std::string name = it->second.name;
  Wire::log("warn", "extend shutdown timer failed for " + id + ": " + Eds::name(err));
  Wire::fail(commandId, "extend shutdown timer: " + Eds::name(err), Eds::helperCode(err));
  if (Eds::isLinkLost(err)) handleDeviceLost(id, lostLinkReason(name));
}

// The order matters: live view, waiting deliveries and held references are dealt with while the
// session is still open, and the camera session is closed after them. Closing a session that is
// not open counts as success.
bool CanonAdapter::closeSession(CommandId commandId, const std::string& deviceId) {
  const std::string id = deviceId;
  const auto it = devices.find(id);
  if (it == devices.end()) {
    if (commandId) Wire::fail(*commandId, "no such device: " + id, "DEVICE_NOT_FOUND");
    return false;
  }
  if (!it->second.hasOpenSession) {
    if (commandId) Wire::ok(*commandId);
    return true;
  }

  // This has to precede EdsCloseSession because restoring the live view output writes a property
  // to the camera.
  if (liveView && liveView->deviceId == id) endLiveView(id, "The session with the camera was closed.", true);
  // Delivering may lose the device, so the iterator from above is not used again; the entry is
  // looked up afresh.
  deliverWaiting(id, "before the session closes");
  if (const auto still = devices.find(id); still == devices.end() || !still->second.hasOpenSession) {
    // Lost while delivering: its session ended with it.
    if (commandId) Wire::ok(*commandId);
    return true;
  }
  // Only this body's items, listing and capture end with its session.
  failCaptureOf(id, "The session was closed before an image arrived.", "NO_SESSION");
  // Unresolved transfers are cancelled and the item references given back before the session they
  // came from closes.
  releaseAllItemRefs(true, id);
  releaseListed(id);
  CameraEntry& entry = devices.at(id);
  const EdsError err = EdsCloseSession(entry.ref);
  // The session counts as closed even if EdsCloseSession failed. The error changes the answer and
  // the return value, while the event and the state change still go out.
  entry.hasOpenSession = false;

  // This is worked out before activeDeviceId is reset. When another body is active, its id, health
  // check and state are left alone.
  const bool wasActive = activeDeviceId == id || !activeDeviceId;
  if (activeDeviceId == id) {
    activeDeviceId.reset();
    // With no active body, the next health check is put off indefinitely until a session is opened
    // or made active again.
    nextHealthCheckAt = TimePoint::distantFuture();
  }

  Wire::event("sessionClosed", Json{{"deviceId", id}});
  if (wasActive) setState(AdapterState::discovering, "Session closed.");

  if (err != EDS_ERR_OK) {
    if (commandId) Wire::fail(*commandId, "EdsCloseSession: " + Eds::name(err), Eds::helperCode(err));
    return false;
  }
  if (commandId) Wire::ok(*commandId);
  return true;
}

}  // namespace ebbrin
