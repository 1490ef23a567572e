// The live-view server seen from its viewers: real sockets, a raw HTTP
// client, frames published from the test's own threads.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "liveview/LiveViewServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using liveview::Server;
using liveview::ServerOptions;
using testsupport::HttpConnection;
using testsupport::httpGet;
using testsupport::httpRaw;
using testsupport::MjpegViewer;

// Frame bytes that tell their number; the server never looks inside.
std::string frameBytes(int n, std::size_t size = 1000) {
  std::string out = "frame " + std::to_string(n) + " ";
  out.resize(std::max(size, out.size()), static_cast<char>('a' + n % 26));
  return out;
}

int frameNumber(const std::string& bytes) { return std::atoi(bytes.c_str() + 6); }

std::unique_ptr<Server> startServer(ServerOptions options = {}) {
  std::string error;
  auto server = Server::start(options, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Bounds are generous: a loaded machine under a sanitizer is slow, and a
// passing check returns as soon as it holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string tokenOf(const Server& server) {
  const std::string page = server.pageUrl();
  const auto end = page.size() - 1;
  return page.substr(page.rfind('/', end - 1) + 1, end - page.rfind('/', end - 1) - 1);
}

std::string base(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

TEST(LiveViewServer, UrlsCarryARandomTokenOnLoopback) {
  auto a = startServer();
  auto b = startServer();
  ASSERT_TRUE(a && b);
  const std::string token = tokenOf(*a);
  EXPECT_EQ(token.size(), 32u);  // 128 bits in hex
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, tokenOf(*b));
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->pageUrl(), base(*a) + "/" + token + "/");
  EXPECT_EQ(a->streamUrl(), a->pageUrl() + "live.mjpg");
  EXPECT_EQ(a->frameUrl(), a->pageUrl() + "frame.jpg");
}

TEST(LiveViewServer, StreamCarriesEachFrameAsPublished) {
  auto server = startServer();
  ASSERT_TRUE(server);
  MjpegViewer viewer;
  ASSERT_TRUE(viewer.open(server->streamUrl())) << viewer.error();
  EXPECT_EQ(viewer.head().header("content-type"), "multipart/x-mixed-replace;boundary=frame");
  const std::string cache = viewer.head().header("cache-control");
  EXPECT_NE(cache.find("no-cache"), std::string::npos) << cache;
  EXPECT_NE(cache.find("no-store"), std::string::npos) << cache;
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 1; }));

  // A viewer that keeps up gets every frame, whole and in order; sizes vary
  // around the server's write size.
  for (int n = 1; n <= 20; ++n) {
    const std::string sent = frameBytes(n, n % 2 ? 100 + n : 70000 + n * 1000);
    server->publish(sent);
    const auto got = viewer.next();
    ASSERT_TRUE(got) << "frame " << n << ": " << viewer.error();
    EXPECT_EQ(*got, sent);
  }
  const auto stats = server->stats();
  EXPECT_EQ(stats.framesPublished, 20u);
  EXPECT_EQ(stats.framesSent, 20u);
  EXPECT_EQ(stats.framesSkipped, 0u);
  EXPECT_EQ(stats.latencyMs.size(), 20u);
}

TEST(LiveViewServer, StreamStartsWithTheNewestFrameAndSharesIt) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->publish(frameBytes(1));
  server->publish(frameBytes(2));
  MjpegViewer a, b;
  ASSERT_TRUE(a.open(server->streamUrl())) << a.error();
  ASSERT_TRUE(b.open(server->streamUrl())) << b.error();
  for (MjpegViewer* v : {&a, &b}) {
    const auto got = v->next();
    ASSERT_TRUE(got) << v->error();
    EXPECT_EQ(*got, frameBytes(2));
  }
  server->publish(frameBytes(3));
  for (MjpegViewer* v : {&a, &b}) {
    const auto got = v->next();
    ASSERT_TRUE(got) << v->error();
    EXPECT_EQ(*got, frameBytes(3));
  }
}

// A viewer that stops reading holds no more than the frame it was being
// sent, however many frames go by; once it reads again it gets the newest
// frame, never the backlog.
TEST(LiveViewServer, StalledViewerCostsNoMemoryAndSkipsToTheNewest) {
  ServerOptions options;
  options.idleDropMs = 600000;  // not dropped while the test looks at it, however slow the build
  auto server = startServer(options);
  ASSERT_TRUE(server);
  const std::size_t frameSize = 256 * 1024;
  MjpegViewer stalled;
  ASSERT_TRUE(stalled.open(server->streamUrl(), 16 * 1024)) << stalled.error();
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 1; }));

  const int frames = 150;
  std::size_t mostBuffered = 0;
  for (int n = 1; n <= frames; ++n) {
    server->publish(frameBytes(n, frameSize));
    if (n % 10 == 0) std::this_thread::sleep_for(2ms);  // let the server write what it can
    mostBuffered = std::max(mostBuffered, server->stats().bufferedBytes);
  }
  EXPECT_LE(mostBuffered, frameSize + 200) << "published " << frames * frameSize << " bytes";
  EXPECT_EQ(server->openStreams(), 1);

  std::vector<int> got;
  while (got.empty() || got.back() != frames) {
    const auto part = stalled.next();
    ASSERT_TRUE(part) << stalled.error() << " after " << got.size() << " frames";
    ASSERT_EQ(part->size(), frameSize);
    got.push_back(frameNumber(*part));
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  EXPECT_LT(got.size(), static_cast<std::size_t>(frames / 2)) << "the viewer was sent a backlog";
  const auto stats = server->stats();
  EXPECT_EQ(stats.framesSent + stats.framesSkipped, static_cast<std::uint64_t>(frames - got.front() + 1))
      << "every frame from the first one sent either went out or was skipped";
  EXPECT_EQ(stats.bufferedBytes, 0u);
}

TEST(LiveViewServer, FrameIsTheNewestWhole) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->publish(frameBytes(1));
  server->publish(frameBytes(2, 300000));
  const auto r = httpGet(server->frameUrl());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "image/jpeg");
  EXPECT_EQ(r->header("content-length"), "300000");
  EXPECT_NE(r->header("cache-control").find("no-store"), std::string::npos);
  EXPECT_EQ(r->body, frameBytes(2, 300000));
}

TEST(LiveViewServer, FrameWaitsForTheFirstOneThen503) {
  ServerOptions options;
  options.firstFrameWaitMs = 300;
  auto server = startServer(options);
  ASSERT_TRUE(server);

  // Nothing published: 503 once the wait is over, not before.
  auto start = Clock::now();
  auto r = httpGet(server->frameUrl());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_GE(Clock::now() - start, 280ms);

  // A frame published during the wait is the answer, at once.
  std::thread publisher([&] {
    std::this_thread::sleep_for(100ms);
    server->publish(frameBytes(7));
  });
  start = Clock::now();
  r = httpGet(server->frameUrl());
  publisher.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, frameBytes(7));
  EXPECT_LT(Clock::now() - start, 280ms);

  // After clearFrame it waits again.
  server->clearFrame();
  r = httpGet(server->frameUrl());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST(LiveViewServer, PageShowsTheStream) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const auto r = httpGet(server->pageUrl());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("<img src=\"live.mjpg\""), std::string::npos) << r->body;
}

struct RequestCase {
  const char* name;
  std::string method;
  std::string path;  // "{t}" stands for the token
  int status;
};

TEST(LiveViewServer, AnswersOnlyItsThreeResourcesUnderTheToken) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->publish(frameBytes(1));
  const std::string token = tokenOf(*server);
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::vector<RequestCase> cases = {
      {"page", "GET", "/{t}/", 200},
      {"frame", "GET", "/{t}/frame.jpg", 200},
      {"frame with a query", "GET", "/{t}/frame.jpg?x=1", 200},
      {"wrong token", "GET", "/" + wrong + "/frame.jpg", 404},
      {"wrong token page", "GET", "/" + wrong + "/", 404},
      {"short token", "GET", "/" + token.substr(0, 31) + "/frame.jpg", 404},
      {"long token", "GET", "/" + token + "0/frame.jpg", 404},
      {"token in upper case", "GET", "/" + [&] {
         std::string t = token;
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }() + "/", 404},
      {"no token", "GET", "/frame.jpg", 404},
      {"root", "GET", "/", 404},
      {"token without slash", "GET", "/{t}", 404},
      {"unknown file", "GET", "/{t}/index.html", 404},
      {"stream suffix", "GET", "/{t}/live.mjpgx", 404},
      {"frame as dir", "GET", "/{t}/frame.jpg/", 404},
      {"deeper", "GET", "/{t}/a/frame.jpg", 404},
      {"dot segments", "GET", "/{t}/../{t}/frame.jpg", 404},
      {"POST stream", "POST", "/{t}/live.mjpg", 405},
      {"PUT frame", "PUT", "/{t}/frame.jpg", 405},
      {"DELETE page", "DELETE", "/{t}/", 405},
      {"HEAD frame", "HEAD", "/{t}/frame.jpg", 405},
      {"OPTIONS page", "OPTIONS", "/{t}/", 405},
      {"POST wrong token", "POST", "/" + wrong + "/live.mjpg", 404},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    for (auto at = path.find("{t}"); at != std::string::npos; at = path.find("{t}")) path.replace(at, 3, token);
    const auto r = httpRaw(server->pageUrl(), c.method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                  "Connection: close\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << c.method << " " << path;
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "GET") << c.name;
    }
  }
}

TEST(LiveViewServer, EightStreamsAndANinthRefused) {
  auto server = startServer();
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<MjpegViewer>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<MjpegViewer>());
    ASSERT_TRUE(viewers.back()->open(server->streamUrl())) << i << ": " << viewers.back()->error();
  }
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 8; }));
  auto ninth = httpGet(server->streamUrl());
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 503);

  // Every one of the eight is served.
  server->publish(frameBytes(1));
  for (auto& v : viewers) {
    const auto got = v->next();
    ASSERT_TRUE(got) << v->error();
    EXPECT_EQ(*got, frameBytes(1));
  }
  // A place that frees up can be taken again.
  viewers.pop_back();
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 7; }));
  MjpegViewer again;
  EXPECT_TRUE(again.open(server->streamUrl())) << again.error();
}

// A viewer that takes no bytes for idleDropMs is dropped; one that keeps
// reading, or that merely waits for a frame, stays. The waiting viewer reads
// too once frames flow: left alone it would be a stalled viewer itself, and
// both could go at once.
TEST(LiveViewServer, DropsAViewerThatStopsReading) {
  ServerOptions options;
  options.idleDropMs = 1000;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  MjpegViewer reading, waiting, stalled;
  ASSERT_TRUE(waiting.open(server->streamUrl())) << waiting.error();
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server->openStreams(), 1) << "a viewer waiting for a frame was dropped";

  ASSERT_TRUE(reading.open(server->streamUrl())) << reading.error();
  ASSERT_TRUE(stalled.open(server->streamUrl(), 16 * 1024)) << stalled.error();
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 3; }));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int n = 1; !stop; ++n) {
      server->publish(frameBytes(n, 256 * 1024));
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = Clock::now();
  bool dropped = false;
  while (Clock::now() - start < 20s && !dropped) {
    ASSERT_TRUE(reading.next()) << reading.error();
    ASSERT_TRUE(waiting.next()) << waiting.error();
    dropped = server->openStreams() == 2;
  }
  stop = true;
  publisher.join();
  EXPECT_TRUE(dropped) << server->openStreams() << " streams open";
  EXPECT_GE(Clock::now() - start, 1000ms);
  // The dropped viewer finds its connection closed once it reads.
  stalled.connection().readToEnd(3000ms);
  EXPECT_TRUE(stalled.connection().atEnd());
}

TEST(LiveViewServer, DemandFollowsViewersAndFrameRequests) {
  ServerOptions options;
  options.demandLingerMs = 300;
  options.firstFrameWaitMs = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  std::atomic<int> calls{0};
  server->setDemandListener([&] { ++calls; });
  EXPECT_FALSE(server->wanted());

  {
    MjpegViewer viewer;
    ASSERT_TRUE(viewer.open(server->streamUrl())) << viewer.error();
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    EXPECT_TRUE(server->wanted());
    MjpegViewer second;
    ASSERT_TRUE(second.open(server->streamUrl())) << second.error();
    ASSERT_TRUE(eventually([&] { return server->openStreams() == 2; }));
    EXPECT_EQ(calls, 1) << "demand went on while it was already there";
  }
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 0; }));
  EXPECT_FALSE(server->wanted());

  // A single frame request keeps frames wanted for a while, then not.
  const auto asked = Clock::now();
  ASSERT_TRUE(httpGet(server->frameUrl()));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(server->wanted() || Clock::now() - asked >= 300ms);
  EXPECT_TRUE(eventually([&] { return !server->wanted(); }));
  EXPECT_GE(Clock::now() - asked, 300ms);
}

// Destruction ends each stream with the closing delimiter and the end of the
// body, answers a waiting frame request, and does not hang on a viewer that
// stopped reading.
TEST(LiveViewServer, DestructionEndsEveryStreamCleanly) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->publish(frameBytes(1));
  MjpegViewer a, b, stalled;
  ASSERT_TRUE(a.open(server->streamUrl())) << a.error();
  ASSERT_TRUE(b.open(server->streamUrl())) << b.error();
  ASSERT_TRUE(stalled.open(server->streamUrl(), 16 * 1024)) << stalled.error();
  ASSERT_TRUE(eventually([&] { return server->openStreams() == 3; }));
  // a and b read until the stream ends; the stalled one never reads.
  std::vector<std::thread> readers;
  for (MjpegViewer* v : {&a, &b}) {
    readers.emplace_back([v] {
      while (v->next(5000ms)) {
      }
      v->connection().readToEnd(2000ms);
    });
  }
  for (int n = 2; n < 100; ++n) server->publish(frameBytes(n, 128 * 1024));

  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 2500ms);
  for (auto& t : readers) t.join();
  for (MjpegViewer* v : {&a, &b}) {
    EXPECT_TRUE(v->ended()) << v->error();
    EXPECT_TRUE(v->connection().atEnd());
  }
}

TEST(LiveViewServer, DestructionAnswersAWaitingFrameRequest) {
  auto server = startServer();
  ASSERT_TRUE(server);
  std::optional<testsupport::HttpResponse> answer;
  std::thread asker([&, url = server->frameUrl()] { answer = httpGet(url); });
  ASSERT_TRUE(eventually([&] { return server->wanted(); }));
  std::this_thread::sleep_for(50ms);
  server.reset();
  asker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
}

// Each non-loopback address of this machine, IPv4 and IPv6.
std::vector<std::string> otherAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;  // needs a scope to reach
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST(LiveViewServer, NotReachableOnAnyOtherAddress) {
  auto server = startServer();
  ASSERT_TRUE(server);
  std::vector<std::string> addresses = otherAddresses();
  addresses.push_back("127.0.0.2");  // the rest of the loopback network is another address too
  for (const auto& address : addresses) {
    HttpConnection c;
    EXPECT_FALSE(c.connect(address, server->port())) << "reachable on " << address;
  }
  HttpConnection loopback;
  EXPECT_TRUE(loopback.connect("127.0.0.1", server->port()));
}

}  // namespace
