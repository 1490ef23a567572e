// Wire: the only writer of protocol lines on standard output, and ItemKind,
// the classification of camera file names.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ebbrin {

// A message: a JSON object. std::map-backed, so keys come out in ascending
// byte order at every depth.
using Json = nlohmann::json;

namespace Wire {

// The ready record.
void ready();
// {"level":level,"msg":msg,"type":"log"}
void log(const std::string& level, const std::string& msg);
// {"event":name, ...payload members, "type":"event"}
void event(const std::string& name, Json payload = Json::object());
// {"id":id,"ok":true, ...payload members, "type":"result"}
void ok(std::int64_t id, Json payload = Json::object());
// {"id":id,key:[...],"ok":true,"type":"result"} where the array's members are
// the given fragments, each already one serialised value, in order. For long
// answers whose members are kept serialised between requests.
void okWithArray(std::int64_t id, const std::string& key,
                 std::initializer_list<std::reference_wrapper<const std::vector<std::string>>> parts);
// {"code":code,"error":message,"id":id,"ok":false,"type":"result"}
void fail(std::int64_t id, const std::string& message, const std::string& code);

// The serialised form of one message, without the line feed: compact, keys
// sorted at every depth, every solidus escaped. False when the message cannot
// be serialised (a string that is not valid UTF-8).
bool serialise(const Json& message, std::string& out);

// Where whole lines go. A sink receives one complete line including its LF and
// is called under the writer's lock, one line at a time. The default sink
// writes to standard output in one write.
using Sink = std::function<void(std::string_view line)>;
// Replaces the output sink (an empty function restores the default) and
// returns the previous one.
Sink setSink(Sink sink);
// Same for the standard-error notices (default: standard error).
Sink setErrorSink(Sink sink);

}  // namespace Wire

namespace ItemKind {

// The kind name of a file name: "jpeg", "raw", "video" or "other".
std::string classify(std::string_view name);
// The lower-cased extension of the last path component ("" when none).
std::string extension(std::string_view name);
bool isJpeg(std::string_view ext);
bool isRaw(std::string_view ext);
bool isVideo(std::string_view ext);

}  // namespace ItemKind

}  // namespace ebbrin
