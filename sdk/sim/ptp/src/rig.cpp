// The Rig: the world's PTP bodies, the control socket and the final report.
#include <algorithm>
#include <map>
#include <mutex>

#include "canon.h"
#include "engine.h"
#include "sony.h"
#include "ptpsim/ptpsim.h"
#include "sim/accounting.h"
#include "sim/control.h"
#include "sim/world.h"

namespace ptpsim {

namespace {

using detail::Engine;
using json = nlohmann::json;

// Owns the bodies and passes control requests to them. Requests, transports and body notifications
// may come from different threads, so the methods copy what they need under a lock and release it
// before calling a listener, the transport's statistics or a body's longer operations.
class RigImpl final : public Rig {
 public:
  ~RigImpl() override {
    // Stopped first, because the control handler calls back into this object.
    control_.stop();
    if (!reportPath_.empty()) {
      json report = stats();
      std::FILE* f = std::fopen(reportPath_.c_str(), "w");
      if (f) {
        std::string line = report.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
      }
    }
    // Taken only after the report is written: stats() locks m_ itself, and a std::mutex cannot be
    // locked twice by one thread. The notify callbacks are cleared because they capture this rig.
    std::lock_guard<std::mutex> g(m_);
    for (auto& b : all_) b->setNotify(nullptr);
    // A body may outlive the rig, held by a device a host never closed (a
    // handle left open after an unplug), and so would its developing thread:
    // every body the rig made, the replaced ones too, stops developing now,
    // so no thread of the rig runs on while the process exits.
    for (auto& b : all_) b->stopDeveloping();
    for (auto& gone : replaced_)
      if (auto b = gone.lock()) b->stopDeveloping();
  }

  // Stops at the first bad entry and keeps the bodies adopted before it; the factories below then
  // drop the whole rig. A missing maker or "bodies" key is no error, and an entry that repeats a
  // name replaces the earlier body.
  bool install(const json& world, std::string* error) {
    if (!world.is_object()) {
      if (error) *error = "the world must be a JSON object";
      return false;
    }
    for (const char* maker : {"canon", "sony"}) {
      auto it = world.find(maker);
      if (it == world.end()) continue;
      if (!it->is_object()) {
        if (error) *error = std::string("\"") + maker + "\" must be an object";
        return false;
      }
      if (auto b = it->find("bodies"); b != it->end()) {
        if (!b->is_array()) {
          if (error) *error = "\"bodies\" must be an array";
          return false;
        }
        for (const auto& entry : *b) {
          auto body = makeBody(maker, entry, error);
          if (!body) return false;
          adopt(body);
        }
      }
    }
    return true;
  }

  bool startControl(const std::string& path, std::string* error) {
    // No path means no control socket, which counts as success.
    if (path.empty()) return true;
    return control_.start(path, [this](const json& req) { return control(req); }, error);
  }

  void setReport(std::string path) { reportPath_ = std::move(path); }

  // A snapshot of the bodies on the bus. The shared pointers keep each body alive for the caller
  // even if a plug replaces it meanwhile.
  std::vector<std::shared_ptr<Body>> bodies() const override {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::shared_ptr<Body>> out;
    for (const auto& b : all_)
      if (b->present()) out.push_back(b);
    return out;
  }

  int addListener(std::function<void()> changed) override {
    std::lock_guard<std::mutex> g(listenersLock_);
    // Ids start at 1 and are not reused, so an old id cannot remove a newer listener.
    listeners_[++nextListener_] = std::move(changed);
    return nextListener_;
  }

  void removeListener(int id) override {
    std::lock_guard<std::mutex> g(listenersLock_);
    listeners_.erase(id);
  }

  // The destructor calls this function too when a report path is set, so whatever it captures must
  // live until then, or an empty function must be set first.
  void setTransportStats(std::function<json()> stats) override {
    std::lock_guard<std::mutex> g(m_);
    transportStats_ = std::move(stats);
  }

  // "stats", "plug" and "ports" are answered before a body is looked up, since they need none that
  // exists. The other ops go to the body that named() picks, and one not handled here is offered
  // to the body itself before it is called unknown.
  json control(const json& req) override {
    if (!req.is_object() || !req.contains("op") || !req["op"].is_string()) return sim::errorAnswer("bad request");
    const std::string op = req["op"].get<std::string>();
    if (op == "stats") return stats();
    if (op == "plug") return plug(req);
    if (op == "ports") {
      json names = json::array();
      for (const auto& b : bodies()) names.push_back(b->name());
      return sim::okAnswer({{"ports", names}});
    }
    std::string error;
    auto body = named(req, &error);
    if (!body) return sim::errorAnswer(error);
    if (op == "unplug" || op == "powerOff") {
      if (!body->present()) return sim::errorAnswer("body " + body->name() + " is not plugged in");
      body->setPresent(false);
      return sim::okAnswer();
    }
    if (op == "fail" || op == "slow") {
      // Only times has a default: a request without "times" arms the failure or delay once, while
      // one without a value is refused below.
      std::optional<std::uint64_t> value, times = 1;
      auto call = req.find("call");
      if (auto it = req.find(op == "fail" ? "code" : "ms"); it != req.end()) value = sim::number(*it);
      if (auto it = req.find("times"); it != req.end()) times = sim::number(*it);
      // These limits also keep the narrowing casts below lossless: the value fits 32 bits and the
      // count fits an int.
      if (call == req.end() || !call->is_string() || !value || *value > 0xFFFFFFFFu || !times || *times > 1000000)
        return sim::errorAnswer(op == "fail" ? "fail needs \"call\" and \"code\"" : "slow needs \"call\" and \"ms\"");
      if (!body->arm(op, call->get<std::string>(), static_cast<std::uint32_t>(*value), static_cast<int>(*times), &error))
        return sim::errorAnswer(error);
      return sim::okAnswer();
    }
    if (op == "cut") {
      // Without "bytes" the cut is armed at 0.
      auto after = req.contains("bytes") ? sim::number(req["bytes"]) : std::optional<std::uint64_t>(0);
      if (!after) return sim::errorAnswer("cut needs a number \"bytes\"");
      body->armCut(static_cast<std::size_t>(*after));
      return sim::okAnswer();
    }
    // The ops listed here also reach a body that is off the bus; others need it plugged in.
    if (!body->present() && op != "property" && op != "card" && op != "file" && op != "release" && op != "update")
      return sim::errorAnswer("body " + body->name() + " is not plugged in");
    if (auto answer = body->control(op, req)) return *answer;
    return sim::errorAnswer("unknown op " + op);
  }

 private:
  // A Canon body is named by its "port", a Sony body by its "id".
  static std::shared_ptr<Engine> makeBody(const std::string& maker, const json& entry, std::string* error) {
    return maker == "sony" ? detail::makeSonyBody(entry, error) : detail::makeCanonBody(entry, error);
  }

  // Adds a body, or puts it in the place of one with the same name, so names stay unique and the
  // order is kept. It does not tell the listeners; plug() does that afterwards.
  void adopt(const std::shared_ptr<Engine>& body) {
    body->setNotify([this] { changed(); });
    std::lock_guard<std::mutex> g(m_);
    for (auto& b : all_)
      if (b->name() == body->name()) {
        b->setNotify(nullptr);
        // Dropping the expired entries here keeps the list from growing with each replacement. The
        // old body is held weakly, so it can still be freed when its last user lets go.
        std::erase_if(replaced_, [](const std::weak_ptr<Engine>& gone) { return gone.expired(); });
        replaced_.push_back(b);
        b = body;
        return;
      }
    all_.push_back(body);
  }

  void changed() {
    std::vector<std::function<void()>> fns;
    {
      // The callbacks are copied and then run without the lock, so a listener may add or remove
      // listeners without a deadlock.
      std::lock_guard<std::mutex> g(listenersLock_);
      for (const auto& [id, fn] : listeners_) fns.push_back(fn);
    }
    for (const auto& fn : fns) fn();
  }

  // If both keys are given, "id" wins because it is read last. With no name, or an empty one, the
  // only plugged body is taken, or the only body there is if it is unplugged. With two bodies, one
  // plugged gives that one, but none or both plugged is an error.
  std::shared_ptr<Engine> named(const json& req, std::string* error) const {
    std::string want;
    for (const char* key : {"port", "id"})
      if (auto it = req.find(key); it != req.end()) {
        if (!it->is_string()) {
          if (error) *error = std::string("\"") + key + "\" must be a string";
          return nullptr;
        }
        want = it->get<std::string>();
      }
    std::lock_guard<std::mutex> g(m_);
    if (want.empty()) {
      std::vector<std::shared_ptr<Engine>> plugged;
      for (const auto& b : all_)
        if (b->present()) plugged.push_back(b);
      if (plugged.size() == 1) return plugged.front();
      if (plugged.empty() && all_.size() == 1) return all_.front();
      if (error) *error = all_.empty() ? "no body" : "name the body by port or id";
      return nullptr;
    }
    for (const auto& b : all_)
      if (b->name() == want) return b;
    if (error) *error = "no body " + want;
    return nullptr;
  }

  json plug(const json& req) {
    auto it = req.find("body");
    if (it == req.end() || !it->is_object()) return sim::errorAnswer("plug needs a \"body\"");
    std::string error;
    // "port" decides for Canon even when "id" is there too.
    const bool sony = !it->contains("port") && it->contains("id");
    const std::string port = it->value(sony ? "id" : "port", std::string());
    std::shared_ptr<Engine> existing;
    {
      std::lock_guard<std::mutex> g(m_);
      for (const auto& b : all_)
        if (b->name() == port) existing = b;
    }
    if (existing) {
      // Taken off the bus before it is configured, so a host does not see its settings change on a
      // live link. If configure fails, the body stays unplugged.
      if (existing->present()) existing->setPresent(false);
      if (!existing->configure(*it, &error)) return sim::errorAnswer(error);
      existing->setPresent(true);
      return sim::okAnswer();
    }
    auto body = makeBody(sony ? "sony" : "canon", *it, &error);
    if (!body) return sim::errorAnswer(error);
    adopt(body);
    // Called after adopt() has released m_, because a listener may ask for bodies(), which locks
    // it.
    changed();
    return sim::okAnswer();
  }

  json stats() const {
    sim::Accounting accounting;
    std::function<json()> transport;
    std::vector<std::shared_ptr<Engine>> all;
    {
      // The transport function must run without m_. PtpIpServer::stats, for one, takes the
      // server's own mutex, and listenForNewBodies holds that mutex while it calls bodies(), which
      // takes m_; locking in the opposite order here could deadlock.
      std::lock_guard<std::mutex> g(m_);
      all = all_;
      transport = transportStats_;
    }
    for (const auto& b : all) b->countInto(accounting);
    json out = accounting.stats();
    if (transport) {
      json t = transport();
      if (t.is_object())
        for (auto i = t.begin(); i != t.end(); ++i) out[i.key()] = i.value();
    }
    return out;
  }

  // Guards all_, replaced_ and transportStats_; listenersLock_ guards listeners_ and
  // nextListener_.
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Engine>> all_;
  std::vector<std::weak_ptr<Engine>> replaced_;  // bodies a plug of the same name replaced
  std::function<json()> transportStats_;
  std::mutex listenersLock_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 0;
  sim::ControlServer control_;
  std::string reportPath_;
};

json defaultWorld() { return json{{"canon", sim::defaultCanonSection()}, {"sony", sim::defaultSonySection()}}; }

}  // namespace

// Opens no control socket and sets no report path, unlike fromEnvironment().
std::unique_ptr<Rig> Rig::fromWorld(const nlohmann::json& world, std::string* error) {
  auto rig = std::make_unique<RigImpl>();
  if (!rig->install(world, error)) return nullptr;
  return rig;
}

std::unique_ptr<Rig> Rig::fromEnvironment(std::string* error) {
  sim::WorldLoad load = sim::loadWorld(defaultWorld());
  if (!load.ok) {
    if (error) *error = load.error;
    return nullptr;
  }
  auto rig = std::make_unique<RigImpl>();
  if (!rig->install(load.world, error)) return nullptr;
  if (!rig->startControl(sim::env("TETHER_SIM_CONTROL"), error)) return nullptr;
  // Set last, so that a rig dropped by a failed step above writes no report from its destructor.
  rig->setReport(sim::env("TETHER_SIM_REPORT"));
  return rig;
}

}  // namespace ptpsim
