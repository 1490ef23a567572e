// Remote settings: what the body lets the host change now, and the writes.
// Labels are those of the device record; a value without one is shown as
// "0x" and its hexadecimal digits, and read back the same way.
#include <cstdlib>
#include <string>
#include <vector>

#include "dwellan.h"
#include "state.h"
#include "wire.h"

namespace dwellan {

namespace {

// Only the low 16 bits count. Values 2 and 4 share "raw", so choicesOf keeps whichever the body
// lists first; an empty result sends choiceLabel to the hexadecimal form.
std::string fileFormatLabel(std::uint64_t v) {
  switch (static_cast<std::uint16_t>(v)) {
    case 1: return "jpeg";
    case 2:
    case 4: return "raw";
    case 3: return "raw+jpeg";
    case 5: return "heif";
    default: return {};
  }
}

std::string storeDestinationLabel(std::uint64_t v) {
  switch (static_cast<std::uint16_t>(v)) {
    case 1: return "host";
    case 2: return "card";
    case 3: return "host+card";
    default: return {};
  }
}

struct Setting {
  const char* name;
  std::uint32_t code;
  std::uint32_t valueType;  // used when the body does not say
  // Returns an empty string for a value it has no label for.
  std::string (*label)(std::uint64_t);
};

// In the order of the "choices" object.
constexpr Setting kSettings[] = {
    {"iso", SCRSDK::CrDeviceProperty_IsoSensitivity, SCRSDK::CrDataType_UInt32, isoLabel},
    {"shutter", SCRSDK::CrDeviceProperty_ShutterSpeed, SCRSDK::CrDataType_UInt32, shutterLabel},
    {"aperture", SCRSDK::CrDeviceProperty_FNumber, SCRSDK::CrDataType_UInt16, apertureLabel},
    {"whiteBalance", SCRSDK::CrDeviceProperty_WhiteBalance, SCRSDK::CrDataType_UInt16,
     whiteBalanceLabel},
    {"exposureCompensation", SCRSDK::CrDeviceProperty_ExposureBiasCompensation,
     SCRSDK::CrDataType_Int16, exposureCompensationLabel},
    {"fileFormat", SCRSDK::CrDeviceProperty_FileType, SCRSDK::CrDataType_UInt16, fileFormatLabel},
    {"storeDestination", SCRSDK::CrDeviceProperty_StillImageStoreDestination,
     SCRSDK::CrDataType_UInt16, storeDestinationLabel},
};
constexpr std::size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// The match is exact, case included. The result points into the static table, so it stays valid
// after the call; null means no such setting.
const Setting* findSetting(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

// Never returns an empty label: file format 6 has no name and becomes "0x6". The digits show the
// whole 64-bit value, even where the label function looked at 16 bits only.
std::string choiceLabel(const Setting& s, std::uint64_t v) {
  std::string label = s.label(v);
  if (label.empty()) label = format("0x%llx", static_cast<unsigned long long>(v));
  return label;
}

// The values a property offers now, each with its label; a label shared by
// several values stands for the first of them (the one the body lists first).
struct Choice {
  std::string label;
  std::uint64_t value;
};
// An empty result means that the host cannot change the property now, either because the body has
// it disabled or because it lists no values. Both callers rely on that meaning.
std::vector<Choice> choicesOf(const Setting& s, const SCRSDK::CrDeviceProperty& p) {
  std::vector<Choice> out;
  if (!p.IsSetEnableCurrentValue() || p.GetValues() == nullptr) return out;
  for (std::uint32_t i = 0; i < p.GetValueCount(); ++i) {
    std::uint64_t v = p.GetValues()[i];
    std::string label = choiceLabel(s, v);
    bool seen = false;
    // A body that lists file formats 2 and 4 yields one "raw" choice with value 2, so each label
    // leads back to exactly one value.
    for (const Choice& c : out) seen = seen || c.label == label;
    if (!seen) out.push_back({std::move(label), v});
  }
  return out;
}

// The session's handle, held against teardown; false (and the failure
// written) when no session is open.
bool beginSessionUse(std::int64_t id, SdkUse& use, SCRSDK::CrDeviceHandle& handle) {
  // One hold of g_m covers the phase check, the start of the use and the copy of the handle, so no
  // teardown can slip in between. The caller must pass an empty `use`: assigning over a held one
  // would call end(), which locks g_m again.
  std::lock_guard<std::mutex> lock(g_m);
  if (g_phase == kConnected && g_handle != 0) use = SdkUse::beginLocked();
  // Also reached with a connected phase, when beginLocked refuses because a teardown or the SDK
  // shutdown has begun.
  if (!use.held()) {
    replyFail(id, "session not open", "NO_SESSION");
    return false;
  }
  handle = g_handle;
  return true;
}

}  // namespace

// Reads the low 16 bits as a signed number of thousandths. For example 0xFED4 is -300 and gives
// "-1/3", and 1700 splits into 1 and 700 and gives "+1 2/3".
std::string exposureCompensationLabel(std::uint64_t v) {
  const int milli = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  if (milli == 0) return "0";
  const int magnitude = std::abs(milli);
  const int whole = magnitude / 1000;
  const char* fraction = nullptr;
  // Thirds arrive rounded in different ways, so several remainders share a fraction. Any other
  // remainder gives an empty label, which choiceLabel shows in hexadecimal.
  switch (magnitude % 1000) {
    case 0: fraction = ""; break;
    case 300: case 330: case 333: fraction = "1/3"; break;
    case 500: fraction = "1/2"; break;
    case 670: case 667: case 700: fraction = "2/3"; break;
    default: return {};
  }
  std::string label = milli > 0 ? "+" : "-";
  if (whole > 0) label += std::to_string(whole);
  // The space stands only between a whole part and a fraction: 1000 gives "+1" and 300 gives
  // "+1/3".
  if (whole > 0 && *fraction) label += ' ';
  label += fraction;
  return label;
}

const char* helperCode(SCRSDK::CrError err) {
  switch (err) {
    case SCRSDK::CrError_Api_Refused:
    case SCRSDK::CrError_Connect_Busy: return "DEVICE_BUSY";
    case SCRSDK::CrError_NotSupported: return "UNSUPPORTED";
    case SCRSDK::CrError_Connect_Disconnected:
    case SCRSDK::CrError_Connect_Failed: return "IO_ERROR";
    default: return "INTERNAL";
  }
}

void getSettingChoices(std::int64_t id) {
  SdkUse use;
  SCRSDK::CrDeviceHandle handle = 0;
  if (!beginSessionUse(id, use, handle)) return;
  std::uint32_t codes[kSettingCount];
  for (std::size_t i = 0; i < kSettingCount; ++i) codes[i] = kSettings[i].code;
  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t count = 0;
  SCRSDK::CrError err =
      SCRSDK::GetSelectDeviceProperties(handle, kSettingCount, codes, &props, &count);
  if (err != 0 || props == nullptr) {
    // The list is released while the use is still held, because the release needs a live handle.
    if (props) (void)SCRSDK::ReleaseDeviceProperties(handle, props);
    use.end();
    replyFail(id, format("cannot read the camera's settings (0x%x)", err),
              err != 0 ? helperCode(err) : "INTERNAL");
    return;
  }
  std::string members;
  // The table drives the outer loop, so the members come out in its order, whatever order the body
  // reports its properties in.
  for (const Setting& s : kSettings) {
    for (std::int32_t i = 0; i < count; ++i) {
      if (props[i].GetCode() != s.code) continue;
      std::vector<Choice> choices = choicesOf(s, props[i]);
      // A setting that cannot be changed now is left out of the object rather than listed with an
      // empty array.
      if (choices.empty()) break;
      // Tests the text so far, not the index, since the first settings of the table may have been
      // left out.
      if (!members.empty()) members += ',';
      members += '"';
      members += s.name;
      members += "\":[";
      for (std::size_t c = 0; c < choices.size(); ++c) {
        if (c) members += ',';
        members += '"' + jsonEscape(choices[c].label) + '"';
      }
      members += ']';
      break;
    }
  }
  (void)SCRSDK::ReleaseDeviceProperties(handle, props);
  use.end();
  replyOk(id, "\"choices\":{" + members + "}");
}

void setSetting(std::int64_t id, const std::string& line) {
  std::string name, value;
  if (!jsonStr(line, "setting", name) || !jsonStr(line, "value", value)) {
    replyFail(id, "setting and value required", "INTERNAL");
    return;
  }
  // The name is checked before any SDK use begins, so an unknown setting is refused even when no
  // session is open.
  const Setting* s = findSetting(name);
  if (s == nullptr) {
    replyFail(id, "unknown setting: " + name, "UNSUPPORTED");
    return;
  }
  SdkUse use;
  SCRSDK::CrDeviceHandle handle = 0;
  if (!beginSessionUse(id, use, handle)) return;

  SCRSDK::CrDeviceProperty* props = nullptr;
  std::int32_t count = 0;
  SCRSDK::CrError err = SCRSDK::GetSelectDeviceProperties(handle, 1, &s->code, &props, &count);
  std::vector<Choice> choices;
  std::uint32_t valueType = s->valueType;
  if (err == 0 && props != nullptr) {
    for (std::int32_t i = 0; i < count; ++i) {
      if (props[i].GetCode() != s->code) continue;
      choices = choicesOf(*s, props[i]);
      // The type the body reports wins over the table's, which remains only as the fallback for
      // the write below.
      if (props[i].GetValueType() != SCRSDK::CrDataType_Undefined) valueType = props[i].GetValueType();
    }
  }
  // The choices hold their own copies of labels and values, so the SDK's list can go before they
  // are searched.
  if (props) (void)SCRSDK::ReleaseDeviceProperties(handle, props);
  if (err != 0) {
    use.end();
    replyFail(id, format("cannot read the camera's %s (0x%x)", s->name, err), helperCode(err));
    return;
  }
  // Labels are unique within `choices`, so at most one matches. The pointer leads into that
  // vector, which must stay unchanged until the write is done.
  const Choice* chosen = nullptr;
  for (const Choice& c : choices)
    if (c.label == value) chosen = &c;
  if (chosen == nullptr) {
    use.end();
    // Reached as well when the read succeeded but returned no entry for this setting.
    if (choices.empty()) {
      replyFail(id, std::string("the camera does not let the host change ") + s->name + " now",
                "UNSUPPORTED");
      return;
    }
    std::string accepted;
    for (const Choice& c : choices) accepted += (accepted.empty() ? "" : ", ") + c.label;
    replyFail(id, std::string(s->name) + " cannot be " + value + "; the camera accepts " + accepted,
              "UNSUPPORTED");
    return;
  }

  SCRSDK::CrDeviceProperty write;
  write.SetCode(s->code);
  // Sends back the number the body itself listed, not one parsed from the request, so a label such
  // as "raw" becomes the variant this body offers.
  write.SetCurrentValue(chosen->value);
  write.SetValueType(valueType);
  err = SCRSDK::SetDeviceProperty(handle, &write);
  use.end();
  if (err != 0) {
    replyFail(id, format("the camera refused %s %s (0x%x)", s->name, value.c_str(), err),
              helperCode(err));
    return;
  }
  replyOk(id);
  // The body's property notice would bring this on the next maintenance
  // tick; reading now tells the host at once.
  refreshAndAnnounce();
}

}  // namespace dwellan
