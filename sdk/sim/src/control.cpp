/*
 * Answers JSON requests over a Unix stream socket, one request and one answer per line. start()
 * binds the socket and launches an accept thread, which gives each client a detached thread
 * running the handler. stop() undoes this in order: it wakes and joins the accept thread, shuts
 * the client sockets down, waits until the client count is zero and only then closes the
 * descriptors. The client list and count are shared under clientsLock_, but the handler runs
 * without it, so it can be called from several clients at once.
 */
#include "sim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

// Fields of extra are copied after "ok", so an "ok" in extra wins; anything but an object is
// ignored.
nlohmann::json okAnswer(nlohmann::json extra) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = true;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

nlohmann::json errorAnswer(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

namespace {

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string& path, ControlHandler handler, std::string* error) {
  stop();
  sockaddr_un addr{};
  // Equal length is refused too, because the copy below includes the terminating zero.
  if (path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "control socket path too long: " + path;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());  // a stale socket from an earlier run
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  // These members must be set before the thread starts, since acceptLoop() reads them at once.
  path_ = path;
  handler_ = std::move(handler);
  listenFd_ = fd;
  running_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void ControlServer::stop() {
  // The exchange lets one caller do the teardown; a server that was not started returns here.
  if (!running_.exchange(false)) return;
  char b = 1;
  (void)!::write(wakeFds_[1], &b, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock<std::mutex> g(clientsLock_);
    // shutdown() makes a blocked recv() return but leaves the closing to the client's own thread.
    for (int cfd : clientFds_) ::shutdown(cfd, SHUT_RDWR);
    clientsDone_.wait(g, [this] { return clientThreads_ == 0; });
    clientFds_.clear();
  }
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  wakeFds_[0] = wakeFds_[1] = -1;
  ::unlink(path_.c_str());
}

void ControlServer::acceptLoop() {
  while (running_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    std::lock_guard<std::mutex> g(clientsLock_);
    if (!running_) {
      ::close(cfd);
      return;
    }
    // Registered under the lock before the thread exists, so stop() cannot miss a client.
    clientFds_.push_back(cfd);
    ++clientThreads_;
    std::thread([this, cfd] { serveClient(cfd); }).detach();
  }
}

void ControlServer::serveClient(int fd) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open && running_) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk may hold several lines or end inside one; the unfinished rest stays in the buffer
    // for the next recv().
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
      nlohmann::json answer;
      if (req.is_discarded() || !req.is_object()) {
        answer = errorAnswer("bad request");
      } else {
        try {
          answer = handler_(req);
        } catch (const std::exception& e) {
          answer = errorAnswer(e.what());
        }
      }
      // Invalid UTF-8 in an answer is replaced, as dump() would otherwise throw outside the try
      // block.
      if (!writeAll(fd, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
        open = false;
        break;
      }
    }
  }
  // The descriptor leaves the list before it is closed, so stop() cannot shut down a reused
  // number.
  std::lock_guard<std::mutex> g(clientsLock_);
  for (auto it = clientFds_.begin(); it != clientFds_.end(); ++it) {
    if (*it == fd) {
      clientFds_.erase(it);
      break;
    }
  }
  ::close(fd);
  // Last touch of this object: stop() may return (and the server go away) once it is told.
  if (--clientThreads_ == 0) clientsDone_.notify_all();
}

}  // namespace sim
