// The PTP body engine: what every simulated body shares whatever its maker.
// An object store (storages, folders, files whose bytes are made on demand),
// the standard operations, the event queue, injected faults and the link's
// pace. A personality (Canon EOS, Sony Alpha) derives from Engine, adds its
// operations in run() and its device info.
//
// Memory stays bounded whatever the host does (the caps below): a host that
// never downloads, never drains events or leaves in the middle of a transfer
// leaves nothing behind that grows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ptpsim/pack.h"
#include "ptpsim/ptpsim.h"
#include "sim/accounting.h"
#include "sim/jpeg.h"

namespace ptpsim::detail {

using json = nlohmann::json;

// Response codes.
namespace rc {
constexpr std::uint16_t OK = 0x2001;
constexpr std::uint16_t GeneralError = 0x2002;
constexpr std::uint16_t SessionNotOpen = 0x2003;
constexpr std::uint16_t OperationNotSupported = 0x2005;
constexpr std::uint16_t ParameterNotSupported = 0x2006;
constexpr std::uint16_t InvalidStorageID = 0x2008;
constexpr std::uint16_t InvalidObjectHandle = 0x2009;
constexpr std::uint16_t DevicePropNotSupported = 0x200A;
constexpr std::uint16_t StoreNotAvailable = 0x2013;
constexpr std::uint16_t DeviceBusy = 0x2019;
constexpr std::uint16_t InvalidDevicePropValue = 0x201C;
constexpr std::uint16_t InvalidParameter = 0x201D;
constexpr std::uint16_t SessionAlreadyOpen = 0x201E;
constexpr std::uint16_t AccessDenied = 0x200F;
constexpr std::uint16_t CanonNotReady = 0xA102;  // OBJECT_NOTREADY
}  // namespace rc

// Object formats.
namespace ofc {
constexpr std::uint16_t Undefined = 0x3000;
constexpr std::uint16_t Association = 0x3001;
constexpr std::uint16_t Jpeg = 0x3801;
constexpr std::uint16_t Cr3 = 0xB108;
constexpr std::uint16_t Heif = 0xB10B;
}  // namespace ofc

// The caps that keep a body's memory flat.
constexpr std::size_t kMaxHostObjects = 16;       // captures waiting in the body's RAM for the host
constexpr std::size_t kMaxEvents = 64;            // events not yet taken by the transport
constexpr std::size_t kCacheFiles = 4;            // files whose bytes are kept made
constexpr std::size_t kCacheBytes = 96u << 20;    // and at most this many bytes of them
constexpr std::size_t kDefaultKeptCaptures = 1000;  // captured files kept on the card (oldest go)

struct Object {
  std::uint32_t handle = 0;
  std::uint32_t storage = 0;  // 0: in the body's RAM only (a capture for the host)
  std::uint32_t parent = 0;   // 0: at the storage's root
  std::uint16_t format = ofc::Undefined;
  std::string name;
  std::string path;  // below the storage, as the world file writes it
  std::uint64_t size = 0;
  std::uint32_t time = 0;
  std::uint32_t group = 0;
  bool folder = false;
  bool captured = false;
  // A photo made by a release: its bytes are made again from this.
  std::optional<sim::JpegSpec> picture;
  int width = 0, height = 0;
};

struct Storage {
  std::uint32_t id = 0;
  std::string label;
  std::uint64_t capacity = 64ull << 30;
};

// A fault armed for an operation: "fail" answers `code`, "slow" waits `ms`
// before running it; each for the next `times` calls.
struct Armed {
  std::uint32_t value = 0;
  int times = 0;
};

class Engine : public Body {
 public:
  Engine();
  // Finishes the photos still being developed.
  ~Engine() override;
  // Runs the jobs left and ends the worker: a personality's destructor calls
  // it before its own members go, and the rig when it ends.
  void stopDeveloping();

  // ---- Body
  std::string name() const override;
  UsbIdentity usb() const override;
  bool present() const override;
  std::uint64_t generation() const override;
  double linkBytesPerSecond() const override;
  bool hostSendsData(const Operation& op) const override;
  Reply perform(const Operation& op, std::string_view hostData) override;
  std::optional<Event> takeEvent() override;
  void hostGone() override;

  // ---- for the Rig
  // Called (without the body's lock) when a transport has something new to
  // wait for: an event queued, the body plugged, unplugged or cut.
  void setNotify(std::function<void()> notify);
  // Plugs the body in again (a new link generation) or takes it off the bus.
  void setPresent(bool present);
  // A control op the personality knows ("shutter", "set", "card", ...);
  // nullopt: not one of its ops.
  virtual std::optional<json> control(const std::string& op, const json& req) = 0;
  // Re-reads the world entry of the body (a "plug" of a body of this name).
  virtual bool configure(const json& body, std::string* error) = 0;
  // Injected faults; `op` names an operation by code or name.
  bool arm(const std::string& kind, const std::string& op, std::uint32_t value, int times,
           std::string* error);
  // The link goes after `afterBytes` bytes of the next data phase longer
  // than that; the body is then off the bus until plugged in again.
  void armCut(std::size_t afterBytes);
  // Calls per operation name, for "stats".
  void countInto(sim::Accounting& accounting) const;
  // The operation code a name or "0x9116" stands for.
  std::optional<std::uint16_t> operationCode(const std::string& text) const;

 protected:
  using Lock = std::unique_lock<std::mutex>;

  // Runs one operation of an open session (or GetDeviceInfo / OpenSession),
  // under the lock. The personality's own operations first, then standard().
  virtual Reply run(const Operation& op, std::string_view data) = 0;
  // Operations whose data phase comes from the host.
  virtual bool receivesData(std::uint16_t code) const = 0;
  // The personality's name for an operation ("GetEvent"); empty: unknown.
  virtual std::string operationName(std::uint16_t code) const;
  // The DeviceInfo data set.
  virtual std::string deviceInfo() const = 0;
  // A standard device property's descriptor (1014) and value (1015).
  virtual std::optional<std::string> propDesc(std::uint16_t code) const;
  virtual std::optional<std::string> propValue(std::uint16_t code) const;
  // The session opened or ended.
  virtual void sessionChanged(bool open) = 0;

  Reply standard(const Operation& op, std::string_view data);
  static Reply answer(std::uint16_t code, std::vector<std::uint32_t> params = {});
  static Reply withData(std::string data, std::vector<std::uint32_t> params = {});

  // ---- object store (under the lock)
  void clearStore();
  std::uint32_t addStorage(const std::string& label);
  // A folder chain below a storage ("DCIM/100CANON"); returns its handle.
  std::uint32_t folderFor(std::uint32_t storage, const std::string& path);
  Object& addObject(Object o);
  Object* find(std::uint32_t handle);
  std::vector<std::uint32_t> children(std::uint32_t storage, std::uint32_t parent) const;
  void removeObject(std::uint32_t handle);
  // The bytes of a captured JPEG, or the picture inside a JPEG of a given
  // size (see slice()); nullptr for files whose bytes are filler.
  std::shared_ptr<const std::string> bytesOf(const Object& o);
  std::string slice(const Object& o, std::uint64_t offset, std::uint64_t n);
  void keepBytes(std::uint32_t handle, std::shared_ptr<const std::string> bytes);
  // Runs `job` on the body's own worker thread, in order, as a body develops
  // a photo after the release while it goes on answering the host. The job
  // takes the lock itself.
  void develop(std::function<void()> job);
  // Waits (without the lock) until every job queued so far has run.
  void waitDeveloped();
  // Keeps the body's RAM and its card's captures within their caps.
  void trimCaptures(std::size_t keepOnCard);

  void queueEvent(Event e);
  // Marks that transports have something new; called with the lock held.
  // flushNotify(), called without it, tells them.
  void notify();
  void flushNotify();
  std::string bodyLabel() const;

  mutable std::mutex m_;
  std::string name_;
  UsbIdentity usb_;
  bool present_ = true;
  std::uint64_t generation_ = 1;
  double linkBps_ = 0;
  bool session_ = false;
  std::uint32_t sessionId_ = 0;

  std::vector<Storage> storages_;
  std::map<std::uint32_t, Object> objects_;
  std::uint32_t nextHandle_ = 0x00100001;
  std::deque<std::uint32_t> hostObjects_;  // RAM captures, oldest first
  std::deque<std::uint32_t> cardCaptures_;  // captured files on the card, oldest first

 private:
  std::deque<Event> events_;
  std::deque<std::pair<std::uint32_t, std::shared_ptr<const std::string>>> cache_;
  std::map<std::uint16_t, Armed> fails_, slows_;
  std::optional<std::size_t> cut_;
  std::map<std::uint16_t, std::size_t> calls_;
  std::function<void()> notify_;
  bool notifyPending_ = false;

  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0, developed_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// Deterministic filler bytes of a non-JPEG file, from any offset.
std::string filler(const std::string& seed, std::uint64_t offset, std::size_t n);
// A real JPEG of exactly `size` bytes is a small picture with padding
// segments after its SOI: the picture (nullopt when none fits), and the bytes
// [offset, offset + n) of the padded file.
std::optional<std::string> pictureFitting(const sim::JpegSpec& spec, std::uint64_t size);
std::string paddedSlice(const std::string& picture, std::uint64_t size, std::uint64_t offset, std::size_t n);
// Standard base64 with padding, for file data in control answers.
std::string base64(std::string_view in);
// The control socket's answer for a file's bytes: {"size", "data"} in base64,
// or with `digest` {"size", "fnv1a64"}, a large file's FNV-1a digest in hex.
json fileAnswer(const std::string& bytes, bool digest);
std::string upper(std::string s);
std::string extensionOf(const std::string& name);
std::uint16_t formatForName(const std::string& name);

}  // namespace ptpsim::detail
