// The PTP body engine under fuzzing, as a host reaches it: the input is what
// a host writes on a PTP/IP command connection (Init Command Request,
// Operation Requests, data phases), sent over a fresh loopback connection to
// a running tether PTP/IP server with one Canon EOS body; the sending side is
// then closed and everything the body answers is judged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"
#include "loopback.h"
#include "ptpsim/pack.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

namespace tether_fuzz {

namespace {

// The body answers every packet at once; after the input ends the server
// closes the connection. Reading gives up after kAnswerWithin of silence.
constexpr auto kAnswerWithin = std::chrono::milliseconds(3000);

struct Fixture {
  std::unique_ptr<ptpsim::Rig> rig;
  std::unique_ptr<ptpsim::PtpIpServer> server;
  int port = 0;
  unsigned runs = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    ::signal(SIGPIPE, SIG_IGN);
    auto* made = new Fixture;
    const nlohmann::json world = nlohmann::json::parse(R"({"canon":{"bodies":[{
      "port":"usb 1/1","productName":"Canon EOS R6","serial":"1","firmware":"1.8.1",
      "props":{"0xB":1,"0x100":"0x00640f0f","0x402":"0x48","0x406":"0x68","0x405":"0x30","0x400":3,
               "0x106":0,"0x408":0,"0x8":100,"0x40A":950},
      "liveView":{"width":64,"height":48,"fps":1000,"blackoutMs":0},
      "card":[{"label":"SD1","files":[{"path":"DCIM/100CANON/IMG_0001.JPG","size":20000},
                                       {"path":"DCIM/100CANON/IMG_0002.CR3","size":3000}]}]}]}})");
    std::string error;
    made->rig = ptpsim::Rig::fromWorld(world, &error);
    if (made->rig) {
      made->server = std::make_unique<ptpsim::PtpIpServer>(*made->rig);
      if (!made->server->start(0, &error)) made->server.reset();
    }
    if (!made->server) {
      std::fprintf(stderr, "ptpip_packets: no server: %s\n", error.c_str());
      std::abort();
    }
    const std::string path = made->server->path("usb 1/1");
    made->port = std::atoi(path.c_str() + path.rfind(':') + 1);
    return made;
  }();
  return *f;
}

// Sends `bytes`, ends the sending side, reads until the server closes.
// False, with the reason in `why`, if it could not connect or the body stayed
// silent for kAnswerWithin instead.
bool exchange(int port, const std::string& bytes, std::string& reply, std::string& why) {
  const int fd = connectLoopback(port, why);
  if (fd < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the body may end a link it cannot make sense of
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // libFuzzer's -timeout watchdog is a SIGALRM every few seconds: a wait it
  // interrupts goes on until its own deadline, it is not the body's silence.
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
    deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  }
  ::close(fd);
  if (!closed) why = "the body went silent instead of ending the link";
  return closed;
}

// Judges the body's packets; problem text for the first that is wrong.
std::string checkReply(const std::string& reply, std::vector<std::string>& lines) {
  std::size_t at = 0;
  std::uint64_t announced = 0, received = 0;
  bool inData = false, first = true;
  while (at < reply.size()) {
    if (reply.size() - at < 8) return "a packet cut short";
    const std::uint32_t length = ptpsim::le32(reply, at), type = ptpsim::le32(reply, at + 4);
    if (length < 8 || length > reply.size() - at) return "a packet's length runs past the reply";
    const std::string payload = reply.substr(at + 8, length - 8);
    lines.push_back("type " + std::to_string(type) + " length " + std::to_string(length));
    if (first && type != 2 && type != 5) return "the first packet is not an Init Command Ack or Fail";
    first = false;
    switch (type) {
      case 2: case 5: case 14: break;
      case 9:
        if (inData) return "a Start Data inside a data phase";
        if (payload.size() != 12) return "a Start Data of the wrong length";
        inData = true;
        announced = ptpsim::le32(payload, 4);
        received = 0;
        break;
      case 10: case 12:
        if (!inData || payload.size() < 4) return "a data packet outside a data phase";
        received += payload.size() - 4;
        if (received > announced) return "more data than the Start Data announced";
        if (type == 12) {
          if (received != announced) return "an End Data before all the data";
          inData = false;
        }
        break;
      case 7:
        if (inData) return "a response in the middle of a data phase";
        if (payload.size() < 6 || (payload.size() - 6) % 4 != 0 || payload.size() > 26)
          return "a malformed Operation Response";
        break;
      default:
        return "an unexpected packet type " + std::to_string(type);
    }
    at += length;
  }
  return {};
}

std::string initRequest() {
  ptpsim::Packer p;
  p.u32(0).u32(1);
  for (int i = 0; i < 16; ++i) p.u8(static_cast<std::uint8_t>(i));
  for (char c : std::string("fuzz")) p.u16(static_cast<std::uint8_t>(c));
  p.u16(0).u32(0x00010000);
  p.patch32(0, static_cast<std::uint32_t>(p.size()));
  return p.take();
}

}  // namespace

Outcome runPtpIpPackets(std::string_view input) {
  Outcome out;
  Fixture& f = fixture();
  std::string reply;
  if (!f.rig->bodies().size()) {
    out.problem = "the body left the bus";
    return out;
  }
  std::string why;
  if (!exchange(f.port, std::string(input), reply, why)) {
    out.problem = why;
    return out;
  }
  out.problem = checkReply(reply, out.lines);
  if (!out.problem.empty()) return out;

  // Now and then: a well-formed session still works.
  if (++f.runs % 16 == 0) {
    ptpsim::Packer op;
    op.u32(22).u32(6).u32(1).u16(0x1002).u32(0).u32(1);
    op.u32(18).u32(6).u32(1).u16(0x1001).u32(1);
    std::string check;
    if (!exchange(f.port, initRequest() + op.take(), check, why)) {
      out.problem = "a well-formed session got no answer: " + why;
      return out;
    }
    std::vector<std::string> seen;
    if (!checkReply(check, seen).empty() || seen.size() < 5 || seen.front() != "type 2 length " + std::to_string(ptpsim::le32(check, 0)))
      out.problem = "a well-formed session was not served";
  }
  return out;
}

}  // namespace tether_fuzz
