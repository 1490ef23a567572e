/*
 * Drives one helper process over a line-based JSON protocol and settles at the end what became of
 * the photos it should have delivered. Once start has seen the ready line, command, send, pump,
 * pumpUntil and finish all write or read through the same Host state, and incoming lines go
 * through readOne, which sorts them into an awaited result, a message for the handler or a
 * protocol error. Ledger separately matches delivered bytes to photos by digest and sums the
 * outcome into a Tally. The remaining functions supply repeatable random choices, environment
 * settings, simulated bodies and checks on reports.
 */
#include "soak_support.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace soak {

std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Draws a number below the sum of the weights and walks down it. With weights {5, 3, 2} and a draw
// of 6, index 0 is passed over leaving 1, which is below 3, so index 1 is returned. A zero weight
// is never chosen. The sum must be above zero, since below() takes a remainder by it.
std::size_t Rng::pick(const std::vector<unsigned>& weights) {
  std::uint64_t total = 0;
  for (unsigned w : weights) total += w;
  std::uint64_t r = below(total);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (r < weights[i]) return i;
    r -= weights[i];
  }
  return weights.size() - 1;
}

std::uint64_t seedFromEnv(std::uint64_t fallback) {
  const char* v = std::getenv("SOAK_SEED");
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Zero, a negative number and text without a leading number all give the fallback, so a set
// variable can't yield a count below one.
int intFromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

void trace(const char* direction, const std::string& line) {
  // Evaluated at the first call and kept, so changing SOAK_TRACE later in the process has no
  // effect.
  static const bool on = [] {
    const char* v = std::getenv("SOAK_TRACE");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
  }();
  if (on) std::fprintf(stderr, "%s %s\n", direction, line.c_str());
}

bool Host::start(const testsupport::SpawnOptions& options, std::chrono::milliseconds timeout) {
  if (!proc_.start(options)) return false;
  bool ready = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready && std::chrono::steady_clock::now() < deadline && !eof_) {
    // Short reads let the loop notice an exit or the deadline while the helper is silent.
    auto line = proc_.readLine(200ms);
    if (!line) {
      if (proc_.waitExit(0ms)) eof_ = true;
      continue;
    }
    trace("->", *line);
    json m = testsupport::parse(*line);
    if (m.is_object() && m.value("type", "") == "ready") {
      ready = true;
    } else if (m.is_object()) {
      onMessage_(m);
    } else {
      protocolErrors_.push_back(*line);
    }
  }
  return ready;
}

// Returns true whenever a line was consumed, even a malformed one; false means nothing was read.
// Messages that arrive while a command waits still reach the handler, in the order written.
bool Host::readOne(std::chrono::milliseconds timeout, std::optional<std::int64_t> wantId,
                   std::optional<json>* result) {
  if (eof_) return false;
  auto line = proc_.readLine(timeout);
  if (!line) {
    // End of output, or nothing within the timeout.
    // After the exit, one more empty read proves the pipe drained.
    if (proc_.waitExit(0ms)) {
      // Tested before exitSeen_ is set, so it takes two empty reads after the exit to set eof_.
      // The helper may write its last lines and exit just after the first read timed out.
      if (exitSeen_) eof_ = true;
      exitSeen_ = true;
    }
    return false;
  }
  trace("->", *line);
  json m = testsupport::parse(*line);
  const std::string type = m.is_object() ? m.value("type", "") : "";
  if (type == "result") {
    // Ids start at 1, so a result without an id reads as -1, matches no request and ends up as a
    // protocol error.
    const std::int64_t id = m.value("id", std::int64_t{-1});
    if (wantId && id == *wantId) {
      *result = std::move(m);
    } else if (unawaited_.erase(id) > 0) {
      onMessage_(m);
    } else {
      protocolErrors_.push_back("result nobody asked for: " + *line);
    }
  } else if (type == "event" || type == "log") {
    onMessage_(m);
  } else {
    protocolErrors_.push_back(*line);
  }
  return true;
}

std::optional<json> Host::command(json cmd, std::chrono::milliseconds timeout) {
  const std::int64_t id = nextId_++;
  cmd["id"] = id;
  const std::string line = cmd.dump();
  trace("<-", line);
  if (!proc_.writeLine(line)) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<json> result;
  while (!result) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return std::nullopt;
    readOne(std::min<std::chrono::milliseconds>(left, 200ms), id, &result);
  }
  return result;
}

std::int64_t Host::send(json cmd) {
  const std::int64_t id = nextId_++;
  cmd["id"] = id;
  const std::string line = cmd.dump();
  trace("<-", line);
  // Without this entry readOne would file the answer under protocol errors instead of passing it
  // to the handler.
  unawaited_.insert(id);
  proc_.writeLine(line);
  return id;
}

void Host::pump(std::chrono::milliseconds window) {
  auto deadline = std::chrono::steady_clock::now() + window;
  std::optional<json> none;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is clamped to zero, so a window of 0 still makes one attempt and takes in at most
    // one line.
    if (!readOne(std::max<std::chrono::milliseconds>(left, 0ms), std::nullopt, &none) &&
        std::chrono::steady_clock::now() >= deadline)
      break;
  } while (!eof_ && std::chrono::steady_clock::now() < deadline);
}

bool Host::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<json> none;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the output has ended no further message can change the outcome, so this returns without
    // waiting out the timeout.
    if (left.count() <= 0 || eof_) return done();
    readOne(std::min<std::chrono::milliseconds>(left, 50ms), std::nullopt, &none);
  }
  return true;
}

// Sends nothing to the helper, so it must already be on its way out. Reading and reaping share one
// deadline; if reading uses it up, the exit status is merely polled.
std::optional<int> Host::finish(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<json> none;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) readOne(100ms, std::nullopt, &none);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = proc_.waitExit(std::max<std::chrono::milliseconds>(left, 0ms));
  stderrText();
  return status;
}

bool Host::ended() { return eof_ || proc_.waitExit(0ms).has_value(); }

// The reference is to stderr_, which the next call overwrites.
const std::string& Host::stderrText() {
  stderr_ = proc_.stderrText();
  return stderr_;
}

bool hasSanitizerReport(const std::string& text) {
  // UBSan's messages may carry "runtime error:" without the word "Sanitizer", hence the separate
  // marks.
  for (const char* mark : {"Sanitizer", "runtime error:", "SUMMARY:"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

std::optional<std::string> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names come in the order readdir gives them, which is not sorted.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::uint64_t Tally::explainedTotal() const {
  std::uint64_t n = 0;
  for (const auto& [reason, count] : explained) n += count;
  return n;
}

std::string Tally::summary(const std::string& helper, std::uint64_t seed) const {
  std::ostringstream out;
  out << "soak " << helper << " seed=" << seed << ": releases=" << releases << " photos=" << photos
      << " delivered=" << delivered << " explained=" << explainedTotal()
      << " unexplained=" << unexplained.size() << " restarts=" << restarts << "\n";
  for (const auto& [reason, count] : explained) out << "  explained " << count << ": " << reason << "\n";
  out << "  faults:";
  for (const auto& [kind, count] : faults) out << " " << kind << "=" << count;
  out << "\n";
  return out.str();
}

json control(testsupport::ControlClient& client, const json& req) {
  trace("ctl", req.dump());
  auto r = client.request(req, 30s);
  json answer = r ? *r : json{{"ok", false}, {"error", "no answer"}};
  // The cut to 300 characters affects the trace; the caller gets the whole answer.
  trace("ctl>", answer.dump().substr(0, 300));
  return answer;
}

json canonBody(const std::string& port, int lastNumber) {
  json files = json::array({{{"path", "DCIM/100CANON/"}}});
  if (lastNumber > 0) {
    char name[64];
    std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_%04d.JPG", lastNumber);
    files.push_back({{"path", name}, {"group", 0}, {"time", 1765000000}});
  }
  // The serial ends in the last two characters of the port, so ports that differ there give
  // distinct serials. A port shorter than two characters makes substr throw.
  return json{{"port", port},
              {"description", "Canon EOS R6"},
              {"productName", "Canon EOS R6"},
              {"serial", "0830210012" + port.substr(port.size() - 2)},
              {"firmware", "1.8.1"},
              {"props",
               {{"0xB", 1}, {"0x100", kCanonJpeg}, {"0x402", "0x48"}, {"0x406", "0x68"}, {"0x405", "0x20"},
                {"0x400", 3}, {"0x106", 0}, {"0x8", 100}, {"0x40A", 950}}},
              {"card", json::array({{{"label", "SD1"}, {"files", files}}})}};
}

std::string busLeftovers(const json& report, int pulled) {
  if (!report.is_object() || !report.contains("usb")) return "no bus report";
  const json& usb = report["usb"];
  const int open = usb.value("devicesOpened", 0) - usb.value("devicesClosed", 0);
  const int claimed = usb.value("interfacesClaimed", 0) - usb.value("interfacesReleased", 0);
  // Each device still open must also hold one claimed interface. With 1 pulled, 3 opened, 2
  // closed, 3 claimed and 2 released pass; 3 released would not. A missing transfersOutstanding
  // reads as -1 and fails.
  if (open >= 0 && open <= pulled && claimed == open && usb.value("transfersOutstanding", -1) == 0) return "";
  return usb.dump() + " (" + std::to_string(pulled) + " pulled)";
}

std::string fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes must be unsigned: a sign-extended char would alter the upper bits of the hash for
  // values from 0x80 up.
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char hex[20];
  // Padded to 16 lowercase digits because the text is compared as a map key with the digests given
  // to made().
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

void Ledger::made(Photo p) {
  // Taken before the push, size() is the index the new photo will get. Indexes stay valid when the
  // vector grows, unlike the pointers deliver() returns.
  byDigest_[p.digest].push_back(photos_.size());
  photos_.push_back(std::move(p));
}

const Ledger::Photo* Ledger::deliver(const std::string& bytes) {
  auto it = byDigest_.find(fnv1a64(bytes));
  if (it == byDigest_.end()) return nullptr;
  // Photos with identical bytes share a digest and are used up in the order made, so a further
  // copy of the file returns nullptr once all are delivered.
  for (std::size_t i : it->second) {
    Photo& p = photos_[i];
    if (!p.delivered && p.size == bytes.size()) {
      p.delivered = true;
      return &p;
    }
  }
  return nullptr;
}

// For a photo made at 10 s, a loss at 10 s or 14.9 s explains it, but one at 9.9 s or 15 s does
// not. The earliest recorded match wins, and one loss can explain several photos.
const std::string* Ledger::explanation(const Photo& p) const {
  for (const auto& [at, why] : losses_)
    if (at >= p.madeAt && at - p.madeAt < window) return &why;
  return nullptr;
}

bool Ledger::allResolved() const {
  for (const Photo& p : photos_)
    if (p.inSession && !p.delivered && !explanation(p)) return false;
  return true;
}

// Adds to what the tally already holds, so counting twice doubles the figures. Delivery is tested
// first: a photo that arrived despite a loss counts as delivered.
void Ledger::count(Tally& tally) const {
  for (const Photo& p : photos_) {
    if (!p.inSession) continue;
    ++tally.photos;
    if (p.delivered) {
      ++tally.delivered;
    } else if (const std::string* why = explanation(p)) {
      ++tally.explained[*why];
    } else {
      tally.unexplained.push_back(p.name + " (" + std::to_string(p.size) + " bytes)");
    }
  }
}

}  // namespace soak
