/*
 * Implements a set of libusb calls against an in-memory bus, so that code using libusb can run
 * with no hardware. A test loads device descriptions through reset, and the libusb_ functions then
 * answer from them, returning the failures each description asks for. All state sits in one Bus,
 * and every libusb_ function holds its lock while running. Successful claims and every bulk
 * transfer are logged for later inspection, while outstanding shows what has been acquired but not
 * given back.
 */
#include "fakeusb.h"

#include <libusb.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

struct libusb_context {
  int unused = 0;
};
struct libusb_device {
  int index = 0;
};
struct libusb_device_handle {
  int index = 0;
};

namespace fakeusb {
namespace {

// Owns the memory behind one configuration descriptor. libusb descriptors point to each other with
// raw pointers, so these vectors must stay alive and unresized for as long as the caller holds the
// config.
struct ConfigHolder {
  std::unique_ptr<libusb_config_descriptor> config;
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

struct Bus {
  std::mutex lock;
  bool initFails = false;
  std::vector<Device> devices;
  // Held by pointer so a device's address, which callers receive, does not change as the vector
  // grows.
  std::vector<std::unique_ptr<libusb_device>> deviceObjects;
  std::vector<Transfer> transfers;
  std::vector<Claim> claims;
  std::map<libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> configs;
  std::set<libusb_device_handle*> handles;
  // Unlike configs and handles, these have no container to take a size from, so they are counted
  // by hand.
  int contexts = 0, lists = 0, claimed = 0;
};

Bus& bus() {
  static Bus b;
  return b;
}

}  // namespace

// Starts a new scenario and zeroes all bookkeeping. Device, handle and config pointers obtained
// earlier are freed here and must not be used afterwards.
void reset(std::vector<Device> devices, bool initFails) {
  Bus& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  b.initFails = initFails;
  b.devices = std::move(devices);
  b.deviceObjects.clear();
  for (std::size_t i = 0; i < b.devices.size(); ++i) {
    b.deviceObjects.push_back(std::make_unique<libusb_device>());
    // The index ties the opaque device back to its description in devices; handles copy it when
    // opened.
    b.deviceObjects.back()->index = static_cast<int>(i);
  }
  b.transfers.clear();
  b.claims.clear();
  b.configs.clear();
  for (auto* h : b.handles) delete h;
  b.handles.clear();
  b.contexts = b.lists = b.claimed = 0;
}

// Returns the live log, not a copy: later transfers append to it and reset empties it.
const std::vector<Transfer>& transfers() { return bus().transfers; }
const std::vector<Claim>& claims() { return bus().claims; }

Outstanding outstanding() {
  Bus& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  return {b.contexts, b.lists, static_cast<int>(b.configs.size()),
          static_cast<int>(b.handles.size()), b.claimed};
}

// Builds an interface with one alternate setting of class 6 (still image): two bulk endpoints
// (attribute 2) and an interrupt one (3) fixed at 0x83. The in address needs bit 0x80 set, because
// libusb_bulk_transfer reads the direction from it.
Interface stillImageInterface(std::uint8_t number, std::uint8_t in, std::uint8_t out) {
  Interface i;
  i.number = number;
  i.alts.push_back(AltSetting{6, {{in, 2}, {out, 2}, {0x83, 3}}});
  return i;
}

}  // namespace fakeusb

using fakeusb::bus;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  // A failed init leaves ctx unwritten and counts nothing, so no exit is owed.
  if (b.initFails) return LIBUSB_ERROR_OTHER;
  *ctx = new libusb_context;
  ++b.contexts;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  delete ctx;
  --b.contexts;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  auto** out = new libusb_device*[b.deviceObjects.size() + 1];
  for (std::size_t i = 0; i < b.deviceObjects.size(); ++i) out[i] = b.deviceObjects[i].get();
  // The list ends in a null that the return value leaves out: two devices give three slots and a
  // result of 2.
  out[b.deviceObjects.size()] = nullptr;
  *list = out;
  ++b.lists;
  return static_cast<ssize_t>(b.deviceObjects.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  // Only the array goes; the devices belong to the bus until the next reset.
  delete[] list;
  --b.lists;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  const fakeusb::Device& d = b.devices.at(static_cast<std::size_t>(dev->index));
  if (d.descriptorFails) return LIBUSB_ERROR_IO;
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  desc->bNumConfigurations = 1;
  return 0;
}

// Translates the described interfaces into linked libusb structures. The caller gets a pointer
// into a ConfigHolder kept in configs, and libusb_free_config_descriptor uses that same pointer as
// the key to release it.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    libusb_config_descriptor** config) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  const fakeusb::Device& d = b.devices.at(static_cast<std::size_t>(dev->index));
  if (d.configFails) return LIBUSB_ERROR_NOT_FOUND;
  auto h = std::make_unique<fakeusb::ConfigHolder>();
  h->config = std::make_unique<libusb_config_descriptor>();
  std::memset(h->config.get(), 0, sizeof(libusb_config_descriptor));
  std::size_t n = d.interfaces.size();
  h->alts.resize(n);
  h->endpoints.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& fi = d.interfaces[i];
    h->endpoints[i].resize(fi.alts.size());
    for (std::size_t a = 0; a < fi.alts.size(); ++a) {
      for (const auto& e : fi.alts[a].endpoints) {
        libusb_endpoint_descriptor ed{};
        ed.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ed.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ed.bEndpointAddress = e.address;
        ed.bmAttributes = e.attributes;
        ed.wMaxPacketSize = 512;
        h->endpoints[i][a].push_back(ed);
      }
      libusb_interface_descriptor id{};
      id.bLength = LIBUSB_DT_INTERFACE_SIZE;
      id.bDescriptorType = LIBUSB_DT_INTERFACE;
      id.bInterfaceNumber = fi.number;
      id.bAlternateSetting = static_cast<std::uint8_t>(a);
      id.bNumEndpoints = static_cast<std::uint8_t>(fi.alts[a].endpoints.size());
      id.bInterfaceClass = fi.alts[a].interfaceClass;
      // Taken only once the endpoint list is full, since push_back may reallocate and leave an
      // earlier pointer dangling.
      id.endpoint = h->endpoints[i][a].empty() ? nullptr : h->endpoints[i][a].data();
      h->alts[i].push_back(id);
    }
  }
  h->interfaces.resize(n);
  // A second pass for the same reason: alts must have stopped growing before its addresses are
  // stored.
  for (std::size_t i = 0; i < n; ++i) {
    h->interfaces[i].altsetting = h->alts[i].empty() ? nullptr : h->alts[i].data();
    h->interfaces[i].num_altsetting = static_cast<int>(h->alts[i].size());
  }
  h->config->bNumInterfaces = static_cast<std::uint8_t>(n);
  h->config->interface = h->interfaces.empty() ? nullptr : h->interfaces.data();
  *config = h->config.get();
  // std::move is only a cast, so h is still valid when the key is read from it.
  b.configs[h->config.get()] = std::move(h);
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  b.configs.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  if (b.devices.at(static_cast<std::size_t>(dev->index)).openFails) return LIBUSB_ERROR_ACCESS;
  auto* h = new libusb_device_handle;
  h->index = dev->index;
  b.handles.insert(h);
  *handle = h;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  // A handle no longer in the set is ignored, so closing twice does not delete twice. Claims are
  // left alone, so an interface never released still shows in outstanding.
  if (b.handles.erase(handle)) delete handle;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int number) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  const auto& d = b.devices.at(static_cast<std::size_t>(handle->index));
  // A refused claim is neither logged nor counted.
  if (d.claimFails.count(static_cast<std::uint8_t>(number))) return LIBUSB_ERROR_BUSY;
  b.claims.push_back({handle->index, number});
  ++b.claimed;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  --b.claimed;
  return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  auto& b = bus();
  std::lock_guard<std::mutex> l(b.lock);
  fakeusb::Transfer t;
  t.device = handle->index;
  t.endpoint = endpoint;
  t.length = length;
  t.timeoutMs = timeout;
  // Only outgoing data is copied, as an IN buffer holds nothing meaningful yet.
  if (!(endpoint & 0x80)) t.data.assign(data, data + length);
  // Logged before the result is looked up, so failed transfers appear too. The timeout is recorded
  // but never waited for.
  b.transfers.push_back(std::move(t));
  int result = b.devices.at(static_cast<std::size_t>(handle->index)).transferResult;
  if (transferred) *transferred = result == 0 ? ((endpoint & 0x80) ? 12 : length) : 0;
  // Any IN endpoint gets this same reply, whatever was sent before. Fields are little-endian:
  // length 12, type 3, code 0x2001 stored as 01 20, then transaction ID 1.
  if (result == 0 && (endpoint & 0x80) && length >= 12) {
    // A PTP response container: OK (0x2001) to CloseSession.
    const unsigned char ok[12] = {0x0C, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0};
    std::memcpy(data, ok, 12);
  }
  return result;
}

}  // extern "C"
