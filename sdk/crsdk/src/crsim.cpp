// The stand-in's in-process control API and the control socket's ops.
#include "crsim/CrSim.h"

#include "sim/world.h"
#include "simulator.h"

namespace crsim {

using json = nlohmann::json;
using detail::Simulator;

namespace {
// Forwards a set of free functions to the one shared Simulator and offers the same controls as
// JSON requests. A request enters through control, which hands it to controlOp and turns any
// std::exception into an error answer. controlOp checks the fields, calls the Simulator and wraps
// the outcome as JSON. Both routes act on the same instance, so a fault armed by a direct call
// also hits work started over the socket, and the reverse.
Simulator& bus() { return Simulator::instance(); }
}  // namespace

void reset(std::optional<json> world) { bus().reset(std::move(world)); }

json defaultWorld() { return json{{"sony", sim::defaultSonySection()}}; }

bool initialised() { return bus().initialised(); }
bool plug(const json& body, std::string* error) { return bus().plug(body, error); }
bool unplug(const std::string& id, std::string* error) { return bus().unplug(id, error); }
bool shutter(const std::string& id, std::string* error) { return bus().shutter(id, error); }
bool set(const std::string& id, std::uint32_t code, std::uint64_t value, std::string* error) {
  return bus().set(id, code, value, error);
}
// Passes no value, which Simulator::set takes as an order to erase the property from the body, not
// to zero it.
bool clear(const std::string& id, std::uint32_t code, std::string* error) {
  return bus().set(id, code, std::nullopt, error);
}
// Shares notify with error below; the boolean picks OnWarning here and OnError there. Either
// returns false when the body has no open session.
bool warning(std::uint32_t code, const std::string& id, std::string* error) {
  return bus().notify(id, true, code, error);
}
bool error(std::uint32_t code, const std::string& id, std::string* error) {
  return bus().notify(id, false, code, error);
}
// For calls run through handleCall, taken decides whether the call still does its work: false
// returns the code before the arguments are checked, true runs the call and then replaces its
// result with the code.
void fail(const std::string& call, std::uint32_t code, int times, bool taken) {
  bus().fail(call, code, times, taken);
}
void slow(const std::string& call, std::uint32_t ms, int times) { bus().slow(call, ms, times); }
json stats() { return bus().accounting().stats(); }
std::size_t liveRefs() { return bus().accounting().liveRefs(); }
std::size_t badReleases() { return bus().accounting().badReleases(); }
std::size_t calls(const std::string& function) { return bus().accounting().calls(function); }
std::size_t handleRaces() { return bus().handleRaces(); }
std::size_t staleHandleCalls() { return bus().staleHandleCalls(); }
std::vector<std::string> entryReads() { return bus().entryReads(); }
std::optional<std::uint64_t> property(const std::string& id, std::uint32_t code) {
  return bus().property(id, code);
}
// An unknown body gives an empty list here, the same as a body nobody has written to. Use
// Simulator::propertyWrites where the two must be told apart.
std::vector<PropertyWrite> propertyWrites(const std::string& id) {
  return bus().propertyWrites(id).value_or(std::vector<PropertyWrite>{});
}
std::vector<Release> releases() { return bus().releases(); }
std::optional<SaveInfo> saveInfo(const std::string& id) { return bus().saveInfo(id); }
std::string sessionState(const std::string& id) { return bus().sessionState(id); }
bool waitIdle(std::chrono::milliseconds timeout) { return bus().waitIdle(timeout); }

json control(const json& request) {
  try {
    return detail::controlOp(request);
  } catch (const std::exception& e) {
    return sim::errorAnswer(e.what());
  }
}

namespace detail {

namespace {

// Gives nothing for a missing key, for a value sim::number cannot read and for one above 32 bits.
// So 4294967296 is refused instead of being cut down to 0.
std::optional<std::uint32_t> u32(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  auto n = sim::number(*it);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Takes the error text by reference because callers pass it beside the call that fills it. A copy
// might be made before that call runs, and the message would be lost.
json done(bool ok, const std::string& error) {
  return ok ? sim::okAnswer() : sim::errorAnswer(error);
}

}  // namespace

json controlOp(const json& req) {
  // The order of these tests matters: req is const, and operator[] on a const json object must not
  // be used with a key that is absent. The later branches test contains first for the same reason.
  if (!req.is_object() || !req.contains("op") || !req["op"].is_string())
    return sim::errorAnswer("missing op");
  const std::string op = req["op"].get<std::string>();
  std::string id;
  // The id is optional at this point. When absent it goes on as an empty string, and the
  // Simulator's body lookup decides what that means.
  if (auto it = req.find("id"); it != req.end()) {
    if (!it->is_string()) return sim::errorAnswer("id must be a string");
    id = it->get<std::string>();
  }
  Simulator& s = Simulator::instance();
  std::string error;

  if (op == "plug") {
    if (!req.contains("body") || !req["body"].is_object())
      return sim::errorAnswer("plug needs a body object");
    return done(s.plug(req["body"], &error), error);
  }
  if (op == "unplug") return done(s.unplug(id, &error), error);
  if (op == "shutter") return done(s.shutter(id, &error), error);
  if (op == "set" || op == "clear" || op == "get") {
    auto prop = u32(req, "prop");
    if (!prop) return sim::errorAnswer(op + " needs a prop");
    // property() gives nothing both for an unknown body and for a property the body lacks, so one
    // message covers both cases.
    if (op == "get") {
      auto v = s.property(id, *prop);
      if (!v) return sim::errorAnswer("no such body or property");
      return sim::okAnswer({{"value", *v}});
    }
    // Stays empty for clear, and that is what makes the shared set call below erase the property.
    std::optional<std::uint64_t> value;
    if (op == "set") {
      auto it = req.find("value");
      if (it != req.end()) value = sim::number(*it);
      // Without this test a set whose value is missing or unreadable would reach Simulator::set
      // empty and act as a clear.
      if (!value) return sim::errorAnswer("set needs a value");
    }
    return done(s.set(id, *prop, value, &error), error);
  }
  if (op == "warning" || op == "error") {
    auto code = u32(req, "code");
    if (!code) return sim::errorAnswer(op + " needs a code");
    return done(s.notify(id, op == "warning", *code, &error), error);
  }
  if (op == "fail" || op == "slow") {
    if (!req.contains("call") || !req["call"].is_string())
      return sim::errorAnswer(op + " needs a call");
    auto value = u32(req, op == "fail" ? "code" : "ms");
    if (!value) return sim::errorAnswer(op == "fail" ? "fail needs a code" : "slow needs ms");
    // A missing times means once, while a present but unreadable one is an error. The upper limit
    // also keeps the later cast to int from overflowing.
    auto times = req.contains("times") ? sim::number(req["times"]) : std::optional<std::uint64_t>(1);
    if (!times || *times > 1000000) return sim::errorAnswer("bad times");
    // Anything but a real boolean true counts as false. Only fail uses the result; slow ignores
    // it.
    const bool taken = req.contains("taken") && req["taken"].is_boolean() && req["taken"].get<bool>();
    if (op == "fail")
      s.fail(req["call"].get<std::string>(), *value, static_cast<int>(*times), taken);
    else
      s.slow(req["call"].get<std::string>(), *value, static_cast<int>(*times));
    return sim::okAnswer();
  }
  // The accounting's JSON goes back as it is, without the okAnswer wrapper the other successful
  // ops use.
  if (op == "stats") return s.accounting().stats();
  if (op == "handles")
    return sim::okAnswer(
        {{"handleRaces", s.handleRaces()}, {"staleHandleCalls", s.staleHandleCalls()}});
  if (op == "releases") {
    json list = json::array();
    for (const auto& r : s.releases()) {
      json files = json::array();
      // Reports the length of each file's bytes, not the contents, which keeps the answer small.
      for (const auto& f : r.files)
        files.push_back({{"name", f.name}, {"size", f.bytes.size()}, {"path", f.path}});
      list.push_back({{"id", idText(r.bodyId)}, {"frame", r.frame}, {"byHost", r.byHost},
                      {"files", files}});
    }
    return sim::okAnswer({{"releases", list}});
  }
  // These names get their own message, so a caller can tell an op this simulator does not offer
  // from a misspelt one.
  if (op == "powerOff" || op == "state" || op == "object")
    return sim::errorAnswer("op " + op + " is not supported by the Sony stand-in");
  return sim::errorAnswer("unknown op: " + op);
}

}  // namespace detail
}  // namespace crsim
