// The live-view server on libmicrohttpd: one polling thread serves every
// connection, and one watchdog thread of ours keeps the deadlines (a
// frame.jpg waiting for a first frame, a viewer that stopped reading).
//
// A stream is a callback response. Between frames its connection is
// suspended; publish() resumes every waiting stream, and each one then takes
// the newest frame: a viewer that is slow simply skips the frames published
// while it was busy. A frame is one shared immutable buffer that every
// stream reads from at its own offset.
#include "liveview/LiveViewServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace liveview {

namespace {

using Clock = std::chrono::steady_clock;

// fill() spells the closing delimiter out as "--frame--", so a change here needs the same change
// in its kEnd or viewers will not recognise the end.
constexpr const char* kBoundary = "frame";
constexpr std::size_t kChunk = 32 * 1024;          // most bytes handed over per write
// Upper bound of the rolling latency window; past it, each new sample pushes out the oldest.
constexpr std::size_t kLatencySamples = 4096;
// Added to maxStreams for the daemon's connection limit, so with 8 streams allowed the daemon
// takes 32 connections and pages or single frames still get through when the streams are full.
constexpr int kSpareConnections = 24;              // page and frame requests beside the streams
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
constexpr auto kPeerCheck = std::chrono::milliseconds(250);  // how often waiting viewers are looked at

// The image address is relative, so it resolves below the token directory the page was loaded
// from. That is why the page's own URL has to end in a slash.
constexpr const char kPage[] =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Live view</title>\n"
    "<style>html,body{margin:0;height:100%;background:#000}"
    "img{display:block;width:100%;height:100%;object-fit:contain}</style>\n"
    "</head><body><img src=\"live.mjpg\" alt=\"Live view\"></body></html>\n";

// Filled in by publish() and read-only once it becomes newest_, which lets several streams read it
// without copying the image.
struct Frame {
  std::string jpeg;
  std::string head;  // the multipart header of this frame's part
  std::uint64_t seq = 0;
  Clock::time_point published;
};
using FramePtr = std::shared_ptr<const Frame>;

// State of one open live.mjpg response. It is created in openStream(), is a member of streams_
// while it lives and is deleted in onStreamEnd(). The daemon's thread, the watchdog and publish()
// all touch it, under mutex_.
struct Stream {
  Server::Impl* owner = nullptr;
  MHD_Connection* connection = nullptr;
  // Being a duplicate, the number stays ours until onStreamEnd() closes it. The watchdog can
  // therefore never shut down an unrelated socket that got the same number after the daemon closed
  // its own.
  int fd = -1;              // our own duplicate of the socket, to cut off a stalled viewer
  FramePtr frame;           // the part being written, if any
  std::size_t offset = 0;   // within head + jpeg + CRLF
  // Zero means no frame has been completed yet, which works because publish() numbers frames from
  // 1.
  std::uint64_t sentSeq = 0;
  // Set together with MHD_suspend_connection and cleared together with the resume, both under
  // mutex_, so a connection is resumed once for each suspension.
  bool suspended = false;
  bool closing = false;     // the closing delimiter is written
  // Set by the watchdog; the next fill() then ends the response with an error instead of writing
  // more.
  bool cut = false;
  // When the daemon last asked for bytes, or when the stream was last resumed. Time spent
  // suspended is not counted as a stall.
  Clock::time_point lastProgress;
};

// One frame.jpg request waiting for a first frame.
struct FrameWait {
  MHD_Connection* connection = nullptr;
  // Fixed on the first call and kept when the request is resumed and has to wait again, so the
  // total wait stays bounded.
  Clock::time_point deadline;
  bool suspended = false;
};

enum class Resource { None, Page, Stream, Frame };

// Two lower-case digits per byte, high half first: 0x3f gives "3f".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Writes *token only on success: 16 random bytes become 32 hex digits. The loop is there because
// read() may return fewer bytes than asked for; an error or end of file leaves got short and the
// call fails.
bool randomToken(std::string* token) {
  unsigned char bytes[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return false;
  *token = hex(bytes, sizeof bytes);
  return true;
}

// Equal in time independent of where the first difference lies.
bool sameToken(std::string_view given, const std::string& token) {
  // A wrong length already decides the result, yet the loop still runs over the whole token, with
  // 0 standing in for characters the caller did not supply.
  unsigned diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

// Splits "/<token>/<name>" at the second slash. With a 32-digit token that slash is at index 33
// and the token is substr(1, 32). A path without the second slash, a wrong token and an unknown
// name all give None, so the client cannot tell them apart.
Resource resolve(std::string_view url, const std::string& token) {
  if (url.empty() || url[0] != '/') return Resource::None;
  const std::size_t slash = url.find('/', 1);
  if (slash == std::string_view::npos) return Resource::None;
  if (!sameToken(url.substr(1, slash - 1), token)) return Resource::None;
  const std::string_view rest = url.substr(slash);
  if (rest == "/") return Resource::Page;
  if (rest == "/live.mjpg") return Resource::Stream;
  if (rest == "/frame.jpg") return Resource::Frame;
  return Resource::None;
}

double millisSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Three kinds of thread meet here: the daemon's, which runs the static callbacks, the watchdog,
// and the callers of Server. mutex_ guards what they share. It is not recursive, so anything that
// can call back into this class, such as the demand listener or the release of a response, has to
// run without it.
class Server::Impl {
 public:
  explicit Impl(const ServerOptions& options) : options_(options) {}

  ~Impl() { stop(); }

  bool start(std::string* error) {
    // The token has to exist before the daemon starts, because onRequest() may compare against it
    // as soon as the socket listens.
    if (!randomToken(&token_)) {
      *error = "no random source for the access token";
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which is read back from the daemon below.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The daemon counts its timeout in whole seconds, so the limit is rounded up: 2500 ms gives 3,
    // and 0 still gives 1. The watchdog applies the same limit in milliseconds.
    const unsigned timeoutSeconds =
        static_cast<unsigned>(std::max(1, (options_.idleDropMs + 999) / 1000));
    daemon_ = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::onRequest,
        this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(std::max(1, options_.maxStreams) + kSpareConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, timeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(2 * kChunk + 16 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::onCompleted, this, MHD_OPTION_END);
    if (!daemon_) {
      *error = "cannot listen on 127.0.0.1";
      return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
    if (port_ == 0) {
      *error = "the system gave no port";
      MHD_stop_daemon(daemon_);
      // Clearing it makes the stop() in the destructor return at once, since there is no watchdog
      // or daemon left to end.
      daemon_ = nullptr;
      return false;
    }
    base_ = "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
    // Started last, so the failure returns above have no thread to join.
    watchdog_ = std::thread([this] { watch(); });
    return true;
  }

  // Ends every stream with the closing delimiter, answers waiting frame
  // requests, then stops the daemon. A viewer that does not take its last
  // bytes within a moment is cut off by the daemon's stop.
  void stop() {
    // Makes a second call harmless, for instance the destructor's after an explicit stop.
    if (!daemon_) return;
    // New connections stop here while the open ones go on being served. The listening socket is
    // handed back to us, which is why it is closed at the end.
    const MHD_socket listener = MHD_quiesce_daemon(daemon_);
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      resumeAll();
      wake_.notify_all();
      // Waiting releases mutex_, which the daemon's thread needs in fill(), onStreamEnd() and
      // onCompleted() to write the last bytes and empty both sets.
      done_.wait_for(lock, kStopGrace, [this] { return streams_.empty() && waits_.empty(); });
    }
    // Joined without holding mutex_, because the watchdog has to take it again to see stopping_
    // and leave its loop.
    if (watchdog_.joinable()) watchdog_.join();
    {
      // Whatever is still suspended must be resumed before the daemon stops.
      std::lock_guard lock(mutex_);
      resumeAll();
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
  }

  const std::string& base() const { return base_; }
  int port() const { return port_; }

  void publish(std::string jpeg) {
    // The header and the move are done before locking, so streams are held up only while the
    // pointer is swapped.
    auto frame = std::make_shared<Frame>();
    frame->head = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                  std::to_string(jpeg.size()) + "\r\n\r\n";
    frame->jpeg = std::move(jpeg);
    frame->published = Clock::now();
    std::lock_guard lock(mutex_);
    // Numbered under the lock, so the order of the numbers is the order in which frames become
    // newest_. fill() relies on this to tell newer frames from older ones.
    frame->seq = ++lastSeq_;
    newest_ = std::move(frame);
    ++framesPublished_;
    resumeAll();
  }

  void clearFrame() {
    std::lock_guard lock(mutex_);
    // Streams in the middle of this frame hold their own reference and finish it. lastSeq_ is
    // kept, so the next frame still counts as newer for every stream.
    newest_.reset();
  }

  bool wanted() const {
    std::lock_guard lock(mutex_);
    return wantedLocked(Clock::now());
  }

  void setDemandListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
  }

  int openStreams() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(streams_.size());
  }

  // bufferedBytes counts only older frames that slow streams keep alive, each once: three streams
  // still writing the same old frame add its size a single time, and newest_ adds nothing.
  Stats stats() const {
    std::lock_guard lock(mutex_);
    Stats s;
    s.latencyMs.assign(latency_.begin(), latency_.end());
    std::set<const Frame*> held;
    for (const Stream* st : streams_) {
      if (st->frame && st->frame != newest_ && held.insert(st->frame.get()).second) {
        s.bufferedBytes += st->frame->head.size() + st->frame->jpeg.size();
      }
    }
    s.framesPublished = framesPublished_;
    s.framesSent = framesSent_;
    s.framesSkipped = framesSkipped_;
    s.openStreams = static_cast<int>(streams_.size());
    return s;
  }

  void resetStats() {
    std::lock_guard lock(mutex_);
    latency_.clear();
    // lastSeq_ is left alone on purpose; restarting it would make new frames look older than what
    // open streams have already sent.
    framesPublished_ = framesSent_ = framesSkipped_ = 0;
  }

 private:
  // ---- daemon callbacks (on the daemon's thread) ----

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* /*version*/, const char* /*uploadData*/, std::size_t* uploadSize,
                              void** requestState) {
    auto* self = static_cast<Impl*>(cls);
    const Resource resource = resolve(url ? url : "", self->token_);
    // Comes before the method check, so a POST with a wrong token gets 404 and only a known path
    // can answer 405.
    if (resource == Resource::None) return answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
      return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;  // a GET body means nothing here
      return MHD_YES;
    }
    switch (resource) {
      case Resource::Page:
        return self->answerPage(connection);
      case Resource::Stream:
        return self->openStream(connection);
      case Resource::Frame:
        return self->answerFrame(connection, requestState);
      case Resource::None:
        break;
    }
    return MHD_NO;
  }

  // Runs when a request ends, however it ends. The state is null unless answerFrame() had to wait,
  // so other requests return at once. The entry stays in waits_ until here, which keeps demand up
  // and makes stop() wait until the answer has gone out.
  static void onCompleted(void* cls, MHD_Connection*, void** requestState, MHD_RequestTerminationCode) {
    auto* wait = static_cast<FrameWait*>(*requestState);
    if (!wait) return;
    auto* self = static_cast<Impl*>(cls);
    {
      std::lock_guard lock(self->mutex_);
      self->waits_.erase(wait);
      self->done_.notify_all();
    }
    delete wait;
    *requestState = nullptr;
  }

  static ssize_t onStreamRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* st = static_cast<Stream*>(cls);
    std::lock_guard lock(st->owner->mutex_);
    return st->owner->fill(*st, buf, max);
  }

  // Called by the daemon library when it frees the response, including when queueing failed in
  // openStream(). It takes mutex_, so the last reference to a response must not be dropped while
  // holding it. Erasing comes before deleting so that no other thread can find a freed stream.
  static void onStreamEnd(void* cls) {
    auto* st = static_cast<Stream*>(cls);
    {
      std::lock_guard lock(st->owner->mutex_);
      st->owner->streams_.erase(st);
      st->owner->done_.notify_all();
    }
    if (st->fd >= 0) ::close(st->fd);
    delete st;
  }

  // Frees the heap-held reference made in answerFrame(); the image itself goes when its last
  // holder does.
  static void releaseFrame(void* cls) { delete static_cast<FramePtr*>(cls); }

  // ---- responses ----

  static MHD_Result answer(MHD_Connection* connection, unsigned status, const char* text) {
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
  }

  static void noCaching(MHD_Response* response) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache, no-store, must-revalidate");
    MHD_add_response_header(response, MHD_HTTP_HEADER_PRAGMA, "no-cache");
  }

  MHD_Result answerPage(MHD_Connection* connection) {
    MHD_Response* response =
        MHD_create_response_from_buffer(sizeof kPage - 1, const_cast<char*>(kPage), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    noCaching(response);
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  MHD_Result openStream(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      // The lock is dropped between this check and the insert below, but streams are added only
      // here, on the daemon's single thread, so the count can only fall in between. A maxStreams
      // of 0 refuses every stream.
      full = stopping_ || static_cast<int>(streams_.size()) >= options_.maxStreams;
    }
    if (full) return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many streams\n");
    auto stream = std::make_unique<Stream>();
    Stream& st = *stream;
    st.owner = this;
    st.connection = connection;
    if (info) st.fd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kChunk, &Impl::onStreamRead, &st, &Impl::onStreamEnd);
    if (!response) {
      if (st.fd >= 0) ::close(st.fd);
      return MHD_NO;
    }
    stream.release();  // the response owns it from here; onStreamEnd frees it
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            (std::string("multipart/x-mixed-replace;boundary=") + kBoundary).c_str());
    noCaching(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    bool demandStarts = false;
    {
      std::lock_guard lock(mutex_);
      // Asked before the insert, because afterwards the stream itself would make the answer true
      // and the start of demand would go unnoticed.
      demandStarts = !wantedLocked(Clock::now());
      st.lastProgress = Clock::now();
      // Registered before queueing, so the erase in onStreamEnd() always has a matching entry,
      // even if queueing fails.
      streams_.insert(&st);
    }
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // Drops our reference. If queueing failed this was the last one and the stream is deleted
    // here, so st must not be used below.
    MHD_destroy_response(response);
    if (demandStarts) notifyDemand();
    // With no streams the watchdog may sleep for up to an hour; this makes it start timing the new
    // one.
    wake_.notify_all();
    return result;
  }

  // Entered again for the same request after each resume. The first call has no state and counts
  // as new demand; later calls find their FrameWait and only look whether a frame has come, the
  // server is stopping or the deadline has passed. With no frame in the last two cases the answer
  // is 503.
  MHD_Result answerFrame(MHD_Connection* connection, void** requestState) {
    auto* wait = static_cast<FrameWait*>(*requestState);
    const auto now = Clock::now();
    FramePtr frame;
    bool demandStarts = false;
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      if (!wait) {
        demandStarts = !wantedLocked(now);
        lastFrameRequest_ = now;
        everRequested_ = true;
      }
      frame = newest_;
      if (!frame && !stopping_ && (!wait || now < wait->deadline)) {
        if (!wait) {
          wait = new FrameWait;
          wait->connection = connection;
          wait->deadline = now + std::chrono::milliseconds(options_.firstFrameWaitMs);
          *requestState = wait;
          waits_.insert(wait);
        }
        wait->suspended = true;
        waiting = true;
        // Suspended while mutex_ is held, so publish() cannot see the flag set and resume the
        // connection before it is really suspended.
        MHD_suspend_connection(connection);
      }
    }
    if (demandStarts) notifyDemand();
    if (waiting) {
      wake_.notify_all();
      return MHD_YES;
    }
    if (!frame) return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame\n");
    // The response points straight into the frame's bytes. This extra reference keeps them alive
    // until sending is over, even if newer frames replace newest_ meanwhile.
    auto* hold = new FramePtr(frame);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        frame->jpeg.size(), const_cast<char*>(frame->jpeg.data()), &Impl::releaseFrame, hold);
    if (!response) {
      // No response exists to run the callback, so the reference is freed by hand.
      delete hold;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    noCaching(response);
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  // ---- under mutex_ ----

  // The next bytes of a stream: the rest of its part, else the newest frame
  // it has not had, else nothing yet (the connection waits suspended).
  ssize_t fill(Stream& st, char* buf, std::size_t max) {
    if (st.cut) return MHD_CONTENT_READER_END_WITH_ERROR;
    const auto now = Clock::now();
    st.lastProgress = now;
    // A 100000-byte image has a 61-byte header, which with the final CRLF makes a part of 100063
    // bytes, so it takes at least four calls of up to 32768 bytes.
    max = std::min(max, kChunk);
    // A new frame is taken only between parts. One already started is finished even when stopping,
    // so the viewer never gets a truncated image before the closing delimiter.
    if (!st.frame && !stopping_ && newest_ && newest_->seq > st.sentSeq) {
      // With frame 5 sent last and 9 the newest, 6, 7 and 8 were missed: 9 - 5 - 1 = 3. Frames
      // from before a viewer's first one are not counted.
      if (st.sentSeq != 0) framesSkipped_ += newest_->seq - st.sentSeq - 1;
      st.frame = newest_;
      st.offset = 0;
    }
    if (st.frame) {
      const Frame& f = *st.frame;
      const std::string_view pieces[] = {f.head, f.jpeg, "\r\n"};
      std::size_t written = 0;
      std::size_t skip = st.offset;
      // Finds the place where the last call stopped. With a 61-byte header and offset 100, the
      // header is passed over and copying starts at byte 39 of the image; later pieces then start
      // at 0.
      for (std::string_view piece : pieces) {
        if (skip >= piece.size()) {
          skip -= piece.size();
          continue;
        }
        const std::size_t n = std::min(piece.size() - skip, max - written);
        std::memcpy(buf + written, piece.data() + skip, n);
        written += n;
        skip = 0;
        if (written == max) break;
      }
      st.offset += written;
      if (st.offset == f.head.size() + f.jpeg.size() + 2) {
        // Measures from publishing to handing the last bytes to the daemon, not to their arrival
        // at the viewer.
        latency_.push_back(millisSince(f.published, now));
        if (latency_.size() > kLatencySamples) latency_.pop_front();
        ++framesSent_;
        st.sentSeq = f.seq;
        st.frame.reset();
      }
      return static_cast<ssize_t>(written);
    }
    if (stopping_) {
      static constexpr char kEnd[] = "--frame--\r\n";
      // The first call writes the 11-byte delimiter and the next one ends the stream. A buffer too
      // small for it ends the stream without it.
      if (st.closing || max < sizeof kEnd - 1) return MHD_CONTENT_READER_END_OF_STREAM;
      st.closing = true;
      std::memcpy(buf, kEnd, sizeof kEnd - 1);
      return static_cast<ssize_t>(sizeof kEnd - 1);
    }
    // Returning 0 alone would have the daemon ask again and again. Suspended, the connection stays
    // quiet until resumeAll() or the watchdog resumes it.
    st.suspended = true;
    MHD_suspend_connection(st.connection);
    return 0;
  }

  // Resumed connections call back later on the daemon's thread, which then needs mutex_, so
  // neither set changes during these loops.
  void resumeAll() {
    const auto now = Clock::now();
    for (Stream* st : streams_) {
      if (st->suspended) {
        st->suspended = false;
        st->lastProgress = now;
        MHD_resume_connection(st->connection);
      }
    }
    for (FrameWait* wait : waits_) {
      if (wait->suspended) {
        wait->suspended = false;
        MHD_resume_connection(wait->connection);
      }
    }
  }

  // A stream or waiting request counts for as long as it is open; a served frame.jpg counts for
  // demandLingerMs afterwards, so a client polling more often than that keeps demand up without a
  // gap.
  bool wantedLocked(Clock::time_point now) const {
    return !streams_.empty() || !waits_.empty() ||
           (everRequested_ && now - lastFrameRequest_ < std::chrono::milliseconds(options_.demandLingerMs));
  }

  void notifyDemand() {
    // Copied so that the listener runs with no lock held and may itself call wanted() or
    // setDemandListener().
    std::function<void()> listener;
    {
      std::lock_guard lock(listenerMutex_);
      listener = listener_;
    }
    if (listener) listener();
  }

  // ---- the watchdog thread ----

  void watch() {
    // Holds mutex_ except while sleeping. Each round deals with what is due and works out the
    // earliest next time, with one hour as the cap when nothing is pending.
    const auto idle = std::chrono::milliseconds(std::max(1, options_.idleDropMs));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = now + std::chrono::hours(1);
      for (FrameWait* wait : waits_) {
        if (!wait->suspended) continue;
        if (now >= wait->deadline) {
          // answerFrame() then runs again, finds the deadline passed and answers without waiting
          // further.
          wait->suspended = false;
          MHD_resume_connection(wait->connection);
        } else {
          next = std::min(next, wait->deadline);
        }
      }
      bool anySuspended = false;
      for (Stream* st : streams_) {
        if (st->cut) continue;
        if (st->suspended) {
          // The daemon does not watch a suspended connection: look for a
          // viewer that has gone, and let the daemon close its connection.
          if (peerGone(st->fd)) {
            st->cut = true;
            st->suspended = false;
            MHD_resume_connection(st->connection);
          } else {
            anySuspended = true;
          }
        } else if (now - st->lastProgress >= idle) {
          // The daemon sees the connection fail and closes it.
          st->cut = true;
          // Shutdown acts on the connection itself, not just on our descriptor, so the daemon's
          // own copy fails as well.
          if (st->fd >= 0) ::shutdown(st->fd, SHUT_RDWR);
        } else {
          next = std::min(next, st->lastProgress + idle);
        }
      }
      // Suspended viewers have no deadline of their own, so they are checked by polling.
      if (anySuspended) next = std::min(next, now + kPeerCheck);
      // A stream resumed since may become due before anything seen now.
      if (!streams_.empty()) next = std::min(next, now + idle / 4);
      wake_.wait_until(lock, next);
    }
  }

  // Whether the viewer on `fd` has closed its end (a viewer sends nothing
  // after its request, so readable means closed unless bytes are waiting).
  static bool peerGone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char byte;
    // Zero from recv means end of stream. Peeking leaves any waiting bytes for the daemon, and
    // neither call blocks, which matters because mutex_ is held.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  const ServerOptions options_;
  std::string token_;
  std::string base_;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  std::thread watchdog_;

  // Guards everything from stopping_ down to the counters. The fields above it are set up in
  // start(), so base() and port() read theirs without locking.
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the watchdog
  std::condition_variable done_;  // a stream or frame request has ended
  bool stopping_ = false;
  FramePtr newest_;
  std::uint64_t lastSeq_ = 0;
  std::set<Stream*> streams_;
  std::set<FrameWait*> waits_;
  Clock::time_point lastFrameRequest_;
  // Needed because a default lastFrameRequest_ is a real instant on the clock and could fall
  // within the linger time without any request having been made.
  bool everRequested_ = false;
  std::deque<double> latency_;
  std::uint64_t framesPublished_ = 0, framesSent_ = 0, framesSkipped_ = 0;

  // Separate from mutex_, so changing the listener never waits for frame traffic.
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

// Returns null on failure, with the reason in *error if the caller gave one. The local string lets
// Impl::start() write its reason without checking for null.
std::unique_ptr<Server> Server::start(const ServerOptions& options, std::string* error) {
  std::string why;
  auto impl = std::make_unique<Impl>(options);
  if (!impl->start(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for deletion. Destroying the
// Server runs stop(), which can block for about the grace time while viewers finish.
Server::~Server() = default;

std::string Server::streamUrl() const { return impl_->base() + "live.mjpg"; }
std::string Server::frameUrl() const { return impl_->base() + "frame.jpg"; }
std::string Server::pageUrl() const { return impl_->base(); }
int Server::port() const { return impl_->port(); }
void Server::publish(std::string jpeg) { impl_->publish(std::move(jpeg)); }
void Server::clearFrame() { impl_->clearFrame(); }
bool Server::wanted() const { return impl_->wanted(); }
void Server::setDemandListener(std::function<void()> listener) { impl_->setDemandListener(std::move(listener)); }
int Server::openStreams() const { return impl_->openStreams(); }
Server::Stats Server::stats() const { return impl_->stats(); }
void Server::resetStats() { impl_->resetStats(); }

}  // namespace liveview
