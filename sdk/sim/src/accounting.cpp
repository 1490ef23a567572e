/*
 * Keeps the books on handles and calls, and holds faults that make named functions fail on demand.
 * Accounting gathers live handles, bad releases and call counts under its lock, and stats() turns
 * them into the JSON that writeReport() puts in a file. FaultTable is separate: a fault armed
 * under a function name is handed out and used up each time that name is taken.
 */
#include "sim/accounting.h"

#include <fstream>

namespace sim {

void Accounting::acquire(const void* handle) {
  std::lock_guard<std::mutex> g(lock_);
  live_.insert(handle);
}

// A handle that was never acquired, or was released before, is not in the live set and counts as
// bad.
bool Accounting::release(const void* handle) {
  std::lock_guard<std::mutex> g(lock_);
  if (live_.erase(handle) == 1) return true;
  ++bad_;
  return false;
}

bool Accounting::isLive(const void* handle) const {
  std::lock_guard<std::mutex> g(lock_);
  return live_.count(handle) == 1;
}

void Accounting::countCall(const std::string& function) {
  std::lock_guard<std::mutex> g(lock_);
  ++calls_[function];
}

std::size_t Accounting::liveRefs() const {
  std::lock_guard<std::mutex> g(lock_);
  return live_.size();
}

std::size_t Accounting::badReleases() const {
  std::lock_guard<std::mutex> g(lock_);
  return bad_;
}

std::size_t Accounting::calls(const std::string& function) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

nlohmann::json Accounting::stats() const {
  std::lock_guard<std::mutex> g(lock_);
  nlohmann::json calls = nlohmann::json::object();
  for (const auto& [name, n] : calls_) calls[name] = n;
  return {{"ok", true}, {"liveRefs", live_.size()}, {"badReleases", bad_}, {"calls", calls}};
}

// stats() takes the lock, so it must not be held here. An empty path means no report is wanted.
void Accounting::writeReport(const std::string& path) const {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::trunc);
  out << stats().dump() << "\n";
}

void Accounting::reset() {
  std::lock_guard<std::mutex> g(lock_);
  live_.clear();
  bad_ = 0;
  calls_.clear();
}

// Arming a name again replaces its code and remaining count; zero or fewer times disarms it.
void FaultTable::arm(const std::string& function, std::uint32_t code, int times, bool taken) {
  std::lock_guard<std::mutex> g(lock_);
  if (times <= 0) {
    armed_.erase(function);
    return;
  }
  armed_[function] = Armed{code, times, taken};
}

std::optional<std::uint32_t> FaultTable::take(const std::string& function) {
  if (auto f = takeFault(function)) return f->code;
  return std::nullopt;
}

std::optional<FaultTable::Fault> FaultTable::takeFault(const std::string& function) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = armed_.find(function);
  if (it == armed_.end()) return std::nullopt;
  Fault fault{it->second.code, it->second.taken};
  // With times at 2, the first take leaves 1 and the second erases the entry. The fault is copied
  // beforehand because erasing invalidates the iterator.
  if (--it->second.times <= 0) armed_.erase(it);
  return fault;
}

void FaultTable::clear() {
  std::lock_guard<std::mutex> g(lock_);
  armed_.clear();
}

}  // namespace sim
