// Dwellan's line writer and its textual field reader. Every protocol line is
// built by concatenation in a fixed key order; no JSON library is involved.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace dwellan {

// The ready line, naming the system the SDK runs on ("darwin").
std::string readyLine(const char* platform);
inline constexpr const char* kInitFailedLine =
    R"({"type":"log","level":"error","msg":"Sony SDK failed to initialise"})";

// Writes the text and one LF under the output lock, then flushes. Write
// errors are ignored.
void emitLine(std::string_view text);
// While one lives, the lines its thread emits are held, and they go out
// together when it ends, in order and in one write, so that a host reads
// them at once. Other threads' lines are not held; an inner batch joins the
// outermost. Lines held past closeOutput are dropped, as any later line is.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

 private:
  bool outermost_;
};
// Writes `lastLine` (unless empty) as the last line of the process: every
// later emitLine is dropped. For the process's ends.
void closeOutput(std::string_view lastLine = {});
// Undoes closeOutput (tests only).
void reopenOutput();

// The JSON-escaped form of raw bytes: quote, backslash, TAB, LF and CR get
// their two-byte escapes, other bytes below 0x20 become \u00xx, everything
// else (UTF-8 included, valid or not) is copied unchanged.
std::string jsonEscape(std::string_view bytes);

// {"type":"log","level":"<level>","msg":"<escaped message>"}
void wireLog(const char* level, std::string_view message);
// {"type":"result","id":<id>,"ok":true[,<payload>]}; the payload is raw JSON members.
void replyOk(std::int64_t id, std::string_view payload = {});
std::string okLine(std::int64_t id, std::string_view payload = {});
// {"type":"result","id":<id>,"ok":false,"error":"<escaped message>","code":"<code>"}
void replyFail(std::int64_t id, std::string_view message, const char* code);

// Finds "<key>":" in the line and reads the string value up to the next
// unescaped quote (\t and \n decoded, any other escaped byte taken as
// itself). False when the key is absent or the value is not closed.
bool jsonStr(std::string_view line, std::string_view key, std::string& out);

// Finds "id": in the line and converts what follows as strtol would
// (white space and sign allowed, no digits give 0, saturating at the 64-bit
// limits). False when there is no "id": at all.
bool readId(std::string_view line, std::int64_t& id);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Where lines go: standard output unless redirected. A capture function,
// when set, receives each whole line (without LF) under the output lock
// instead of the stream. Both are for start-up and tests only.
void setOutputStream(std::FILE* stream);
void setLineCapture(std::function<void(const std::string&)> capture);

}  // namespace dwellan
