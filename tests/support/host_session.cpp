/*
 * Drives a helper over JSON lines: it numbers commands, sends them and reads until the matching
 * message arrives. Waiting for readiness, events and results all goes through await, which sets
 * aside events nobody asked for yet so that a later wait can find them. A failed wait leaves its
 * reason in error_.
 */
#include "host_session.h"

namespace testsupport {

namespace {
constexpr std::size_t kBacklogLimit = 20000;
}

bool HostSession::start(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  if (!proc_.start(options)) {
    error_ = "cannot start " + options.binary;
    return false;
  }
  return await([](const nlohmann::json& m) { return m.value("type", "") == "ready"; }, timeout, "the ready line")
      .has_value();
}

std::optional<nlohmann::json> HostSession::await(const Predicate& pred, std::chrono::milliseconds timeout,
                                                 const std::string& what) {
  // Oldest first, and a match is removed, so each stored event answers one wait.
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (pred(*it)) {
      nlohmann::json m = std::move(*it);
      backlog_.erase(it);
      return m;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no " + what + " within " + std::to_string(timeout.count()) + " ms";
      return std::nullopt;
    }
    auto line = proc_.readLine(left);
    if (!line) {
      // readLine gives nullopt for both a timeout and closed output; asking for the exit status
      // tells whether the helper has ended. Otherwise the loop goes on until the deadline.
      if (proc_.waitExit(std::chrono::milliseconds(0))) {
        error_ = "the helper ended while waiting for " + what;
        return std::nullopt;
      }
      continue;
    }
    if (observer_) observer_("->", *line);
    nlohmann::json m = parse(*line);
    if (!m.is_object()) {
      error_ = "a line that is not a JSON object: " + *line;
      return std::nullopt;
    }
    if (pred(m)) return m;
    // Only events are kept. A result that does not match, such as a late one for a command that
    // timed out, is dropped.
    if (m.value("type", "") == "event") {
      backlog_.push_back(std::move(m));
      if (backlog_.size() > kBacklogLimit) backlog_.pop_front();
    }
  }
}

std::optional<nlohmann::json> HostSession::event(const std::string& name, std::chrono::milliseconds timeout) {
  return await([&](const nlohmann::json& m) { return m.value("type", "") == "event" && m.value("event", "") == name; },
               timeout, "\"" + name + "\" event");
}

std::optional<nlohmann::json> HostSession::command(nlohmann::json cmd, std::chrono::milliseconds timeout) {
  std::int64_t id = nextId_++;
  cmd["id"] = id;
  std::string line = cmd.dump();
  if (observer_) observer_("<-", line);
  if (!proc_.writeLine(line)) {
    error_ = "cannot write to the helper's standard input";
    return std::nullopt;
  }
  return await(
      [id](const nlohmann::json& m) { return m.value("type", "") == "result" && m.value("id", std::int64_t{-1}) == id; },
      timeout, "result for \"" + cmd.value("cmd", std::string()) + "\"");
}

std::optional<int> HostSession::shutdown(std::chrono::milliseconds timeout) {
  if (!command({{"cmd", "shutdown"}}, timeout)) return std::nullopt;
  // The timeout applies to the result and to the exit separately, so the call can take up to twice
  // as long.
  auto status = proc_.waitExit(timeout);
  if (!status) error_ = "the helper did not end after \"shutdown\"";
  return status;
}

}  // namespace testsupport
