// Wire: one JSON line per message, written whole under one lock; ItemKind.
#include "Wire.h"

#include "Eds.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace ebbrin {

namespace {

// Writes all of `text` to `fd`; one write() unless the kernel takes less.
// A descriptor the host made non-blocking is waited on until it takes more,
// so a line is never left half written.
void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, -1);
        continue;
      }
      return;  // a closed pipe (EPIPE) or another error: the line is dropped
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct Output {
  std::mutex lock;  // one line at a time, whatever thread writes
  Wire::Sink out;
  Wire::Sink err;
};

Output& output() {
  static Output* o = new Output();  // lives for the whole process
  return *o;
}

// Writes one serialised message as a whole line.
void emitText(std::string text) {
  Output& o = output();
  text.push_back('\n');
  std::lock_guard<std::mutex> hold(o.lock);
  if (o.out) o.out(text); else writeAll(STDOUT_FILENO, text);
}

void emitFailure() {
  Output& o = output();
  static constexpr std::string_view kNotice = "failed to serialise message\n";
  std::lock_guard<std::mutex> hold(o.lock);
  if (o.err) o.err(kNotice); else writeAll(STDERR_FILENO, kNotice);
}

void emit(const Json& message) {
  std::string text;
  if (Wire::serialise(message, text)) emitText(std::move(text)); else emitFailure();
}

}  // namespace

namespace Wire {

bool serialise(const Json& message, std::string& out) {
  std::string compact;
  try {
    compact = message.dump();  // compact; strict UTF-8 check
  } catch (const std::exception&) {
    return false;
  }
  // A solidus can only occur inside a string in JSON text, so escaping every
  // one in the output escapes exactly the solidus characters of strings.
  std::size_t solidi = 0;
  for (char c : compact) solidi += c == '/';
  if (solidi == 0) {
    out = std::move(compact);
    return true;
  }
  out.clear();
  out.reserve(compact.size() + solidi);
  std::size_t from = 0;
  for (std::size_t at; (at = compact.find('/', from)) != std::string::npos; from = at + 1) {
    out.append(compact, from, at - from);
    out += "\\/";
  }
  out.append(compact, from, std::string::npos);
  return true;
}

Sink setSink(Sink sink) {
  Output& o = output();
  std::lock_guard<std::mutex> hold(o.lock);
  std::swap(o.out, sink);
  return sink;
}

Sink setErrorSink(Sink sink) {
  Output& o = output();
  std::lock_guard<std::mutex> hold(o.lock);
  std::swap(o.err, sink);
  return sink;
}

void ready() {
  const Eds::Driver driver = Eds::driver();
  emit(Json{{"type", "ready"},
            {"protocol", 2},
            {"platform", driver.platform},
            {"helperVersion", "mac-canon-0.1.0"},
            {"driver", driver.name}});
}

void log(const std::string& level, const std::string& msg) {
  emit(Json{{"type", "log"}, {"level", level}, {"msg", msg}});
}

void event(const std::string& name, Json payload) {
  Json m = payload.is_object() ? std::move(payload) : Json::object();
  m["type"] = "event";
  m["event"] = name;
  emit(m);
}

void ok(std::int64_t id, Json payload) {
  Json m = payload.is_object() ? std::move(payload) : Json::object();
  m["type"] = "result";
  m["id"] = id;
  m["ok"] = true;
  emit(m);
}

void okWithArray(std::int64_t id, const std::string& key,
                 std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> parts) {
  std::string envelope, keyText;
  if (!serialise(Json{{"type", "result"}, {"id", id}, {"ok", true}, {key, Json::array()}}, envelope) ||
      !serialise(Json(key), keyText)) {
    emitFailure();
    return;
  }
  // The members go between the brackets of the envelope's empty array.
  const auto at = envelope.find(keyText + ":[]");
  if (at == std::string::npos) {
    emitFailure();
    return;
  }
  const std::size_t inside = at + keyText.size() + 2;
  std::size_t size = envelope.size();
  for (const auto& part : parts)
    for (const auto& fragment : part.get()) size += fragment.size() + 1;
  std::string text;
  text.reserve(size + 1);
  text.append(envelope, 0, inside);
  bool first = true;
  for (const auto& part : parts) {
    for (const auto& fragment : part.get()) {
      if (!first) text.push_back(',');
      text += fragment;
      first = false;
    }
  }
  text.append(envelope, inside, std::string::npos);
  emitText(std::move(text));
}

void fail(std::int64_t id, const std::string& message, const std::string& code) {
  emit(Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", message}, {"code", code}});
}

}  // namespace Wire

namespace ItemKind {

namespace {
using Set = std::set<std::string, std::less<>>;
const Set& jpegSet() {
  // Canon names its HEIF files .HIF, so "hif" belongs with heic and heif.
  static const Set s{"jpg", "jpeg", "jpe", "heic", "heif", "hif"};
  return s;
}
const Set& rawSet() {
  static const Set s{"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf",
                     "sr2", "raf", "orf", "rw2", "pef", "dng"};
  return s;
}
const Set& videoSet() {
  static const Set s{"mov", "mp4", "avi", "mts", "m2ts"};
  return s;
}
}  // namespace

std::string extension(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool isJpeg(std::string_view ext) { return jpegSet().count(ext) > 0; }
bool isRaw(std::string_view ext) { return rawSet().count(ext) > 0; }
bool isVideo(std::string_view ext) { return videoSet().count(ext) > 0; }

std::string classify(std::string_view name) {
  const std::string ext = extension(name);
  if (isJpeg(ext)) return "jpeg";
  if (isRaw(ext)) return "raw";
  if (isVideo(ext)) return "video";
  return "other";
}

}  // namespace ItemKind

}  // namespace ebbrin
