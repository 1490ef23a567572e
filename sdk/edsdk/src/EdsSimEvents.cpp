// Events: the queue, delivery on the event thread or in EdsGetEvent, and
// handler registration.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

// The camera-added handler is passed separately because it belongs to the whole Sim, while the
// other handlers sit in each Body.
bool hasHandler(const Sim& s, const Event& e) { return edscommon::hasHandler(s.addedHandler, e); }

// Call with Sim::m held. An event nobody listens for is dropped at once, so a handler registered
// later does not receive it. All waiters are woken because the event thread and waitForEvents()
// share one condition variable.
void enqueue(Sim& s, Event e) {
  if (!s.initialized || !hasHandler(s, e)) return;
  s.queue.push_back(std::move(e));
  s.cv.notify_all();
}

Delivery prepare(Sim& s, const Event& e) { return edscommon::prepare<Handle>(s, s.addedHandler, e); }

// Body of the event thread: delivers one event at a time, in queue order, until stopThread is set.
void eventLoop() {
  Sim& s = S();
  Lock lk(s.m);
  for (;;) {
    // While events are held the queue may fill without waking the loop for good; stopThread ends
    // the wait even then.
    s.cv.wait(lk, [&] { return s.stopThread || (!s.hold && !s.queue.empty()); });
    if (s.stopThread) return;
    Event e = std::move(s.queue.front());
    s.queue.pop_front();
    Delivery d = prepare(s, e);
    // Set before unlocking: the queue may already be empty while the handler still runs, and
    // waitForEvents() must not take that for finished.
    s.delivering = true;
    // The handler may call Eds* functions, which lock the same mutex, so it has to run without it.
    lk.unlock();
    d.call();
    lk.lock();
    s.delivering = false;
    s.cv.notify_all();
  }
}

// Shared by the three per-camera setters. No session is needed, and a new registration replaces
// the earlier one in that slot.
template <typename Fn>
EdsError registerHandler(const char* name, EdsCameraRef ref, std::uint32_t selector,
                         std::uint32_t all, std::uint32_t lo, std::uint32_t hi, Fn fn, void* ctx,
                         Registration<Fn> Body::*slot) {
  return cameraCall(name, ref, false, true, [&](Body& b) -> EdsError {
    // For object events the range is 0x201 to 0x2FF, so 0x101, a property event, is refused.
    if (selector != all && (selector < lo || selector > hi)) return EDS_ERR_INVALID_PARAMETER;
    // A null handler clears the slot and forgets the context as well.
    b.*slot = Registration<Fn>{fn, fn ? ctx : nullptr, selector};
    return EDS_ERR_OK;
  });
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler handler, EdsVoid* ctx) {
  if (EdsError f = enter("EdsSetCameraAddedHandler")) return f;
  Sim& s = S();
  Lock lk(s.m);
  s.addedHandler = {handler, ctx, 0};
  return EDS_ERR_OK;
}

EdsError EdsSetObjectEventHandler(EdsCameraRef ref, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetObjectEventHandler", ref, event, kEdsObjectEvent_All, 0x201, 0x2FF,
                         handler, ctx, &Body::objectHandler);
}

EdsError EdsSetPropertyEventHandler(EdsCameraRef ref, EdsPropertyEvent event,
                                    EdsPropertyEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetPropertyEventHandler", ref, event, kEdsPropertyEvent_All, 0x101,
                         0x1FF, handler, ctx, &Body::propertyHandler);
}

EdsError EdsSetCameraStateEventHandler(EdsCameraRef ref, EdsStateEvent event,
                                       EdsStateEventHandler handler, EdsVoid* ctx) {
  return registerHandler("EdsSetCameraStateEventHandler", ref, event, kEdsStateEvent_All, 0x301,
                         0x3FF, handler, ctx, &Body::stateHandler);
}

EdsError EdsGetEvent(void) {
  if (EdsError f = enter("EdsGetEvent")) return f;
  Sim& s = S();
  Lock lk(s.m);
  // Without hold the event thread does the delivering, so there is nothing to do here.
  if (!s.hold) return EDS_ERR_OK;
  std::deque<Event> batch;
  // Taking the whole queue bounds the call: events queued by the handlers themselves wait for the
  // next one.
  batch.swap(s.queue);
  for (const Event& e : batch) {
    Delivery d = prepare(s, e);
    if (d.empty()) continue;
    lk.unlock();
    d.call();
    lk.lock();
  }
  return EDS_ERR_OK;
}

}  // extern "C"

namespace edsim {

// True means the body was found and plugged in; enqueue() may still drop the event for lack of a
// handler.
bool stateEvent(std::uint32_t event, std::uint32_t data, const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  enqueue(s, Event{Event::Kind::State, b, event, data, nullptr, nullptr});
  return true;
}

// With a path the event concerns that item, otherwise the volume itself. Nothing is queued when
// the lookup fails.
bool objectEvent(std::uint32_t event, const std::string& path, const std::string& volume,
                 const std::string& port, std::string* error) {
  Sim& s = S();
  Lock lk(s.m);
  auto b = findBody(s, port, true, error);
  if (!b) return false;
  auto vol = volumeNamed(*b, volume);
  if (!volume.empty() && !vol) {
    if (error) *error = "no volume " + volume;
    return false;
  }
  std::shared_ptr<Node> node;
  if (!path.empty()) {
    node = findFile(*b, path, volume);
    if (!node) {
      if (error) *error = "no item at " + path;
      return false;
    }
    // The item's own volume replaces the one looked up by label.
    vol = node->volume.lock();
  } else if (!vol) {
    if (error) *error = "the body has no card";
    return false;
  }
  enqueue(s, Event{Event::Kind::Object, b, event, 0, vol, node});
  return true;
}

void setHoldEvents(bool hold) {
  Sim& s = S();
  Lock lk(s.m);
  s.hold = hold;
  // Wakes the event thread to deliver what piled up once hold is cleared, and waiters whose
  // condition depends on hold.
  s.cv.notify_all();
}

// An event being delivered has already left the queue and is not counted.
std::size_t pendingEvents() {
  Sim& s = S();
  Lock lk(s.m);
  return s.queue.size();
}

// With events held, waiting longer would not empty the queue, so the wait ends early and the
// result is false if any are left.
bool waitForEvents(std::chrono::milliseconds timeout) {
  Sim& s = S();
  Lock lk(s.m);
  return s.cv.wait_for(lk, timeout, [&] { return (s.queue.empty() || s.hold) && !s.delivering; }) &&
         s.queue.empty();
}

}  // namespace edsim
