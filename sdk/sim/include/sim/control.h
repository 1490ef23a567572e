// The control socket: a Unix-domain stream socket on which an outside process
// drives the simulated bodies with one JSON object per line and gets one
// JSON answer line back for each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// Handles one request object; returns the whole answer object
// (use okAnswer / errorAnswer). Called on the control thread.
using ControlHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

nlohmann::json okAnswer(nlohmann::json extra = nlohmann::json::object());
nlohmann::json errorAnswer(const std::string& text);

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Replaces a stale socket file at `path`, listens, and serves clients on a
  // background thread (several clients may connect, one after another or at
  // once). A line that is not a JSON object gets errorAnswer("bad request").
  // Returns false (with a reason in `error`) if the socket cannot be made.
  bool start(const std::string& path, ControlHandler handler, std::string* error = nullptr);

  // Stops serving, closes every connection and removes the socket file.
  void stop();

  bool running() const { return running_.load(); }

 private:
  void acceptLoop();
  void serveClient(int fd);

  std::string path_;
  ControlHandler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::thread acceptThread_;
  // Client threads are detached (a process may end at once while one is
  // idle); stop() waits until none is left.
  std::mutex clientsLock_;
  std::condition_variable clientsDone_;
  std::size_t clientThreads_ = 0;
  std::vector<int> clientFds_;
};

}  // namespace sim
