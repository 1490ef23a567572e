// A small HTTP/1.1 client over a raw TCP socket, for tests of the live-view
// servers: whole responses, multipart JPEG streams, and viewers that
// misbehave on purpose (stop reading, send raw bytes).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

using namespace std::chrono_literals;

struct Url {
  std::string host;
  int port = 0;
  std::string path;  // starts with '/'
};
// Parses http://host:port/path; nullopt for anything else.
std::optional<Url> parseUrl(const std::string& url);

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  std::string header(const std::string& lowerName) const;
};

// One TCP connection. Reads go through an internal buffer; every read has a
// deadline.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // receiveBuffer > 0 shrinks the socket's receive buffer first (a viewer
  // that stops reading then stalls the server sooner).
  bool connect(const std::string& host, int port, int receiveBuffer = 0);
  bool send(const std::string& bytes);
  // Sends "GET <path> HTTP/1.1" with Host (and Connection: close when asked).
  bool get(const Url& url, bool close = false);
  void shutdownWrite();
  void close();
  bool connected() const { return fd_ >= 0; }

  // Status line and headers.
  std::optional<HttpResponse> readHead(std::chrono::milliseconds timeout = 2000ms);
  // The body after readHead: by Content-Length, chunked, or to the end.
  bool readBody(HttpResponse& response, std::chrono::milliseconds timeout = 2000ms);
  // The next `n` body bytes of a chunked or plain body.
  std::optional<std::string> readBodyBytes(std::size_t n, std::chrono::milliseconds timeout);
  // The next body line (without CRLF).
  std::optional<std::string> readBodyLine(std::chrono::milliseconds timeout);
  // Raw bytes until the peer closes (or the deadline).
  std::string readToEnd(std::chrono::milliseconds timeout);
  // True once the peer has closed and everything was read.
  bool atEnd() const { return eof_ && buf_.empty(); }
  // Whether the next response body is chunked (set by readHead).
  bool chunked() const { return chunked_; }

 private:
  bool fillRaw(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> rawLine(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> rawBytes(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // The next bytes of the body, de-chunked, appended to body_ until it holds n.
  bool bodyFill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;    // raw bytes received, not yet consumed
  std::string body_;   // de-chunked body bytes not yet consumed
  bool eof_ = false;
  bool chunked_ = false;
  bool bodyEnded_ = false;        // the last chunk was read
  std::size_t chunkLeft_ = 0;
};

// GET url with Connection: close; the whole response.
std::optional<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout = 3000ms);
// Any request text sent as is to the server of `url`; the whole response.
std::optional<HttpResponse> httpRaw(const std::string& url, const std::string& request,
                                    std::chrono::milliseconds timeout = 3000ms);

// A viewer of a multipart/x-mixed-replace JPEG stream.
class MjpegViewer {
 public:
  // Connects and reads the response head; false if that fails.
  bool open(const std::string& url, int receiveBuffer = 0);
  const HttpResponse& head() const { return head_; }
  // The next part's body; nullopt at the end of the stream or on timeout
  // (ended() tells which; error() says what went wrong).
  std::optional<std::string> next(std::chrono::milliseconds timeout = 3000ms);
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }
  HttpConnection& connection() { return conn_; }

 private:
  HttpConnection conn_;
  HttpResponse head_;
  std::string boundary_;
  bool ended_ = false;
  std::string error_;
};

}  // namespace testsupport
