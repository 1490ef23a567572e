// Control ops (the control socket and edsim::control) and the readers of
// what the bodies recorded.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

// Packs three bytes at a time into 24 bits and emits them as four characters of six bits each. A
// tail of one or two bytes is filled up with '=', so the output length is a multiple of four, and
// empty input gives empty output.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, the exact final
  // length.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The bound adds to i because in.size() is unsigned: in.size() - 2 would wrap to a huge number
  // for input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would be sign-extended and
    // overwrite the bits of the bytes before it.
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left. The single byte 'M' (0x4D) gives v = 0x4D0000, whose top two groups
  // are 19 and 16, so the result is "TQ==".
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace edsim::detail

namespace edsim {

// Arms a fault that enter() looks up by call name, so `call` has to be spelled exactly like the
// string the Eds* function passes to enter().
void fail(const std::string& call, std::uint32_t code, int times) { S().faults.arm(call, code, times); }
json stats() { return S().accounting.stats(); }
std::size_t liveRefs() { return S().accounting.liveRefs(); }
std::size_t badReleases() { return S().accounting.badReleases(); }
std::size_t calls(const std::string& name) { return S().accounting.calls(name); }

}  // namespace edsim

namespace edsim {

// This and the readers below copy out of the body while fromBody() holds the lock, so the caller
// keeps its own snapshot. They work for an unplugged body too, and an unknown port gives an empty
// result, not an error.
std::vector<Capacity> capacities(const std::string& port) {
  return fromBody<std::vector<Capacity>>(port, [](const Body& b) { return b.capacities; });
}
std::vector<Command> commands(const std::string& port) {
  return fromBody<std::vector<Command>>(port, [](const Body& b) { return b.commands; });
}
std::vector<PropertyWrite> propertyWrites(const std::string& port) {
  return fromBody<std::vector<PropertyWrite>>(port, [](const Body& b) { return b.writes; });
}
std::vector<std::string> downloadCancels(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return b.cancels; });
}
std::vector<std::string> downloadCompletes(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return b.completes; });
}
// Worked out by pendingPaths() at the time of the call, unlike the cancels and completes, which
// are lists the body keeps.
std::vector<std::string> pendingTransfers(const std::string& port) {
  return fromBody<std::vector<std::string>>(port, [](const Body& b) { return pendingPaths(b); });
}
// Both flags are tested, so an unplugged body reads as having no session whatever its session flag
// says.
bool sessionOpen(const std::string& port) {
  return fromBody<bool>(port, [](const Body& b) { return b.plugged && b.session; });
}

// A missing body and a missing property both give an empty optional; the caller cannot tell them
// apart.
std::optional<std::uint32_t> property(std::uint32_t id, const std::string& port) {
  return fromBody<std::optional<std::uint32_t>>(port, [id](const Body& b) {
    auto it = b.props.find(id);
    // The empty optional is spelled out with its type so that both arms of the conditional convert
    // to one type.
    return it == b.props.end() ? std::optional<std::uint32_t>() : it->second;
  });
}

// The nodes are turned into File values under the lock, since the nodes themselves are shared with
// the body.
std::vector<File> lastRelease(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) { return files(b.lastRelease); });
}

std::vector<File> produced(const std::string& port) {
  return fromBody<std::vector<File>>(port, [](const Body& b) { return files(b.produced); });
}

// ---- control ops ----------------------------------------------------------------------------

}  // namespace edsim

namespace edsim {
namespace {

json refuse(const std::string& text) { return sim::errorAnswer(text); }

// An absent optional field leaves `out` untouched, so the caller's initial value is the default. A
// field that is present but not readable as a number fails even when it is optional.
bool numberField(const json& req, const char* key, std::uint32_t& out, bool required = true) {
  if (!req.contains(key)) return !required;
  return readU32(req[key], out);
}

// Gathers all records under one lock, so they describe the same moment. The public readers above
// cannot be called from here: they lock the same non-recursive mutex and would deadlock.
json recordsOf(const std::string& port) {
  Sim& s = S();
  Lock lk(s.m);
  std::string error;
  auto b = findBody(s, port, false, &error);
  if (!b) return refuse(error);
  json caps = json::array(), cmds = json::array(), writes = json::array();
  for (const auto& c : b->capacities)
    caps.push_back({{"freeClusters", c.freeClusters}, {"bytesPerSector", c.bytesPerSector}, {"reset", c.reset}});
  for (const auto& c : b->commands)
    cmds.push_back({{"command", c.command}, {"param", c.param}, {"result", c.result}});
  for (const auto& w : b->writes)
    writes.push_back({{"prop", w.id}, {"value", w.value}, {"result", w.result}});
  return sim::okAnswer({{"capacities", caps},
                        {"commands", cmds},
                        {"propertyWrites", writes},
                        {"cancels", b->cancels},
                        {"completes", b->completes},
                        {"pendingTransfers", pendingPaths(*b)},
                        {"session", b->plugged && b->session}});
}

// Serves both the "release" and the "produced" op; `last` picks the list.
json nodesOf(const std::string& port, bool last) {
  Sim& s = S();
  Lock lk(s.m);
  std::string error;
  auto b = findBody(s, port, false, &error);
  if (!b) return refuse(error);
  return sim::okAnswer({{"files", filesJson(last ? b->lastRelease : b->produced)}});
}

}  // namespace
}  // namespace edsim

namespace edsim {

// Checks the shape of the request, then runs the first op that matches. Ops that go through
// stateEvent(), objectEvent() or property() must not hold the lock here, because those functions
// take it themselves; ops that read a body directly lock it in their own block.
json control(const json& req) {
  if (!req.is_object() || !req.contains("op") || !req["op"].is_string()) return refuse("bad request");
  const std::string op = req["op"].get<std::string>();
  // The type is checked first because json's value() throws when the key exists with another type.
  // The "path" and "volume" checks further down serve the same end.
  if (req.contains("port") && !req["port"].is_string()) return refuse("\"port\" must be a string");
  const std::string port = req.value("port", "");
  std::string error;
  // Captures `error` by reference. The operation runs while the argument is evaluated, so its
  // message is already there when refuse() reads it.
  auto done = [&](bool ok) { return ok ? sim::okAnswer() : refuse(error); };

  if (op == "plug") {
    if (!req.contains("body")) return refuse("plug needs a \"body\"");
    return done(plug(req["body"], &error));
  }
  if (op == "unplug") return done(unplug(port, &error));
  if (op == "powerOff") return done(powerOff(port, &error));
  if (op == "shutter") {
    Sim& s = S();
    // The lock is held from the release to the listing, so the answer shows the files of this
    // release and not of a later one.
    Lock lk(s.m);
    auto b = findBody(s, port, true, &error);
    if (!b) return refuse(error);
    release(s, b, false);
    return sim::okAnswer({{"files", filesJson(b->lastRelease)}});
  }
  if (op == "set") {
    std::uint32_t prop = 0, value = 0;
    if (!numberField(req, "prop", prop) || !numberField(req, "value", value))
      return refuse("set needs numbers \"prop\" and \"value\"");
    return done(setProperty(prop, value, port, &error));
  }
  if (op == "state") {
    std::uint32_t event = 0, data = 0;
    // "data" is optional and stays 0 when absent.
    if (!numberField(req, "event", event) || !numberField(req, "data", data, false))
      return refuse("state needs a number \"event\"");
    return done(stateEvent(event, data, port, &error));
  }
  if (op == "object") {
    std::uint32_t event = 0;
    if (!numberField(req, "event", event)) return refuse("object needs a number \"event\"");
    if ((req.contains("path") && !req["path"].is_string()) ||
        (req.contains("volume") && !req["volume"].is_string()))
      return refuse("\"path\" and \"volume\" must be strings");
    return done(objectEvent(event, req.value("path", ""), req.value("volume", ""), port, &error));
  }
  if (op == "fail") {
    // "times" defaults to 1, so a request without it arms a single failure.
    std::uint32_t code = 0, times = 1;
    if (!req.contains("call") || !req["call"].is_string() || !numberField(req, "code", code) ||
        !numberField(req, "times", times, false))
      return refuse("fail needs \"call\" and \"code\"");
    // Capped before the cast so the count cannot turn negative as an int: 4294967295 becomes
    // 1073741824.
    edsim::fail(req["call"].get<std::string>(), code, static_cast<int>(std::min<std::uint32_t>(times, 1u << 30)));
    return sim::okAnswer();
  }
  if (op == "stats") return stats();
  if (op == "update") {
    if (!req.contains("fields")) return refuse("update needs \"fields\"");
    return done(update(req["fields"], port, &error));
  }
  if (op == "ports") return sim::okAnswer({{"ports", ports()}});
  if (op == "property") {
    std::uint32_t prop = 0;
    if (!numberField(req, "prop", prop)) return refuse("property needs a number \"prop\"");
    // An optional holding 0 still counts as found, so a property whose value is 0 is answered and
    // not refused.
    auto v = property(prop, port);
    return v ? sim::okAnswer({{"value", *v}}) : refuse("no such property");
  }
  if (op == "card") {
    Sim& s = S();
    Lock lk(s.m);
    auto b = findBody(s, port, false, &error);
    if (!b) return refuse(error);
    json out = json::array();
    for (const auto& v : b->volumes) {
      // Raw pointers into the card's tree; they are used up before the lock is let go.
      std::vector<const Node*> nodes;
      walkCard(*v, *v->root, nodes);
      for (const Node* n : nodes) out.push_back(fileJson(*n));
    }
    return sim::okAnswer({{"files", out}});
  }
  if (op == "release") return nodesOf(port, true);
  if (op == "produced") return nodesOf(port, false);
  if (op == "file") {
    if (!req.contains("path") || !req["path"].is_string() ||
        (req.contains("volume") && !req["volume"].is_string()))
      return refuse("file needs a \"path\"");
    auto bytes = fileBytes(req["path"].get<std::string>(), req.value("volume", ""), port);
    if (!bytes) return refuse("no file at " + req["path"].get<std::string>());
    // "size" counts the raw bytes, not the encoded text: a 4-byte file has size 4 and 8 characters
    // of data.
    return sim::okAnswer({{"size", bytes->size()}, {"data", base64(*bytes)}});
  }
  if (op == "records") return recordsOf(port);
  if (op == "hold") {
    // Only a real JSON boolean is accepted, so 0 or "false" is refused.
    if (!req.contains("hold") || !req["hold"].is_boolean()) return refuse("hold needs true or false");
    setHoldEvents(req["hold"].get<bool>());
    return sim::okAnswer();
  }
  return refuse("unknown op " + op);
}

}  // namespace edsim
