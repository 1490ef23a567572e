// A stand-in for libusb-1.0 whose bus holds the world's simulated PTP bodies.
//
// Every body the rig has on the bus is one high-speed device with a single
// configuration: the PTP still-image interface (class 6, subclass 1,
// protocol 1) with a bulk-in, a bulk-out and an interrupt-in endpoint. Each
// open handle runs the body on a thread of its own, as a camera runs beside
// its host: the host's bulk-out writes are cut into PTP containers and
// queued for it; its answers (a data container, then the response) wait on
// the bulk-in endpoint as packets of 512 bytes, read the way a USB host
// controller delivers them: a read ends when its buffer is full or at a short
// packet, and a container whose length is a multiple of 512 ends with a
// zero-length packet that the next read returns on its own. Events wait in
// the body until the host has an interrupt transfer pending; completions run
// inside libusb_handle_events*, which sleeps for its timeout when nothing is
// due and wakes as soon as an event is queued or a body leaves.
//
// One global lock guards the bus; no body is ever called with it held,
// since a body calls the rig's listeners (which take it) from inside its own
// calls.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ptpsim/ptpsim.h"
#include "ptpsim/usb_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEndpointIn = 0x81;
constexpr std::uint8_t kEndpointOut = 0x02;
constexpr std::uint8_t kEndpointEvents = 0x83;
constexpr std::uint16_t kBulkPacket = 512;
constexpr std::uint16_t kEventPacket = 64;
constexpr std::uint8_t kConfigurationValue = 1;
constexpr std::uint8_t kPortNumber = 1;
constexpr std::size_t kHeaderBytes = 12;
// A container the host announces beyond this is not a PTP container: the
// body drops what it has of it rather than buffer without bound.
constexpr std::uint32_t kLargestHostContainer = 256u << 20;
// libusb_handle_events waits this long, as the real one does.
constexpr auto kHandleEventsWait = std::chrono::seconds(60);

enum ContainerType : std::uint16_t { kCommand = 1, kData = 2, kResponse = 3, kEvent = 4 };

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint16_t getU16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                    static_cast<unsigned char>(in[at + 1]) << 8);
}
std::uint32_t getU32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string container(ContainerType type, std::uint16_t code, std::uint32_t transactionId,
                      const std::vector<std::uint32_t>& params, const std::string* payload = nullptr) {
  std::string out;
  std::size_t length = kHeaderBytes + 4 * params.size() + (payload ? payload->size() : 0);
  out.reserve(length);
  putU32(out, static_cast<std::uint32_t>(length));
  putU16(out, type);
  putU16(out, code);
  putU32(out, transactionId);
  for (std::uint32_t p : params) putU32(out, p);
  if (payload) out += *payload;
  return out;
}

// What the device has for the host on bulk-in: one container, read from
// `pos`. A cut container is the last thing the link carries: once `cutAt`
// bytes of it are read the device is gone.
struct InMessage {
  std::string bytes;
  std::size_t pos = 0;
  bool zeroPacketPending = false;
  std::optional<std::size_t> cutAt;
  // How long the body took to make this answer. A real body makes it on its
  // own processor while the link already carries its first bytes; here it
  // ran in the host's process before the first byte, so the link owes the
  // host that time: its first `madeIn` of carrying costs nothing.
  Clock::duration madeIn{};
};

struct TransferState;

// A body on the bus as one device listing sees it.
struct Seen {
  std::shared_ptr<ptpsim::Body> body;
  std::uint64_t generation;
  ptpsim::UsbIdentity id;
};

}  // namespace

struct libusb_context {
  std::map<std::pair<const ptpsim::Body*, std::uint64_t>, libusb_device*> devices;
  std::set<libusb_device_handle*> handles;
  std::deque<libusb_transfer*> submitted;  // in submission order
};

struct libusb_device {
  libusb_context* ctx = nullptr;  // null once its context has exited
  int refs = 1;
  std::shared_ptr<ptpsim::Body> body;
  std::uint64_t generation = 0;
  ptpsim::UsbIdentity id;
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
  std::set<int> claimed;
  bool gone = false;  // the device this handle was opened on has left
  // The body is answering an operation. Its leaving is then judged by its
  // answer: a link cut in its data phase still delivers the bytes before
  // the cut.
  bool performing = false;
  std::string fromHost;  // bytes of a container not yet whole
  std::deque<std::string> toBody;  // whole containers the body has not taken
  std::deque<InMessage> toHost;
  std::deque<std::string> events;  // event containers taken from the body
  bool stopping = false;
  int lookers = 0;  // event handlers looking at the body without the lock
  std::thread body;
  Clock::time_point linkFree{};
  Clock::duration linkOwed{};  // the answer being read: its `madeIn` not yet used
};

namespace {

struct TransferState {
  libusb_context* ctx = nullptr;
  bool cancelling = false;
  std::optional<Clock::time_point> deadline;
};

struct Figures {
  long long opened = 0, closed = 0, claimed = 0, released = 0, outstanding = 0;
};

struct Bus {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t changes = 0;  // bumped on everything a waiter may wait for

  std::mutex rigLock;  // creation and release of the rig
  std::unique_ptr<ptpsim::Rig> rig;
  int listener = -1;
  ptpsim::usb::RigFactory factory;

  std::set<libusb_context*> contexts;
  libusb_context* defaultContext = nullptr;
  int defaultRefs = 0;
  std::map<libusb_transfer*, TransferState> inFlight;
  std::map<std::pair<const ptpsim::Body*, std::uint64_t>, libusb_device_handle*> claimedBy;
  // Handles still open when their context exited (libgphoto2 leaves one
  // when a body leaves mid-session): their bodies' threads are stopped.
  std::set<libusb_device_handle*> abandoned;
  // The bus and address of each link listed, as the host numbered it.
  std::map<std::pair<const ptpsim::Body*, std::uint64_t>, std::pair<std::uint8_t, std::uint8_t>> places;
  Figures figures;

  void bump() {
    ++changes;
    changed.notify_all();
  }
};

// Never destroyed: callers may reach the bus from their own static
// destructors, after ours has ended the rig.
Bus& bus() {
  static Bus* b = new Bus;
  return *b;
}

nlohmann::json figuresJson(const Figures& f) {
  return {{"devicesOpened", f.opened},         {"devicesClosed", f.closed},
          {"interfacesClaimed", f.claimed},    {"interfacesReleased", f.released},
          {"transfersOutstanding", f.outstanding}};
}

libusb_context* resolve(libusb_context* ctx) { return ctx ? ctx : bus().defaultContext; }

bool linkAlive(const libusb_device& dev) {
  return dev.body->present() && dev.body->generation() == dev.generation;
}

// Checks the body behind `h` (without the bus lock) and marks the handle
// gone when it has left, unless it is still answering; true while it is
// there.
bool refresh(libusb_device_handle* h) {
  if (linkAlive(*h->dev)) return true;
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (!h->gone && !h->performing) {
    h->gone = true;
    b.bump();
  }
  return false;
}

// ---- descriptors ----

libusb_device_descriptor deviceDescriptor(const libusb_device& dev) {
  libusb_device_descriptor d{};
  d.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = dev.id.vendor;
  d.idProduct = dev.id.product;
  d.bcdDevice = dev.id.bcdDevice;
  d.iManufacturer = dev.id.manufacturer.empty() ? 0 : 1;
  d.iProduct = dev.id.productName.empty() ? 0 : 2;
  d.iSerialNumber = dev.id.serial.empty() ? 0 : 3;
  d.bNumConfigurations = 1;
  return d;
}

struct EndpointSpec {
  std::uint8_t address, attributes;
  std::uint16_t maxPacket;
  std::uint8_t interval;
};
constexpr EndpointSpec kEndpoints[] = {
    {kEndpointIn, LIBUSB_TRANSFER_TYPE_BULK, kBulkPacket, 0},
    {kEndpointOut, LIBUSB_TRANSFER_TYPE_BULK, kBulkPacket, 0},
    {kEndpointEvents, LIBUSB_TRANSFER_TYPE_INTERRUPT, kEventPacket, 9},
};
constexpr std::size_t kEndpointCount = sizeof kEndpoints / sizeof kEndpoints[0];
constexpr std::uint16_t kConfigTotalLength =
    LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + kEndpointCount * LIBUSB_DT_ENDPOINT_SIZE;

// The configuration as one allocation, freed by libusb_free_config_descriptor.
struct ConfigBlock {
  libusb_config_descriptor config;
  libusb_interface iface;
  libusb_interface_descriptor alt;
  libusb_endpoint_descriptor endpoints[kEndpointCount];
};

libusb_config_descriptor* newConfigDescriptor() {
  auto* block = new ConfigBlock{};
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    libusb_endpoint_descriptor& e = block->endpoints[i];
    e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = kEndpoints[i].address;
    e.bmAttributes = kEndpoints[i].attributes;
    e.wMaxPacketSize = kEndpoints[i].maxPacket;
    e.bInterval = kEndpoints[i].interval;
  }
  libusb_interface_descriptor& alt = block->alt;
  alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
  alt.bDescriptorType = LIBUSB_DT_INTERFACE;
  alt.bInterfaceNumber = 0;
  alt.bAlternateSetting = 0;
  alt.bNumEndpoints = kEndpointCount;
  alt.bInterfaceClass = LIBUSB_CLASS_IMAGE;
  alt.bInterfaceSubClass = 1;
  alt.bInterfaceProtocol = 1;
  alt.endpoint = block->endpoints;
  block->iface.altsetting = &block->alt;
  block->iface.num_altsetting = 1;
  libusb_config_descriptor& c = block->config;
  c.bLength = LIBUSB_DT_CONFIG_SIZE;
  c.bDescriptorType = LIBUSB_DT_CONFIG;
  c.wTotalLength = kConfigTotalLength;
  c.bNumInterfaces = 1;
  c.bConfigurationValue = kConfigurationValue;
  c.bmAttributes = 0xC0;  // self-powered
  c.MaxPower = 1;
  c.interface = &block->iface;
  return &block->config;
}

std::string rawDeviceDescriptor(const libusb_device& dev) {
  libusb_device_descriptor d = deviceDescriptor(dev);
  std::string out;
  out.push_back(static_cast<char>(d.bLength));
  out.push_back(static_cast<char>(d.bDescriptorType));
  putU16(out, d.bcdUSB);
  out.append({0, 0, 0, static_cast<char>(d.bMaxPacketSize0)});
  putU16(out, d.idVendor);
  putU16(out, d.idProduct);
  putU16(out, d.bcdDevice);
  out.push_back(static_cast<char>(d.iManufacturer));
  out.push_back(static_cast<char>(d.iProduct));
  out.push_back(static_cast<char>(d.iSerialNumber));
  out.push_back(static_cast<char>(d.bNumConfigurations));
  return out;
}

std::string rawConfigDescriptor() {
  std::string out;
  out.append({LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG});
  putU16(out, kConfigTotalLength);
  out.append({1, static_cast<char>(kConfigurationValue), 0, static_cast<char>(0xC0), 1});
  out.append({LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, static_cast<char>(kEndpointCount),
              LIBUSB_CLASS_IMAGE, 1, 1, 0});
  for (const EndpointSpec& e : kEndpoints) {
    out.append({LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, static_cast<char>(e.address),
                static_cast<char>(e.attributes)});
    putU16(out, e.maxPacket);
    out.push_back(static_cast<char>(e.interval));
  }
  return out;
}

const std::string* stringFor(const libusb_device& dev, std::uint8_t index) {
  switch (index) {
    case 1: return dev.id.manufacturer.empty() ? nullptr : &dev.id.manufacturer;
    case 2: return dev.id.productName.empty() ? nullptr : &dev.id.productName;
    case 3: return dev.id.serial.empty() ? nullptr : &dev.id.serial;
    default: return nullptr;
  }
}

std::optional<std::string> rawStringDescriptor(const libusb_device& dev, std::uint8_t index) {
  std::string out;
  if (index == 0) {
    out.append({4, LIBUSB_DT_STRING});
    putU16(out, 0x0409);  // English (United States)
    return out;
  }
  const std::string* s = stringFor(dev, index);
  if (!s) return std::nullopt;
  std::size_t chars = std::min<std::size_t>(s->size(), 126);
  out.push_back(static_cast<char>(2 + 2 * chars));
  out.push_back(LIBUSB_DT_STRING);
  for (std::size_t i = 0; i < chars; ++i) putU16(out, static_cast<unsigned char>((*s)[i]));
  return out;
}

// ---- the bus's rig ----

std::unique_ptr<ptpsim::Rig> makeRig(std::string* error) {
  Bus& b = bus();
  if (b.factory) return b.factory(error);
  return ptpsim::Rig::fromEnvironment(error);
}

// Makes the rig on the first init. Runs outside the bus lock.
bool ensureRig() {
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  if (b.rig) return true;
  std::string error;
  std::unique_ptr<ptpsim::Rig> rig = makeRig(&error);
  if (!rig) {
    std::fprintf(stderr, "libusb stand-in: %s\n", error.empty() ? "no simulated bus" : error.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(b.lock);
    b.figures = Figures{};
  }
  b.listener = rig->addListener([] {
    Bus& bb = bus();
    std::lock_guard<std::mutex> g(bb.lock);
    bb.bump();
  });
  rig->setTransportStats([] {
    Bus& bb = bus();
    std::lock_guard<std::mutex> g(bb.lock);
    return nlohmann::json{{"usb", figuresJson(bb.figures)}};
  });
  b.rig = std::move(rig);
  return true;
}

ptpsim::Rig* rigNow() {
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  return b.rig.get();
}

// Ends the rig: its report is written. Bodies still running for open
// handles are stopped first.
void endRig() {
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  if (!b.rig) return;
  std::vector<libusb_device_handle*> running;
  {
    std::lock_guard<std::mutex> g(b.lock);
    for (libusb_context* ctx : b.contexts)
      for (libusb_device_handle* h : ctx->handles) {
        h->stopping = true;
        running.push_back(h);
      }
    b.bump();
  }
  for (libusb_device_handle* h : running)
    if (h->body.joinable()) h->body.join();
  b.rig->removeListener(b.listener);
  b.listener = -1;
  b.rig.reset();
}

// The report as it stands, written whenever the process has exited its last
// libusb context: a program that ends without running static destructors
// (_exit) after letting libusb go still leaves its figures.
void writeReportNow() {
  const char* path = std::getenv("TETHER_SIM_REPORT");
  if (!path || !*path) return;
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  if (!b.rig) return;
  std::string line = b.rig->control({{"op", "stats"}}).dump() + "\n";
  if (std::FILE* f = std::fopen(path, "w")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// The rig lives as long as the process: libgphoto2 opens and exits a
// context for every port listing and every camera, and a world reset at each
// would lose every plug, unplug and capture made in between. The library is
// linked -z nodelete, so unloading libgphoto2's port modules never ends it.
struct EndAtExit {
  ~EndAtExit() { endRig(); }
} endAtExit;

// ---- the body's side of an open handle ----

std::optional<ptpsim::Operation> parseCommand(const std::string& c) {
  if (getU16(c, 4) != kCommand) return std::nullopt;
  ptpsim::Operation op;
  op.code = getU16(c, 6);
  op.transactionId = getU32(c, 8);
  for (std::size_t at = kHeaderBytes; at + 4 <= c.size() && op.params.size() < 5; at += 4)
    op.params.push_back(getU32(c, at));
  return op;
}

// Waits for the next whole container from the host; nullopt when the
// handle closes.
std::optional<std::string> nextFromHost(libusb_device_handle* h) {
  Bus& b = bus();
  std::unique_lock<std::mutex> g(b.lock);
  b.changed.wait(g, [&] { return h->stopping || !h->toBody.empty(); });
  if (h->stopping) return std::nullopt;
  std::string c = std::move(h->toBody.front());
  h->toBody.pop_front();
  return c;
}

void runBody(libusb_device_handle* h) {
  ptpsim::Body& body = *h->dev->body;
  for (;;) {
    std::optional<std::string> c = nextFromHost(h);
    if (!c) return;
    std::optional<ptpsim::Operation> op = parseCommand(*c);
    if (!op) continue;  // a data container with no command: dropped
    std::string hostData;
    if (body.hostSendsData(*op)) {
      std::optional<std::string> data = nextFromHost(h);
      if (!data) return;
      if (getU16(*data, 4) == kData) hostData = data->substr(kHeaderBytes);
    }
    if (!linkAlive(*h->dev)) continue;
    Bus& b = bus();
    {
      std::lock_guard<std::mutex> g(b.lock);
      h->performing = true;
    }
    const auto started = Clock::now();
    ptpsim::Reply reply = body.perform(*op, hostData);
    bool alive = linkAlive(*h->dev);

    std::deque<InMessage> out;
    if (reply.data || reply.cutAfter) {
      const std::string payload = std::move(reply.data).value_or(std::string());
      InMessage m;
      m.bytes = container(kData, op->code, op->transactionId, {}, &payload);
      if (reply.cutAfter) m.cutAt = kHeaderBytes + std::min(*reply.cutAfter, payload.size());
      m.madeIn = Clock::now() - started;
      out.push_back(std::move(m));
    }
    if (!reply.cutAfter) {
      InMessage m;
      m.bytes = container(kResponse, reply.code, op->transactionId, reply.params);
      out.push_back(std::move(m));
    }
    std::lock_guard<std::mutex> g(b.lock);
    h->performing = false;
    if (alive || reply.cutAfter)
      for (InMessage& m : out) h->toHost.push_back(std::move(m));
    else
      h->gone = true;  // it left while answering
    b.bump();
  }
}

// Waits as the link would to carry `bytes`, less what the link owes the
// host for the answer being read (`InMessage::madeIn`).
void pace(libusb_device_handle* h, std::size_t bytes) {
  double rate = h->dev->body->linkBytesPerSecond();
  if (rate <= 0 || bytes == 0) return;
  auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
  Clock::time_point done;
  {
    std::lock_guard<std::mutex> g(bus().lock);
    const Clock::duration owed = std::min(cost, h->linkOwed);
    h->linkOwed -= owed;
    h->linkFree = std::max(h->linkFree, Clock::now()) + (cost - owed);
    done = h->linkFree;
  }
  std::this_thread::sleep_until(done);
}

std::optional<Clock::time_point> deadlineAfter(unsigned int timeoutMs) {
  if (timeoutMs == 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Sleeps until the bus changes after `seen`, or the deadline.
// False when the deadline has passed.
bool waitChange(std::unique_lock<std::mutex>& g, std::uint64_t seen,
                std::optional<Clock::time_point> deadline) {
  Bus& b = bus();
  if (!deadline) {
    b.changed.wait(g, [&] { return b.changes != seen; });
    return true;
  }
  return b.changed.wait_until(g, *deadline, [&] { return b.changes != seen; }) ||
         Clock::now() < *deadline;
}

int writeOut(libusb_device_handle* h, const unsigned char* data, int length, int* transferred) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  pace(h, static_cast<std::size_t>(length));
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  h->fromHost.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  while (h->fromHost.size() >= kHeaderBytes) {
    std::uint32_t len = getU32(h->fromHost, 0);
    if (len < kHeaderBytes || len > kLargestHostContainer) {
      h->fromHost.clear();  // not a container: the body loses sync, as a real one would
      break;
    }
    if (h->fromHost.size() < len) break;
    h->toBody.push_back(h->fromHost.substr(0, len));
    h->fromHost.erase(0, len);
  }
  b.bump();
  if (transferred) *transferred = length;
  return 0;
}

// Takes from the front container what one bulk-in transfer of `length`
// bytes gets. Bus lock held.
int takeIn(libusb_device_handle* h, unsigned char* data, int length, int* transferred) {
  InMessage& m = h->toHost.front();
  std::size_t want = static_cast<std::size_t>(length);
  if (m.cutAt) {
    std::size_t left = *m.cutAt - m.pos;
    std::size_t n = std::min(want, left);
    std::memcpy(data, m.bytes.data() + m.pos, n);
    m.pos += n;
    if (transferred) *transferred = static_cast<int>(n);
    if (m.pos < *m.cutAt) return 0;
    // The cut: what was read went out, the device is gone.
    h->toHost.clear();
    h->gone = true;
    bus().bump();
    return n == want ? 0 : LIBUSB_ERROR_NO_DEVICE;
  }
  if (m.zeroPacketPending) {
    h->toHost.pop_front();
    if (transferred) *transferred = 0;
    return 0;
  }
  std::size_t left = m.bytes.size() - m.pos;
  std::size_t n = std::min(want, left);
  std::memcpy(data, m.bytes.data() + m.pos, n);
  m.pos += n;
  if (transferred) *transferred = static_cast<int>(n);
  if (m.pos == m.bytes.size()) {
    // A full read that ends on a packet boundary leaves the closing
    // zero-length packet for the next read.
    if (n == want && m.bytes.size() % kBulkPacket == 0)
      m.zeroPacketPending = true;
    else
      h->toHost.pop_front();
  }
  return 0;
}

// A synchronous transfer's wait: `look` checks the body (without the bus
// lock), then `attempt` (with it) gives the transfer's result, or nothing
// yet; the bus's next change, or the deadline, ends each round.
template <typename Look, typename Attempt>
int untilAnswered(unsigned int timeoutMs, Look look, Attempt attempt) {
  Bus& b = bus();
  auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> g(b.lock);
      seen = b.changes;
    }
    look();
    std::unique_lock<std::mutex> g(b.lock);
    if (std::optional<int> rc = attempt(g)) return *rc;
    if (!waitChange(g, seen, deadline)) return LIBUSB_ERROR_TIMEOUT;
  }
}

int readIn(libusb_device_handle* h, unsigned char* data, int length, int* transferred,
           unsigned int timeoutMs) {
  return untilAnswered(
      timeoutMs, [&] { refresh(h); },
      [&](std::unique_lock<std::mutex>& g) -> std::optional<int> {
        bool cutPending = !h->toHost.empty() && h->toHost.front().cutAt;
        if (h->gone && !cutPending) return LIBUSB_ERROR_NO_DEVICE;
        if (h->toHost.empty()) return std::nullopt;
        // An answer's first read: the link owes the host its making, and
        // nothing more of the one before.
        if (h->toHost.front().pos == 0 && !h->toHost.front().zeroPacketPending)
          h->linkOwed = std::exchange(h->toHost.front().madeIn, Clock::duration{});
        int got = 0;
        int rc = takeIn(h, data, length, &got);
        if (transferred) *transferred = got;
        g.unlock();
        pace(h, static_cast<std::size_t>(got));
        return rc;
      });
}

// Moves events from the body to `h` while it has fewer than `wanted`
// waiting. Without the bus lock; false when the device has left.
bool pullEvents(libusb_device_handle* h, std::size_t wanted) {
  if (!refresh(h)) return false;
  Bus& b = bus();
  std::size_t have;
  {
    std::lock_guard<std::mutex> g(b.lock);
    have = h->events.size();
  }
  std::vector<std::string> taken;
  for (; have + taken.size() < wanted;) {
    std::optional<ptpsim::Event> e = h->dev->body->takeEvent();
    if (!e) break;
    std::vector<std::uint32_t> params = e->params;
    if (params.size() > 3) params.resize(3);
    taken.push_back(container(kEvent, e->code, e->transactionId, params));
  }
  if (!taken.empty()) {
    std::lock_guard<std::mutex> g(b.lock);
    for (std::string& t : taken) h->events.push_back(std::move(t));
  }
  return true;
}

// Copies the oldest event into a transfer's buffer; the rest of an event
// longer than the buffer stays for the next one. Bus lock held.
int takeEvent(libusb_device_handle* h, unsigned char* data, int length) {
  std::string& e = h->events.front();
  std::size_t n = std::min(e.size(), static_cast<std::size_t>(length));
  std::memcpy(data, e.data(), n);
  if (n == e.size())
    h->events.pop_front();
  else
    e.erase(0, n);
  return static_cast<int>(n);
}

int readEvent(libusb_device_handle* h, unsigned char* data, int length, int* transferred,
              unsigned int timeoutMs) {
  return untilAnswered(
      timeoutMs, [&] { pullEvents(h, 1); },
      [&](std::unique_lock<std::mutex>&) -> std::optional<int> {
        if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
        if (h->events.empty()) return std::nullopt;
        int n = takeEvent(h, data, length);
        if (transferred) *transferred = n;
        return 0;
      });
}

bool knownEndpoint(unsigned char endpoint) {
  for (const EndpointSpec& e : kEndpoints)
    if (e.address == endpoint) return true;
  return false;
}

// ---- event handling ----

struct Completion {
  libusb_transfer* transfer;
  libusb_transfer_status status;
  int actual;
};

// Collects the transfers of `ctx` that are due now. Bus lock held.
std::vector<Completion> dueTransfers(libusb_context* ctx) {
  Bus& b = bus();
  std::vector<Completion> due;
  auto now = Clock::now();
  for (auto it = ctx->submitted.begin(); it != ctx->submitted.end();) {
    libusb_transfer* t = *it;
    TransferState& s = b.inFlight[t];
    libusb_device_handle* h = t->dev_handle;
    std::optional<Completion> c;
    if (s.cancelling) {
      c = Completion{t, LIBUSB_TRANSFER_CANCELLED, 0};
    } else if (h->gone) {
      c = Completion{t, LIBUSB_TRANSFER_NO_DEVICE, 0};
    } else if (t->endpoint == kEndpointEvents && !h->events.empty()) {
      c = Completion{t, LIBUSB_TRANSFER_COMPLETED, takeEvent(h, t->buffer, t->length)};
    } else if (s.deadline && *s.deadline <= now) {
      c = Completion{t, LIBUSB_TRANSFER_TIMED_OUT, 0};
    }
    if (!c) {
      ++it;
      continue;
    }
    due.push_back(*c);
    b.inFlight.erase(t);
    --b.figures.outstanding;
    it = ctx->submitted.erase(it);
  }
  return due;
}

int handleEvents(libusb_context* ctx, std::optional<Clock::time_point> deadline, int* completed) {
  Bus& b = bus();
  for (;;) {
    std::uint64_t seen;
    std::map<libusb_device_handle*, std::size_t> wanting;
    {
      std::lock_guard<std::mutex> g(b.lock);
      ctx = resolve(ctx);
      if (!ctx || !b.contexts.count(ctx)) return LIBUSB_ERROR_INVALID_PARAM;
      if (completed && *completed) return 0;
      seen = b.changes;
      for (libusb_transfer* t : ctx->submitted) {
        if (t->endpoint == kEndpointEvents) ++wanting[t->dev_handle];
        else wanting.emplace(t->dev_handle, 0);
      }
      for (auto& [h, n] : wanting) ++h->lookers;  // a closing thread waits for them
    }
    for (auto& [h, n] : wanting) pullEvents(h, n);

    std::unique_lock<std::mutex> g(b.lock);
    for (auto& [h, n] : wanting) --h->lookers;
    if (!wanting.empty()) b.bump();
    std::vector<Completion> due = dueTransfers(ctx);
    if (!due.empty()) {
      g.unlock();
      for (const Completion& c : due) {
        libusb_transfer* t = c.transfer;
        t->status = c.status;
        t->actual_length = c.actual;
        bool freeAfter = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback) t->callback(t);
        if (freeAfter) libusb_free_transfer(t);
      }
      return 0;
    }
    std::optional<Clock::time_point> wake = deadline;
    for (libusb_transfer* t : ctx->submitted) {
      const TransferState& s = b.inFlight[t];
      if (s.deadline && (!wake || *s.deadline < *wake)) wake = s.deadline;
    }
    if (deadline && Clock::now() >= *deadline) return 0;
    waitChange(g, seen, wake);
  }
}

std::optional<Clock::time_point> deadlineFrom(const timeval* tv) {
  if (!tv) return Clock::now() + kHandleEventsWait;
  return Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// A USB host numbers the devices on a bus: a body's port gives the address
// it wishes for; when another device listed holds that one, it gets the next
// free one, kept for as long as its link lasts (two Alphas have no port to
// tell them apart). Bus lock held.
void numberDevices(std::vector<Seen>& seen) {
  Bus& b = bus();
  using Key = std::pair<const ptpsim::Body*, std::uint64_t>;
  auto keyOf = [](const Seen& s) { return Key(s.body.get(), s.generation); };
  decltype(b.places) kept;  // links that ended give their addresses back
  for (const Seen& s : seen)
    if (auto it = b.places.find(keyOf(s)); it != b.places.end()) kept.insert(*it);
  b.places = std::move(kept);
  for (Seen& s : seen) {
    const Key key = keyOf(s);
    auto [it, fresh] = b.places.try_emplace(key, s.id.bus, s.id.address);
    if (fresh) {
      auto taken = [&](std::uint8_t address) {
        for (const auto& [other, place] : b.places)
          if (other != key && place == std::make_pair(s.id.bus, address)) return true;
        return false;
      };
      std::uint8_t address = s.id.address;
      for (int tries = 0; tries < 127 && taken(address); ++tries) address = static_cast<std::uint8_t>(address % 127 + 1);
      it->second.second = address;
    }
    s.id.bus = it->second.first;
    s.id.address = it->second.second;
  }
}

void unrefLocked(libusb_device* dev) {
  if (--dev->refs > 0) return;
  if (dev->ctx) dev->ctx->devices.erase({dev->body.get(), dev->generation});
  delete dev;
}

}  // namespace

namespace ptpsim::usb {

void setRigFactory(RigFactory factory) {
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  b.factory = std::move(factory);
}

bool releaseRig() {
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (!b.contexts.empty()) return false;
  }
  endRig();
  return true;
}

nlohmann::json control(const nlohmann::json& request) {
  Bus& b = bus();
  std::lock_guard<std::mutex> r(b.rigLock);
  if (!b.rig) return {{"ok", false}, {"error", "no simulated bus"}};
  return b.rig->control(request);
}

nlohmann::json transportStats() {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  return figuresJson(b.figures);
}

}  // namespace ptpsim::usb

// ---- the libusb API ----

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  if (!ensureRig()) return LIBUSB_ERROR_OTHER;
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (!ctx) {
    if (!b.defaultContext) {
      b.defaultContext = new libusb_context;
      b.contexts.insert(b.defaultContext);
    }
    ++b.defaultRefs;
    return 0;
  }
  *ctx = new libusb_context;
  b.contexts.insert(*ctx);
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  Bus& b = bus();
  libusb_context* gone = nullptr;
  std::vector<libusb_device_handle*> left;
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (!ctx) {
      if (!b.defaultContext || --b.defaultRefs > 0) return;
      gone = b.defaultContext;
      b.defaultContext = nullptr;
    } else {
      if (!b.contexts.count(ctx)) return;
      gone = ctx;
    }
    b.contexts.erase(gone);
    for (auto& [key, dev] : gone->devices) dev->ctx = nullptr;
    // Transfers still in flight are never completed, as with the real
    // library; they stay counted as outstanding.
    for (libusb_transfer* t : gone->submitted) b.inFlight.erase(t);
    for (libusb_device_handle* h : gone->handles) {
      h->stopping = true;
      left.push_back(h);
      b.abandoned.insert(h);
    }
    b.bump();
  }
  for (libusb_device_handle* h : left)
    if (h->body.joinable()) h->body.join();
  delete gone;
  bool last;
  {
    std::lock_guard<std::mutex> g(b.lock);
    last = b.contexts.empty() && !b.defaultContext;
  }
  if (last) writeReportNow();
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_WEAK_AUTHORITY:
      return 0;
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version version = {1, 0, 26, 11724, "", "https://libusb.info"};
  return &version;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
      return 1;
    default:
      return 0;
  }
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
  }
}

int LIBUSB_CALL libusb_setlocale(const char*) { return 0; }

const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  if (!list) return LIBUSB_ERROR_INVALID_PARAM;
  ptpsim::Rig* rig = rigNow();
  std::vector<Seen> seen;
  if (rig)
    for (std::shared_ptr<ptpsim::Body>& body : rig->bodies())
      if (body->present()) seen.push_back({body, body->generation(), body->usb()});

  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  ctx = resolve(ctx);
  if (!ctx || !b.contexts.count(ctx)) return LIBUSB_ERROR_INVALID_PARAM;
  numberDevices(seen);
  auto* out = static_cast<libusb_device**>(std::calloc(seen.size() + 1, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    auto key = std::make_pair(static_cast<const ptpsim::Body*>(seen[i].body.get()), seen[i].generation);
    auto it = ctx->devices.find(key);
    libusb_device* dev;
    if (it != ctx->devices.end()) {
      dev = it->second;
      ++dev->refs;
    } else {
      dev = new libusb_device;
      dev->ctx = ctx;
      dev->body = seen[i].body;
      dev->generation = seen[i].generation;
      dev->id = seen[i].id;
      ctx->devices[key] = dev;
    }
    out[i] = dev;
  }
  *list = out;
  return static_cast<ssize_t>(seen.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices) {
  if (!list) return;
  if (unrefDevices) {
    std::lock_guard<std::mutex> g(bus().lock);
    for (libusb_device** d = list; *d; ++d) unrefLocked(*d);
  }
  std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  ++dev->refs;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> g(bus().lock);
  unrefLocked(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  *desc = deviceDescriptor(*dev);
  return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, struct libusb_config_descriptor** config) {
  *config = newConfigDescriptor();
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t index,
                                             struct libusb_config_descriptor** config) {
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  *config = newConfigDescriptor();
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device*, uint8_t value,
                                                      struct libusb_config_descriptor** config) {
  if (value != kConfigurationValue) return LIBUSB_ERROR_NOT_FOUND;
  *config = newConfigDescriptor();
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  delete reinterpret_cast<ConfigBlock*>(config);
}

int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const struct libusb_endpoint_descriptor*,
                                                            struct libusb_ss_endpoint_companion_descriptor**) {
  return LIBUSB_ERROR_NOT_FOUND;  // a high-speed device has none
}
void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor*) {}
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle*, struct libusb_bos_descriptor**) {
  return LIBUSB_ERROR_PIPE;  // a USB 2.0 device stalls the request
}
void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor*) {}
int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(libusb_context*, struct libusb_bos_dev_capability_descriptor*,
                                                        struct libusb_usb_2_0_extension_descriptor**) {
  return LIBUSB_ERROR_INVALID_PARAM;
}
void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor*) {}
int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context*, struct libusb_bos_dev_capability_descriptor*,
                                                               struct libusb_ss_usb_device_capability_descriptor**) {
  return LIBUSB_ERROR_INVALID_PARAM;
}
void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(struct libusb_ss_usb_device_capability_descriptor*) {}
int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context*, struct libusb_bos_dev_capability_descriptor*,
                                                   struct libusb_container_id_descriptor**) {
  return LIBUSB_ERROR_INVALID_PARAM;
}
void LIBUSB_CALL libusb_free_container_id_descriptor(struct libusb_container_id_descriptor*) {}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return dev->id.bus; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return dev->id.address; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device*) { return kPortNumber; }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t* ports, int length) {
  if (length < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = kPortNumber;
  return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t length) {
  return libusb_get_port_numbers(dev, path, length);
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char endpoint) {
  for (const EndpointSpec& e : kEndpoints)
    if (e.address == endpoint) return e.maxPacket;
  return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
  return libusb_get_max_packet_size(dev, endpoint);
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (!linkAlive(*dev)) return LIBUSB_ERROR_NO_DEVICE;
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (!dev->ctx) return LIBUSB_ERROR_NO_DEVICE;
  auto* h = new libusb_device_handle;
  h->dev = dev;
  ++dev->refs;
  dev->ctx->handles.insert(h);
  ++b.figures.opened;
  h->body = std::thread(runBody, h);
  *handle = h;
  return 0;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor,
                                                                   uint16_t product) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < n && !handle; ++i)
    if (list[i]->id.vendor == vendor && list[i]->id.product == product && libusb_open(list[i], &handle) != 0)
      handle = nullptr;
  libusb_free_device_list(list, 1);
  return handle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (!h) return;
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> g(b.lock);
    h->stopping = true;
    libusb_context* ctx = h->dev->ctx;
    if (ctx) {
      ctx->handles.erase(h);
      // Transfers still in flight on the handle are dropped without their
      // callbacks, as the real library does; they stay counted as outstanding.
      for (auto it = ctx->submitted.begin(); it != ctx->submitted.end();) {
        if ((*it)->dev_handle == h) {
          b.inFlight.erase(*it);
          it = ctx->submitted.erase(it);
        } else {
          ++it;
        }
      }
    }
    b.bump();
  }
  if (h->body.joinable()) h->body.join();
  // A body's session ends with the handle that holds its interface (or any,
  // when none holds it); another program's handle that looked at the device
  // and let it go (a detection, a claim refused as busy) leaves it alone.
  bool holder;
  {
    std::lock_guard<std::mutex> g(b.lock);
    auto held = b.claimedBy.find(std::make_pair(static_cast<const ptpsim::Body*>(h->dev->body.get()), h->dev->generation));
    holder = held == b.claimedBy.end() || held->second == h;
  }
  if (holder && linkAlive(*h->dev)) h->dev->body->hostGone();
  std::unique_lock<std::mutex> g(b.lock);
  b.changed.wait(g, [&] { return h->lookers == 0; });
  auto key = std::make_pair(static_cast<const ptpsim::Body*>(h->dev->body.get()), h->dev->generation);
  auto held = b.claimedBy.find(key);
  if (held != b.claimedBy.end() && held->second == h) b.claimedBy.erase(held);
  b.abandoned.erase(h);
  ++b.figures.closed;
  unrefLocked(h->dev);
  delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) { return h->dev; }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  *config = kConfigurationValue;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int config) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->claimed.empty()) return LIBUSB_ERROR_BUSY;
  if (config != kConfigurationValue && config != -1) return LIBUSB_ERROR_NOT_FOUND;
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int number) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (h->claimed.count(number)) return 0;
  auto key = std::make_pair(static_cast<const ptpsim::Body*>(h->dev->body.get()), h->dev->generation);
  auto held = b.claimedBy.find(key);
  if (held != b.claimedBy.end() && held->second != h) return LIBUSB_ERROR_BUSY;
  b.claimedBy[key] = h;
  h->claimed.insert(number);
  ++b.figures.claimed;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int number) {
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (!h->claimed.count(number)) return LIBUSB_ERROR_NOT_FOUND;
  }
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> g(b.lock);
  h->claimed.erase(number);
  b.claimedBy.erase({h->dev->body.get(), h->dev->generation});
  ++b.figures.released;
  return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int number, int alt) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->claimed.count(number) || alt != 0) return LIBUSB_ERROR_NOT_FOUND;
  return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return knownEndpoint(endpoint) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  // A device that has left is not found again after the reset.
  if (!refresh(h)) return LIBUSB_ERROR_NOT_FOUND;
  {
    std::lock_guard<std::mutex> g(bus().lock);
    h->fromHost.clear();
    h->toHost.clear();
    h->events.clear();
  }
  h->dev->body->hostGone();
  return 0;
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }
int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int number) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return LIBUSB_ERROR_NOT_FOUND;  // no kernel driver holds it
}
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return LIBUSB_ERROR_NOT_FOUND;
}
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return 0; }

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
  if (isoPackets < 0) return nullptr;
  std::size_t size = sizeof(libusb_transfer) +
                     static_cast<std::size_t>(isoPackets) * sizeof(libusb_iso_packet_descriptor);
  auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (t) t->num_iso_packets = isoPackets;
  return t;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t) {
  libusb_device_handle* h = t->dev_handle;
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  if (t->type != LIBUSB_TRANSFER_TYPE_INTERRUPT || t->endpoint != kEndpointEvents)
    return LIBUSB_ERROR_NOT_SUPPORTED;  // only events come asynchronously here
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  if (b.inFlight.count(t)) return LIBUSB_ERROR_BUSY;
  libusb_context* ctx = h->dev->ctx;
  if (!ctx) return LIBUSB_ERROR_NO_DEVICE;
  TransferState s;
  s.ctx = ctx;
  s.deadline = deadlineAfter(t->timeout);
  b.inFlight[t] = s;
  ctx->submitted.push_back(t);
  ++b.figures.outstanding;
  b.bump();
  return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  auto it = b.inFlight.find(t);
  if (it == b.inFlight.end() || it->second.cancelling) return LIBUSB_ERROR_NOT_FOUND;
  it->second.cancelling = true;
  b.bump();
  return 0;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t) {
  if (!t) return;
  {
    Bus& b = bus();
    std::lock_guard<std::mutex> g(b.lock);
    auto it = b.inFlight.find(t);
    if (it != b.inFlight.end()) {  // freed in flight: it can never complete
      std::deque<libusb_transfer*>& q = it->second.ctx->submitted;
      q.erase(std::remove(q.begin(), q.end(), t), q.end());
      b.inFlight.erase(it);
    }
  }
  if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) std::free(t->buffer);
  std::free(t);
}

void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}
uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer*) { return 0; }

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t requestType, uint8_t request,
                                        uint16_t value, uint16_t /*index*/, unsigned char* data, uint16_t length,
                                        unsigned int) {
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  auto answer = [&](const std::string& bytes) {
    std::size_t n = std::min<std::size_t>(bytes.size(), length);
    if (n) std::memcpy(data, bytes.data(), n);
    return static_cast<int>(n);
  };
  constexpr std::uint8_t kStandardIn = 0x80;  // device to host, standard, device
  constexpr std::uint8_t kClassIn = 0xA1;     // device to host, class, interface
  constexpr std::uint8_t kClassOut = 0x21;    // host to device, class, interface
  if (requestType == kStandardIn && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    switch (value >> 8) {
      case LIBUSB_DT_DEVICE: return answer(rawDeviceDescriptor(*h->dev));
      case LIBUSB_DT_CONFIG: return (value & 0xFF) == 0 ? answer(rawConfigDescriptor()) : LIBUSB_ERROR_PIPE;
      case LIBUSB_DT_STRING: {
        std::optional<std::string> s = rawStringDescriptor(*h->dev, value & 0xFF);
        return s ? answer(*s) : LIBUSB_ERROR_PIPE;
      }
      default: return LIBUSB_ERROR_PIPE;
    }
  }
  if (requestType == kStandardIn && request == LIBUSB_REQUEST_GET_STATUS) return answer(std::string{1, 0});
  if (requestType == kStandardIn && request == LIBUSB_REQUEST_GET_CONFIGURATION)
    return answer(std::string(1, static_cast<char>(kConfigurationValue)));
  // The still-image class requests: cancel, device reset, device status.
  if (requestType == kClassOut && request == 0x64) return length;
  if (requestType == kClassOut && request == 0x66) {
    libusb_reset_device(h);
    return 0;
  }
  if (requestType == kClassIn && request == 0x67) {
    std::string status;
    putU16(status, 4);
    putU16(status, 0x2001);
    return answer(status);
  }
  return LIBUSB_ERROR_PIPE;  // what a device stalls
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
  if (transferred) *transferred = 0;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (endpoint == kEndpointOut) return writeOut(h, data, length, transferred);
  if (endpoint == kEndpointIn) return readIn(h, data, length, transferred, timeout);
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return knownEndpoint(endpoint) ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
  if (transferred) *transferred = 0;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (endpoint == kEndpointEvents) return readEvent(h, data, length, transferred, timeout);
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  return knownEndpoint(endpoint) ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                   int length) {
  if (index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (!refresh(h)) return LIBUSB_ERROR_NO_DEVICE;
  const std::string* s = stringFor(*h->dev, index);
  if (!s) return LIBUSB_ERROR_PIPE;
  int n = 0;
  for (; n < length - 1 && static_cast<std::size_t>(n) < s->size(); ++n) {
    unsigned char c = static_cast<unsigned char>((*s)[static_cast<std::size_t>(n)]);
    data[n] = c < 0x80 ? c : '?';
  }
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_try_lock_events(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_events(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}
int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }
int LIBUSB_CALL libusb_event_handler_active(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
  std::lock_guard<std::mutex> g(bus().lock);
  bus().bump();
}

int LIBUSB_CALL libusb_wait_for_event(libusb_context*, struct timeval* tv) {
  Bus& b = bus();
  std::unique_lock<std::mutex> g(b.lock);
  std::uint64_t seen = b.changes;
  waitChange(g, seen, deadlineFrom(tv));
  return b.changes == seen ? 1 : 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
  return handleEvents(ctx, deadlineFrom(tv), completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return handleEvents(ctx, deadlineFrom(tv), nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) { return handleEvents(ctx, deadlineFrom(nullptr), nullptr); }

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  return handleEvents(ctx, deadlineFrom(nullptr), completed);
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
  return handleEvents(ctx, deadlineFrom(tv), nullptr);
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) { return 1; }

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }

const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) {
  // No file descriptors: the bus lives in the process.
  return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
  std::free(const_cast<libusb_pollfd**>(pollfds));
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                             void*) {}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int,
                                                 libusb_hotplug_callback_fn, void*,
                                                 libusb_hotplug_callback_handle*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;  // as libusb_has_capability says
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}

void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }

}  // extern "C"
