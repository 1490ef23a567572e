// Pieces shared by the soak runs: a seeded random source, a host that talks
// to one helper process and sees every line it writes, and the tallies that
// each run prints at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_process.h"

namespace soak {

using json = nlohmann::json;
using namespace std::chrono_literals;

// splitmix64: the same sequence for a seed on every platform and library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  // Index into `weights`, each drawn in proportion to its weight.
  std::size_t pick(const std::vector<unsigned>& weights);

 private:
  std::uint64_t state_;
};

// With SOAK_TRACE=1, writes `line` to standard error after `direction`
// ("<-" to the helper, "->" from it, "ctl" to the simulated body).
void trace(const char* direction, const std::string& line);

// SOAK_SEED (decimal) or `fallback`; SOAK_RELEASES or `fallback`.
std::uint64_t seedFromEnv(std::uint64_t fallback);
int intFromEnv(const char* name, int fallback);

// Every line a helper writes passes through `onMessage` (events and log
// records) or is returned as the result of the command that asked for it.
class Host {
 public:
  using Handler = std::function<void(const json&)>;

  explicit Host(Handler onMessage) : onMessage_(std::move(onMessage)) {}

  bool start(const testsupport::SpawnOptions& options, std::chrono::milliseconds timeout = 20s);
  // Sends the command with the next id; its result, or nullopt when the
  // helper ended or did not answer in time.
  std::optional<json> command(json cmd, std::chrono::milliseconds timeout = 20s);
  // Sends the command with the next id without waiting; its result, when it
  // comes, goes to `onMessage` like an event. Returns the id.
  std::int64_t send(json cmd);
  // Reads whatever arrives within `window` (at least one read attempt).
  void pump(std::chrono::milliseconds window);
  // Pumps until `done` holds or `timeout` passes; whether it held.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Reads to the end of output and reaps the process; its exit status.
  std::optional<int> finish(std::chrono::milliseconds timeout);

  bool ended();  // the process has exited (output may still be unread)
  testsupport::HelperProcess& process() { return proc_; }
  // Lines that broke the protocol (not a JSON object, unknown type, ...).
  const std::vector<std::string>& protocolErrors() const { return protocolErrors_; }
  // What the process wrote to standard error, collected so far.
  const std::string& stderrText();

 private:
  bool readOne(std::chrono::milliseconds timeout, std::optional<std::int64_t> wantId,
               std::optional<json>* result);

  Handler onMessage_;
  testsupport::HelperProcess proc_;
  std::int64_t nextId_ = 1;
  std::set<std::int64_t> unawaited_;  // ids sent without waiting for their result
  bool eof_ = false;
  bool exitSeen_ = false;
  std::vector<std::string> protocolErrors_;
  std::string stderr_;
};

// A sanitizer or UBSan report in a process's standard error.
bool hasSanitizerReport(const std::string& stderrText);

using testsupport::fromBase64;
std::optional<std::string> readBytes(const std::string& path);
// Names of the entries of a directory (empty when it cannot be read).
std::vector<std::string> listDir(const std::string& path);

// What a run counts, printed at its end.
struct Tally {
  std::uint64_t releases = 0;         // shutter releases the body reported
  std::uint64_t photos = 0;           // JPEG-class files made while a session was open
  std::uint64_t delivered = 0;        // of those, reached the host byte for byte
  std::map<std::string, std::uint64_t> explained;  // of those, by the reason announced
  std::uint64_t restarts = 0;         // helper processes started after the first
  std::map<std::string, std::uint64_t> faults;     // injected, by kind
  std::vector<std::string> unexplained;            // photos neither delivered nor explained

  std::uint64_t explainedTotal() const;
  std::string summary(const std::string& helper, std::uint64_t seed) const;
};

// A simulated body's answer to a control request (traced with SOAK_TRACE); a
// failed exchange reads as {"ok": false}.
json control(testsupport::ControlClient& client, const json& req);

// The Canon body the Ebbrin soaks shoot with on `port`, its card numbered on
// from `lastNumber` as a card is when the body is plugged in again (0: a
// fresh card, numbered from IMG_0001).
json canonBody(const std::string& port, int lastNumber);
constexpr std::uint32_t kCanonJpeg = 0x0010000F;

// What a stand-in libusb's report (its "usb" figures) shows left behind, or
// "" when every device was closed and its interface released but the
// `pulled` ones at most (libgphoto2 never closes the handle of a device that
// went from under it) and no transfer is outstanding.
std::string busLeftovers(const json& report, int pulled);

// FNV-1a (64 bits) in hex, as a PTP body's "file" op with "digest" gives it.
std::string fnv1a64(const std::string& bytes);

// The photos a PTP body made, matched to the files that reached the host by
// their bytes: libgphoto2 names a photo captured into the host's RAM itself,
// so the camera's name cannot tell which photo a file is.
class Ledger {
 public:
  using Clock = std::chrono::steady_clock;
  struct Photo {
    std::string name, digest;  // the body's name for it; the digest of its bytes
    std::uint64_t size = 0;
    Clock::time_point madeAt;
    bool inSession = false;  // the host had a session open when it was made
    bool delivered = false;
  };

  void made(Photo p);
  // A file that reached the host: the earliest photo not yet delivered with
  // these bytes, marked delivered; nullptr when no photo has them.
  const Photo* deliver(const std::string& bytes);
  // An event the host saw now that says why photos made shortly before it
  // (less than `window` before) may never arrive.
  void loss(const std::string& why) { losses_.push_back({Clock::now(), why}); }
  const std::string* explanation(const Photo& p) const;
  // Whether every photo made while a session was open is delivered or explained.
  bool allResolved() const;
  // Counts the photos into `tally` (photos, delivered, explained, unexplained).
  void count(Tally& tally) const;
  const std::vector<Photo>& photos() const { return photos_; }

  static constexpr std::chrono::seconds window{5};

 private:
  std::vector<Photo> photos_;
  std::map<std::string, std::vector<std::size_t>> byDigest_;
  std::vector<std::pair<Clock::time_point, std::string>> losses_;
};

}  // namespace soak
