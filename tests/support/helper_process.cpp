/*
 * Starts a helper with pipes on its three standard streams and lets a test write to it, read its
 * output by lines and collect its exit status, all under deadlines. Output moves from the pipe
 * into a buffer that outlives the single call, so a partial line waits for the next read; stderr
 * is gathered on the side without blocking. A second client speaks one JSON line per request and
 * answer over a Unix socket. Temporary directories, file reading and base64 decoding support both.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as "wait forever". Zero still lets poll
  // report data that is already there.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/tether-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, ec);
}

std::string writeJsonFile(const std::string& path, const nlohmann::json& world) {
  std::ofstream out(path, std::ios::trunc);
  out << world.dump() << "\n";
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fromBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Only the low `bits` bits of the buffer are still pending; older ones are masked off or shifted
  // out. For "TWE=", T and W give 12 bits, of which 8 become 'M' and 4 stay; E makes 10, of which
  // 8 become 'a'. The '=' is skipped and the 2 bits left over are dropped, so the result is "Ma".
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

nlohmann::json parse(const std::string& line) {
  // The false argument turns exceptions off; bad input then yields a discarded value, which is
  // replaced by null.
  auto j = nlohmann::json::parse(line, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

HelperProcess::~HelperProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

bool HelperProcess::start(const SpawnOptions& options) {
  // The test process must survive writing to a helper that has gone away.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own stdin would never see end of file there.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) return false;

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name listed in both unsetEnv and env ends up set.
  for (const auto& name : options.unsetEnv) envMap.erase(name);
  for (const auto& [k, v] : options.env) envMap[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  // These pointers, like those in argv below, refer to the strings' own storage; the string
  // vectors must stay unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options.binary};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The flag belongs to the pipe's open description, which the child shares.
  if (options.nonBlockingStdout) ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so descriptors 0, 1 and 2 survive the exec while
  // the pipe ends they came from are closed.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, as a host would give it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, options.binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends are closed here by now; a write end left open in this process would keep
  // stdout from ever reaching end of file. The remaining ends are stored before rc is checked, so
  // the destructor closes them after a failed spawn too.
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  if (rc != 0) {
    // The pid is not meaningful after a failed spawn; -1 makes waitExit, sendSignal and the
    // destructor leave it alone.
    pid_ = -1;
    return false;
  }
  return true;
}

bool HelperProcess::writeRaw(const std::string& bytes) {
  if (in_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The pipe is in blocking mode, so this waits while the child does not read. A short write
    // continues from where it stopped.
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t HelperProcess::writeUntilStalled(const std::string& bytes,
                                             std::chrono::milliseconds stall) {
  if (in_ < 0) return 0;
  // The flags are saved and put back at the end, because writeRaw relies on a blocking descriptor.
  const int flags = ::fcntl(in_, F_GETFL);
  ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{in_, POLLOUT, 0};
    // The stall time starts afresh with each poll, so the call goes on for as long as the child
    // keeps draining its input.
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  ::fcntl(in_, F_SETFL, flags);
  return done;
}

std::size_t HelperProcess::unreadOutput() const {
  int n = 0;
  // FIONREAD sees the pipe only; bytes that readLine has already moved into outBuf_ are not
  // counted.
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool HelperProcess::writeLine(const std::string& line) { return writeRaw(line + "\n"); }

void HelperProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // With -1 in place, later writes return false and a second call does nothing.
  in_ = -1;
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served first, so they are still delivered with a zero timeout or after
    // end of output.
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (outEof_ || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout the partial line stays in outBuf_, and the next call completes it.
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The loop then looks at the buffer once more and stops. Trailing text without an LF is not
      // returned as a line.
      outEof_ = true;
      continue;
    }
    outBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> HelperProcess::readUntil(const std::string& needle, std::chrono::milliseconds timeout,
                                                    std::vector<std::string>* seen) {
  // One deadline covers all lines, so a chatty child cannot extend the wait.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
    if (!line) return std::nullopt;
    if (seen) seen->push_back(*line);
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::vector<std::string> HelperProcess::readAll(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)))) lines.push_back(*line);
  return lines;
}

bool HelperProcess::quietFor(std::chrono::milliseconds window) {
  // A whole line that is already buffered counts as noise, even if it arrived before the window
  // began.
  if (outBuf_.find('\n') != std::string::npos) return false;
  auto line = readLine(window);
  if (!line) return true;
  outBuf_ = *line + "\n" + outBuf_;  // put it back for the caller
  return false;
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
  // waitpid can report a given exit just once, so the status is kept for later calls.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pumpStderr();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Draining stderr during the wait keeps the child from blocking on a full pipe there. Stdout
    // is not drained, so read it first if the child writes a lot.
    pumpStderr();
    ::usleep(2000);
  }
}

// The zero timeout makes this a single check. It also reaps a child that has ended and stores its
// status.
bool HelperProcess::running() { return pid_ > 0 && !waitExit(0ms).has_value(); }

void HelperProcess::sendSignal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void HelperProcess::pumpStderr() {
  if (err_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof(buf));
    // The descriptor is non-blocking, so "nothing there right now" ends the loop just as end of
    // file does.
    if (n <= 0) return;
    errBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string HelperProcess::stderrText() {
  pumpStderr();
  return errBuf_;
}

ControlClient::~ControlClient() { close(); }

void ControlClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool ControlClient::connect(const std::string& path, std::chrono::milliseconds timeout) {
  close();
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  // The path needs room for its terminating null: with the 108-byte field of Linux, 107 characters
  // still fit.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    // A new socket for each attempt, since the state of one whose connect failed is unspecified.
    // The deadline is checked after the attempt, so even a zero timeout tries once.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    if (Clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

std::optional<nlohmann::json> ControlClient::request(const nlohmann::json& req, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  std::string line = req.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The next line is taken as the answer without matching it to the request, so requests on one
    // connection must go one at a time.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(answer, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace testsupport
