// Settings: the thread's snapshot of libgphoto2's widgets (read whole, once
// per refresh: each read costs the body one GetEvent and one KeepDeviceOn),
// descriptors, and writes, which wait for their own answer.
#include <cstring>

#include "Internal.h"
#include "Labels.h"

namespace edgp {

namespace {

// Each entry needs a name from `widgetOf`, as `refreshSettings` passes it straight to libgphoto2.
// The text properties are read apart from these.
constexpr EdsPropertyID kSettings[] = {
    kEdsPropID_ISOSpeed, kEdsPropID_Tv, kEdsPropID_Av, kEdsPropID_ExposureCompensation,
    kEdsPropID_WhiteBalance, kEdsPropID_AEMode, kEdsPropID_ImageQuality,
    kEdsPropID_BatteryLevel, kEdsPropID_AvailableShots, kEdsPropID_SaveTo,
    kEdsPropID_Evf_OutputDevice};

// These are answered from the body's strings, not from the `props` map, which holds 32-bit codes
// only.
bool isText(EdsPropertyID id) {
  return id == kEdsPropID_ProductName || id == kEdsPropID_FirmwareVersion ||
         id == kEdsPropID_BodyIDEx;
}

// Settings whose choices are offered to the host.
bool hasChoices(EdsPropertyID id) {
  // A setting left out here gets no entry in `choices`: its descriptor lists no values, and a
  // write is not checked against a list.
  return id != kEdsPropID_BatteryLevel && id != kEdsPropID_AvailableShots &&
         id != kEdsPropID_SaveTo && id != kEdsPropID_Evf_OutputDevice;
}

// Returns a copy, because the widget owns the text and goes when the tree is freed. A missing
// widget or value gives an empty string, which the callers treat as unknown.
std::string textOf(CameraWidget* root, const char* name) {
  CameraWidget* w = nullptr;
  if (GP(gp_widget_get_child_by_name, root, name, &w) != GP_OK) return {};
  const char* value = nullptr;
  if (GP(gp_widget_get_value, w, &value) != GP_OK || !value) return {};
  return value;
}

}  // namespace

// Runs without the lock while it talks to the body and fills local maps, then swaps them in
// together under the lock, so a reader never sees half a refresh. When the read fails, the
// previous snapshot stays as it was.
int refreshSettings(Layer& l, const std::shared_ptr<Body>& b) {
  if (!b->camera) return GP_ERROR_IO_USB_FIND;
  CameraWidget* root = nullptr;
  const int r = readConfig(b->camera, &root);
  if (r != GP_OK) return r;
  std::map<std::uint32_t, std::uint32_t> props;
  std::map<std::uint32_t, std::vector<std::uint32_t>> choices;
  for (EdsPropertyID id : kSettings) {
    CameraWidget* w = nullptr;
    // A widget this body lacks leaves its property out of the snapshot, and the host is then told
    // it is unavailable.
    if (GP(gp_widget_get_child_by_name, root, widgetOf(id), &w) != GP_OK) continue;
    const char* value = nullptr;
    if (GP(gp_widget_get_value, w, &value) != GP_OK || !value) continue;
    // A label without a code leaves the value out, but the choices below are still collected.
    if (auto code = codeOf(id, value)) props[id] = *code;
    if (!hasChoices(id)) continue;
    std::vector<std::string> labels;
    // An error comes back as a negative count, so the loop then runs no turn.
    const int n = GP(gp_widget_count_choices, w);
    for (int i = 0; i < n; ++i) {
      const char* choice = nullptr;
      if (GP(gp_widget_get_choice, w, i, &choice) == GP_OK && choice) labels.emplace_back(choice);
    }
    // The entry is made before the whole-table test, so a body that offers nothing ends up with an
    // empty list, which EdsSetPropertyData takes as no restriction.
    std::vector<std::uint32_t>& list = choices[id];
    if (isWholeTable(id, labels)) continue;  // the body offers none
    // The body's order is kept. Labels without a code are dropped, and two labels that give the
    // same code are listed once.
    for (const std::string& label : labels)
      if (auto code = codeOf(id, label); code && std::find(list.begin(), list.end(), *code) == list.end())
        list.push_back(*code);
  }
  // The EOS serial number is preferred; the general one serves only when that is missing or empty.
  std::string serial = textOf(root, "eosserialnumber");
  if (serial.empty()) serial = textOf(root, "serialnumber");
  const std::string model = textOf(root, "cameramodel");
  const std::string firmware = textOf(root, "deviceversion");
  // All texts and codes have been copied out by now; pointers into the tree end here.
  freeWidget(root);

  Lock lk(l.m);
  // libgphoto2 knows the card and the host's RAM only: "camera" and "both"
  // both read as the card, so the layer keeps which one Ebbrin chose.
  if (auto at = props.find(kEdsPropID_SaveTo); at != props.end()) {
    // With Both chosen and the card read back, Both stays; with Host chosen and the card read
    // back, the body has changed over and Camera is assumed. The snapshot then takes the layer's
    // value, not the widget's.
    if (at->second == kEdsSaveTo_Host) b->saveTo = kEdsSaveTo_Host;
    else if (b->saveTo == kEdsSaveTo_Host) b->saveTo = kEdsSaveTo_Camera;
    at->second = b->saveTo;
  }
  b->props = std::move(props);
  b->choices = std::move(choices);
  b->serial = serial;
  b->productName = model;
  b->firmware = firmware;
  return GP_OK;
}

// Fetches one widget, changes it and sends it back, for settings and for the shutter release
// alike. It needs an open camera and returns libgphoto2's raw result, which the caller turns into
// an SDK error.
int writeWidget(Layer& l, Body& b, const char* name, const std::string& value) {
  CameraWidget* w = nullptr;
  int r = GP(gp_camera_get_single_config, b.camera, name, &w, l.context);
  if (r != GP_OK) return r;
  // Counted by hand because libgphoto2 made the widget; `freeWidget` below is the other half of
  // the pair.
  made(GpKind::Widget, w);
  // This changes the local copy only; the body hears of it from the set_single_config call that
  // follows.
  r = GP(gp_widget_set_value, w, value.c_str());
  if (r == GP_OK) r = GP(gp_camera_set_single_config, b.camera, name, w, l.context);
  freeWidget(w);
  return r;
}

}  // namespace edgp

using namespace edgp;

extern "C" {

// Answers from the last snapshot without a call to the camera, so it does not wait for the layer's
// thread.
EdsError EdsGetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            EdsVoid* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  std::shared_ptr<Body> b;
  if (EdsError e = cameraOf(l, ref, true, b)) return e;
  if (isText(id)) {
    const std::string& text = id == kEdsPropID_ProductName   ? b->productName
                              : id == kEdsPropID_FirmwareVersion ? b->firmware
                                                                 : b->serial;
    if (text.empty()) return EDS_ERR_PROPERTIES_UNAVAILABLE;
    if (size == 0) return EDS_ERR_INVALID_PARAMETER;
    copyText(static_cast<char*>(out), size, text);
    return EDS_ERR_OK;
  }
  const auto at = b->props.find(id);
  if (at == b->props.end()) return EDS_ERR_PROPERTIES_UNAVAILABLE;
  // Values are handed out as four bytes; a larger buffer is accepted and its remainder left
  // untouched.
  if (size < sizeof(std::uint32_t)) return EDS_ERR_INVALID_PARAMETER;
  std::memcpy(out, &at->second, sizeof at->second);
  return EDS_ERR_OK;
}

EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID id, EdsPropertyDesc* desc) {
  if (!desc) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  std::shared_ptr<Body> b;
  if (EdsError e = cameraOf(l, ref, true, b)) return e;
  if (!b->props.count(id)) return EDS_ERR_PROPERTIES_UNAVAILABLE;
  // Zeroed first, so a property without choices reports no elements and form 0.
  std::memset(desc, 0, sizeof *desc);
  if (auto at = b->choices.find(id); at != b->choices.end()) {
    // A list longer than the SDK's fixed array is cut to fit, and `numElements` gives the
    // shortened count.
    const std::size_t n = std::min<std::size_t>(at->second.size(), std::size(desc->propDesc));
    for (std::size_t i = 0; i < n; ++i) desc->propDesc[i] = static_cast<EdsInt32>(at->second[i]);
    desc->numElements = static_cast<EdsInt32>(n);
    desc->form = n > 0 ? 1 : 0;
  }
  const auto mode = b->props.find(kEdsPropID_AEMode);
  // Access is 1 when the host may write and 0 when the body decides, as for the shutter speed in
  // Av. While the exposure mode is unknown the setting counts as writable.
  desc->access = mode == b->props.end() || writableInMode(id, mode->second) ? 1 : 0;
  return EDS_ERR_OK;
}

// Checks the request against the snapshot on the caller's thread, then has the layer's thread
// write it and waits for the result. The lock is given up in between, because the posted function
// takes it too.
EdsError EdsSetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            const EdsVoid* in) {
  if (!in || size < sizeof(std::uint32_t)) return EDS_ERR_INVALID_PARAMETER;
  std::uint32_t value = 0;
  std::memcpy(&value, in, sizeof value);
  Layer& l = L();
  std::shared_ptr<Body> b;
  std::optional<std::string> label;
  {
    Lock lk(l.m);
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
    // The destination is checked by range alone and needs no entry in the snapshot.
    if (id == kEdsPropID_SaveTo) {
      if (value < kEdsSaveTo_Camera || value > kEdsSaveTo_Both) return EDS_ERR_DEVICE_INVALID_PARAMETER;
    } else {
      if (!b->props.count(id)) return EDS_ERR_PROPERTIES_UNAVAILABLE;
      if (!widgetOf(id) || isText(id) || id == kEdsPropID_BatteryLevel ||
          id == kEdsPropID_AvailableShots)
        return EDS_ERR_NOT_SUPPORTED;
      const auto mode = b->props.find(kEdsPropID_AEMode);
      if (mode != b->props.end() && !writableInMode(id, mode->second)) return EDS_ERR_NOT_SUPPORTED;
      // Only a list with entries restricts the value; an absent or empty one lets it through to
      // the body.
      if (auto at = b->choices.find(id); at != b->choices.end() && !at->second.empty() &&
                                         std::find(at->second.begin(), at->second.end(), value) ==
                                             at->second.end())
        return EDS_ERR_DEVICE_INVALID_PARAMETER;
    }
    label = labelOf(id, value);
    if (!label) return EDS_ERR_DEVICE_INVALID_PARAMETER;
  }
  return runOnThread([&l, b, id, value, label]() -> EdsError {
    // The session may have closed, or the link been lost, between the checks above and this run.
    if (!b->camera) return EDS_ERR_COMM_DISCONNECTED;
    const ResponseWatch watch;
    const int r = writeWidget(l, *b, widgetOf(id), *label);
    // Called before the lock is taken, since `failure` may reopen the body or mark it lost, and
    // both take the lock themselves.
    if (r != GP_OK) return failure(l, b, r);
    Lock lk(l.m);
    // The snapshot takes the value at once and Ebbrin hears of it as of any
    // change; the body's own report of it then changes nothing.
    const bool changed = b->props[id] != value;
    b->props[id] = value;
    if (changed)
      enqueue(l, Event{Event::Kind::Property, b, kEdsPropertyEvent_PropertyChanged, id, nullptr, nullptr});
    // Kept apart from the snapshot because the widget cannot tell Both from Camera; the next
    // refresh restores the choice from here.
    if (id == kEdsPropID_SaveTo) b->saveTo = value;
    // The value is a set of bits, so the PC may be on together with other outputs. Dropping the
    // frame when it goes off keeps a later download from returning an old picture.
    if (id == kEdsPropID_Evf_OutputDevice) {
      b->evfWanted = (value & kEdsEvfOutputDevice_PC) != 0;
      if (!b->evfWanted) b->frame.reset();
    }
    return EDS_ERR_OK;
  });
}

}  // extern "C"
