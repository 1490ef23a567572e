// Simulated camera bodies that speak PTP, for an unmodified libgphoto2.
//
// A body knows nothing of the link that carries it: a transport (the PTP/IP
// server, the stand-in libusb) turns its own framing into Operation and
// Reply, and pulls the body's events. One Rig holds the world's bodies (the
// "canon" and "sony" sections of the same world file the SDK stand-ins
// read), serves the control socket and writes the final report.
//
// Threads: every member of Body and Rig may be called from any thread; they
// lock inside. Listeners are called with no lock of theirs held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ptpsim {

// One operation request from the host (USB command container, PTP/IP
// Operation Request).
struct Operation {
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0;
  std::vector<std::uint32_t> params;  // up to five
};

// What the body answers to one operation.
struct Reply {
  std::uint16_t code = 0x2001;  // response code (2001 OK)
  std::vector<std::uint32_t> params;
  // The body's data phase to the host, when it has one.
  std::optional<std::string> data;
  // A link cut in the middle of this data phase: the transport sends this
  // many bytes of it, then the link is gone (the body has been unplugged).
  std::optional<std::size_t> cutAfter;
};

// One event for the interrupt endpoint (USB) or the event channel (PTP/IP).
struct Event {
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0xFFFFFFFF;
  std::vector<std::uint32_t> params;  // up to three
};

// What a USB device list shows of a body.
struct UsbIdentity {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcdDevice = 0x0100;
  std::string manufacturer, productName, serial;
  std::uint8_t bus = 0;      // from the world "port" ("usb 20/1": bus 20)
  std::uint8_t address = 0;  // changes with a replug, as on real USB
};

class Body {
 public:
  virtual ~Body() = default;

  // The name the control socket knows it by: a Canon body's "port", a Sony
  // body's "id".
  virtual std::string name() const = 0;
  virtual std::string maker() const = 0;  // "canon" or "sony"
  virtual UsbIdentity usb() const = 0;

  // Plugged in and powered. A transport's connection belongs to one
  // generation of the link; every plug starts a new one.
  virtual bool present() const = 0;
  virtual std::uint64_t generation() const = 0;
  // The link's pace in bytes per second ("linkMBps"); 0: unpaced.
  virtual double linkBytesPerSecond() const = 0;

  // Whether the host sends a data phase with this operation (USB: the data
  // container that follows the command container).
  virtual bool hostSendsData(const Operation& op) const = 0;
  // Runs one operation; `hostData` is the host's data phase (empty when it
  // has none). Injected failures and delays ("fail", "slow") apply here; a
  // slow operation blocks the calling thread as a slow body would.
  virtual Reply perform(const Operation& op, std::string_view hostData) = 0;

  // The oldest event not yet taken.
  virtual std::optional<Event> takeEvent() = 0;

  // The host's link closed or was reset (socket closed, device closed): an
  // open session ends, as on a real body.
  virtual void hostGone() = 0;
};

class Rig {
 public:
  // TETHER_SIM_WORLD (unset: the default world), TETHER_SIM_CONTROL and
  // TETHER_SIM_REPORT exactly as the SDK stand-ins read them. nullptr with a
  // reason when the world cannot be read.
  static std::unique_ptr<Rig> fromEnvironment(std::string* error);
  static std::unique_ptr<Rig> fromWorld(const nlohmann::json& world, std::string* error);
  // Stops the control socket and writes the report.
  virtual ~Rig() = default;

  // The bodies on the bus now (plugged in and powered).
  virtual std::vector<std::shared_ptr<Body>> bodies() const = 0;

  // Called when anything a transport waits for changes: a body plugged,
  // unplugged or powered off, an event queued. Returns an id for removal.
  virtual int addListener(std::function<void()> changed) = 0;
  virtual void removeListener(int id) = 0;

  // One control request, as the socket serves it.
  virtual nlohmann::json control(const nlohmann::json& request) = 0;

  // The transport's own figures, merged into "stats" and the final report
  // (the stand-in libusb: devices opened and closed, interfaces claimed and
  // released, transfers outstanding).
  virtual void setTransportStats(std::function<nlohmann::json()> stats) = 0;
};

}  // namespace ptpsim
