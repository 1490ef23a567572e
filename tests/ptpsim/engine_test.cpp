// The PTP body engine driven directly, as a transport drives it: operations
// in, replies and events out, without a link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_live_clock.h"
#include "ptpsim/pack.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"
#include "body_session.h"
#include "engine.h"
#include "ptp_world.h"

namespace {

using ptpsim::Operation;
using ptpsim::Packer;
using ptpsim::Reader;
using ptpsim::Reply;
using json = nlohmann::json;

// Runs against the stock Canon world unless a test passes its own. Constructing it opens no PTP
// session, so a test can also look at the body before open(); the inherited op() raises the
// transaction id on each call, failed ones included.
struct Session : ptptest::BodySession {
  explicit Session(const json& world = ptptest::canonWorld()) : BodySession(world) {}
  // The three operations every host-like test starts from, in this order. An ASSERT here leaves
  // only open() itself: the test goes on after a failure and fails again at its first reply.
  void open() {
    ASSERT_EQ(op(0x1002, {1}).code, 0x2001);
    ASSERT_EQ(op(0x9114, {1}).code, 0x2001);
    ASSERT_EQ(op(0x9115, {1}).code, 0x2001);
  }
};

// The records of one GetEvent answer: (type, property or object id).
std::vector<std::pair<std::uint32_t, std::uint32_t>> records(const std::string& data, bool* terminated) {
  // Each record is a 32-bit size, a 32-bit type, then its payload, and the size counts its own
  // 8-byte header. The words 16, 0xC189, 0xD103, 0x58, 8, 0 give one pair (0xC189, 0xD103), move
  // `at` to 16, and end at the terminator.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::size_t at = 0;
  *terminated = false;
  while (at + 8 <= data.size()) {
    const std::uint32_t size = ptpsim::le32(data, at), type = ptpsim::le32(data, at + 4);
    // The terminator is a bare header of type 0. `terminated` becomes true only when it is also
    // the last thing in the data, so trailing bytes or a missing terminator both leave it false.
    if (size == 8 && type == 0) {
      *terminated = at + 8 == data.size();
      break;
    }
    // A size below its own header cannot be stepped over; with size 0 the loop would never move
    // on.
    if (size < 8) break;
    out.emplace_back(type, ptpsim::le32(data, at + 8));
    at += size;
  }
  return out;
}

TEST(Pack, StringsArraysAndShortReads) {
  Packer p;
  p.str("EOS").str("").arr16({0x1001, 0x9116}).u64(0x0102030405060708ull);
  Reader r(p.data());
  EXPECT_EQ(r.str(), "EOS");
  EXPECT_EQ(r.str(), "");
  // arr16 writes a 32-bit element count before its 16-bit elements, so the 2 comes first.
  EXPECT_EQ(r.u32(), 2u);
  EXPECT_EQ(r.u16(), 0x1001);
  EXPECT_EQ(r.u16(), 0x9116);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_TRUE(r.ok());
  // The data is used up here: a read past the end gives 0 and turns ok() false, so a caller can
  // read a whole structure and check once at the end.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());
  // A string's count claims more units than there are bytes.
  const std::string truncated("\x05" "A\0", 3);
  // The count of 5 asks for ten bytes of 16-bit units where two remain. The explicit length 3
  // keeps the NUL byte, and the split literal stops "A" from being read as part of the hex escape.
  Reader bad(truncated);
  bad.str();
  EXPECT_FALSE(bad.ok());
}

// A JPEG of a given size is made piece by piece: every piece agrees with the
// whole, and the whole is the picture with well-formed padding segments.
TEST(PaddedJpeg, PiecesMakeOneWellFormedFile) {
  const std::string picture = *ptpsim::detail::pictureFitting(sim::JpegSpec{}, 1u << 20);
  // The sizes sit around the limits of a padding segment: at least 4 bytes (marker and length), at
  // most 65537 (marker plus a length of 65535). 65538 to 65540 cannot be one full segment plus a
  // rest, since a rest of 1 to 3 bytes is too short; 65541 can. Extras of 1 to 3 could not be
  // padded at all and are not tried.
  for (std::uint64_t extra : {0ull, 4ull, 5ull, 65537ull, 65538ull, 65540ull, 65541ull, 131074ull, 131075ull, 3000001ull}) {
    const std::uint64_t size = picture.size() + extra;
    const std::string whole = ptpsim::detail::paddedSlice(picture, size, 0, static_cast<std::size_t>(size));
    ASSERT_EQ(whole.size(), size) << extra;
    // Padding starts right after the picture's two-byte start marker.
    std::size_t at = 2;
    while (at < 2 + extra) {
      ASSERT_EQ(whole.substr(at, 2), "\xFF\xEF") << extra << " at " << at;
      const std::size_t length = (static_cast<unsigned char>(whole[at + 2]) << 8) | static_cast<unsigned char>(whole[at + 3]);
      ASSERT_GE(length, 2u);
      // The length counts its own two bytes but not the marker's two. With 5 extra bytes the
      // length is 3, and `at` goes from 2 to 7, which is 2 + extra.
      at += length + 2;
    }
    // The last segment must end exactly where the picture goes on; one that ran too far would make
    // a decoder skip picture data.
    EXPECT_EQ(at, 2 + extra) << extra;
    EXPECT_EQ(whole.substr(0, 2) + whole.substr(static_cast<std::size_t>(2 + extra)), picture) << extra;
    std::string pieces;
    // 4099 does not divide the full segment's 65537, so the piece boundaries fall at shifting
    // places within the segments. The last piece is cut to what is left.
    for (std::uint64_t off = 0; off < size; off += 4099)
      pieces += ptpsim::detail::paddedSlice(picture, size, off, static_cast<std::size_t>(std::min<std::uint64_t>(4099, size - off)));
    EXPECT_TRUE(pieces == whole) << extra;
  }
}

TEST(CanonBody, OperationsBeforeOpenSessionAnswerSessionNotOpen) {
  Session s;
  EXPECT_EQ(s.op(0x1004).code, 0x2003);
  EXPECT_EQ(s.op(0x9116).code, 0x2003);
  EXPECT_EQ(s.op(0x1001).code, 0x2001);  // device info needs no session
  EXPECT_EQ(s.op(0x1002, {1}).code, 0x2001);
  // The session from the line before is still open, so a second opening is refused with a code of
  // its own.
  EXPECT_EQ(s.op(0x1002, {1}).code, 0x201E);
}

TEST(CanonBody, FirstGetEventReportsEverySettingThenDrainsToTheTerminator) {
  Session s;
  s.open();
  bool terminated = false;
  auto first = records(*s.op(0x9116).data, &terminated);
  EXPECT_TRUE(terminated);
  auto has = [&](std::uint32_t type, std::uint32_t prop) {
    return std::find(first.begin(), first.end(), std::make_pair(type, prop)) != first.end();
  };
  // 0xC189 records carry a property's value, 0xC18A records the list of its choices. The second
  // loop names only the six properties whose choices are checked; the other four are checked for a
  // value alone.
  for (std::uint32_t prop : {0xD101u, 0xD102u, 0xD103u, 0xD104u, 0xD109u, 0xD120u, 0xD11Bu, 0xD11Cu, 0xD1B0u, 0xD1B1u})
    EXPECT_TRUE(has(0xC189, prop)) << std::hex << prop;
  for (std::uint32_t prop : {0xD101u, 0xD102u, 0xD103u, 0xD104u, 0xD109u, 0xD120u})
    EXPECT_TRUE(has(0xC18A, prop)) << std::hex << prop;
  // The first answer emptied the queue, so the next is the 8-byte terminator and nothing more.
  EXPECT_EQ(*s.op(0x9116).data, Packer().u32(8).u32(0).data());
}

TEST(CanonBody, ASetSettingComesWithTheNextGetEventOnce) {
  Session s;
  s.open();
  // Drains the opening report of all settings; otherwise the change below would be one record
  // among many and the exact comparison would fail.
  s.op(0x9116);
  ASSERT_EQ(s.control({{"op", "set"}, {"prop", "0x402"}, {"value", "0x58"}})["ok"], true);
  std::string data = *s.op(0x9116).data;
  // The control op names the setting by its SDK id 0x402, and the host sees it as PTP property
  // 0xD103. The record is four words, hence size 16.
  EXPECT_EQ(data, Packer().u32(16).u32(0xC189).u32(0xD103).u32(0x58).u32(8).u32(0).data());
  EXPECT_EQ(*s.op(0x9116).data, Packer().u32(8).u32(0).data());
}

TEST(CanonBody, HostWritesGoThroughTheMappingTable) {
  struct Case {
    std::uint16_t ptp;
    std::string value;  // what the host sends after size and code
    std::uint32_t sdk;
    // What the body holds after the write. In a refused row this is the value from before: 0x61 is
    // turned down and 0x48 stays.
    std::uint32_t expected;
    std::uint16_t answer;
  };
  // A 0xD120 value is a count of images, then four words for each. The row with count 2 gives nine
  // words, which map to the single SDK value 0x00640013; the row with a bare 3 has no words behind
  // its count and is refused.
  const std::vector<Case> cases = {
      {0xD103, Packer().u32(0x60).take(), 0x402, 0x60, 0x2001},
      {0xD103, Packer().u32(0x61).take(), 0x402, 0x48, 0x201C},  // not among the choices
      {0xD11C, Packer().u32(4).take(), 0xB, 2, 0x2001},           // capture target PC: SaveTo host
      {0xD11C, Packer().u32(6).take(), 0xB, 3, 0x2001},
      {0xD11C, Packer().u32(5).take(), 0xB, 1, 0x201C},
      {0xD120, Packer().u32(2).u32(0x10).u32(6).u32(0).u32(4).u32(0x10).u32(1).u32(0).u32(3).take(), 0x100,
       0x00640013, 0x2001},                                       // RAW + large fine JPEG
      {0xD120, Packer().u32(3).take(), 0x100, 0x0013ff0f, 0x201C},
      {0xD111, Packer().u32(2).take(), 0x8, 100, 0x201C},         // battery is read only
  };
  for (const auto& c : cases) {
    // A new body for each row, so that an accepted write cannot become the "unchanged" value of a
    // later refused one.
    Session s;
    s.open();
    Packer data;
    // The size word counts itself and the property code: a 4-byte value is sent with size 12.
    data.u32(static_cast<std::uint32_t>(8 + c.value.size())).u32(c.ptp).bytes(c.value);
    EXPECT_EQ(s.op(0x9110, {}, data.take()).code, c.answer) << std::hex << c.ptp;
    EXPECT_EQ(s.control({{"op", "property"}, {"prop", c.sdk}})["value"], c.expected) << std::hex << c.ptp;
  }
}

TEST(CanonBody, ImageQualityAndImageFormatAgreeBothWays) {
  // The SDK value's high half describes the first image and its low half the second. 0x0013 is
  // written as 0x10, 1, 0, 3 and 0x0064 as 0x10, 6, 0, 4; 0x00640013 has both, and the rows ending
  // in ff0f or 0f0f have one image.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x0013ff0f, Packer().u32(1).u32(0x10).u32(1).u32(0).u32(3).take()},
      {0x0E12ff0f, Packer().u32(1).u32(0x10).u32(1).u32(0xE).u32(2).take()},
      {0x00640f0f, Packer().u32(1).u32(0x10).u32(6).u32(0).u32(4).take()},
      {0x00640013, Packer().u32(2).u32(0x10).u32(6).u32(0).u32(4).u32(0x10).u32(1).u32(0).u32(3).take()},
  };
  for (const auto& [quality, wire] : cases) {
    Session s(ptptest::canonWorld({{"props", {{"0x100", quality}}}}));
    s.open();
    std::string data = *s.op(0x9116).data;
    const std::string head = Packer().u32(0xC189).u32(0xD120).data();
    // Looks for type and property side by side. The record's size stands before them, so the value
    // starts 8 bytes after the match.
    auto at = data.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(data.substr(at + 8, wire.size()), wire) << std::hex << quality;
  }
}

TEST(CanonBody, AReleaseIntoTheHostsRamIsAnnouncedAndReadInPieces) {
  Session s(ptptest::canonWorld({{"props", {{"0xB", 2}}}}));
  s.open();
  s.op(0x9116);
  // The release is pressed in two steps, 1 and then 2, and each must be accepted.
  ASSERT_EQ(s.op(0x9128, {1, 0}).code, 0x2001);
  ASSERT_EQ(s.op(0x9128, {2, 0}).code, 0x2001);
  // The photo is announced once the body has developed it.
  std::uint32_t handle = 0;
  // Polls for up to 500 rounds with 10 ms between them, about five seconds. Each answer must be
  // terminated, also those that bring no photo yet.
  for (int i = 0; i < 500 && !handle; ++i) {
    bool terminated = false;
    for (auto [type, id] : records(*s.op(0x9116).data, &terminated))
      if (type == 0xC186) handle = id;
    ASSERT_TRUE(terminated);
    if (!handle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(handle, 0u);
  json release = s.control({{"op", "release"}});
  const std::uint64_t size = release["files"][0]["size"];
  std::string whole;
  while (whole.size() < size) {
    // The offset is the number of bytes held so far, so pieces join without gap or overlap; the
    // last may be shorter than 4096.
    Reply r = s.op(0x101B, {handle, static_cast<std::uint32_t>(whole.size()), 4096});
    ASSERT_EQ(r.code, 0x2001);
    whole += *r.data;
  }
  EXPECT_EQ(whole.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(whole, testsupport::fromBase64(s.control({{"op", "file"}, {"path", release["files"][0]["path"]}})["data"]));
  EXPECT_EQ(s.op(0x9117, {handle}).code, 0x2001);
}

TEST(CanonBody, AHostThatNeverDrainsOrDownloadsLeavesMemoryBounded) {
  // RAW only: no picture to encode, so the test stays quick.
  Session s(ptptest::canonWorld({{"props", {{"0xB", 3}, {"0x100", "0x00640f0f"}}}}));
  s.open();
  s.op(0x9116);
  std::uint32_t firstHandle = 0;
  // 300 shots without one GetEvent are more than the 256 records allowed below, so the bound is
  // really reached for.
  for (int i = 0; i < 300; ++i) {
    json shot = s.control({{"op", "shutter"}});
    if (i == 0) firstHandle = shot["files"][0]["handle"];
  }
  bool terminated = false;
  auto recs = records(*s.op(0x9116).data, &terminated);
  EXPECT_TRUE(terminated);
  EXPECT_LE(recs.size(), 256u);
  EXPECT_EQ(s.op(0x1008, {firstHandle}).code, 0x2001);  // on the card: still there
  Session ram(ptptest::canonWorld({{"props", {{"0xB", 2}, {"0x100", "0x00640f0f"}}}}));
  ram.open();
  std::uint32_t ramHandle = ram.control({{"op", "shutter"}})["files"][0]["handle"];
  // With SaveTo 2 the photo is kept for the host alone. Forty more shots push the first out, and
  // its handle is no longer valid; with SaveTo 3 above, the first of 300 was still found.
  for (int i = 0; i < 40; ++i) ram.control({{"op", "shutter"}});
  EXPECT_EQ(ram.op(0x1008, {ramHandle}).code, 0x2009);  // the body's RAM keeps the last few
}

TEST(CanonBody, InjectedFailuresAnswerTheirCodeThenTheBodyRecovers) {
  Session s;
  s.open();
  ASSERT_EQ(s.control({{"op", "fail"}, {"call", "EOS_GetEvent"}, {"code", "0x2019"}, {"times", 2}})["ok"], true);
  EXPECT_EQ(s.op(0x9116).code, 0x2019);
  EXPECT_EQ(s.op(0x9116).code, 0x2019);
  EXPECT_EQ(s.op(0x9116).code, 0x2001);
  // A call can be named by its number as well as by its name, and without "times" the failure
  // happens once.
  ASSERT_EQ(s.control({{"op", "fail"}, {"call", "0x1004"}, {"code", "0x2002"}})["ok"], true);
  EXPECT_EQ(s.op(0x1004).code, 0x2002);
  EXPECT_EQ(s.op(0x1004).code, 0x2001);
  EXPECT_EQ(s.control({{"op", "fail"}, {"call", "NoSuchOperation"}, {"code", 1}}),
            json({{"ok", false}, {"error", "no operation NoSuchOperation"}}));
}

TEST(CanonBody, ACutEndsTheDataPhaseAndTakesTheBodyOffTheBus) {
  Session s;
  s.open();
  const std::uint64_t generation = s.body->generation();
  ASSERT_EQ(s.control({{"op", "cut"}, {"bytes", 100}})["ok"], true);
  // The cut waits for the next operation. No transport is at work here, so the reply only tells
  // where the data would break off: after 100 bytes.
  Reply r = s.op(0x1001);
  ASSERT_TRUE(r.cutAfter);
  EXPECT_EQ(*r.cutAfter, 100u);
  EXPECT_FALSE(s.body->present());
  // The rig lists only bodies that are present; `s.body` is a shared pointer and still reaches the
  // unplugged one.
  EXPECT_TRUE(s.rig->bodies().empty());
  ASSERT_EQ(s.control({{"op", "plug"}, {"body", ptptest::canonBody()}})["ok"], true);
  EXPECT_TRUE(s.body->present());
  // Plugging in brings back the same Body object with its generation raised by one, which tells
  // the new link from the old.
  EXPECT_EQ(s.body->generation(), generation + 1);
  EXPECT_EQ(s.op(0x1004).code, 0x2003);  // a new link: no session yet
}

TEST(CanonBody, IdentityFollowsLibgphoto2sModelTable) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"Canon EOS R6", 0x32F5}, {"Canon EOS R5", 0x32F4}, {"Canon EOS R", 0x32DA}, {"Canon EOS R100", 0x3FFE}};
  for (const auto& [model, product] : cases) {
    Session s(ptptest::canonWorld({{"productName", model}}));
    EXPECT_EQ(s.body->usb().vendor, 0x04A9);
    EXPECT_EQ(s.body->usb().product, product) << model;
    const std::string data = *s.op(0x1001).data;
    Reader info(data);
    // Skips the 16-bit standard version that stands before the vendor extension id.
    info.u16();
    EXPECT_EQ(info.u32(), 0x0000000Bu);  // Canon's vendor extension
  }
}

TEST(CanonBody, LiveViewIsNotReadyUntilThePcOutputIsOnAndAfterAShot) {
  // Declared before the session, so the fake time is in place when the body is built and outlives
  // it.
  testsupport::FakeLiveClock clock;
  Session s(ptptest::canonWorld({{"liveView", {{"fps", 10}, {"blackoutMs", 500}}}}));
  s.open();
  EXPECT_EQ(s.op(0x9153, {0x200000}).code, 0xA102);
  Packer set;
  set.u32(12).u32(0xD1B0).u32(2);
  ASSERT_EQ(s.op(0x9110, {}, set.take()).code, 0x2001);
  EXPECT_EQ(s.op(0x9153, {0x200000}).code, 0xA102);  // no frame before the first interval
  // At 10 frames a second the interval is 100 ms, so exactly one interval has passed.
  clock.advance(std::chrono::milliseconds(100));
  Reply frame = s.op(0x9153, {0x200000});
  ASSERT_EQ(frame.code, 0x2001);
  // The frame is one record: its size covers the whole reply, its type is 1, and the JPEG starts
  // after these 8 bytes.
  EXPECT_EQ(ptpsim::le32(*frame.data, 0), frame.data->size());
  EXPECT_EQ(ptpsim::le32(*frame.data, 4), 1u);
  EXPECT_EQ(frame.data->substr(8, 2), "\xFF\xD8");
  s.control({{"op", "shutter"}});
  EXPECT_EQ(s.op(0x9153, {0x200000}).code, 0xA102);  // blacked out after the shot
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(s.op(0x9153, {0x200000}).code, 0x2001);
}

}  // namespace

namespace {

// A host's PTP/IP connection to the server's body: packets out, packets in.
struct Link {
  // Stays -1 when connecting failed; tests check it before they send.
  int fd = -1;
  explicit Link(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Link() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::uint32_t type, const std::string& payload) {
    Packer p;
    // The length word counts the 8-byte header too: a 4-byte payload goes out as 12.
    p.u32(static_cast<std::uint32_t>(payload.size() + 8)).u32(type).bytes(payload);
    const std::string bytes = p.take();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next packet's type and payload; type 0 once the server has closed.
  std::pair<std::uint32_t, std::string> receive() {
    std::string in;
    char buf[4096];
    // TCP may deliver a packet in parts: first the 8 header bytes are needed to know the length,
    // then the rest. Whatever has been read is returned as one packet and nothing is kept for the
    // next call, so this suits exchanges where the server sends one packet and waits.
    while (in.size() < 8 || in.size() < ptpsim::le32(in, 0)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {0, {}};
      in.append(buf, static_cast<std::size_t>(n));
    }
    return {ptpsim::le32(in, 4), in.substr(8)};
  }
};

TEST(PtpIpServer, AnEventChannelNamingACommandChannelThatHasEndedIsRefused) {
  std::string error;
  auto rig = ptpsim::Rig::fromWorld(ptptest::canonWorld(), &error);
  ASSERT_TRUE(rig) << error;
  {
    // Lives in its own block, so the server is gone before the rig it refers to is looked at
    // again.
    ptpsim::PtpIpServer server(*rig);
    ASSERT_TRUE(server.start(0, &error)) << error;
    const std::string path = server.path(rig->bodies().at(0)->name());
    // Port 0 let the system choose, so the real port is taken from behind the last colon of the
    // body's path.
    const int port = std::atoi(path.c_str() + path.rfind(':') + 1);
    Packer init;
    // The command channel's request: a 16-byte host id, the name "h" in 16-bit units with its
    // closing zero, and the protocol version.
    for (int i = 0; i < 16; ++i) init.u8(static_cast<std::uint8_t>(i));
    init.u16('h').u16(0).u32(0x00010000);
    // The command channel lets its body go as it closes; a host that names it
    // on an event channel right after must not get an event channel of a
    // link that is gone. Many rounds: the closing thread may still be running.
    for (int round = 0; round < 200; ++round) {
      std::uint32_t number = 0;
      {
        Link command(port);
        ASSERT_GE(command.fd, 0);
        command.send(1, init.data());
        auto [type, ack] = command.receive();
        ASSERT_EQ(type, 2u);
        // The acknowledgement begins with the connection number, by which an event channel names
        // its command channel.
        number = ptpsim::le32(ack, 0);
        ::shutdown(command.fd, SHUT_WR);
        // Type 0 means the server has closed its side. Only after that is the number known to
        // belong to an ended link.
        ASSERT_EQ(command.receive().first, 0u);
      }
      Link events(port);
      ASSERT_GE(events.fd, 0);
      events.send(3, Packer().u32(number).take());
      ASSERT_EQ(events.receive().first, 5u) << "round " << round;
    }
    // No connection is numbered 0, nor is an event channel its own command channel.
    for (const std::string& request : {Packer().u32(0).take(), std::string()}) {
      Link events(port);
      ASSERT_GE(events.fd, 0);
      // The second request has no payload at all, so it names no connection; it gets the same
      // refusal, type 5, as number 0.
      events.send(3, request);
      EXPECT_EQ(events.receive().first, 5u) << request.size() << " bytes";
    }
  }
  // Ended links and the server's own end leave the body plugged in.
  EXPECT_EQ(rig->bodies().size(), 1u);
}

}  // namespace
