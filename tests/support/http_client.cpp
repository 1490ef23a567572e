/*
 * A small blocking HTTP/1.1 client for tests, with a reader for multipart image streams on top.
 * Received bytes first land in buf_ as they came from the socket; bodyFill then strips the chunked
 * framing and moves payload to body_, from which lines, byte counts and whole bodies are served.
 * The head has to be read before the body, because it decides the framing. Timeouts become
 * deadlines that the nested reads share.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the first line (without CR LF) off `buf`, if a whole one is there.
std::optional<std::string> takeLine(std::string& buf) {
  const auto lf = buf.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  std::string line = buf.substr(0, lf);
  buf.erase(0, lf + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<Url> parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const auto slash = url.find('/', scheme.size());
  // Without a slash the count is npos less seven, still far beyond the end, so substr takes the
  // whole rest.
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Url out;
  out.host = authority.substr(0, colon);
  out.port = std::atoi(authority.c_str() + colon + 1);
  out.path = slash == std::string::npos ? "/" : url.substr(slash);
  // atoi yields 0 for text that is not a number, so this rejects a missing port number as well.
  if (out.port <= 0) return std::nullopt;
  return out;
}

std::string HttpResponse::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

HttpConnection::~HttpConnection() { close(); }

bool HttpConnection::connect(const std::string& host, int port, int receiveBuffer) {
  close();
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // inet_pton takes numeric addresses only; no name lookup happens, and "localhost" fails.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Set before connecting, since TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close();
    return false;
  }
  return true;
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpConnection::get(const Url& url, bool close) {
  return send("GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" + std::to_string(url.port) +
              "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n");
}

void HttpConnection::shutdownWrite() {
  // Closes the sending half only: the server sees the end of the request while its response can
  // still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  body_.clear();
  eof_ = false;
}

bool HttpConnection::fillRaw(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // False stands for a timeout, a closed connection or an error. Only eof_ tells a timeout, where
  // it stays false, from the others, and readBody depends on that.
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> HttpConnection::rawLine(Clock::time_point deadline) {
  for (;;) {
    if (auto line = takeLine(buf_)) return line;
    if (!fillRaw(deadline)) return std::nullopt;
  }
}

std::optional<std::string> HttpConnection::rawBytes(std::size_t n, Clock::time_point deadline) {
  // On failure the bytes received so far stay in buf_ and are not lost to a later read.
  while (buf_.size() < n) {
    if (!fillRaw(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<HttpResponse> HttpConnection::readHead(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto status = rawLine(deadline);
  if (!status) return std::nullopt;
  HttpResponse r;
  r.statusLine = *status;
  const auto space = status->find(' ');
  if (status->rfind("HTTP/1.", 0) != 0 || space == std::string::npos) return std::nullopt;
  // atoi stops at the next space: "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(status->c_str() + space + 1);
  for (;;) {
    auto line = rawLine(deadline);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Names are stored in lower case, so lookups must use lower case. A repeated header keeps its
    // last value.
    r.headers[lower(line->substr(0, colon))] = trim(line->substr(colon + 1));
  }
  // Framing state starts anew with each response. buf_ is left alone, because it may already hold
  // the first bytes of the body.
  chunked_ = lower(r.header("transfer-encoding")) == "chunked";
  chunkLeft_ = 0;
  bodyEnded_ = false;
  body_.clear();
  return r;
}

bool HttpConnection::bodyFill(std::size_t n, Clock::time_point deadline) {
  // Makes body_ hold at least n bytes, not exactly n; callers cut off what they need and leave the
  // rest.
  while (body_.size() < n) {
    if (!chunked_) {
      // Without chunking the bytes pass through unchanged, with no regard to Content-Length; that
      // limit is applied in readBody.
      if (!buf_.empty()) {
        body_ += buf_;
        buf_.clear();
      } else if (!fillRaw(deadline)) {
        return false;
      }
      continue;
    }
    if (bodyEnded_) return false;
    if (chunkLeft_ == 0) {
      auto size = rawLine(deadline);
      if (!size) return false;
      // The size is hexadecimal, and strtoul stops at an extension: "1a;x=y" gives 26.
      chunkLeft_ = std::strtoul(size->c_str(), nullptr, 16);
      if (chunkLeft_ == 0) {
        // The last chunk: trailers up to an empty line.
        for (;;) {
          auto trailer = rawLine(deadline);
          if (!trailer) return false;
          if (trailer->empty()) break;
        }
        // Marks a complete body. The result is still false, because fewer than n bytes exist.
        bodyEnded_ = true;
        return false;
      }
    }
    if (buf_.empty() && !fillRaw(deadline)) return false;
    // A chunk may arrive in pieces: with 10 bytes left and 4 in buf_, 4 are moved now and 6 stay
    // due. When buf_ holds more than the chunk, the surplus is the next framing and must stay
    // there.
    const std::size_t take = std::min(chunkLeft_, buf_.size());
    body_.append(buf_, 0, take);
    buf_.erase(0, take);
    chunkLeft_ -= take;
    if (chunkLeft_ == 0 && !rawBytes(2, deadline)) return false;  // CRLF after the chunk
  }
  return true;
}

std::optional<std::string> HttpConnection::readBodyBytes(std::size_t n, std::chrono::milliseconds timeout) {
  if (!bodyFill(n, Clock::now() + timeout)) return std::nullopt;
  std::string out = body_.substr(0, n);
  body_.erase(0, n);
  return out;
}

std::optional<std::string> HttpConnection::readBodyLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto line = takeLine(body_)) return line;
    // One more than the present size means "wait for at least one new byte", after which the
    // search for LF runs again.
    if (!bodyFill(body_.size() + 1, deadline)) return std::nullopt;
  }
}

bool HttpConnection::readBody(HttpResponse& response, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string length = response.header("content-length");
  if (!chunked_ && !length.empty()) {
    // With a length the body is cut exactly there, so the connection may stay open afterwards.
    const std::size_t n = std::strtoull(length.c_str(), nullptr, 10);
    if (!bodyFill(n, deadline)) return false;
    response.body = body_.substr(0, n);
    body_.erase(0, n);
    return true;
  }
  // Without a usable length, read until nothing more comes. The empty loop body is intended:
  // bodyFill does the work in the condition.
  while (bodyFill(body_.size() + 1, deadline)) {
  }
  response.body = std::move(body_);
  body_.clear();
  // A chunked body is complete only if its last chunk was seen, any other only if the connection
  // ended; running into the deadline gives false. What did arrive is in response.body either way.
  return chunked_ ? bodyEnded_ : eof_;
}

std::string HttpConnection::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fillRaw(deadline)) {
  }
  // Returns the unparsed bytes, whether the connection ended or time ran out; data already moved
  // to body_ is not included.
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::optional<HttpResponse> httpRaw(const std::string& url, const std::string& request,
                                    std::chrono::milliseconds timeout) {
  const auto u = parseUrl(url);
  if (!u) return std::nullopt;
  HttpConnection c;
  if (!c.connect(u->host, u->port) || !c.send(request)) return std::nullopt;
  // The head and the body each get the full timeout.
  auto r = c.readHead(timeout);
  if (!r) return std::nullopt;
  const bool head = request.rfind("HEAD ", 0) == 0;  // no body follows, whatever the headers say
  if (!head && !c.readBody(*r, timeout)) return std::nullopt;
  return r;
}

std::optional<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  const auto u = parseUrl(url);
  if (!u) return std::nullopt;
  // Asking the server to close lets a response without a length end with the connection instead of
  // at the timeout.
  return httpRaw(url,
                 "GET " + u->path + " HTTP/1.1\r\nHost: " + u->host + ":" + std::to_string(u->port) +
                     "\r\nConnection: close\r\n\r\n",
                 timeout);
}

bool MjpegViewer::open(const std::string& url, int receiveBuffer) {
  const auto u = parseUrl(url);
  if (!u || !conn_.connect(u->host, u->port, receiveBuffer) || !conn_.get(*u)) {
    error_ = "cannot connect to " + url;
    return false;
  }
  auto head = conn_.readHead();
  if (!head) {
    error_ = "no response head";
    return false;
  }
  head_ = *head;
  const std::string type = head_.header("content-type");
  const auto at = type.find("boundary=");
  if (head_.status != 200 || at == std::string::npos) {
    error_ = "not a stream: " + head_.statusLine + " " + type;
    return false;
  }
  // Skips the nine characters of "boundary=" and adds the dashes that precede a delimiter line:
  // "boundary=frame" gives "--frame".
  boundary_ = "--" + type.substr(at + 9);
  return true;
}

std::optional<std::string> MjpegViewer::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto left = [&] {
    // Clamped at zero so that the reads never get a negative time; all reads for one part share
    // this deadline.
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::optional<std::string> line;
  // The CRLF that ends the part before comes first, except before the first.
  do {
    line = conn_.readBodyLine(left());
    if (!line) {
      error_ = "stream cut off before a delimiter";
      return std::nullopt;
    }
  } while (line->empty());
  if (*line == boundary_ + "--") {
    // The closing delimiter is an orderly end: nullopt comes back as for a failure, but ended_ is
    // set and error_ is left as it was.
    ended_ = true;
    return std::nullopt;
  }
  if (*line != boundary_) {
    error_ = "expected the delimiter, got: " + line->substr(0, 80);
    return std::nullopt;
  }
  std::size_t length = 0;
  bool haveLength = false;
  for (;;) {
    line = conn_.readBodyLine(left());
    if (!line) {
      error_ = "part headers cut off";
      return std::nullopt;
    }
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon != std::string::npos && lower(line->substr(0, colon)) == "content-length") {
      // strtoull skips the space after the colon, so "Content-Length: 5120" gives 5120.
      length = std::strtoull(line->c_str() + colon + 1, nullptr, 10);
      haveLength = true;
    }
  }
  if (!haveLength) {
    error_ = "part without Content-Length";
    return std::nullopt;
  }
  // Read by length, not by searching for the delimiter, since image data may contain line feeds or
  // bytes that look like one. The CRLF after it is left for the next call.
  auto body = conn_.readBodyBytes(length, left());
  if (!body) error_ = "part body cut off";
  return body;
}

}  // namespace testsupport
