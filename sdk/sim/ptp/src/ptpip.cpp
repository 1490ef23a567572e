// PTP/IP on loopback. Each body has a listening socket of its own; the first
// packet of a connection says whether it is the command channel (Init Command
// Request) or the event channel (Init Event Request naming the connection
// number the command channel got). One thread per connection; all blocking
// reads end when stop(), an unplug or a cut shuts the socket down.
#include "ptpsim/ptpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "ptpsim/pack.h"

namespace ptpsim {

namespace {

constexpr std::uint32_t kInitCommandRequest = 1;
constexpr std::uint32_t kInitCommandAck = 2;
constexpr std::uint32_t kInitEventRequest = 3;
constexpr std::uint32_t kInitEventAck = 4;
constexpr std::uint32_t kInitFail = 5;
constexpr std::uint32_t kOperationRequest = 6;
constexpr std::uint32_t kOperationResponse = 7;
constexpr std::uint32_t kEvent = 8;
constexpr std::uint32_t kStartData = 9;
constexpr std::uint32_t kData = 10;
constexpr std::uint32_t kEndData = 12;
constexpr std::uint32_t kProbeRequest = 13;
constexpr std::uint32_t kProbeResponse = 14;

constexpr std::size_t kMaxPacket = 1u << 20;      // larger host packets end the link
constexpr std::size_t kMaxHostData = 16u << 20;   // a host data phase larger than this ends it too
constexpr std::size_t kDataChunk = 256u << 10;    // the body's data packets

// TETHER_PTPIP_TRACE set: one line per packet and link event on stderr.
bool tracing() {
  static const bool on = std::getenv("TETHER_PTPIP_TRACE") != nullptr;
  return on;
}

template <typename... A>
void trace(const char* format, A... args) {
  if (!tracing()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count() % 100000;
  std::fprintf(stderr, "ptpip %05lld: ", static_cast<long long>(ms));
  std::fprintf(stderr, format, args...);
  std::fprintf(stderr, "\n");
}

// Moves a descriptor above the standard streams. libgphoto2 2.5.30 closes
// descriptor 0 whenever it ends a PTP/IP connection (a video socket it never
// opened), so in a process that also runs a host, a socket of ours that the
// system numbered 0 would be closed under us.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recvAll(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Packet {
  std::uint32_t type = 0;
  std::string payload;
};

// One packet; false when the link ended or the packet is malformed.
bool readPacket(int fd, Packet& p) {
  char header[8];
  if (!recvAll(fd, header, sizeof header)) return false;
  const std::uint32_t length = le32(std::string_view(header, 8), 0);
  p.type = le32(std::string_view(header, 8), 4);
  if (length < 8 || length - 8 > kMaxPacket) return false;
  p.payload.resize(length - 8);
  return p.payload.empty() || recvAll(fd, p.payload.data(), p.payload.size());
}

std::string packet(std::uint32_t type, std::string_view payload) {
  Packer out;
  out.u32(static_cast<std::uint32_t>(payload.size() + 8)).u32(type).bytes(payload);
  return out.take();
}

std::string utf16(const std::string& text) {
  Packer out;
  for (unsigned char c : text) out.u16(c);
  out.u16(0);
  return out.take();
}

}  // namespace

struct PtpIpServer::Impl {
  explicit Impl(Rig& r) : rig(r) {}

  struct Listener {
    std::string body;
    int fd = -1;
    std::uint16_t port = 0;
  };
  struct Conn {
    int fd = -1;
    std::shared_ptr<Body> body;
    std::uint64_t generation = 0;
    std::uint32_t number = 0;  // the command channel's connection number
    bool event = false;
    std::atomic<bool> busy{false};  // inside an operation: it ends the link itself
    std::atomic<bool> done{false};
    // The command channel has let the body go: another host may have it,
    // although this connection's thread has not finished yet.
    bool released = false;
    std::thread thread;
  };

  Rig& rig;
  int listenerId = -1;
  mutable std::mutex m;
  std::vector<Listener> listeners;
  std::list<std::shared_ptr<Conn>> conns;
  std::uint32_t nextNumber = 1;
  std::size_t accepted = 0;
  std::uint16_t nextPort = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  std::function<void(const std::string&, const std::string&)> announce;

  static std::string pathOf(std::uint16_t port) {
    return "ptpip:127.0.0.1:" + std::to_string(port) + ":" + std::to_string(port);
  }

  void poke() {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }

  // A listening socket for each body on the bus that has none yet.
  bool listenForNewBodies(std::string* error) {
    std::vector<std::pair<std::string, std::string>> announced;
    {
      std::lock_guard<std::mutex> g(m);
      for (const auto& b : rig.bodies()) {
        const std::string name = b->name();
        if (std::any_of(listeners.begin(), listeners.end(), [&](const Listener& l) { return l.body == name; }))
          continue;
        int fd = aboveStdio(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(nextPort);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
          if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(nextPort) + ": " + std::strerror(errno);
          if (fd >= 0) ::close(fd);
          return false;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        Listener l{name, fd, ntohs(addr.sin_port)};
        if (nextPort) ++nextPort;
        listeners.push_back(l);
        announced.emplace_back(name, pathOf(l.port));
      }
    }
    if (announce)
      for (const auto& [name, path] : announced) announce(name, path);
    return true;
  }

  // Ends the connections of bodies that left the bus or came back on a new
  // link, and joins finished connection threads.
  void reconcile() {
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> g(m);
      for (auto it = conns.begin(); it != conns.end();) {
        auto& c = *it;
        if (c->done) {
          finished.push_back(c);
          it = conns.erase(it);
          continue;
        }
        if (!c->busy && (!c->body->present() || c->body->generation() != c->generation)) {
          trace("fd %d: the body left the link", c->fd);
          ::shutdown(c->fd, SHUT_RDWR);
        }
        ++it;
      }
    }
    for (auto& c : finished) {
      if (c->thread.joinable()) c->thread.join();
      ::close(c->fd);
    }
  }

  void acceptLoop() {
    while (!stopping) {
      std::vector<pollfd> fds;
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> g(m);
        fds.push_back({wake[0], POLLIN, 0});
        for (const auto& l : listeners) {
          fds.push_back({l.fd, POLLIN, 0});
          names.push_back(l.body);
        }
      }
      int r = ::poll(fds.data(), fds.size(), 200);
      if (r < 0 && errno != EINTR) return;
      if (stopping) return;
      if (fds[0].revents) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
        listenForNewBodies(nullptr);
      }
      reconcile();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int cfd = aboveStdio(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (cfd < 0) continue;
        std::shared_ptr<Body> body;
        for (const auto& b : rig.bodies())
          if (b->name() == names[i - 1]) body = b;
        if (!body) {  // unplugged: the body does not answer
          ::close(cfd);
          continue;
        }
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = cfd;
        c->body = body;
        c->generation = body->generation();
        std::lock_guard<std::mutex> g(m);
        conns.push_back(c);
        c->thread = std::thread([this, c] {
          serve(*c);
          c->done = true;
          poke();
        });
      }
    }
  }

  // The command connection `number`, if it is open. One that has let its body
  // go is closed to its host already, although its thread may not have
  // finished: an event channel naming it is refused.
  std::shared_ptr<Conn> commandConnLocked(std::uint32_t number) {
    if (number == 0) return nullptr;  // numbers start at 1: 0 is every connection not yet numbered
    for (const auto& c : conns)
      if (!c->event && c->number == number && !c->done && !c->released) return c;
    return nullptr;
  }

  void serve(Conn& c) {
    Packet first;
    trace("fd %d: accepted for %s (link %llu)", c.fd, c.body->name().c_str(),
          static_cast<unsigned long long>(c.generation));
    if (!readPacket(c.fd, first)) return;
    trace("fd %d: first packet type %u", c.fd, first.type);
    if (first.type == kInitCommandRequest) {
      serveCommand(c, first);
    } else if (first.type == kInitEventRequest) {
      serveEvents(c, le32(first.payload, 0));
    }
  }

  void serveCommand(Conn& c, const Packet& init) {
    if (init.payload.size() < 16 + 2 + 4) return;
    {
      std::lock_guard<std::mutex> g(m);
      const bool busy = std::any_of(conns.begin(), conns.end(), [&](const std::shared_ptr<Conn>& o) {
        return o.get() != &c && !o->event && o->number && !o->done && !o->released && o->body == c.body;
      });
      if (busy) {  // one host at a time, as a real body
        trace("fd %d: refused, another host holds the body", c.fd);
        sendAll(c.fd, packet(kInitFail, Packer().u32(1).data()));
        return;
      }
      ++accepted;
      c.number = nextNumber++;
    }
    Packer ack;
    ack.u32(c.number);
    std::string guid = init.payload.substr(0, 16);  // a body GUID of its own, made from the host's
    std::reverse(guid.begin(), guid.end());
    ack.bytes(guid).bytes(utf16(c.body->usb().productName.empty() ? c.body->name() : c.body->name())).u32(0x00010000);
    trace("fd %d: connection %u", c.fd, c.number);
    if (!sendAll(c.fd, packet(kInitCommandAck, ack.data()))) return;
    while (!stopping) {
      Packet p;
      if (!readPacket(c.fd, p)) break;
      if (p.type == kProbeRequest) {
        if (!sendAll(c.fd, packet(kProbeResponse, ""))) break;
        continue;
      }
      if (p.type != kOperationRequest) continue;
      Reader in(p.payload);
      const std::uint32_t phase = in.u32();
      Operation op;
      op.code = in.u16();
      op.transactionId = in.u32();
      while (in.remaining() >= 4 && op.params.size() < 5) op.params.push_back(in.u32());
      if (!in.ok()) break;
      std::string hostData;
      if (phase == 2 || c.body->hostSendsData(op)) {
        if (!readHostData(c.fd, hostData)) break;
      }
      trace("fd %d: operation %04x tid %u", c.fd, op.code, op.transactionId);
      if (!linked(c)) break;
      c.busy = true;
      const bool answered = answer(c, op, hostData);
      c.busy = false;
      if (!answered || !linked(c)) break;
    }
    trace("fd %d: command channel ends", c.fd);
    // The command channel closed: the host is gone (unless the body already left).
    if (linked(c)) c.body->hostGone();
    std::lock_guard<std::mutex> g(m);
    // Released before the host can see the link close, so that a host that
    // connects again at once is served, as a real body serves it.
    c.released = true;
    ::shutdown(c.fd, SHUT_RDWR);
    for (const auto& o : conns)
      if (o->event && o->number == c.number) ::shutdown(o->fd, SHUT_RDWR);
  }

  // The body is still on the link this connection was made on.
  static bool linked(const Conn& c) { return c.body->present() && c.body->generation() == c.generation; }

  // Runs one operation and sends its data and response; false when the link ended.
  bool answer(Conn& c, const Operation& op, const std::string& hostData) {
    Reply reply = c.body->perform(op, hostData);
    if (reply.data && !sendData(c, op.transactionId, *reply.data, reply.cutAfter)) return false;
    if (reply.cutAfter) return false;
    Packer resp;
    resp.u16(reply.code).u32(op.transactionId);
    for (std::size_t i = 0; i < reply.params.size() && i < 5; ++i) resp.u32(reply.params[i]);
    trace("fd %d: response %04x tid %u", c.fd, reply.code, op.transactionId);
    return sendAll(c.fd, packet(kOperationResponse, resp.data()));
  }

  // Start Data, then Data / End Data until the announced length (a length of
  // 0 has no End Data).
  bool readHostData(int fd, std::string& out) {
    Packet p;
    if (!readPacket(fd, p) || p.type != kStartData) return false;
    const std::uint64_t total = le32(p.payload, 4);  // only the low half, as hosts fill it
    if (total > kMaxHostData) return false;
    while (out.size() < total) {
      if (!readPacket(fd, p) || (p.type != kData && p.type != kEndData) || p.payload.size() < 4) return false;
      out.append(p.payload, 4, std::string::npos);
      if (out.size() > total) return false;
      if (p.type == kEndData) break;
    }
    return true;
  }

  bool sendData(Conn& c, std::uint32_t tid, const std::string& data, std::optional<std::size_t> cutAfter) {
    Packer start;
    start.u32(tid).u64(data.size());
    if (!sendAll(c.fd, packet(kStartData, start.data()))) return false;
    const double bps = c.body->linkBytesPerSecond();
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    do {
      std::size_t n = std::min(kDataChunk, data.size() - sent);
      const bool last = sent + n == data.size();
      Packer head;
      head.u32(static_cast<std::uint32_t>(n + 12)).u32(last ? kEndData : kData).u32(tid);
      std::string_view chunk(data.data() + sent, n);
      if (cutAfter && sent + n > *cutAfter) {
        // The link goes mid-transfer: part of this packet, then nothing.
        sendAll(c.fd, head.data());
        sendAll(c.fd, chunk.substr(0, *cutAfter - sent));
        ::shutdown(c.fd, SHUT_RDWR);
        return false;
      }
      if (!sendAll(c.fd, head.data()) || !sendAll(c.fd, chunk)) return false;
      sent += n;
      if (bps > 0) {
        const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / bps));
        std::this_thread::sleep_until(due);
      }
    } while (sent < data.size());
    return true;
  }

  void serveEvents(Conn& c, std::uint32_t number) {
    std::shared_ptr<Conn> command;
    {
      // Found and joined under one lock: a command channel that lets its
      // body go either sees this channel to close it or is not found.
      std::lock_guard<std::mutex> g(m);
      command = commandConnLocked(number);
      if (command && command->body == c.body) {
        c.event = true;
        c.number = number;
      }
    }
    if (!c.event) {
      sendAll(c.fd, packet(kInitFail, Packer().u32(1).data()));
      return;
    }
    if (!sendAll(c.fd, packet(kInitEventAck, ""))) return;
    char buf[512];
    while (!stopping) {
      pollfd pfd{c.fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, 50);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);  // the host's pings are not answered
        if (n <= 0) break;
      }
      if (command->done) break;
      bool ok = true;
      while (auto e = c.body->takeEvent()) {
        Packer ev;
        ev.u16(e->code).u32(e->transactionId);
        for (std::size_t i = 0; i < e->params.size() && i < 3; ++i) ev.u32(e->params[i]);
        if (!(ok = sendAll(c.fd, packet(kEvent, ev.data())))) break;
      }
      if (!ok) break;
    }
  }
};

PtpIpServer::PtpIpServer(Rig& rig) : impl_(std::make_unique<Impl>(rig)) {}

PtpIpServer::~PtpIpServer() { stop(); }

bool PtpIpServer::start(std::uint16_t firstPort, std::string* error,
                        std::function<void(const std::string&, const std::string&)> announce) {
  Impl& s = *impl_;
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  s.wake[0] = aboveStdio(s.wake[0]);
  s.wake[1] = aboveStdio(s.wake[1]);
  s.nextPort = firstPort;
  s.announce = std::move(announce);
  if (!s.listenForNewBodies(error)) {
    stop();
    return false;
  }
  s.listenerId = s.rig.addListener([&s] { s.poke(); });
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return true;
}

void PtpIpServer::stop() {
  Impl& s = *impl_;
  if (s.wake[0] < 0) return;
  if (s.listenerId >= 0) s.rig.removeListener(s.listenerId);
  s.listenerId = -1;
  s.stopping = true;
  s.poke();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> g(s.m);
    conns.swap(s.conns);
    for (const auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  std::lock_guard<std::mutex> g(s.m);
  for (auto& l : s.listeners) ::close(l.fd);
  s.listeners.clear();
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.wake[0] = s.wake[1] = -1;
}

std::string PtpIpServer::path(const std::string& body) const {
  std::lock_guard<std::mutex> g(impl_->m);
  for (const auto& l : impl_->listeners)
    if (l.body == body) return Impl::pathOf(l.port);
  return {};
}

nlohmann::json PtpIpServer::stats() const {
  std::lock_guard<std::mutex> g(impl_->m);
  std::size_t open = 0;
  for (const auto& c : impl_->conns)
    if (!c->event && c->number && !c->done) ++open;
  return {{"ptpipConnections", impl_->accepted}, {"ptpipOpen", open}};
}

}  // namespace ptpsim
