/*
 * Reads the camera's settings through the SDK, turns the raw values into labels and works out
 * whether photos can reach the host. refreshCaps builds a fresh Caps and swaps it into g_caps
 * under g_m; describeLocked later renders that state as JSON for device events. SDK calls run
 * outside g_m, on a handle copied under the lock while an SdkUse is held. Functions ending in
 * Locked expect the caller to hold g_m already.
 */
#include <cinttypes>

#include "clock.h"
#include "dwellan.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

const char* const kCardOnlyText =
    "This camera is only saving to its card, so no photo can reach Tessaly. On the camera: "
    "Network > Cnct./PC Remote > Remote Shoot Setting > Still Img. Save Dest. > Dest.+Camera.";
const char* const kNotRemoteText =
    "This camera is not in PC Remote mode, so Tessaly cannot take pictures with it. On the camera: "
    "set USB Connection to PC Remote, then open the camera again.";
const char* const kRawOnlyText =
    "This camera is set to RAW only. Tessaly delivers the JPEG, so switch it to JPEG, or "
    "RAW+JPEG, before you start shooting.";
const char* const kHeifText =
    "This camera is set to HEIF. Tessaly delivers the JPEG, so switch the file format to JPEG "
    "before you start shooting.";
// Shown only once the connection is over 30 seconds old and no more specific issue has been found.
const char* const kCannotConfirmText =
    "Tessaly cannot confirm this camera will send photos to the laptop. On the camera: Network > "
    "Cnct./PC Remote > Remote Shoot Setting > Still Img. Save Dest. > Dest.+Camera. Photos taken "
    "now may only reach the memory card.";
const char* const kNoSpoolText =
    "Tessaly has no folder to receive this camera's photos, so no photo can reach Tessaly. Check "
    "that the computer's temporary folder exists and can be written to, then open the camera again.";
const char* const kNoSaveInfoText =
    "The camera has not accepted the folder for its photos, so no photo can reach Tessaly yet. "
    "Tessaly keeps trying; if this stays, unplug the camera and plug it in again.";

// Needs g_m held. A missing folder is reported ahead of unaccepted save info, and an empty string
// means neither problem exists.
std::string deliveryIssueLocked() {
  if (!g_spoolReady) return kNoSpoolText;
  if (!g_saveInfoOk) return kNoSaveInfoText;
  return {};
}

namespace {

// Only the value is escaped, so the key must already be valid inside JSON quotes. The caller adds
// any separating comma.
void appendString(std::string& out, const char* key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":\"";
  out += jsonEscape(value);
  out += '"';
}

}  // namespace

// The raw value is the f-number times 100: 280 gives "2.8" and 400 gives "4". The three values
// tested first give an empty label, which describeLocked leaves out.
std::string apertureLabel(std::uint64_t v) {
  if (v == 0 || v == 0xFFFE || v == 0xFFFF) return {};
  if (v % 100 == 0) return format("%llu", static_cast<unsigned long long>(v / 100));
  return format("%.1f", static_cast<double>(v) / 100.0);
}

// The low 32 bits hold a fraction, numerator in the upper half: 0x000100FA gives "1/250", and
// 0x0019000A is 25/10, giving 2.5 seconds.
std::string shutterLabel(std::uint64_t v) {
  auto low = static_cast<std::uint32_t>(v);
  if (low == 0xFFFFFFFFu) return {};
  // Must come before the denominator test, which would otherwise turn zero into an empty label.
  if (low == 0) return "Bulb";
  auto num = static_cast<std::uint16_t>(low >> 16);
  auto den = static_cast<std::uint16_t>(low & 0xFFFF);
  if (den == 0) return {};
  if (num == 1) return format("1/%u", static_cast<unsigned>(den));
  unsigned q = num / den;
  unsigned r = num % den;
  if (r == 0) return format("%u\"", q);
  return format("%u.%u\"", q, r);
}

std::string isoLabel(std::uint64_t v) {
  // Bits above the low 24 are dropped, so 0x10000190 reads as "400".
  auto low = static_cast<std::uint32_t>(v & 0xFFFFFF);
  if (low == 0xFFFFFF) return "Auto";
  return std::to_string(low);
}

std::string modeLabel(std::uint64_t v) {
  switch (static_cast<std::uint32_t>(v)) {
    case 1: return "M";
    case 2: return "P";
    case 3: return "A";
    case 4: return "S";
    case 0x8000: return "Auto";
    case 0x8001: return "Auto+";
    case 0x8050: return "Movie P";
    case 0x8051: return "Movie A";
    case 0x8052: return "Movie S";
    case 0x8053: return "Movie M";
    case 0x8054: return "Movie Auto";
    case 0x8055: return "Movie F";
    // An unknown mode becomes an empty label, so it is left out of the settings instead of being
    // shown as a number.
    default: return {};
  }
}

std::string whiteBalanceLabel(std::uint64_t v) {
  switch (static_cast<std::uint16_t>(v)) {
    case 0: return "Auto";
    case 1: return "Underwater Auto";
    case 17: return "Daylight";
    case 18: return "Shadow";
    case 19: return "Cloudy";
    case 20: return "Tungsten";
    case 32: return "Fluorescent";
    case 33: return "Fluor. Warm White";
    case 34: return "Fluor. Cool White";
    case 35: return "Fluor. Day White";
    case 36: return "Fluor. Daylight";
    case 48: return "Flash";
    case 256: return "Colour Temp";
    case 257: return "Custom 1";
    case 258: return "Custom 2";
    case 259: return "Custom 3";
    case 260: return "Custom";
    default: return {};
  }
}

// Returns true only when the stored Caps changed. No connection, a failed read and an unchanged
// reading all return false, and the first two leave g_caps as it was.
bool refreshCaps() {
  // One refresh at a time (maintenance tick, session set-up, a setting just
  // written), so an older reading never replaces a newer one.
  static std::mutex& refreshing = *new std::mutex;
  std::lock_guard<std::mutex> one(refreshing);
  SCRSDK::CrDeviceHandle handle = 0;
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase != kConnected || g_handle == 0) return false;
    // Begun under the same lock as the phase check, so the handle is copied only while the
    // connection is up and the use is held.
    use = SdkUse::beginLocked();
    if (!use.held()) return false;
    handle = g_handle;
  }
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t count = 0;
  SCRSDK::CrError err =
      SCRSDK::GetSelectDeviceProperties(handle, kRecordPropertyCount, kRecordProperties, &props, &count);
  if (err != 0 || props == nullptr) return false;

  Caps next;
  next.valid = true;
  next.canTransferJPEG = true;
  next.canTransferRAW = false;
  bool formatSeen = false, destinationSeen = false;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint64_t v = props[i].GetCurrentValue();
    switch (props[i].GetCode()) {
      case SCRSDK::CrDeviceProperty_FNumber: next.aperture = apertureLabel(v); break;
      case SCRSDK::CrDeviceProperty_ShutterSpeed: next.shutter = shutterLabel(v); break;
      case SCRSDK::CrDeviceProperty_IsoSensitivity: next.iso = isoLabel(v); break;
      case SCRSDK::CrDeviceProperty_ExposureProgramMode: next.mode = modeLabel(v); break;
      case SCRSDK::CrDeviceProperty_WhiteBalance: next.whiteBalance = whiteBalanceLabel(v); break;
      case SCRSDK::CrDeviceProperty_FileType: {
        auto f = static_cast<std::uint16_t>(v);
        // Types 1 and 3 include a JPEG. Types 2 and 4 still count as RAW transferable, yet also
        // set a blocking issue because the JPEG is what gets delivered.
        next.canTransferJPEG = f == 1 || f == 3;
        next.canTransferRAW = f == 2 || f == 3 || f == 4;
        formatSeen = true;
        if (f == 2 || f == 4) next.blockingIssue = kRawOnlyText;
        if (f == 5) next.blockingIssue = kHeifText;
        break;
      }
      case SCRSDK::CrDeviceProperty_StillImageStoreDestination: {
        auto d = static_cast<std::uint16_t>(v);
        next.storeDestination = d;
        destinationSeen = true;
        // Replaces a file format issue found earlier in the array; if the format comes later, its
        // text wins instead.
        if (d == 2) next.blockingIssue = kCardOnlyText;
        break;
      }
      default: break;
    }
  }
  (void)SCRSDK::ReleaseDeviceProperties(handle, props);
  // The use ends only after the property array has been released, since that call still needs the
  // handle.
  use.end();

  bool reachesHost = next.storeDestination == 1 || next.storeDestination == 3;
  // Both properties must have been read and the destination must include the host. JPEG with
  // destination 2, for example, ends with both flags false.
  if (!(formatSeen && destinationSeen && reachesHost)) {
    next.canTransferJPEG = false;
    next.canTransferRAW = false;
  }
  std::int64_t since = g_connectedSinceMs.load();
  // A zero start time skips this warning. It can appear with no camera setting changed, simply
  // because a later refresh finds more than 30000 ms elapsed.
  if (!reachesHost && since != 0 && next.blockingIssue.empty() &&
      clock().nowMs() - since > 30000) {
    next.blockingIssue = kCannotConfirmText;
  }

  bool changed;
  const unsigned newDestination = next.storeDestination;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // With nowhere for the files to go, no photo reaches the host at all.
    std::string delivery = deliveryIssueLocked();
    if (!delivery.empty()) {
      // Replaces any issue found from the camera's settings, because fixing those would not help
      // while delivery itself is blocked.
      next.blockingIssue = std::move(delivery);
      next.canTransferJPEG = false;
      next.canTransferRAW = false;
    }
    const Caps& old = g_caps;
    // An invalid old reading never matches, so the first successful refresh counts as a change.
    // The comparison must precede the move below, as old refers to g_caps itself.
    bool same = old.valid && old.mode == next.mode && old.shutter == next.shutter &&
                old.aperture == next.aperture && old.iso == next.iso &&
                old.whiteBalance == next.whiteBalance &&
                old.canTransferJPEG == next.canTransferJPEG &&
                old.canTransferRAW == next.canTransferRAW &&
                old.blockingIssue == next.blockingIssue &&
                old.storeDestination == next.storeDestination;
    changed = !same;
    g_caps = std::move(next);
  }
  if (changed) {
    wireLog("info", format("still image store destination reads 0x%x", newDestination));
  }
  return changed;
}

// Only sends the request: g_caps is untouched, and the new destination shows up when a later
// refreshCaps reads it back.
void trySetStoreDestination() {
  SCRSDK::CrDeviceHandle handle = 0;
  SdkUse use;
  {
    std::lock_guard<std::mutex> lock(g_m);
    if (g_phase != kConnected || g_handle == 0) return;
    use = SdkUse::beginLocked();
    if (!use.held()) return;
    handle = g_handle;
  }
  SCRSDK::CrDeviceProperty prop;
  prop.SetCode(SCRSDK::CrDeviceProperty_StillImageStoreDestination);
  prop.SetCurrentValue(SCRSDK::CrStillImageStoreDestination_HostPCAndMemoryCard);
  prop.SetValueType(SCRSDK::CrDataType_UInt16);
  SCRSDK::CrError err = SCRSDK::SetDeviceProperty(handle, &prop);
  use.end();
  if (err != 0) {
    wireLog("warn", format("set save destination to PC+card failed (0x%x); will retry", err));
  } else {
    wireLog("info", "save destination requested: PC+card");
  }
}

// Needs g_m held, so that identity, phase and capabilities come from one moment.
std::string describeLocked() {
  std::string r = "{";
  appendString(r, "id", g_deviceId);
  r += ',';
  appendString(r, "name", g_name);
  r += R"(,"make":"Sony",)";
  appendString(r, "model", g_model);
  r += ',';
  appendString(r, "serial", g_serial);
  r += R"(,"transport":")";
  r += g_transport;
  r += R"(","hasOpenSession":)";
  r += g_phase == kConnected ? "true" : "false";
  r += R"(,"canTakePicture":true,"canUsePhysicalShutter":true,"canTransferJPEG":)";
  r += g_caps.canTransferJPEG ? "true" : "false";
  r += R"(,"canTransferRAW":)";
  r += g_caps.canTransferRAW ? "true" : "false";
  if (!g_caps.blockingIssue.empty()) {
    r += ',';
    appendString(r, "blockingIssue", g_caps.blockingIssue);
  }
  std::string settings;
  const std::pair<const char*, const std::string*> labels[] = {
      {"mode", &g_caps.mode},
      {"shutter", &g_caps.shutter},
      {"aperture", &g_caps.aperture},
      {"iso", &g_caps.iso},
      {"whiteBalance", &g_caps.whiteBalance}};
  for (const auto& [key, value] : labels) {
    // Empty labels are skipped, and the settings object is left out altogether when none remain.
    if (value->empty()) continue;
    if (!settings.empty()) settings += ',';
    appendString(settings, key, *value);
  }
  if (!settings.empty()) {
    r += R"(,"settings":{)";
    r += settings;
    r += '}';
  }
  r += '}';
  return r;
}

void emitDeviceEvent(const char* name) {
  std::string record;
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Without a device id there is nothing to describe, so no event is sent.
    if (g_deviceId.empty()) return;
    record = describeLocked();
  }
  std::string line = R"({"type":"event","event":")";
  line += name;
  line += R"(","device":)";
  line += record;
  line += '}';
  // The record was copied under g_m, so the output is written after the lock is released.
  emitLine(line);
}

void refreshAndAnnounce() {
  LineBatch together;
  // A failed or unchanged refresh announces nothing. When something changed, refreshCaps has
  // already logged the destination before the event goes out.
  if (refreshCaps()) emitDeviceEvent("deviceChanged");
}

}  // namespace dwellan
