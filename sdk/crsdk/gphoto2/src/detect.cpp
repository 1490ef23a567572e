// Detection and enumeration: the bus polled on the layer's thread, each new
// Sony body opened at once (its serial, which makes Dwellan's device id, is
// known only from its device info), and the list callers enumerate.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

namespace {

constexpr int kSonyVendor = 0x054C;
constexpr int kStillImageClass = 6;
constexpr auto kNetworkRetry = std::chrono::seconds(3);

// Ports that hold a body of another maker: never opened again.
std::set<std::string>& foreignPorts() {
  // Allocated and never deleted, so no destructor runs at process exit while the layer's thread
  // might still use the set.
  static std::set<std::string>& s = *new std::set<std::string>;
  return s;
}

// The devices libusb lists (bus, address, vendor and product of each);
// empty when it cannot tell.
std::string usbBusKey() {
  libusb_context* usb = nullptr;
  if (libusb_init(&usb) != 0) return {};
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(usb, &list);
  // The prefix tells an empty bus ("usb") from a failed listing (""), which detectionDue treats as
  // a reason to detect. One device on bus 1 at address 5 gives a key such as "usb;1.5.054c.0001".
  std::string key = n < 0 ? "" : "usb";
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    // The longest piece, ";255.255.ffff.ffff", is 18 characters, so 32 bytes hold it with its
    // terminator.
    char one[32];
    std::snprintf(one, sizeof one, ";%u.%u.%04x.%04x", libusb_get_bus_number(list[i]),
                  libusb_get_device_address(list[i]), d.idVendor, d.idProduct);
    key += one;
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(usb);
  return key;
}

// libgphoto2's detection loads its port drivers and looks at every port:
// while a USB body is open (so libgphoto2 holds libusb), it runs only when
// the bus as libusb lists it has changed, when a body is missing or waiting
// (a lost session, a body held by another program, a network body not yet
// reached), and every kFullDetection.
bool detectionDue() {
  constexpr auto kFullDetection = std::chrono::seconds(10);
  static std::string& lastKey = *new std::string;
  static std::chrono::steady_clock::time_point lastFull{};
  Layer& L = Layer::get();
  bool usbOpen = false, waiting = false;
  for (auto& b : L.bodies) {
    if (b->camera && !b->network) usbOpen = true;
    // Covers bodies whose opening failed: they stay in L.bodies without a camera, and detection
    // keeps running until they open or leave the bus.
    if (!b->camera) waiting = true;
  }
  {
    std::lock_guard<std::mutex> g(L.m);
    for (auto& [h, s] : L.sessions)
      if (s->state == SessionState::Lost) waiting = true;
    for (const std::string& path : L.networkCameras)
      if (!std::any_of(L.bodies.begin(), L.bodies.end(), [&](const auto& b) { return b->port == path; }))
        waiting = true;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::string key = usbOpen ? usbBusKey() : std::string();
  // With a USB body open, nothing waiting and the same key, a poll 4 s after the last detection is
  // skipped and one 10 s after it runs. With no USB body open the key is not even read and each
  // poll detects.
  const bool due = !usbOpen || waiting || key.empty() || key != lastKey || now - lastFull >= kFullDetection;
  // Stored even when detection is not due. While no USB body is open it is empty, so the first
  // poll after one opens sees a changed key and detects once more.
  lastKey = key;
  if (due) lastFull = now;
  return due;
}

// For each network path, the earliest time of its next try. A path not seen before starts at the
// clock's epoch, so its first try is not held back.
std::map<std::string, std::chrono::steady_clock::time_point>& networkTried() {
  static auto& m = *new std::map<std::string, std::chrono::steady_clock::time_point>;
  return m;
}

// The text belongs to the widget, so it is copied before dropWidget. A widget that is missing or
// unreadable gives an empty string. Use it for text-valued settings only, as the value is read as
// a char pointer.
std::string widgetText(Camera* camera, GPContext* ctx, const char* name) {
  CameraWidget* w = readWidget(camera, ctx, name);
  if (!w) return {};
  const char* value = nullptr;
  std::string out;
  if (GP(gp_widget_get_value(w, &value)) >= GP_OK && value) out = value;
  dropWidget(w);
  return out;
}

// Opens the body on `port` as the camera `a` describes; the body (open or
// not, with the result) or null when it is not a Sony body.
std::unique_ptr<Body> openBody(const std::string& port, const CameraAbilities& a, bool network) {
  Layer& L = Layer::get();
  const LogWatch watch;
  auto body = std::make_unique<Body>();
  body->port = port;
  body->network = network;
  body->pid = static_cast<std::uint16_t>(a.usb_product);
  body->capture = (a.operations & GP_OPERATION_CAPTURE_IMAGE) != 0;
  Camera* camera = makeCamera();
  if (!camera) return nullptr;
  (void)GP(gp_camera_set_abilities(camera, a));
  GPPortInfoList* ports = makePorts();
  int at = ports ? GP(gp_port_info_list_lookup_path(ports, port.c_str())) : GP_ERROR;
  int r = at;
  if (at >= GP_OK) {
    GPPortInfo info;
    r = GP(gp_port_info_list_get_info(ports, at, &info));
    if (r >= GP_OK) r = GP(gp_camera_set_port_info(camera, info));
  }
  dropPorts(ports);
  if (r >= GP_OK) r = GP(gp_camera_init(camera, L.ctx));
  // Kept on the body, as callers act on the kind of failure: GP_ERROR_IO_USB_CLAIM is listed as
  // busy and tried again, other errors are not. A body returned from here has neither model nor
  // serial, since those are read only after a successful init.
  body->openResult = r;
  if (r < GP_OK) {
    dropCamera(camera, L.ctx, false);
    return body;
  }
  // Asked of the camera itself, because a generic PTP entry in libgphoto2's list does not name the
  // maker. Null then means "another maker's", which pollBodies remembers by port; a failed init
  // returns a body instead.
  const std::string maker = widgetText(camera, L.ctx, "manufacturer");
  if (maker.find("Sony") == std::string::npos && maker.find("SONY") == std::string::npos) {
    dropCamera(camera, L.ctx, true);
    return nullptr;
  }
  body->camera = camera;
  body->model = widgetText(camera, L.ctx, "cameramodel");
  // Sony's device info pads the serial to 32 characters with zeros on the
  // left; the id is the serial without them.
  body->serial = widgetText(camera, L.ctx, "serialnumber");
  // With "0000451207" the first other digit is at index 4, leaving "451207". A serial of zeros
  // alone gives npos and becomes empty, and adopt then matches it to no lost session.
  const auto digits = body->serial.find_first_not_of('0');
  body->serial.erase(0, digits == std::string::npos ? body->serial.size() : digits);
  return body;
}

bool lookupModel(const char* model, CameraAbilities* a) {
  Layer& L = Layer::get();
  int at = GP(gp_abilities_list_lookup_model(L.abilities, model));
  return at >= GP_OK && GP(gp_abilities_list_get_abilities(L.abilities, at, a)) >= GP_OK;
}

// A detected camera worth opening: a Sony body, or a generic PTP one (its
// device info tells whether Sony made it).
bool mayBeSony(const CameraAbilities& a) {
  if (a.usb_vendor == kSonyVendor) return true;
  return a.usb_vendor == 0 && a.usb_class == kStillImageClass;
}

// Also finds bodies whose camera did not open, unlike bodyBySerial; pollBodies relies on this to
// avoid opening such a port at each poll.
Body* bodyByPort(const std::string& port) {
  for (auto& b : Layer::get().bodies)
    if (b->port == port) return b.get();
  return nullptr;
}

void adopt(std::unique_ptr<Body> body) {
  Layer& L = Layer::get();
  // Taken before the move and valid after it: moving the unique_ptr, or growing the vector later,
  // does not move the Body itself.
  Body& b = *body;
  L.bodies.push_back(std::move(body));
  if (!b.camera || b.serial.empty()) return;
  // A lost session whose body is back.
  std::shared_ptr<Session> lost;
  {
    std::lock_guard<std::mutex> g(L.m);
    // The shared_ptr copy lets reattach run after m is released, which it must, since reattach
    // takes m itself. If two lost sessions share the serial, the one with the higher handle is
    // taken.
    for (auto& [h, s] : L.sessions)
      if (s->state == SessionState::Lost && s->serial == b.serial) lost = s;
  }
  if (lost) reattach(b, *lost);
}

// Lists the USB cameras libgphoto2 detects: port path to model.
std::vector<std::pair<std::string, std::string>> detectUsb() {
  Layer& L = Layer::get();
  std::vector<std::pair<std::string, std::string>> found;
  GPPortInfoList* ports = makePorts();
  CameraList* list = makeList();
  if (ports && list && GP(gp_abilities_list_detect(L.abilities, ports, list, L.ctx)) >= GP_OK) {
    int n = GP(gp_list_count(list));
    for (int i = 0; i < n; ++i) {
      const char* model = nullptr;
      const char* path = nullptr;
      if (GP(gp_list_get_name(list, i, &model)) < GP_OK || GP(gp_list_get_value(list, i, &path)) < GP_OK)
        continue;
      // Both strings belong to the list, so they are copied into the result before dropList. In
      // libgphoto2's detection list the name is the model and the value is the port path.
      if (model && path) found.emplace_back(path, model);
    }
  }
  dropList(list);
  dropPorts(ports);
  return found;
}

}  // namespace

Body* bodyBySerial(const std::string& serial) {
  for (auto& b : Layer::get().bodies)
    if (b->camera && b->serial == serial) return b.get();
  return nullptr;
}

// Runs a whole detection, so it is meant for the failure path and not for each call. A detection
// that fails finds nothing and reads as "not listed".
bool stillListed(const std::string& port) {
  for (const auto& [path, model] : detectUsb())
    if (path == port) return true;
  return false;
}

// Destroys the body: the reference, and any pointer to it, is dead on return. The session is not
// told; a caller that needs that goes through afterFailure or sets the state itself.
void dropBody(Body& body) {
  Layer& L = Layer::get();
  if (body.camera) dropCamera(body.camera, L.ctx, true);
  body.camera = nullptr;
  if (body.network) (void)restoreInput();
  L.bodies.erase(std::remove_if(L.bodies.begin(), L.bodies.end(),
                                [&](const std::unique_ptr<Body>& b) { return b.get() == &body; }),
                 L.bodies.end());
}

void pollBodies() {
  Layer& L = Layer::get();
  if (!detectionDue()) return;
  // Network bodies keep seen set, because USB detection does not list them. They are let go when a
  // call on them fails with a link error, not by the sweep below.
  for (auto& b : L.bodies)
    if (!b->network) b->seen = false;
  std::set<std::string> listed;
  for (const auto& [path, model] : detectUsb()) {
    listed.insert(path);
    if (Body* b = bodyByPort(path)) {
      b->seen = true;
      // An open body needs nothing, and one that failed for a reason other than being claimed is
      // left alone until its port leaves the list. Only a claimed one goes on to be dropped and
      // opened afresh.
      if (b->camera || b->openResult != GP_ERROR_IO_USB_CLAIM) continue;
      dropBody(*b);  // held by another program at the last look: try again
    }
    if (foreignPorts().count(path)) continue;
    CameraAbilities a;
    if (!lookupModel(model.c_str(), &a)) continue;
    if (!mayBeSony(a)) {
      foreignPorts().insert(path);
      continue;
    }
    auto body = openBody(path, a, false);
    if (!body) {
      foreignPorts().insert(path);
      continue;
    }
    adopt(std::move(body));
  }
  // A port leaves the set once detection no longer lists it, so a Sony body that later appears
  // under the same path gets its chance.
  for (auto it = foreignPorts().begin(); it != foreignPorts().end();)
    it = listed.count(*it) ? std::next(it) : foreignPorts().erase(it);

  std::vector<std::string> network;
  {
    // Copied so that m is free during the loop: opening a network body can take long, and adopt
    // takes m itself.
    std::lock_guard<std::mutex> g(L.m);
    network = L.networkCameras;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& path : network) {
    if (bodyByPort(path)) continue;
    auto& tried = networkTried()[path];
    if (now < tried) continue;
    // Set before the attempt, so a failed one counts too. After a try at 10 s, polls at 11 s and
    // 12 s skip this path and one at 13 s tries again.
    tried = now + kNetworkRetry;
    CameraAbilities a;
    if (!lookupModel("PTP/IP Camera", &a)) continue;
    auto body = openBody(path, a, true);
    // Unlike a USB body, one that failed to open is not kept. With no body on its path,
    // detectionDue goes on reporting the camera as awaited. The failed body never reaches
    // dropBody, so input is restored here.
    if (body && body->camera) adopt(std::move(body));
    else if (body) (void)restoreInput();
  }

  // Bodies gone from the bus: a session learns of the loss, the rest go.
  std::vector<Body*> gone;
  for (auto& b : L.bodies)
    if (!b->seen) gone.push_back(b.get());
  for (Body* b : gone) {
    // afterFailure looks at the bus again for a USB body, so one missed by a single detection
    // keeps its session.
    if (b->session) afterFailure(*b, GP_ERROR_IO_USB_FIND);
    else dropBody(*b);
  }
  publishEntries();
}

// Builds the list from the thread's own bodies without m, then swaps it in under m, so enumerate
// sees either the old list or the new one, whole.
void publishEntries() {
  Layer& L = Layer::get();
  std::vector<Entry> entries;
  for (auto& b : L.bodies) {
    const bool busy = b->openResult == GP_ERROR_IO_USB_CLAIM;
    // A busy body is listed with status 0 and an empty model and serial, an open one with status
    // 1. Bodies that failed in another way are left out.
    if (!b->camera && !busy) continue;
    Entry e;
    e.model = b->model;
    e.serial = b->serial;
    e.pid = b->pid;
    e.adaptor = b->network ? "Network" : "USB";
    e.status = busy ? 0 : 1;
    entries.push_back(std::move(e));
  }
  std::lock_guard<std::mutex> g(L.m);
  L.entries = std::move(entries);
}

// ---- What callers hold ------------------------------------------------------

namespace {

// What callers read about one camera, either inside an EnumList or standalone from createInfo. The
// getters return pointers into the object's own strings, so these die with it, and the has flags
// let an absent text come back as null instead of "".
class CameraInfo final : public ICrCameraObjectInfo, public Owned {
 public:
  std::string name, model, adaptor, id;
  bool hasName = false, hasModel = false, hasAdaptor = false;
  std::uint16_t pid = 0;
  std::uint32_t idType = 1, status = 1, pairing = 0, ssh = 0;
  bool standalone = false;

  void Release() override;
  const char* GetName() const override { return hasName ? name.c_str() : nullptr; }
  const char* GetModel() const override { return hasModel ? model.c_str() : nullptr; }
  std::uint16_t GetUsbPid() const override { return pid; }
  const std::uint8_t* GetId() const override { return reinterpret_cast<const std::uint8_t*>(id.data()); }
  std::uint32_t GetIdSize() const override { return static_cast<std::uint32_t>(id.size()); }
  std::uint32_t GetIdType() const override { return idType; }
  std::uint32_t GetConnectionStatus() const override { return status; }
  const char* GetAdaptorName() const override { return hasAdaptor ? adaptor.c_str() : nullptr; }
  std::uint32_t GetPairingNecessity() const override { return pairing; }
  std::uint32_t GetSshSupport() const override { return ssh; }
};

class EnumList final : public ICrEnumCameraObjectInfo, public Owned {
 public:
  std::vector<std::unique_ptr<CameraInfo>> entries;
  std::uint32_t GetCount() const override { return static_cast<std::uint32_t>(entries.size()); }
  // The entry stays the list's property: it is destroyed when the list is released, and its own
  // Release does nothing. An index past the end gives null.
  const ICrCameraObjectInfo* GetCameraObjectInfo(std::uint32_t index) const override {
    return index < entries.size() ? entries[index].get() : nullptr;
  }
  void Release() override {
    Layer& L = Layer::get();
    // Declared before the lock, so it is destroyed after it: this object is deleted once m is
    // free. Nothing may touch its members after the move below.
    std::unique_ptr<Owned> gone;
    std::lock_guard<std::mutex> g(L.m);
    // The cast must give the same pointer type that enumerate used as the key. With two base
    // classes the object's addresses as one base and as the other can differ, and the map compares
    // raw addresses.
    auto it = L.owned.find(static_cast<const ICrEnumCameraObjectInfo*>(this));
    if (it == L.owned.end()) return;
    gone = std::move(it->second);
    L.owned.erase(it);
  }
};

void CameraInfo::Release() {
  if (!standalone) return;  // entries belong to their list
  Layer& L = Layer::get();
  std::unique_ptr<Owned> gone;
  std::lock_guard<std::mutex> g(L.m);
  // Same rule as for the list: the key is the address as ICrCameraObjectInfo, which is how
  // createInfo stored it.
  auto it = L.owned.find(static_cast<const ICrCameraObjectInfo*>(this));
  if (it == L.owned.end()) return;
  gone = std::move(it->second);
  L.owned.erase(it);
}

}  // namespace

std::string serialOfInfo(ICrCameraObjectInfo* info) {
  // The cast succeeds only for this layer's own objects, from enumerate or createInfo. Another
  // implementation of the interface, or null, gives an empty serial.
  auto* ci = dynamic_cast<CameraInfo*>(info);
  return ci ? ci->id : std::string();
}

CrError enumerate(ICrEnumCameraObjectInfo** out) {
  if (!out) return CrError_InvalidParameter;
  Layer& L = Layer::get();
  auto list = std::make_unique<EnumList>();
  std::lock_guard<std::mutex> g(L.m);
  if (!L.up) return CrError_NotInitialised;
  // Copies what the last poll published and does not touch the bus, so the caller's list stays as
  // it is when cameras come or go. With no cameras it still returns a list, with count 0.
  for (const Entry& e : L.entries) {
    auto info = std::make_unique<CameraInfo>();
    info->name = info->model = e.model;
    info->hasName = info->hasModel = true;
    info->adaptor = e.adaptor;
    info->hasAdaptor = true;
    info->pid = e.pid;
    info->id = e.serial;
    info->status = e.status;
    list->entries.push_back(std::move(info));
  }
  // Taken before the move, which leaves list null. From here L.owned holds the object until the
  // caller's Release.
  ICrEnumCameraObjectInfo* result = list.get();
  L.owned[result] = std::move(list);
  *out = result;
  return CrError_None;
}

ICrCameraObjectInfo* createInfo(const char* name, const char* model, std::uint16_t usbPid,
                                const std::uint8_t* id, std::uint32_t idSize, std::uint32_t idType,
                                std::uint32_t connectionStatus, const char* adaptorName,
                                std::uint32_t pairingNecessity, std::uint32_t sshSupport) {
  auto info = std::make_unique<CameraInfo>();
  info->standalone = true;
  // Each flag records whether the pointer was given, so a null name stays null in GetName while ""
  // stays an empty string.
  if ((info->hasName = name != nullptr)) info->name = name;
  if ((info->hasModel = model != nullptr)) info->model = model;
  if ((info->hasAdaptor = adaptorName != nullptr)) info->adaptor = adaptorName;
  info->pid = usbPid;
  // Copied by length, as the bytes need no terminator. connect compares them exactly with a body's
  // serial, which has lost its leading zeros: an id of "00123" would not find the body "123".
  if (id && idSize) info->id.assign(reinterpret_cast<const char*>(id), idSize);
  info->idType = idType;
  info->status = connectionStatus;
  info->pairing = pairingNecessity;
  info->ssh = sshSupport;
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  ICrCameraObjectInfo* out = info.get();
  L.owned[out] = std::move(info);
  return out;
}

}  // namespace crgp::detail
