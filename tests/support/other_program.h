// Another program on the USB bus (gvfs's gphoto2 monitor, the PTP daemon,
// another libgphoto2 program) holding a body: its own libusb context, a
// handle on the first device of a vendor, and that device's interface 0
// claimed until `letGo`.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace testsupport {

class OtherProgram {
 public:
  // Holds the first device of `vendor`; `holds()` tells whether it does.
  explicit OtherProgram(std::uint16_t vendor) {
    if (libusb_init(&ctx_) != 0) return;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && !handle_; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor && libusb_open(list[i], &handle_) != 0)
        handle_ = nullptr;
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    if (handle_ && libusb_claim_interface(handle_, 0) != 0) letGo();
  }
  ~OtherProgram() { letGo(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  bool holds() const { return handle_ != nullptr; }

  // Releases the interface and closes the device; true when the release
  // succeeded.
  bool letGo() {
    bool released = false;
    if (handle_) {
      released = libusb_release_interface(handle_, 0) == 0;
      libusb_close(handle_);
      handle_ = nullptr;
    }
    if (ctx_) libusb_exit(ctx_);
    ctx_ = nullptr;
    return released;
  }

 private:
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

}  // namespace testsupport
