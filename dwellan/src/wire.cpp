/*
 * Writes the protocol, one JSON object per line, and picks single fields out of request lines by
 * text search. Replies and logs are built as whole lines and passed to emitLine, which keeps them
 * for the thread's open LineBatch or writes them under the output lock. The outermost batch writes
 * its lines under one hold of that lock, so other threads' lines cannot fall between them. After
 * closeOutput, lines are dropped until reopenOutput.
 */
#include "wire.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace dwellan {

std::string readyLine(const char* platform) {
  std::string line = R"({"type":"ready","helperVersion":"mac-sony-0.1.0","platform":")";
  line += jsonEscape(platform ? platform : "");
  line += R"(","protocol":1})";
  return line;
}

namespace {

// Output lock and destination. Held only while lines are written; nothing
// else is taken while it is held. Never destroyed, so late writers at exit are safe.
std::mutex& outMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::FILE* g_outStream = nullptr;
std::function<void(const std::string&)>* g_capture = nullptr;
bool g_closed = false;  // under the output lock

// The lines a LineBatch of this thread holds.
thread_local bool t_holding = false;
thread_local std::vector<std::string> t_held;

// The caller holds the output lock. A capture function runs under it too, so it must not emit a
// line itself: the mutex is not recursive.
void writeLocked(const std::string_view* lines, std::size_t count) {
  if (g_capture) {
    for (std::size_t i = 0; i < count; ++i) (*g_capture)(std::string(lines[i]));
    return;
  }
  std::FILE* out = g_outStream ? g_outStream : stdout;
  std::string text;
  std::size_t size = 0;
  // The extra 1 is for each line's newline, so the buffer is allocated once and the lines go out
  // in a single fwrite.
  for (std::size_t i = 0; i < count; ++i) size += lines[i].size() + 1;
  text.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    text.append(lines[i]);
    text.push_back('\n');
  }
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace

void setOutputStream(std::FILE* stream) {
  std::lock_guard<std::mutex> lock(outMutex());
  g_outStream = stream;
}

void setLineCapture(std::function<void(const std::string&)> capture) {
  std::lock_guard<std::mutex> lock(outMutex());
  // Deleted under the output lock, so no writer can be inside the old function.
  delete g_capture;
  g_capture = capture ? new std::function<void(const std::string&)>(std::move(capture)) : nullptr;
}

// Batches may nest on one thread; only the outermost one ends the holding and writes.
LineBatch::LineBatch() : outermost_(!t_holding) { t_holding = true; }

LineBatch::~LineBatch() {
  if (!outermost_) return;
  t_holding = false;
  std::vector<std::string> held;
  // Leaves the thread's list empty for the next batch, even when the output is closed and these
  // lines are dropped.
  held.swap(t_held);
  if (held.empty()) return;
  std::vector<std::string_view> lines(held.begin(), held.end());
  std::lock_guard<std::mutex> lock(outMutex());
  if (!g_closed) writeLocked(lines.data(), lines.size());
}

void emitLine(std::string_view text) {
  if (t_holding) {
    // Stores a copy, since the view may point to a string that is gone when the batch ends.
    t_held.emplace_back(text);
    return;
  }
  std::lock_guard<std::mutex> lock(outMutex());
  if (!g_closed) writeLocked(&text, 1);
}

// The last line and the closing share one hold of the lock, so nothing can follow that line. It
// bypasses any batch: lines this thread still holds are dropped later.
void closeOutput(std::string_view lastLine) {
  std::lock_guard<std::mutex> lock(outMutex());
  if (g_closed) return;
  if (!lastLine.empty()) writeLocked(&lastLine, 1);
  g_closed = true;
}

void reopenOutput() {
  std::lock_guard<std::mutex> lock(outMutex());
  g_closed = false;
}

std::string jsonEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (unsigned char b : bytes) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  return out;
}

void wireLog(const char* level, std::string_view message) {
  std::string line = R"({"type":"log","level":")";
  line += level;
  line += R"(","msg":")";
  line += jsonEscape(message);
  line += "\"}";
  emitLine(line);
}

// The payload is inserted as it is, so it must be finished JSON members without outer braces or a
// leading comma. Without one, id 7 gives {"type":"result","id":7,"ok":true}.
std::string okLine(std::int64_t id, std::string_view payload) {
  std::string line = R"({"type":"result","id":)";
  line += std::to_string(id);
  line += R"(,"ok":true)";
  if (!payload.empty()) {
    line += ',';
    line += payload;
  }
  line += '}';
  return line;
}

void replyOk(std::int64_t id, std::string_view payload) { emitLine(okLine(id, payload)); }

// Only the message is escaped; `code` must be non-null and need no escaping.
void replyFail(std::int64_t id, std::string_view message, const char* code) {
  std::string line = R"({"type":"result","id":)";
  line += std::to_string(id);
  line += R"(,"ok":false,"error":")";
  line += jsonEscape(message);
  line += R"(","code":")";
  line += code;
  line += "\"}";
  emitLine(line);
}

// Finds the first "key":" with no space around the colon. False means that the key is absent, with
// `out` untouched, or that the closing quote is missing, with `out` partly filled.
bool jsonStr(std::string_view line, std::string_view key, std::string& out) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":\"";
  std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return false;
  out.clear();
  for (std::size_t i = at + pattern.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return true;
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e);
      continue;
    }
    out.push_back(c);
  }
  return false;
}

// True says only that the key was found. Parsing stops at the first non-digit, so "id":42, gives
// 42, and a value without digits gives 0.
bool readId(std::string_view line, std::int64_t& id) {
  static constexpr std::string_view kPattern = "\"id\":";
  std::size_t at = line.find(kPattern);
  if (at == std::string_view::npos) return false;
  // strtol semantics on a NUL-terminated copy of the rest of the line.
  std::string rest(line.substr(at + kPattern.size()));
  errno = 0;
  long long v = std::strtoll(rest.c_str(), nullptr, 10);
  id = static_cast<std::int64_t>(v);
  return true;
}

std::string format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  // vsnprintf returns the full length without the final NUL, so 255 characters still fit here and
  // 256 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace dwellan
