// Detection, polled: libgphoto2 has no hot-plug callback and never detects
// network bodies. Only Canon bodies are kept: Canon's USB vendor id in
// libgphoto2's model table, or a body it knows only as a generic PTP camera
// whose device info names Canon (asked once per port). A body of another
// maker is never announced, opened or claimed.
#include <algorithm>
#include <cstring>
#include <set>

#include "Internal.h"

namespace edgp {

int initCamera(Layer& l, const std::string& model, const std::string& port, Camera** out);

namespace {

constexpr int kCanonVendor = 0x04a9;
constexpr const char* kGenericPtp = "USB PTP Class Camera";

struct Found {
  std::string model;
  std::string port;
};

// Reloads the port list (a body plugged in since the last load is only seen
// then) and lists what libgphoto2 detects on USB.
std::vector<Found> detectUsb(Layer& l) {
  GPPortInfoList* ports = nullptr;
  if (GP(gp_port_info_list_new, &ports) != GP_OK) return {};
  made(GpKind::PortList, ports);
  GP(gp_port_info_list_load, ports);
  freed(GpKind::PortList, l.ports);
  GP(gp_port_info_list_free, l.ports);
  l.ports = ports;

  std::vector<Found> out;
  CameraList* list = newList();
  if (!list) return out;
  if (GP(gp_abilities_list_detect, l.abilities, l.ports, list, l.context) >= GP_OK) {
    const int n = GP(gp_list_count, list);
    for (int i = 0; i < n; ++i) {
      const char* name = nullptr;
      const char* value = nullptr;
      GP(gp_list_get_name, list, i, &name);
      GP(gp_list_get_value, list, i, &value);
      // "usb:" alone is libgphoto2's generic port, listed when the port
      // list was loaded while no camera was on the bus: a body plugged in
      // between the two is detected there, and is taken at the next poll
      // under its own bus and address instead.
      if (name && value && std::strncmp(value, "usb:", 4) == 0 && value[4] != '\0') out.push_back({name, value});
    }
  }
  freeList(list);
  return out;
}

// Opens a generic PTP body once and reads whom its device info names.
bool genericIsCanon(Layer& l, const Found& f) {
  Camera* camera = nullptr;
  if (initCamera(l, f.model, f.port, &camera) != GP_OK) {
    freeCamera(camera);
    return false;
  }
  bool canon = false;
  CameraWidget* widget = nullptr;
  if (GP(gp_camera_get_single_config, camera, "manufacturer", &widget, l.context) == GP_OK) {
    made(GpKind::Widget, widget);
    const char* value = nullptr;
    if (GP(gp_widget_get_value, widget, &value) == GP_OK && value)
      canon = std::strstr(value, "Canon") != nullptr;
    freeWidget(widget);
  }
  GP(gp_camera_exit, camera, l.context);
  freeCamera(camera);
  return canon;
}

bool isCanon(Layer& l, const Found& f) {
  const int at = GP(gp_abilities_list_lookup_model, l.abilities, f.model.c_str());
  if (at < 0) return false;
  CameraAbilities a;
  if (GP(gp_abilities_list_get_abilities, l.abilities, at, &a) != GP_OK) return false;
  if (a.usb_vendor == kCanonVendor) return true;
  if (f.model != kGenericPtp) return false;
  {
    Lock lk(l.m);
    if (auto it = l.canonPorts.find(f.port); it != l.canonPorts.end()) return it->second;
  }
  const bool canon = genericIsCanon(l, f);
  Lock lk(l.m);
  l.canonPorts[f.port] = canon;
  return canon;
}

}  // namespace

void detect(Layer& l) {
  std::vector<Found> canon;
  std::set<std::string> detected;
  for (const Found& f : detectUsb(l)) {
    detected.insert(f.port);
    if (isCanon(l, f)) canon.push_back(f);
  }
  std::vector<std::string> network;
  {
    Lock lk(l.m);
    network = l.network;
  }
  for (const std::string& port : network) canon.push_back({"PTP/IP Camera", port});

  std::vector<std::shared_ptr<Body>> gone;
  {
    Lock lk(l.m);
    std::vector<std::shared_ptr<Body>> now;
    std::set<std::string> seen;
    for (const Found& f : canon) {
      if (!seen.insert(f.port).second) continue;
      std::shared_ptr<Body> body;
      for (const auto& b : l.bodies)
        if (b->port == f.port && b->model == f.model && !b->lost) body = b;
      if (!body) {
        body = std::make_shared<Body>();
        body->port = f.port;
        body->model = f.model;
        body->transport = f.port.rfind("ptpip:", 0) == 0 ? "ptpip" : "usb";
        enqueue(l, Event{Event::Kind::CameraAdded, body, 0, 0, nullptr, nullptr});
      }
      now.push_back(body);
    }
    for (const auto& b : l.bodies)
      if (std::find(now.begin(), now.end(), b) == now.end()) gone.push_back(b);
    l.bodies = std::move(now);
    // Ports no longer seen are asked again when they come back.
    std::erase_if(l.canonPorts, [&](const auto& entry) { return !detected.count(entry.first); });
  }
  for (const auto& b : gone) {
    if (b->camera) {
      markLost(l, b);
    } else {
      Lock lk(l.m);
      b->present = false;
    }
  }
}

bool stillThere(Layer& l, const Body& b) {
  if (b.transport != "usb") return false;
  for (const Found& f : detectUsb(l))
    if (f.port == b.port) return true;
  return false;
}

}  // namespace edgp
