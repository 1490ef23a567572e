// The stand-in libusb-1.0 driven with plain libusb calls, against scripted
// bodies: what a host sees of the bus, PTP transactions with the packet
// boundaries a USB host controller gives, events through handle_events, and
// a body leaving and coming back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fake_rig.h"
#include "helper_process.h"
#include "ptp.h"
#include "ptpsim/usb_host.h"

using nlohmann::json;
using namespace std::chrono_literals;
using fakeptp::FakeBody;
using fakeptp::FakeRig;

namespace {

const ptpsim::UsbIdentity kCanon{0x04A9, 0x32F5, 0x0100, "Canon Inc.", "Canon EOS R6", "083021001234", 20, 5};
const ptpsim::UsbIdentity kSony{0x054C, 0x0C34, 0x0100, "Sony", "ILCE-7M3", "D12345678", 21, 9};

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

std::string containerBytes(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                           const std::vector<std::uint32_t>& params, const std::string& payload = "") {
  std::string s = le32(static_cast<std::uint32_t>(12 + 4 * params.size() + payload.size())) + le16(type) +
                  le16(code) + le32(tid);
  for (auto p : params) s += le32(p);
  return s + payload;
}

std::string filler(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

int bulkOut(libusb_device_handle* h, const std::string& bytes) {
  int sent = 0;
  int rc = libusb_bulk_transfer(h, 0x02, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                static_cast<int>(bytes.size()), &sent, 1000);
  return rc == 0 ? sent : rc;
}

struct Read {
  int rc;
  std::string bytes;
};
Read bulkIn(libusb_device_handle* h, int length, unsigned timeoutMs = 2000) {
  std::string buf(static_cast<std::size_t>(length), '\0');
  int got = 0;
  int rc = libusb_bulk_transfer(h, 0x81, reinterpret_cast<unsigned char*>(buf.data()), length, &got, timeoutMs);
  buf.resize(static_cast<std::size_t>(got));
  return {rc, buf};
}

// Holds a body inside an operation until the test lets it answer.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> g(lock_);
    opened_.wait(g, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

class UsbBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = std::make_shared<std::unique_ptr<FakeRig>>(std::make_unique<FakeRig>(report_.file("report.json")));
    rig_ = rig->get();
    canon_ = rig_->add(kCanon);
    ptpsim::usb::setRigFactory([rig](std::string*) -> std::unique_ptr<ptpsim::Rig> { return std::move(*rig); });
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }

  // Every handle closed, the context gone, the rig ended: the bus's
  // accounting balances and the report says so.
  void TearDown() override {
    if (handle_) libusb_close(handle_);
    if (list_) libusb_free_device_list(list_, 1);
    libusb_exit(ctx_);
    json figures = ptpsim::usb::transportStats();
    ASSERT_TRUE(ptpsim::usb::releaseRig());
    ptpsim::usb::setRigFactory(nullptr);
    if (!checkBalance_) return;
    EXPECT_EQ(figures["devicesOpened"], figures["devicesClosed"]) << figures;
    EXPECT_EQ(figures["interfacesClaimed"], figures["interfacesReleased"]) << figures;
    EXPECT_EQ(figures["transfersOutstanding"], 0) << figures;
    std::string report = testsupport::readFile(report_.file("report.json"));
    EXPECT_EQ(report, (json{{"ok", true}, {"usb", figures}}.dump() + "\n"));
  }

  libusb_device* find(const ptpsim::UsbIdentity& id) {
    if (list_) libusb_free_device_list(list_, 1);
    ssize_t n = libusb_get_device_list(ctx_, &list_);
    for (ssize_t i = 0; i < n; ++i)
      if (libusb_get_bus_number(list_[i]) == id.bus && libusb_get_device_address(list_[i]) == id.address)
        return list_[i];
    return nullptr;
  }

  // Opens the Canon body and claims its interface, as libgphoto2 does.
  libusb_device_handle* openCanon() {
    libusb_device* dev = find(kCanon);
    if (!dev) return nullptr;
    if (libusb_open(dev, &handle_) != 0) return nullptr;
    if (libusb_claim_interface(handle_, 0) != 0) return nullptr;
    return handle_;
  }

  // The Canon body answers each operation OK once `gate` opens.
  void answerWhenOpened(Gate& gate) {
    canon_->setScript([&gate](const ptpsim::Operation&, std::string_view) {
      gate.wait();
      return ptpsim::Reply{};
    });
  }

  void closeHandle() {
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
    handle_ = nullptr;
  }

  testsupport::TempDir report_;
  FakeRig* rig_ = nullptr;
  std::shared_ptr<FakeBody> canon_;
  libusb_context* ctx_ = nullptr;
  libusb_device** list_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  bool checkBalance_ = true;
};

TEST_F(UsbBus, ListsEachBodyWithItsIdentityAndThePtpInterface) {
  rig_->add(kSony);
  libusb_device* dev = find(kCanon);
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(find(kSony), nullptr);
  dev = find(kCanon);

  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
  EXPECT_EQ(d.idVendor, 0x04A9);
  EXPECT_EQ(d.idProduct, 0x32F5);
  EXPECT_EQ(d.bDeviceClass, 0);
  EXPECT_EQ(d.bNumConfigurations, 1);

  for (bool active : {false, true}) {
    libusb_config_descriptor* c = nullptr;
    ASSERT_EQ(active ? libusb_get_active_config_descriptor(dev, &c) : libusb_get_config_descriptor(dev, 0, &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 1);
    ASSERT_EQ(c->interface[0].num_altsetting, 1);
    const libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, 6);
    EXPECT_EQ(alt.bInterfaceSubClass, 1);
    EXPECT_EQ(alt.bInterfaceProtocol, 1);
    ASSERT_EQ(alt.bNumEndpoints, 3);
    std::vector<std::pair<int, int>> endpoints;
    for (int e = 0; e < alt.bNumEndpoints; ++e)
      endpoints.emplace_back(alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes & 3);
    EXPECT_EQ(endpoints, (std::vector<std::pair<int, int>>{{0x81, 2}, {0x02, 2}, {0x83, 3}}));
    libusb_free_config_descriptor(c);
  }
  libusb_config_descriptor* none = nullptr;
  EXPECT_EQ(libusb_get_config_descriptor(dev, 1, &none), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_get_max_packet_size(dev, 0x81), 512);
  EXPECT_EQ(libusb_get_max_packet_size(dev, 0x83), 64);
  EXPECT_EQ(libusb_get_max_packet_size(dev, 0x84), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);

  ASSERT_NE(openCanon(), nullptr);
  unsigned char text[64];
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Canon EOS R6");
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, d.iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "083021001234");
  unsigned char raw[18];
  ASSERT_EQ(libusb_control_transfer(handle_, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, raw,
                                    sizeof raw, 100),
            18);
  EXPECT_EQ(raw[8] | raw[9] << 8, 0x04A9);
  closeHandle();
}

TEST_F(UsbBus, ContextsSeeTheSameBusEachWithItsOwnDevices) {
  libusb_context* other = nullptr;
  ASSERT_EQ(libusb_init(&other), 0);
  ASSERT_EQ(libusb_init(nullptr), 0);  // the default context too
  libusb_device** mine = nullptr;
  libusb_device** theirs = nullptr;
  libusb_device** fallback = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &mine), 1);
  ASSERT_EQ(libusb_get_device_list(other, &theirs), 1);
  ASSERT_EQ(libusb_get_device_list(nullptr, &fallback), 1);
  EXPECT_NE(mine[0], theirs[0]);
  EXPECT_EQ(libusb_get_device_address(theirs[0]), kCanon.address);
  libusb_free_device_list(fallback, 1);
  libusb_exit(nullptr);
  libusb_free_device_list(theirs, 1);
  libusb_exit(other);
  // One context ending leaves the others and the bus as they were.
  libusb_device** again = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &again), 1);
  EXPECT_EQ(again[0], mine[0]);  // the same device object while it is referenced
  libusb_free_device_list(again, 1);
  libusb_free_device_list(mine, 1);
}

// The host reads a data phase as libgphoto2 does: one 512-byte read for the
// container's first packet, then all but the last short packet in large
// reads, then the rest; then the response with a 512-byte read, read again
// when the first gives the zero-length packet that closes a data phase of a
// whole number of packets.
TEST_F(UsbBus, DataPhaseArrivesInThePiecesAUsbHostControllerDelivers) {
  struct Case {
    std::size_t payload;
    std::vector<int> dataReads;
    std::vector<int> responseReads;
  } cases[] = {
      {0, {12}, {16}},
      {100, {112}, {16}},
      {500, {512}, {0, 16}},  // exactly one packet: a zero-length packet follows
      {1000, {512, 500}, {16}},
      {1012, {512, 512}, {0, 16}},
      {600000, {512, 524288, 74752, 460}, {16}},
  };
  std::string payload;
  canon_->setScript([&](const ptpsim::Operation& op, std::string_view) {
    ptpsim::Reply r;
    r.data = payload;
    r.params = {op.params.empty() ? 0u : op.params[0]};
    return r;
  });
  ASSERT_NE(openCanon(), nullptr);
  std::uint32_t tid = 0;
  for (const Case& c : cases) {
    payload = filler(c.payload);
    ++tid;
    ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x1009, tid, {0x42})), 16);
    std::string got;
    std::vector<int> reads;
    Read first = bulkIn(handle_, 512);
    ASSERT_EQ(first.rc, 0);
    reads.push_back(static_cast<int>(first.bytes.size()));
    got = first.bytes;
    std::size_t total = 12 + c.payload;
    while (got.size() < total) {
      std::size_t left = total - got.size();
      std::size_t chunk = left > 524288 ? 524288 : left > 512 ? left - left % 512 : left;
      Read r = bulkIn(handle_, static_cast<int>(chunk));
      ASSERT_EQ(r.rc, 0);
      reads.push_back(static_cast<int>(r.bytes.size()));
      got += r.bytes;
    }
    EXPECT_EQ(reads, c.dataReads) << c.payload;
    EXPECT_TRUE(got == containerBytes(2, 0x1009, tid, {}, payload)) << c.payload;

    std::vector<int> responseReads;
    Read resp;
    do {
      resp = bulkIn(handle_, 512);
      ASSERT_EQ(resp.rc, 0);
      responseReads.push_back(static_cast<int>(resp.bytes.size()));
    } while (resp.bytes.empty() && responseReads.size() < 3);
    EXPECT_EQ(responseReads, c.responseReads) << c.payload;
    EXPECT_EQ(resp.bytes, containerBytes(3, 0x2001, tid, {0x42})) << c.payload;
  }
  EXPECT_EQ(canon_->performed().size(), std::size(cases));
  closeHandle();
}

TEST_F(UsbBus, HostDataPhaseReachesTheBodyWholeWhateverTheWritesAreCutInto) {
  canon_->hostSendsDataWith(0x9110);
  ASSERT_NE(openCanon(), nullptr);
  std::string value = filler(5000);
  std::string data = containerBytes(2, 0x9110, 7, {}, value);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x9110, 7, {})), 12);
  // Header and first bytes, then 4096-byte pieces, then a zero-length write.
  ASSERT_EQ(bulkOut(handle_, data.substr(0, 512)), 512);
  for (std::size_t at = 512; at < data.size(); at += 4096) bulkOut(handle_, data.substr(at, 4096));
  ASSERT_EQ(bulkOut(handle_, ""), 0);
  Read resp = bulkIn(handle_, 512);
  ASSERT_EQ(resp.rc, 0);
  EXPECT_EQ(resp.bytes, containerBytes(3, 0x2001, 7, {}));
  ASSERT_EQ(canon_->hostData().size(), 1u);
  EXPECT_TRUE(canon_->hostData()[0] == value);
  closeHandle();
}

// A paced link takes its time for the bytes it carries (a lower bound only:
// the bus never delivers sooner).
TEST_F(UsbBus, PacedLinkTakesItsTimeForADataPhase) {
  canon_->setLinkBytesPerSecond(20e6);
  // Made before the script: time spent making an answer is taken off its link time.
  const std::string payload = filler(2000000);
  canon_->setScript([&payload](const ptpsim::Operation&, std::string_view) {
    ptpsim::Reply r;
    r.data = payload;
    return r;
  });
  ASSERT_NE(openCanon(), nullptr);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x1009, 1, {1})), 16);
  auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  while (got < 2000012) {
    Read r = bulkIn(handle_, 524288);
    ASSERT_EQ(r.rc, 0);
    got += r.bytes.size();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // 2 MB at 20 MB/s
  EXPECT_EQ(bulkIn(handle_, 512).rc, 0);
  closeHandle();
}

// A real body makes its answer while the link already carries it: the time
// the simulated body took to make one (in the host's process, before the
// first byte) is taken off that answer's link time, never off the next one's.
TEST_F(UsbBus, PacedLinkOverlapsTheMakingOfAnAnswerOnly) {
  // A small answer on a slow link: the link's time dwarfs the copying, which a
  // sanitizer on a loaded machine can stretch to hundreds of milliseconds a megabyte.
  constexpr std::size_t kPayload = 200000;
  canon_->setLinkBytesPerSecond(2e5);  // one second of link
  std::atomic<int> calls{0};
  const std::string payload = filler(kPayload);  // made here: the second answer is made at once
  canon_->setScript([&calls, &payload](const ptpsim::Operation&, std::string_view) {
    if (calls++ == 0) std::this_thread::sleep_for(1100ms);
    ptpsim::Reply r;
    r.data = payload;
    return r;
  });
  ASSERT_NE(openCanon(), nullptr);
  // Times the data phase from its first byte to its last.
  const auto dataPhase = [this](std::uint32_t tid) {
    EXPECT_EQ(bulkOut(handle_, containerBytes(1, 0x1009, tid, {1})), 16);
    Read first = bulkIn(handle_, 512, 5000);
    EXPECT_EQ(first.rc, 0);
    const auto start = std::chrono::steady_clock::now();
    std::size_t got = first.bytes.size();
    while (got < kPayload + 12) {
      Read r = bulkIn(handle_, 524288);
      if (r.rc != 0) break;
      got += r.bytes.size();
    }
    EXPECT_EQ(got, kPayload + 12);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bulkIn(handle_, 512).rc, 0);  // the response
    return took;
  };
  EXPECT_LT(dataPhase(1), 500ms);  // made in 1.1 s: the link owes it more than it costs
  EXPECT_GE(dataPhase(2), 900ms);  // made at once: the whole of its link time
  closeHandle();
}

TEST_F(UsbBus, ReadTimesOutWhileTheBodyIsSlowAndTheAnswerStillComes) {
  Gate gate;
  answerWhenOpened(gate);
  ASSERT_NE(openCanon(), nullptr);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x1002, 1, {1})), 16);
  EXPECT_EQ(bulkIn(handle_, 512, 50).rc, LIBUSB_ERROR_TIMEOUT);
  gate.open();
  Read resp = bulkIn(handle_, 512);
  EXPECT_EQ(resp.rc, 0);
  EXPECT_EQ(resp.bytes, containerBytes(3, 0x2001, 1, {}));
  closeHandle();
}

struct Seen {
  std::vector<std::pair<int, std::string>> completions;  // status, bytes
};

void LIBUSB_CALL record(libusb_transfer* t) {
  auto* seen = static_cast<Seen*>(t->user_data);
  seen->completions.emplace_back(t->status,
                                 std::string(reinterpret_cast<char*>(t->buffer), static_cast<std::size_t>(t->actual_length)));
}

libusb_transfer* submitInterrupt(libusb_device_handle* h, Seen* seen, unsigned char* buffer, int length) {
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_interrupt_transfer(t, h, 0x83, buffer, length, record, seen, 0);
  EXPECT_EQ(libusb_submit_transfer(t), 0);
  return t;
}

TEST_F(UsbBus, EventsCompleteInterruptTransfersInsideHandleEvents) {
  ASSERT_NE(openCanon(), nullptr);
  Seen seen;
  unsigned char a[256], b[256];
  libusb_transfer* first = submitInterrupt(handle_, &seen, a, sizeof a);
  libusb_transfer* second = submitInterrupt(handle_, &seen, b, sizeof b);

  // Nothing due: it sleeps for its whole timeout, as the real one does.
  timeval tv{0, 100000};
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(libusb_handle_events_timeout(ctx_, &tv), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(seen.completions.empty());

  // An event queued while it sleeps wakes it; the callback runs inside it.
  std::thread body([&] {
    std::this_thread::sleep_for(20ms);
    canon_->queueEvent({0x4002, 0xFFFFFFFF, {0x10, 0x20}});
  });
  timeval longWait{30, 0};
  ASSERT_EQ(libusb_handle_events_timeout(ctx_, &longWait), 0);
  body.join();
  ASSERT_EQ(seen.completions.size(), 1u);
  EXPECT_EQ(seen.completions[0].first, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(seen.completions[0].second, containerBytes(4, 0x4002, 0xFFFFFFFF, {0x10, 0x20}));

  // A cancelled transfer completes as cancelled at the next call.
  ASSERT_EQ(libusb_cancel_transfer(second), 0);
  EXPECT_EQ(libusb_cancel_transfer(second), LIBUSB_ERROR_NOT_FOUND);
  timeval now{0, 0};
  ASSERT_EQ(libusb_handle_events_timeout(ctx_, &now), 0);
  ASSERT_EQ(seen.completions.size(), 2u);
  EXPECT_EQ(seen.completions[1].first, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(libusb_cancel_transfer(first), LIBUSB_ERROR_NOT_FOUND);  // already completed
  libusb_free_transfer(first);
  libusb_free_transfer(second);
  closeHandle();
}

// Every call on a handle whose body has left fails as on a real bus; the
// transfers in flight complete as NO_DEVICE; a read waiting for an answer
// fails once the body's operation ends.
TEST_F(UsbBus, UnplugEndsTheDeviceAndReplugAppearsAtANewAddress) {
  Gate gate;
  answerWhenOpened(gate);
  ASSERT_NE(openCanon(), nullptr);
  Seen seen;
  unsigned char buffer[256];
  libusb_transfer* t = submitInterrupt(handle_, &seen, buffer, sizeof buffer);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x1002, 1, {1})), 16);
  std::thread unplug([&] {
    std::this_thread::sleep_for(20ms);
    canon_->unplug();
    gate.open();
  });
  EXPECT_EQ(bulkIn(handle_, 512, 30000).rc, LIBUSB_ERROR_NO_DEVICE);
  unplug.join();

  timeval tv{5, 0};
  ASSERT_EQ(libusb_handle_events_timeout(ctx_, &tv), 0);
  ASSERT_EQ(seen.completions.size(), 1u);
  EXPECT_EQ(seen.completions[0].first, LIBUSB_TRANSFER_NO_DEVICE);
  libusb_free_transfer(t);

  unsigned char byte[64];
  int config = 0;
  struct Call {
    const char* name;
    int rc;
    int want;
  } calls[] = {
      {"bulk out", bulkOut(handle_, containerBytes(1, 0x1001, 2, {})), LIBUSB_ERROR_NO_DEVICE},
      {"bulk in", bulkIn(handle_, 512).rc, LIBUSB_ERROR_NO_DEVICE},
      {"interrupt in", libusb_interrupt_transfer(handle_, 0x83, byte, sizeof byte, nullptr, 100), LIBUSB_ERROR_NO_DEVICE},
      {"control", libusb_control_transfer(handle_, 0x80, 6, 0x100, 0, byte, 18, 100), LIBUSB_ERROR_NO_DEVICE},
      {"claim", libusb_claim_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE},
      {"set configuration", libusb_set_configuration(handle_, 1), LIBUSB_ERROR_NO_DEVICE},
      {"get configuration", libusb_get_configuration(handle_, &config), LIBUSB_ERROR_NO_DEVICE},
      {"alt setting", libusb_set_interface_alt_setting(handle_, 0, 0), LIBUSB_ERROR_NO_DEVICE},
      {"clear halt", libusb_clear_halt(handle_, 0x81), LIBUSB_ERROR_NO_DEVICE},
      {"kernel driver", libusb_kernel_driver_active(handle_, 0), LIBUSB_ERROR_NO_DEVICE},
      {"string", libusb_get_string_descriptor_ascii(handle_, 2, byte, sizeof byte), LIBUSB_ERROR_NO_DEVICE},
      {"submit", [&] {
         libusb_transfer* again = libusb_alloc_transfer(0);
         libusb_fill_interrupt_transfer(again, handle_, 0x83, byte, sizeof byte, record, &seen, 0);
         int rc = libusb_submit_transfer(again);
         libusb_free_transfer(again);
         return rc;
       }(), LIBUSB_ERROR_NO_DEVICE},
      {"release", libusb_release_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE},
      {"reset", libusb_reset_device(handle_), LIBUSB_ERROR_NOT_FOUND},  // not found again after the reset
  };
  for (const Call& c : calls) EXPECT_EQ(c.rc, c.want) << c.name;
  EXPECT_EQ(find(kCanon), nullptr);
  libusb_close(handle_);  // what libgphoto2 never gets to: its release failed
  handle_ = nullptr;
  EXPECT_EQ(canon_->hostGoneCount(), 0);  // the session ended with the link, not by the host
  json figures = ptpsim::usb::transportStats();
  EXPECT_EQ(figures["interfacesClaimed"], 1);
  EXPECT_EQ(figures["interfacesReleased"], 0);

  canon_->plug();
  ptpsim::UsbIdentity moved = kCanon;
  ++moved.address;
  libusb_device* back = find(moved);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(libusb_open(back, &handle_), 0);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x1002, 1, {1})), 16);
  EXPECT_EQ(bulkIn(handle_, 512).bytes, containerBytes(3, 0x2001, 1, {}));
  closeHandle();
  EXPECT_EQ(canon_->hostGoneCount(), 1);
  checkBalance_ = false;  // one claim was never released: the unplug
}

// Two bodies whose ports give the same bus and address (two Alphas: a Sony
// entry has no port) are two devices on the bus, as a USB host numbers
// them: the first keeps its address, the next gets the next free one, and
// each keeps its own while the other comes and goes.
TEST_F(UsbBus, BodiesWishingOneAddressEachGetTheirOwn) {
  auto twin = rig_->add(kCanon);
  auto addresses = [&] {
    std::vector<std::pair<int, int>> out;
    if (list_) libusb_free_device_list(list_, 1);
    ssize_t n = libusb_get_device_list(ctx_, &list_);
    for (ssize_t i = 0; i < n; ++i)
      out.emplace_back(libusb_get_bus_number(list_[i]), libusb_get_device_address(list_[i]));
    return out;
  };
  using Places = std::vector<std::pair<int, int>>;
  EXPECT_EQ(addresses(), (Places{{20, 5}, {20, 6}}));
  canon_->unplug();
  EXPECT_EQ(addresses(), (Places{{20, 6}}));
  canon_->plug();  // a new generation at 20/6, taken: the next free one
  EXPECT_EQ(addresses(), (Places{{20, 7}, {20, 6}}));
  libusb_context* other = nullptr;
  ASSERT_EQ(libusb_init(&other), 0);
  libusb_device** seen = nullptr;
  ASSERT_EQ(libusb_get_device_list(other, &seen), 2);
  EXPECT_EQ(libusb_get_device_address(seen[0]), 7);  // every context sees the same numbering
  libusb_free_device_list(seen, 1);
  libusb_exit(other);
}

TEST_F(UsbBus, CutLinkDeliversTheBytesBeforeTheCutThenTheDeviceIsGone) {
  canon_->setScript([&](const ptpsim::Operation&, std::string_view) {
    ptpsim::Reply r;
    r.data = filler(2000);
    r.cutAfter = 700;
    canon_->unplug();  // the body leaves with the cut
    return r;
  });
  ASSERT_NE(openCanon(), nullptr);
  ASSERT_EQ(bulkOut(handle_, containerBytes(1, 0x101B, 1, {5, 0, 2000})), 24);
  Read first = bulkIn(handle_, 512);
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.bytes.size(), 512u);
  Read rest = bulkIn(handle_, 1024);
  EXPECT_EQ(rest.rc, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(first.bytes + rest.bytes, containerBytes(2, 0x101B, 1, {}, filler(2000)).substr(0, 712));
  EXPECT_EQ(bulkIn(handle_, 512).rc, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle_);
  handle_ = nullptr;
  checkBalance_ = false;
}

TEST_F(UsbBus, ASecondHandleCannotClaimWhatTheFirstHolds) {
  ASSERT_NE(openCanon(), nullptr);
  libusb_device_handle* second = nullptr;
  ASSERT_EQ(libusb_open(find(kCanon), &second), 0);
  EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);  // claiming again is no change
  EXPECT_EQ(libusb_set_configuration(handle_, 1), LIBUSB_ERROR_BUSY);  // interfaces claimed
  EXPECT_EQ(libusb_set_interface_alt_setting(handle_, 0, 0), 0);
  libusb_close(second);
  closeHandle();
  EXPECT_EQ(ptpsim::usb::transportStats(),
            (json{{"devicesOpened", 2}, {"devicesClosed", 2}, {"interfacesClaimed", 1}, {"interfacesReleased", 1},
                  {"transfersOutstanding", 0}}));
}

TEST_F(UsbBus, ATransferLeftInFlightAtCloseStaysOutstanding) {
  ASSERT_NE(openCanon(), nullptr);
  Seen seen;
  unsigned char buffer[256];
  libusb_transfer* t = submitInterrupt(handle_, &seen, buffer, sizeof buffer);
  closeHandle();
  libusb_free_transfer(t);
  EXPECT_TRUE(seen.completions.empty());
  EXPECT_EQ(ptpsim::usb::transportStats()["transfersOutstanding"], 1);
  checkBalance_ = false;
}

TEST_F(UsbBus, DwellansStaleSessionClearingClosesTheSonyBodysSession) {
  auto sony = rig_->add(kSony);
  sony->setScript([](const ptpsim::Operation&, std::string_view) {
    ptpsim::Reply r;
    r.code = 0x2003;  // session not open
    return r;
  });
  dwellan::clearStalePtpSession();
  ASSERT_EQ(sony->performed().size(), 1u);
  EXPECT_EQ(sony->performed()[0].code, 0x1003);
  EXPECT_EQ(sony->performed()[0].transactionId, 1u);
  EXPECT_EQ(sony->hostGoneCount(), 1);
  EXPECT_TRUE(canon_->performed().empty());  // not a Sony body
  EXPECT_EQ(ptpsim::usb::transportStats(),
            (json{{"devicesOpened", 1}, {"devicesClosed", 1}, {"interfacesClaimed", 1}, {"interfacesReleased", 1},
                  {"transfersOutstanding", 0}}));
}

// The same clearing against the simulated Alpha the world describes, beside
// an EOS body: every libusb call it makes succeeds (the one interface is
// claimed and released, the device opened and closed) and the Alpha, with no
// session open, answers the CloseSession it was sent.
TEST(UsbStandIn, DwellansStaleSessionClearingReachesTheSimulatedAlpha) {
  testsupport::TempDir dir;
  json world = {
      {"canon", {{"bodies", {{{"port", "usb 20/1"}, {"description", "Canon EOS R6"}}}}}},
      {"sony", {{"bodies", {{{"name", "ILCE-7M3"}, {"id", "D12345678"}}}}}},
  };
  setenv("TETHER_SIM_WORLD", testsupport::writeJsonFile(dir.file("world.json"), world).c_str(), 1);
  ptpsim::usb::setRigFactory(nullptr);
  dwellan::clearStalePtpSession();
  unsetenv("TETHER_SIM_WORLD");
  json stats = ptpsim::usb::control({{"op", "stats"}});
  EXPECT_EQ(stats["calls"], (json{{"CloseSession", 1}})) << stats;
  EXPECT_EQ(stats["usb"], (json{{"devicesOpened", 1}, {"devicesClosed", 1}, {"interfacesClaimed", 1},
                                {"interfacesReleased", 1}, {"transfersOutstanding", 0}}));
  EXPECT_TRUE(ptpsim::usb::releaseRig());
}

// A program linked against the real library finds every symbol it could
// have resolved there.
TEST(UsbStandIn, ExportsEveryFunctionOfTheRealLibrary) {
  std::string command = "nm -D --defined-only " SYSTEM_LIBUSB;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  std::vector<std::string> missing;
  int count = 0;
  while (std::fgets(line, sizeof line, nm)) {
    char address[64], kind[8], name[256];
    if (std::sscanf(line, "%63s %7s %255s", address, kind, name) != 3 || std::string(kind) != "T") continue;
    ++count;
    if (!dlsym(RTLD_DEFAULT, name)) missing.push_back(name);
  }
  pclose(nm);
  EXPECT_GT(count, 0);
  EXPECT_EQ(missing, std::vector<std::string>{});
  Dl_info where{};
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "libusb_init"), &where), 0);
  EXPECT_NE(std::string(where.dli_fname).find("simusb/libusb-1.0.so.0"), std::string::npos) << where.dli_fname;
}

}  // namespace
