// Sessions: opening and closing a body, its event loop, failures and lost
// links, and the camera calls answered from what the thread knows.
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "EventText.h"
#include "Internal.h"

namespace edgp {

namespace {

constexpr std::uint32_t kDeviceBusyResponse = 0x2019;

// Press and release through the EOS remote-release widget: never
// gp_camera_trigger_capture, which drops queued events and can leave the
// half press on. The second 9128 parameter 1 means "without autofocus".
const char* releaseLabel(EdsInt32 state) {
  switch (state) {
    case kEdsCameraCommand_ShutterButton_OFF: return "Release Full";
    case kEdsCameraCommand_ShutterButton_Halfway: return "Press 1";
    case kEdsCameraCommand_ShutterButton_Completely: return "Press 3";
    case kEdsCameraCommand_ShutterButton_Halfway_NonAF: return "Press Half";
    case kEdsCameraCommand_ShutterButton_Completely_NonAF: return "Press Full";
    default: return nullptr;
  }
}

// One libgphoto2 event: what it means for the body. Property codes that
// changed are collected in `changed`.
void handleEvent(Layer& l, const std::shared_ptr<Body>& b, CameraEventType type, void* data,
                 std::vector<EdsPropertyID>& changed) {
  switch (type) {
    case GP_EVENT_FILE_ADDED: {
      const auto* path = static_cast<CameraFilePath*>(data);
      fileAdded(l, b, path->folder, path->name);
      break;
    }
    case GP_EVENT_FOLDER_ADDED: {
      const auto* path = static_cast<CameraFilePath*>(data);
      folderAdded(l, b, path->folder, path->name);
      break;
    }
    case GP_EVENT_CAPTURE_COMPLETE:
      b->ramGroup = 0;
      break;
    case GP_EVENT_UNKNOWN: {
      const char* text = static_cast<const char*>(data);
      const auto code = text ? changedProperty(text) : std::nullopt;
      const auto id = code ? sdkProperty(*code) : std::nullopt;
      if (id) changed.push_back(*id);
      else if (text) forwardLog(std::string("gphoto2 event: ") + text);
      break;
    }
    default:
      break;
  }
  std::free(data);
}

// Whether the message of an event wait that failed busy came from a step on
// an object the body had announced (its pieces, its transfer-complete)
// rather than from the poll itself: libgphoto2 words a failed poll "Canon
// EOS Get Changes failed (0x2019: ...)", a failed step on the object by
// the bare PTP error text. The body's announcement is gone from libgphoto2's
// queue by then and its handle is kept nowhere a caller can reach.
bool objectStepFailed(const std::string& message) {
  return !message.empty() && message.find("(0x") == std::string::npos;
}

// A photo captured into the host's RAM that libgphoto2 dropped: the host is
// told the capture failed, as the body tells it of a capture it could not
// make, so the photo is never lost without a word.
void captureLost(Layer& l, const std::shared_ptr<Body>& b) {
  Lock lk(l.m);
  if (b->saveTo != kEdsSaveTo_Host) return;
  enqueue(l, Event{Event::Kind::State, b, kEdsStateEvent_CaptureError, kDeviceBusyResponse, nullptr, nullptr});
}

// Whether another program holds the USB body on `port` ("usb:BUS,ADDRESS"):
// GP_ERROR_IO_USB_CLAIM when it does, GP_ERROR_IO_USB_FIND when the body has
// left, GP_OK otherwise (and when it cannot tell). libgphoto2 never closes a
// device whose interface it could not claim (its close gives up when the
// release fails), so each attempt on a held body would cost one libusb
// handle and a file descriptor; the claim is tried here first, on a handle
// that is always closed.
int claimProbe(const std::string& port) {
  unsigned bus = 0, address = 0;
  if (std::sscanf(port.c_str(), "usb:%u,%u", &bus, &address) != 2) return GP_OK;
  libusb_context* usb = nullptr;
  if (libusb_init(&usb) != 0) return GP_OK;
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(usb, &devices);
  int result = n < 0 ? GP_OK : GP_ERROR_IO_USB_FIND;
  libusb_device* dev = nullptr;
  for (ssize_t i = 0; i < n && !dev; ++i)
    if (libusb_get_bus_number(devices[i]) == bus && libusb_get_device_address(devices[i]) == address) dev = devices[i];
  int interface = -1;
  libusb_config_descriptor* config = nullptr;
  if (dev && libusb_get_active_config_descriptor(dev, &config) == 0 && config) {
    for (int f = 0; f < config->bNumInterfaces && interface < 0; ++f) {
      const libusb_interface& one = config->interface[f];
      if (one.num_altsetting > 0 && one.altsetting[0].bInterfaceClass == LIBUSB_CLASS_IMAGE)
        interface = one.altsetting[0].bInterfaceNumber;
    }
    libusb_free_config_descriptor(config);
  }
  libusb_device_handle* h = nullptr;
  if (dev) result = GP_OK;
  if (interface >= 0 && libusb_open(dev, &h) == 0 && h) {
    // A kernel driver on the interface is no other program: libgphoto2 detaches it.
    if (libusb_kernel_driver_active(h, interface) != 1) {
      const int claim = libusb_claim_interface(h, interface);
      if (claim == 0) (void)libusb_release_interface(h, interface);
      else if (claim == LIBUSB_ERROR_BUSY || claim == LIBUSB_ERROR_ACCESS) result = GP_ERROR_IO_USB_CLAIM;
      else if (claim == LIBUSB_ERROR_NO_DEVICE) result = GP_ERROR_IO_USB_FIND;
    }
    libusb_close(h);
  }
  if (n >= 0) libusb_free_device_list(devices, 1);
  libusb_exit(usb);
  return result;
}

}  // namespace

int initCamera(Layer& l, const std::string& model, const std::string& port, Camera** out) {
  *out = newCamera();
  if (!*out) return GP_ERROR_NO_MEMORY;
  const int at = GP(gp_abilities_list_lookup_model, l.abilities, model.c_str());
  if (at < 0) return at;
  CameraAbilities a;
  GP(gp_abilities_list_get_abilities, l.abilities, at, &a);
  GP(gp_camera_set_abilities, *out, a);
  const int p = GP(gp_port_info_list_lookup_path, l.ports, port.c_str());
  if (p < 0) return p;
  GPPortInfo info;
  GP(gp_port_info_list_get_info, l.ports, p, &info);
  GP(gp_camera_set_port_info, *out, info);
  if (const int free = claimProbe(port); free != GP_OK) return free;
  return GP(gp_camera_init, *out, l.context);
}

std::shared_ptr<Body> bodyOf(Layer& l, const Body* b) {
  Lock lk(l.m);
  for (const auto& body : l.bodies)
    if (body.get() == b) return body;
  return nullptr;
}

EdsError openCamera(Layer& l, Body& body) {
  const auto b = bodyOf(l, &body);
  if (!b) return EDS_ERR_COMM_DISCONNECTED;
  Camera* camera = nullptr;
  const int r = initCamera(l, b->model, b->port, &camera);
  if (r != GP_OK) {
    freeCamera(camera);
    if (r == GP_ERROR_IO_USB_CLAIM) return EDS_ERR_COMM_PORT_IS_IN_USE;
    return stillThere(l, *b) ? EDS_ERR_DEVICE_BUSY : EDS_ERR_COMM_DISCONNECTED;
  }
  b->camera = camera;
  b->nextGroup = 1;
  b->reopened = false;
  b->groupOfBase.clear();
  b->ramGroup = 0;
  // The first configuration read prepares the body for capture (remote and
  // event mode, its events drained) and fills the snapshot.
  const int read = refreshSettings(l, b);
  if (read != GP_OK) {
    const EdsError e = failure(l, b, read);
    if (b->camera) closeCamera(l, *b);
    return e;
  }
  listCard(l, b);
  Lock lk(l.m);
  b->session = true;
  return EDS_ERR_OK;
}

void closeCamera(Layer& l, Body& b) {
  if (b.camera) {
    // gp_camera_exit drops what libgphoto2 has queued: a photo waiting there
    // is taken in first.
    if (const auto body = bodyOf(l, &b)) drainEvents(l, body);
  }
  if (b.camera) {
    GP(gp_camera_exit, b.camera, l.context);
    freeCamera(b.camera);
    b.camera = nullptr;
  }
  dropSpool(l, b);
  Lock lk(l.m);
  b.session = false;
  b.frame.reset();
  b.evfWanted = false;
  b.volumes.clear();
}

void markLost(Layer& l, const std::shared_ptr<Body>& b) {
  if (b->camera) {
    freeCamera(b->camera);
    b->camera = nullptr;
  }
  dropSpool(l, *b);
  Lock lk(l.m);
  const bool wasOpen = b->session;
  b->lost = true;
  b->present = false;
  b->session = false;
  b->frame.reset();
  b->volumes.clear();
  std::erase(l.bodies, b);
  if (wasOpen) enqueue(l, Event{Event::Kind::State, b, kEdsStateEvent_Shutdown, 0, nullptr, nullptr});
}

// A transfer that failed may leave libgphoto2 and the body out of step (a
// late answer still on its way): a body still detected is closed and opened
// again, once, before its link counts as lost. False when that fails.
bool reopen(Layer& l, const std::shared_ptr<Body>& b) {
  if (b->camera) {
    GP(gp_camera_exit, b->camera, l.context);
    freeCamera(b->camera);
    b->camera = nullptr;
  }
  forwardLog("gphoto2 layer: opening " + b->port + " again after a failed transfer");
  Camera* camera = nullptr;
  if (initCamera(l, b->model, b->port, &camera) != GP_OK) {
    freeCamera(camera);
    return false;
  }
  b->camera = camera;
  b->reopened = true;
  b->ramGroup = 0;
  // The first configuration read prepares the body for capture again.
  return refreshSettings(l, b) == GP_OK;
}

EdsError failure(Layer& l, const std::shared_ptr<Body>& b, int result) {
  switch (result) {
    case GP_OK: return EDS_ERR_OK;
    case GP_ERROR_IO_USB_CLAIM: return EDS_ERR_COMM_PORT_IS_IN_USE;
    case GP_ERROR_CAMERA_BUSY: return EDS_ERR_DEVICE_BUSY;
    case GP_ERROR_NOT_SUPPORTED: return EDS_ERR_NOT_SUPPORTED;
    case GP_ERROR_BAD_PARAMETERS: return EDS_ERR_DEVICE_INVALID_PARAMETER;
    case GP_ERROR_IO_USB_FIND:
    case GP_ERROR_IO:
    case GP_ERROR_IO_READ:
    case GP_ERROR_IO_WRITE:
    case GP_ERROR_TIMEOUT:
      if (!b->reopened && stillThere(l, *b) && reopen(l, b)) return EDS_ERR_DEVICE_BUSY;
      markLost(l, b);
      return EDS_ERR_COMM_DISCONNECTED;
    default:
      if (lastResponse() == kDeviceBusyResponse) return EDS_ERR_DEVICE_BUSY;
      return EDS_ERR_INTERNAL_ERROR;
  }
}

bool drainEvents(Layer& l, const std::shared_ptr<Body>& b) {
  std::vector<EdsPropertyID> changed;
  bool alive = true;
  for (int i = 0; i < 256 && b->camera; ++i) {
    CameraEventType type = GP_EVENT_UNKNOWN;
    void* data = nullptr;
    bulkCall();
    takeContextError();
    const int r = GP(gp_camera_wait_for_event, b->camera, 0, &type, &data, l.context);
    if (r != GP_OK) {
      std::free(data);
      if (r == GP_ERROR_CAMERA_BUSY && objectStepFailed(takeContextError())) captureLost(l, b);
      const EdsError e = failure(l, b, r);
      alive = e != EDS_ERR_COMM_DISCONNECTED;
      break;
    }
    b->reopened = false;  // the link answers again
    if (type == GP_EVENT_TIMEOUT) {
      std::free(data);
      break;
    }
    handleEvent(l, b, type, data, changed);
  }
  if (!alive || changed.empty() || !b->camera) return alive;
  std::map<std::uint32_t, std::uint32_t> before;
  std::map<std::uint32_t, std::vector<std::uint32_t>> offeredBefore;
  {
    Lock lk(l.m);
    before = b->props;
    offeredBefore = b->choices;
  }
  if (refreshSettings(l, b) != GP_OK) return true;
  Lock lk(l.m);
  // libgphoto2 reports every value the body sends, changed or not (all of
  // them after a session opens): only a real change reaches Ebbrin. Reading
  // the settings polls the body too, so a change may be in the snapshot
  // before its own event comes out of libgphoto2's queue: every setting
  // that differs is reported now, whichever event led here.
  // A missing value differs from any value; a missing choice list is an
  // empty one.
  const auto value = [](const auto& values, EdsPropertyID id) {
    const auto at = values.find(id);
    return at == values.end() ? std::nullopt : std::optional<std::uint32_t>(at->second);
  };
  const auto offered = [](const auto& choices, EdsPropertyID id) -> const std::vector<std::uint32_t>& {
    static const std::vector<std::uint32_t> none;
    const auto at = choices.find(id);
    return at == choices.end() ? none : at->second;
  };
  std::set<EdsPropertyID> ids;
  for (const auto* values : {&before, &b->props})
    for (const auto& entry : *values) ids.insert(entry.first);
  for (const auto* offers : {&offeredBefore, &b->choices})
    for (const auto& entry : *offers) ids.insert(entry.first);
  changed.clear();
  for (EdsPropertyID id : ids)
    if (value(before, id) != value(b->props, id) || offered(offeredBefore, id) != offered(b->choices, id))
      changed.push_back(id);
  for (EdsPropertyID id : changed) {
    enqueue(l, Event{Event::Kind::Property, b, kEdsPropertyEvent_PropertyChanged, id, nullptr, nullptr});
    // The exposure mode decides which settings the host may write.
    if (id == kEdsPropID_AEMode) {
      for (EdsPropertyID fixed : {kEdsPropID_Tv, kEdsPropID_Av, kEdsPropID_ISOSpeed})
        enqueue(l, Event{Event::Kind::Property, b, kEdsPropertyEvent_PropertyDescChanged, fixed,
                         nullptr, nullptr});
    }
  }
  return true;
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsGetCameraList(EdsCameraListRef* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Layer& l = L();
  Lock lk(l.m);
  if (!l.initialized) return EDS_ERR_INTERNAL_ERROR;
  // Detection is polled: each listing asks for the next one.
  l.detectWanted = true;
  l.cv.notify_all();
  Handle* h = newHandle(l, Kind::List, nullptr);
  h->list = l.bodies;
  *out = h;
  return EDS_ERR_OK;
}

EdsError EdsGetDeviceInfo(EdsCameraRef ref, EdsDeviceInfo* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  std::shared_ptr<Body> b;
  if (EdsError e = cameraOf(l, ref, false, b)) return e;
  *out = EdsDeviceInfo{};
  copyText(out->szPortName, sizeof out->szPortName, b->port);
  const bool generic = b->model == "USB PTP Class Camera" || b->model == "PTP/IP Camera";
  copyText(out->szDeviceDescription, sizeof out->szDeviceDescription,
           generic && !b->productName.empty() ? b->productName : b->model);
  return EDS_ERR_OK;
}

EdsError EdsGetCameraTransport(EdsCameraRef ref, EdsChar* out, EdsUInt32 size) {
  if (!out || size == 0) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  copyText(out, size, h->body->transport);
  return EDS_ERR_OK;
}

EdsError EdsOpenSession(EdsCameraRef ref) {
  Layer& l = L();
  std::shared_ptr<Body> b;
  {
    Lock lk(l.m);
    if (EdsError e = cameraOf(l, ref, false, b)) return e;
    if (b->session) return EDS_ERR_SESSION_ALREADY_OPEN;
  }
  return runOnThread([&l, b] { return b->camera ? EDS_ERR_SESSION_ALREADY_OPEN : openCamera(l, *b); });
}

EdsError EdsCloseSession(EdsCameraRef ref) {
  Layer& l = L();
  std::shared_ptr<Body> b;
  {
    Lock lk(l.m);
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
  }
  return runOnThread([&l, b] {
    closeCamera(l, *b);
    return EDS_ERR_OK;
  });
}

EdsError EdsSetCapacity(EdsCameraRef ref, EdsCapacity) {
  // libgphoto2 tells the body the host's room itself when it switches to RAM.
  Layer& l = L();
  Lock lk(l.m);
  std::shared_ptr<Body> b;
  return cameraOf(l, ref, true, b);
}

EdsError EdsSendCommand(EdsCameraRef ref, EdsCameraCommand command, EdsInt32 param) {
  Layer& l = L();
  std::shared_ptr<Body> b;
  {
    Lock lk(l.m);
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
  }
  // Every event poll already keeps the body awake.
  if (command == kEdsCameraCommand_ExtendShutDownTimer) return EDS_ERR_OK;
  if (command != kEdsCameraCommand_PressShutterButton) return EDS_ERR_NOT_SUPPORTED;
  const char* label = releaseLabel(param);
  if (!label) return EDS_ERR_INVALID_PARAMETER;
  return runOnThread([&l, b, label, param]() -> EdsError {
    if (!b->camera) return EDS_ERR_COMM_DISCONNECTED;
    // A photo from the body's own button already queued is taken in first.
    if (!drainEvents(l, b)) return EDS_ERR_COMM_DISCONNECTED;
    if (param != kEdsCameraCommand_ShutterButton_OFF) {
      b->ramGroup = 0;
      // The preview is dark after a release: no frame is asked for meanwhile.
      b->darkUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    }
    const ResponseWatch watch;
    const int r = writeWidget(l, *b, "eosremoterelease", label);
    if (r == GP_OK) return EDS_ERR_OK;
    // The body refuses an autofocus press it cannot focus for: 2002.
    if (r == GP_ERROR && lastResponse() == 0x2002 &&
        (param == kEdsCameraCommand_ShutterButton_Completely ||
         param == kEdsCameraCommand_ShutterButton_Halfway))
      return EDS_ERR_TAKE_PICTURE_AF_NG;
    return failure(l, b, r);
  });
}

}  // extern "C"
