// ptpsim-bench: the PTP bodies' memory under hosts that misbehave, as
// figures (the resident size of this process, which hosts the bodies and the
// PTP/IP server, sampled along the way). Flat rows are the claim: a host that
// never downloads, never drains events, or leaves in the middle of a
// transfer leaves nothing behind that grows.
//
//   ptpsim-bench [--quick]   (other arguments are ignored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ptpsim/pack.h"
#include "ptpsim/ptpip.h"
#include "ptpsim/ptpsim.h"

namespace {

using json = nlohmann::json;

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A bare PTP/IP host: the command channel only.
struct Host {
  int fd = -1;
  std::uint32_t tid = 0;
  ~Host() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The body takes one host at a time: a host that just left may still hold it for a moment.
  bool connect(int port) {
    for (int i = 0; i < 100; ++i) {
      if (tryConnect(port)) return true;
      close();
      usleep(10000);
    }
    std::fprintf(stderr, "ptpsim-bench: the body does not take the host\n");
    return false;
  }
  bool tryConnect(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ptpsim::Packer init;
    init.u32(0).u32(1);
    for (int i = 0; i < 16; ++i) init.u8(static_cast<std::uint8_t>(i));
    init.u16('b').u16(0).u32(0x00010000);
    init.patch32(0, static_cast<std::uint32_t>(init.size()));
    return send(init.data()) && packet().first == 2;
  }
  bool send(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool read(char* out, std::size_t n) {
    while (n) {
      ssize_t r = ::recv(fd, out, n, 0);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  std::pair<std::uint32_t, std::string> packet() {
    char head[8];
    if (!read(head, 8)) return {0, {}};
    std::string payload(ptpsim::le32(std::string_view(head, 8), 0) - 8, '\0');
    if (!payload.empty() && !read(payload.data(), payload.size())) return {0, {}};
    return {ptpsim::le32(std::string_view(head, 8), 4), payload};
  }
  // One operation without a host data phase; the response code (0 when the link ended).
  // With `stopAfter`, the host leaves after that many bytes of the body's data.
  std::uint16_t op(std::uint16_t code, std::vector<std::uint32_t> params = {}, std::size_t stopAfter = 0) {
    ptpsim::Packer req;
    req.u32(0).u32(6).u32(1).u16(code).u32(tid++);
    for (auto p : params) req.u32(p);
    req.patch32(0, static_cast<std::uint32_t>(req.size()));
    if (!send(req.data())) return 0;
    std::size_t got = 0;
    for (;;) {
      auto [type, payload] = packet();
      if (type == 0) return 0;
      if (type == 7) return ptpsim::le16(payload, 0);
      if (type == 10 || type == 12) got += payload.size() - 4;
      if (stopAfter && got >= stopAfter) {
        close();
        return 0;
      }
    }
  }
};

void row(const std::string& what, const std::vector<long>& samplesKb, const std::string& note) {
  std::string mb;
  for (long kb : samplesKb) mb += (mb.empty() ? "" : " ") + std::to_string(kb / 1024);
  std::printf("| %-58s | %-32s | %s |\n", what.c_str(), mb.c_str(), note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;  // other arguments are tether-bench's (scripts/bench.sh passes them on)
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  ::signal(SIGPIPE, SIG_IGN);
  json world = json::parse(R"({"canon":{"bodies":[{
    "port":"usb 1/1","productName":"Canon EOS R6","serial":"1","firmware":"1.8.1","jpegBytes":2000000,
    "props":{"0xB":2,"0x100":"0x0013ff0f","0x402":"0x48","0x40A":950},
    "card":[{"label":"SD1","files":[{"path":"DCIM/100CANON/IMG_0001.JPG","size":8000000}]}]}]}})");
  std::string error;
  auto rig = ptpsim::Rig::fromWorld(world, &error);
  ptpsim::PtpIpServer server(*rig);
  if (!rig || !server.start(0, &error)) {
    std::fprintf(stderr, "ptpsim-bench: %s\n", error.c_str());
    return 1;
  }
  const std::string path = server.path("usb 1/1");
  const int port = std::atoi(path.c_str() + path.rfind(':') + 1);

  std::printf("| %-58s | %-32s | %s |\n", "PTP body, host behaviour", "RSS (MB) along the way", "caps");
  std::printf("|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(34, '-').c_str(), "------");

  // Releases into the host's RAM (2 MB JPEGs) that the host never downloads
  // and whose GetEvent records it never drains.
  {
    Host h;
    if (!h.connect(port) || h.op(0x1002, {1}) != 0x2001 || h.op(0x9115, {1}) != 0x2001) return 1;
    const int releases = quick ? 300 : 2000, every = releases / 5;
    std::vector<long> samples{rssKb()};
    for (int i = 1; i <= releases; ++i) {
      rig->control({{"op", "shutter"}});
      if (i % every == 0) samples.push_back(rssKb());
    }
    row(std::to_string(releases) + " photos into RAM, never downloaded, events never drained", samples,
        "16 photos in RAM, 256 records, 4 files' bytes");
  }
  // A host that asks for an 8 MB file and leaves after 100 kB, again and again.
  {
    const int visits = quick ? 100 : 500, every = visits / 5;
    std::vector<long> samples{rssKb()};
    for (int i = 1; i <= visits; ++i) {
      Host h;
      if (!h.connect(port) || h.op(0x1002, {1}) != 0x2001) return 1;
      h.op(0x1009, {0x00100003}, 100000);
      if (i % every == 0) samples.push_back(rssKb());
    }
    row(std::to_string(visits) + " hosts leaving in the middle of an 8 MB download", samples,
        "one data phase in flight per link");
  }
  // The same while the body cuts the link itself in the middle of each transfer.
  {
    const int cuts = quick ? 50 : 200, every = cuts / 5;
    std::vector<long> samples{rssKb()};
    for (int i = 1; i <= cuts; ++i) {
      rig->control({{"op", "plug"}, {"body", world["canon"]["bodies"][0]}});
      rig->control({{"op", "cut"}, {"bytes", 500000}});
      Host h;
      if (!h.connect(port) || h.op(0x1002, {1}) != 0x2001) continue;
      h.op(0x1009, {0x00100003});
      if (i % every == 0) samples.push_back(rssKb());
    }
    row(std::to_string(cuts) + " links cut by the body mid-transfer, then plugged back", samples,
        "a replug starts a new card and link");
  }
  server.stop();
  return 0;
}
