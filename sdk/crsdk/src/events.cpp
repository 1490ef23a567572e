// Callbacks: the queue and the dispatch thread.
#include "simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "sim/jpeg.h"
#include "sim/world.h"

namespace crsim::detail {

using namespace SCRSDK;
using json = nlohmann::json;

// Delivers queued SDK callbacks one at a time from a dispatch loop. Other code queues an event
// under m_, and the loop waits until it is due, looks its session up again and calls the callback
// with the lock released. Connection state changes here too, just before OnConnected. The loop
// ends once generation_ differs from the number it was started with.
void Simulator::dispatchLoop(std::uint64_t gen) {
  std::unique_lock<std::mutex> lk(m_);
  while (generation_ == gen) {
    if (queue_.empty()) {
      idleCv_.notify_all();
      dispatchCv_.wait(lk);
      continue;
    }
    // Copied, not referenced, because wait_until drops the lock and the queue may change
    // meanwhile.
    auto due = queue_.front().due;
    if (Clock::now() < due) {
      dispatchCv_.wait_until(lk, due);
      continue;
    }
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    IDeviceCallback* cb = nullptr;
    auto it = sessions_.find(ev.handle);
    // The session may have been closed or released since the event was queued; its event is then
    // dropped.
    if (it != sessions_.end() && !it->second.released &&
        it->second.state != SessionState::Closed) {
      Session& s = it->second;
      if (ev.kind == EventKind::Connected) {
        Body* b = bodyByIdLocked(s.bodyId);
        if (b && b->plugged) {
          s.state = SessionState::Connected;
          s.liveSince = sim::liveNow();
          s.lastLiveFrame = 0;
          cb = s.callback;
        } else {
          s.state = SessionState::Lost;  // plugging it back connects it
        }
      } else {
        cb = s.callback;
      }
    }
    if (!cb) continue;
    // The event has already left the queue, so busy_ is what stops waitIdle from reporting idle
    // during the callback. The lock is dropped so that the callback can call back into the
    // simulator.
    busy_ = true;
    lk.unlock();
    ev.deliver(cb);
    lk.lock();
    busy_ = false;
  }
  idleCv_.notify_all();
}

void Simulator::queueLocked(CrDeviceHandle handle, EventKind kind,
                            std::function<void(IDeviceCallback*)> deliver,
                            std::chrono::milliseconds delay) {
  if (!running_) return;
  auto due = Clock::now() + delay;
  // If a connect event is due at 50 ms, a warning queued at 10 ms without delay also becomes due
  // at 50 ms, behind it.
  if (!queue_.empty() && queue_.back().due > due) due = queue_.back().due;  // keep the order
  queue_.push_back(Event{due, handle, kind, std::move(deliver)});
  dispatchCv_.notify_all();
}

bool Simulator::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(m_);
  return idleCv_.wait_for(lk, timeout, [&] { return queue_.empty() && !busy_; });
}

bool Simulator::notify(const std::string& id, bool isWarning, std::uint32_t code,
                       std::string* error) {
  std::lock_guard<std::mutex> g(m_);
  Body* b = findBodyLocked(id, error);
  if (!b) return false;
  Session* s = openSessionLocked(*b);
  if (!s) {
    if (error) *error = "no session is open on that Sony body";
    return false;
  }
  if (isWarning)
    queueLocked(s->handle, EventKind::Other, [code](IDeviceCallback* cb) { cb->OnWarning(code); });
  else
    queueLocked(s->handle, EventKind::Other, [code](IDeviceCallback* cb) { cb->OnError(code); });
  return true;
}

}  // namespace crsim::detail
