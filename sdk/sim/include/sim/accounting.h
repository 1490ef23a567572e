// Handle accounting and call counting shared by the simulated SDKs, and the
// one-shot failure table behind the `fail` control op.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class Accounting {
 public:
  // A handle given to the caller; it counts as live until released.
  void acquire(const void* handle);
  // Releases a live handle: true. An unknown or already released handle
  // counts as a bad release: false.
  bool release(const void* handle);
  bool isLive(const void* handle) const;

  void countCall(const std::string& function);

  std::size_t liveRefs() const;
  std::size_t badReleases() const;
  std::size_t calls(const std::string& function) const;

  // {"ok":true,"liveRefs":N,"badReleases":N,"calls":{...}}
  nlohmann::json stats() const;
  // Writes stats() as one line to `path` (no-op for an empty path).
  void writeReport(const std::string& path) const;

  void reset();

 private:
  mutable std::mutex lock_;
  std::set<const void*> live_;
  std::size_t bad_ = 0;
  std::map<std::string, std::size_t> calls_;
};

class FaultTable {
 public:
  struct Fault {
    std::uint32_t code;
    bool taken;  // the body does the work, the caller still hears `code`
  };
  // The next `times` calls of `function` fail with `code`; with `taken`, the
  // call takes effect first (a body that acted on a request whose answer was
  // lost on a busy link), where the stand-in supports it.
  void arm(const std::string& function, std::uint32_t code, int times = 1, bool taken = false);
  // Consumes one armed failure for `function`, if any.
  std::optional<std::uint32_t> take(const std::string& function);
  std::optional<Fault> takeFault(const std::string& function);
  void clear();

 private:
  std::mutex lock_;
  struct Armed {
    std::uint32_t code;
    int times;
    bool taken;
  };
  std::map<std::string, Armed> armed_;
};

}  // namespace sim
