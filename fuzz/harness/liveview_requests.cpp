// The live-view server's request handling under fuzzing: the input is sent
// as it is over a fresh loopback connection to a running server, which then
// sees the end of the request stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "liveview/LiveViewServer.h"

namespace tether_fuzz {

namespace {

using Clock = std::chrono::steady_clock;

// The server answers at once or waits for more of a request: reading stops
// after this long without a byte. Whether it still serves at all is checked
// now and then with a well-formed request, which must be answered within
// kAnswerWithin.
constexpr auto kQuiet = std::chrono::milliseconds(40);
constexpr auto kAnswerWithin = std::chrono::milliseconds(3000);

constexpr const char kFrame[] = "\xFF\xD8 a frame \xFF\xD9";

struct Fixture {
  std::unique_ptr<liveview::Server> server;
  std::string token;
  int port = 0;
  unsigned runs = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    liveview::ServerOptions options;
    options.firstFrameWaitMs = 20;
    // Requests left unfinished hold their connection until the HTTP layer's
    // timeout: room for many of them, so the checks are never refused.
    options.maxStreams = 64;
    options.idleDropMs = 1000;
    std::string error;
    made->server = liveview::Server::start(options, &error);
    if (!made->server) {
      std::fprintf(stderr, "liveview_requests: no server: %s\n", error.c_str());
      std::abort();
    }
    made->server->publish(std::string(kFrame, sizeof kFrame - 1));
    made->port = made->server->port();
    const std::string page = made->server->pageUrl();
    const std::size_t end = page.size() - 1;
    const std::size_t start = page.rfind('/', end - 1) + 1;
    made->token = page.substr(start, end - start);
    return made;
  }();
  return *f;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request`, ends the sending side, and reads until the server closes,
// a stream has begun, or nothing came for `quiet`.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds quiet) {
  std::string reply;
  const int fd = connectTo(port);
  if (fd < 0) return reply;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close on a request it refuses
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // A stream goes on for as long as frames come: its head is enough.
    if (reply.find("multipart/x-mixed-replace") != std::string::npos &&
        reply.find("\r\n\r\n") != std::string::npos) {
      break;
    }
  }
  ::close(fd);
  return reply;
}

// The status codes the server (or the HTTP layer under it) may answer with.
bool knownStatus(int status) {
  switch (status) {
    case 200: case 400: case 404: case 405: case 413: case 414: case 417:
    case 431: case 500: case 501: case 503: case 505:
      return true;
    default:
      return false;
  }
}

// Every status line in `reply`; problem text for the first that is wrong.
std::string checkReplies(const std::string& reply, const std::string& request, const std::string& token) {
  const bool tokenSent = request.find(token) != std::string::npos || request.find('%') != std::string::npos;
  for (std::size_t at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1)) {
    if (at != 0 && reply.compare(at - 2, 2, "\r\n") != 0) continue;  // inside a body
    const std::size_t eol = reply.find("\r\n", at);
    const std::string line = reply.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.size() < 12 || line[8] != ' ') return "malformed status line: " + line;
    const int status = std::atoi(line.c_str() + 9);
    if (!knownStatus(status)) return "unexpected status: " + line;
    if (status == 200 && !tokenSent) return "served without the token: " + line;
  }
  return {};
}

}  // namespace

Outcome runLiveViewRequest(std::string_view input) {
  Outcome out;
  Fixture& f = fixture();
  std::string request(input);
  for (auto at = request.find("TOKEN"); at != std::string::npos; at = request.find("TOKEN", at)) {
    request.replace(at, 5, f.token);
    at += f.token.size();
  }
  const std::string reply = exchange(f.port, request, kQuiet);
  out.lines.push_back(reply.substr(0, reply.find("\r\n")));
  out.problem = checkReplies(reply, request, f.token);
  if (!out.problem.empty()) return out;

  // Now and then: the server still serves a well-formed request.
  if (++f.runs % 16 == 0) {
    const std::string check =
        exchange(f.port, "GET /" + f.token + "/frame.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kAnswerWithin);
    if (check.rfind("HTTP/1.1 200 ", 0) != 0 ||
        check.find(std::string(kFrame, sizeof kFrame - 1)) == std::string::npos) {
      out.problem = "the server stopped serving frames: " + check.substr(0, check.find("\r\n"));
    }
  }
  return out;
}

}  // namespace tether_fuzz
