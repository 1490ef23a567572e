// A small scripted body and rig for testing the stand-in libusb on its own:
// the test decides what each operation answers, when events come and when
// the body leaves the bus.
#pragma once

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ptpsim/ptpsim.h"

namespace fakeptp {

// Lets a test play both the camera bodies and the bus they hang on. The transport sends operations
// to a FakeBody, which records them and answers from the test's script, while the test queues
// events or plugs and unplugs the body. Each such change is made under the body's lock, which is
// released before the rig calls its listeners, so a listener can read the new state back. The rig
// takes its own lock first and a body's second, so body code must not call the rig with its lock
// held.
class FakeRig;

// What a body answers; the default answers every operation OK with no data.
using Script = std::function<ptpsim::Reply(const ptpsim::Operation&, std::string_view hostData)>;

// The lock guards the state that the test and the transport's threads share; rig_ is set once, at
// construction.
class FakeBody : public ptpsim::Body {
 public:
  FakeBody(FakeRig* rig, ptpsim::UsbIdentity id) : rig_(rig), id_(std::move(id)) {}

  // plug changes only the address, so the bus number, and with it this name, stays the same across
  // replugs.
  std::string name() const override { return "usb " + std::to_string(id_.bus); }
  std::string maker() const override { return "canon"; }
  ptpsim::UsbIdentity usb() const override {
    std::lock_guard<std::mutex> g(lock_);
    return id_;
  }
  bool present() const override {
    std::lock_guard<std::mutex> g(lock_);
    return present_;
  }
  // Starts at 1 and grows with each plug, not with unplug, so a body that left and came back can
  // be told from one that stayed.
  std::uint64_t generation() const override {
    std::lock_guard<std::mutex> g(lock_);
    return generation_;
  }
  double linkBytesPerSecond() const override {
    std::lock_guard<std::mutex> g(lock_);
    return rate_;
  }
  // False for every code until the test names it with hostSendsDataWith.
  bool hostSendsData(const ptpsim::Operation& op) const override {
    std::lock_guard<std::mutex> g(lock_);
    return hostSends_.count(op.code) > 0;
  }
  // The operation and its data are recorded before the script runs, so a script that calls
  // performed() finds its own operation last. Entry i of performed() belongs to entry i of
  // hostData(), which keeps a copy because the view need not outlive the call.
  ptpsim::Reply perform(const ptpsim::Operation& op, std::string_view hostData) override {
    Script script;
    {
      std::lock_guard<std::mutex> g(lock_);
      performed_.push_back(op);
      hostData_.emplace_back(hostData);
      script = script_;
    }
    // Called without the lock: the mutex is not recursive, and a script may call this body's own
    // methods, such as queueEvent.
    if (script) return script(op, hostData);
    return {};
  }
  // Gives events in the order they were queued, and nothing when the queue is empty. Unplugging
  // does not clear the queue.
  std::optional<ptpsim::Event> takeEvent() override {
    std::lock_guard<std::mutex> g(lock_);
    if (events_.empty()) return std::nullopt;
    ptpsim::Event e = events_.front();
    events_.pop_front();
    return e;
  }
  void hostGone() override {
    std::lock_guard<std::mutex> g(lock_);
    ++hostGone_;
  }

  // ---- the test's side ----
  void setScript(Script s) {
    std::lock_guard<std::mutex> g(lock_);
    script_ = std::move(s);
  }
  void setLinkBytesPerSecond(double rate) {
    std::lock_guard<std::mutex> g(lock_);
    rate_ = rate;
  }
  void hostSendsDataWith(std::uint16_t code) {
    std::lock_guard<std::mutex> g(lock_);
    hostSends_.insert(code);
  }
  // These three are defined after FakeRig because they call it, and only its name is known here.
  inline void queueEvent(ptpsim::Event e);
  inline void unplug();
  inline void plug();  // a new generation at the next address
  std::vector<ptpsim::Operation> performed() const {
    std::lock_guard<std::mutex> g(lock_);
    return performed_;
  }
  std::vector<std::string> hostData() const {
    std::lock_guard<std::mutex> g(lock_);
    return hostData_;
  }
  int hostGoneCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return hostGone_;
  }

 private:
  // Not owned. The rig holds its bodies by shared pointer, so a test that keeps one longer than
  // the rig must no longer call queueEvent, unplug or plug.
  FakeRig* rig_;
  mutable std::mutex lock_;
  ptpsim::UsbIdentity id_;
  bool present_ = true;
  std::uint64_t generation_ = 1;
  std::set<std::uint16_t> hostSends_;
  std::deque<ptpsim::Event> events_;
  std::vector<ptpsim::Operation> performed_;
  std::vector<std::string> hostData_;
  int hostGone_ = 0;
  double rate_ = 0;
  Script script_;
};

class FakeRig : public ptpsim::Rig {
 public:
  // `report`: where the destructor writes the final stats line ("" none).
  explicit FakeRig(std::string report = "") : report_(std::move(report)) {}
  // Asks the transport for its stats one last time, so whatever that function captured must still
  // be alive when the rig ends.
  ~FakeRig() override {
    if (report_.empty()) return;
    std::ofstream(report_) << stats().dump() << "\n";
  }

  // Does not call the listeners.
  std::shared_ptr<FakeBody> add(ptpsim::UsbIdentity id) {
    auto body = std::make_shared<FakeBody>(this, std::move(id));
    std::lock_guard<std::mutex> g(lock_);
    bodies_.push_back(body);
    return body;
  }

  // An unplugged body is left out here but stays in bodies_, so plug can bring it back as the same
  // object.
  std::vector<std::shared_ptr<ptpsim::Body>> bodies() const override {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::shared_ptr<ptpsim::Body>> out;
    for (const auto& b : bodies_)
      if (b->present()) out.push_back(b);
    return out;
  }
  // Ids count up from 1 and are not reused after a removal.
  int addListener(std::function<void()> changed) override {
    std::lock_guard<std::mutex> g(lock_);
    listeners_[++nextId_] = std::move(changed);
    return nextId_;
  }
  void removeListener(int id) override {
    std::lock_guard<std::mutex> g(lock_);
    listeners_.erase(id);
  }
  nlohmann::json control(const nlohmann::json&) override { return {{"ok", false}, {"error", "no control"}}; }
  void setTransportStats(std::function<nlohmann::json()> stats) override {
    std::lock_guard<std::mutex> g(lock_);
    transportStats_ = std::move(stats);
  }

  // The transport's function is copied and then called without the lock, so it may use the rig.
  // Its fields are merged over {"ok": true}, which is the whole answer when none is set.
  nlohmann::json stats() const {
    std::function<nlohmann::json()> f;
    {
      std::lock_guard<std::mutex> g(lock_);
      f = transportStats_;
    }
    nlohmann::json out = {{"ok", true}};
    if (f) out.update(f());
    return out;
  }
  std::size_t listenerCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return listeners_.size();
  }

  // Works on a copy of the list, called without the lock, so a listener may call bodies() or add
  // and remove listeners without a deadlock or a broken loop.
  void changed() {
    std::vector<std::function<void()>> call;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& [id, f] : listeners_) call.push_back(f);
    }
    for (auto& f : call) f();
  }

 private:
  std::string report_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeBody>> bodies_;
  std::map<int, std::function<void()>> listeners_;
  int nextId_ = 0;
  std::function<nlohmann::json()> transportStats_;
};

// The event is in the queue before the listeners run, so one that calls takeEvent at once can find
// it.
void FakeBody::queueEvent(ptpsim::Event e) {
  {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
  }
  rig_->changed();
}

// Generation, address and queued events stay as they were; only presence changes, before the
// listeners look.
void FakeBody::unplug() {
  {
    std::lock_guard<std::mutex> g(lock_);
    present_ = false;
  }
  rig_->changed();
}

// A body at generation 1 and address 5 comes back at generation 2 and address 6. All three fields
// change under one lock, before any listener is told.
void FakeBody::plug() {
  {
    std::lock_guard<std::mutex> g(lock_);
    present_ = true;
    ++generation_;
    ++id_.address;
  }
  rig_->changed();
}

}  // namespace fakeptp
