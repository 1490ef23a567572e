// End-to-end test support: spawn a helper binary with a chosen environment,
// talk to it over its standard streams, and drive the simulated bodies
// through the control socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using namespace std::chrono_literals;

// A fresh private directory under the system temp dir; removed (with its
// contents) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `world` as JSON to `path`; returns path.
std::string writeJsonFile(const std::string& path, const nlohmann::json& world);
std::string readFile(const std::string& path);

struct SpawnOptions {
  std::string binary;                       // absolute path
  std::vector<std::string> args;            // after argv[0]
  std::map<std::string, std::string> env;   // added to (or replacing in) the parent's environment
  std::vector<std::string> unsetEnv;        // removed from the environment
  bool nonBlockingStdout = false;           // the child's standard output is set O_NONBLOCK
};

class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess();  // kills (SIGKILL) and reaps a process still running
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool start(const SpawnOptions& options);

  // Writes `line` plus LF to the child's stdin. False if the pipe is closed.
  bool writeLine(const std::string& line);
  bool writeRaw(const std::string& bytes);
  // Writes as much of `bytes` as the child takes before its input has stayed
  // full for `stall`; the number of bytes written.
  std::size_t writeUntilStalled(const std::string& bytes, std::chrono::milliseconds stall);
  void closeStdin();

  // Next whole line from the child's stdout (without LF), or nullopt on
  // timeout or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5000ms);
  // Reads lines until one contains `needle`; returns it, or nullopt.
  // Every line read (including the match) is appended to `seen` if given.
  std::optional<std::string> readUntil(const std::string& needle,
                                       std::chrono::milliseconds timeout = 5000ms,
                                       std::vector<std::string>* seen = nullptr);
  // Reads lines until stdout closes or `timeout` passes.
  std::vector<std::string> readAll(std::chrono::milliseconds timeout = 5000ms);
  // Bytes the child has written to its output that the pipe still holds.
  std::size_t unreadOutput() const;
  // True if no line arrives within `window`.
  bool quietFor(std::chrono::milliseconds window);

  // Exit status (0-255), 128+signal if killed by a signal, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5000ms);
  void sendSignal(int sig);
  pid_t pid() const { return pid_; }
  bool running();

  // Everything the child wrote to stderr so far (read without blocking).
  std::string stderrText();

 private:
  void pumpStderr();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool outEof_ = false;
  std::optional<int> status_;
};

// Client side of the stand-ins' control socket.
class ControlClient {
 public:
  ~ControlClient();
  // Retries until the socket accepts or `timeout` passes.
  bool connect(const std::string& path, std::chrono::milliseconds timeout = 5000ms);
  // Sends one request, returns the parsed answer (nullopt on I/O failure).
  std::optional<nlohmann::json> request(const nlohmann::json& req,
                                        std::chrono::milliseconds timeout = 5000ms);
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// Decodes base64 text (as the simulated bodies send file bytes); other characters are skipped.
std::string fromBase64(const std::string& text);

// Parses a protocol line; a line that is not JSON gives a null json.
nlohmann::json parse(const std::string& line);

}  // namespace testsupport
