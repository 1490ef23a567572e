// Talking to a helper the way the host application does: commands with ids,
// waiting for their results and for events, with every line optionally shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "helper_process.h"

namespace testsupport {

class HostSession {
 public:
  // Called for every line: direction "<-" for what the host sends, "->" for what the helper writes.
  using Observer = std::function<void(const char* direction, const std::string& line)>;
  using Predicate = std::function<bool(const nlohmann::json&)>;

  HostSession() = default;
  void setObserver(Observer observer) { observer_ = std::move(observer); }

  // Spawns the helper and waits for its ready line.
  bool start(const SpawnOptions& options, std::chrono::milliseconds timeout = 10000ms);

  // The first message satisfying `pred`, looking first at events already read
  // while waiting for something else. nullopt on timeout or when the helper ends;
  // error() then says why.
  std::optional<nlohmann::json> await(const Predicate& pred, std::chrono::milliseconds timeout,
                                      const std::string& what);
  std::optional<nlohmann::json> event(const std::string& name, std::chrono::milliseconds timeout = 10000ms);

  // Sends `cmd` with the next id and returns its result (ok or not).
  std::optional<nlohmann::json> command(nlohmann::json cmd, std::chrono::milliseconds timeout = 10000ms);

  // Sends "shutdown" and waits for the process to end; its exit status.
  std::optional<int> shutdown(std::chrono::milliseconds timeout = 10000ms);

  HelperProcess& process() { return proc_; }
  const std::string& error() const { return error_; }
  std::int64_t lastId() const { return nextId_ - 1; }

 private:
  HelperProcess proc_;
  Observer observer_;
  std::deque<nlohmann::json> backlog_;  // events read while waiting for something else
  std::int64_t nextId_ = 1;
  std::string error_;
};

}  // namespace testsupport
