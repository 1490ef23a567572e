/*
 * Walks the USB device list through its own libusb context, looking for a Sony device whose active
 * configuration has a still-image interface with both bulk endpoints, and sends that interface a
 * PTP CloseSession. The outer walk picks devices by vendor id; tryInterface does the claim and the
 * transfers, and its true result ends both loops.
 */
#include "ptp.h"

#include <cstdint>

#include <libusb.h>

#include "wire.h"

namespace dwellan {

namespace {

constexpr std::uint16_t kSonyVendorId = 0x054C;
constexpr std::uint8_t kStillImageClass = 6;
constexpr unsigned kTransferTimeoutMs = 2000;

// Length 12, command block, CloseSession (0x1003), transaction 1; little-endian.
unsigned char kCloseSession[12] = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00,
                                   0x03, 0x10, 0x01, 0x00, 0x00, 0x00};

// Tries one interface; true when it was claimed (and so the search ends).
bool tryInterface(libusb_device* dev, const libusb_interface& iface) {
  if (iface.num_altsetting < 1 || iface.altsetting == nullptr) return false;
  const libusb_interface_descriptor& alt = iface.altsetting[0];
  if (alt.bInterfaceClass != kStillImageClass) return false;
  int epIn = -1, epOut = -1;
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
    // The low two bits of bmAttributes are the transfer type; a PTP interface also has an
    // interrupt endpoint for events, which must not be taken for a data pipe.
    if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
    if (ep.bEndpointAddress & 0x80) epIn = ep.bEndpointAddress;
    else epOut = ep.bEndpointAddress;
  }
  if (epIn < 0 || epOut < 0) return false;

  libusb_device_handle* handle = nullptr;
  if (libusb_open(dev, &handle) != 0 || handle == nullptr) return false;
  if (libusb_claim_interface(handle, alt.bInterfaceNumber) != 0) {
    libusb_close(handle);
    return false;
  }
  int sent = 0;
  (void)libusb_bulk_transfer(handle, static_cast<unsigned char>(epOut), kCloseSession,
                             sizeof kCloseSession, &sent, kTransferTimeoutMs);
  // Takes the reply off the bulk-in pipe so that it does not wait there for the next reader; its
  // content is not looked at. Each transfer may wait 2000 ms, so a silent body can hold the caller
  // for about 4 seconds.
  unsigned char answer[64];
  int got = 0;
  (void)libusb_bulk_transfer(handle, static_cast<unsigned char>(epIn), answer, sizeof answer,
                             &got, kTransferTimeoutMs);
  (void)libusb_release_interface(handle, alt.bInterfaceNumber);
  wireLog("info", "cleared any stale PTP session before connecting");
  libusb_close(handle);
  return true;
}

}  // namespace

void clearStalePtpSession() {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) {
    libusb_exit(ctx);
    return;
  }
  bool done = false;
  for (ssize_t i = 0; i < count && !done; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
    if (desc.idVendor != kSonyVendorId) continue;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || config == nullptr) continue;
    for (int f = 0; f < config->bNumInterfaces && !done; ++f) {
      done = tryInterface(dev, config->interface[f]);
    }
    libusb_free_config_descriptor(config);
  }
  // The 1 also drops the list's reference on each device; this has to come before libusb_exit ends
  // the context.
  if (list) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

}  // namespace dwellan
