// Event handlers as both implementations of the seam keep and call them: a
// registration per handler, and the one call an event becomes, prepared
// under the implementation's lock and made without it.
#pragma once

#include <cstdint>
#include <memory>

#include "EDSDK.h"

namespace edscommon {

template <typename Fn>
struct Registration {
  Fn fn = nullptr;
  void* ctx = nullptr;
  std::uint32_t selector = 0;
};

enum class EventKind { CameraAdded, Object, Property, State };

// An event as it waits in the queue: what happened, to which body, and for
// an object event the volume or card item it is about.
template <typename Body, typename Volume, typename Node>
struct Event {
  using Kind = EventKind;
  Kind kind = Kind::CameraAdded;
  std::shared_ptr<Body> body;
  std::uint32_t event = 0;
  std::uint32_t a = 0;  // property id / state data
  std::shared_ptr<Volume> volume;
  std::shared_ptr<Node> node;
};

// Whether a registration takes `event`: its own selector or the "all" one.
template <typename Fn>
bool selects(const Registration<Fn>& r, std::uint32_t all, std::uint32_t event) {
  return r.fn && (r.selector == all || r.selector == event);
}

// Whether anyone listens for events of this kind at all (an event nobody
// listens for is not queued).
template <typename Event>
bool hasHandler(const Registration<EdsCameraAddedHandler>& added, const Event& e) {
  switch (e.kind) {
    case EventKind::CameraAdded: return added.fn != nullptr;
    case EventKind::Object: return e.body->objectHandler.fn != nullptr;
    case EventKind::Property: return e.body->propertyHandler.fn != nullptr;
    case EventKind::State: return e.body->stateHandler.fn != nullptr;
  }
  return false;
}

// One handler call.
struct Delivery {
  EventKind kind = EventKind::CameraAdded;
  EdsCameraAddedHandler added = nullptr;
  EdsObjectEventHandler object = nullptr;
  EdsPropertyEventHandler property = nullptr;
  EdsStateEventHandler state = nullptr;
  void* ctx = nullptr;
  std::uint32_t event = 0;
  std::uint32_t a = 0;
  EdsBaseRef ref = nullptr;

  bool empty() const { return !added && !object && !property && !state; }
  void call() const {
    switch (kind) {
      case EventKind::CameraAdded: if (added) added(ctx); break;
      case EventKind::Object: if (object) object(event, ref, ctx); break;
      case EventKind::Property: if (property) property(event, a, 0, ctx); break;
      case EventKind::State: if (state) state(event, a, ctx); break;
    }
  }
};

// The call `e` becomes for the handlers registered now (empty when none
// selects it). An object event's item or volume handle is made here, with the
// implementation's newHandle(state, kind, body, volume, node), so that events
// dropped before delivery leave no handle behind. Called under the lock.
template <typename Handle, typename State, typename Event>
Delivery prepare(State& st, const Registration<EdsCameraAddedHandler>& added, const Event& e) {
  using Kind = typename Handle::Kind;
  Delivery d;
  d.kind = e.kind;
  d.event = e.event;
  d.a = e.a;
  switch (e.kind) {
    case EventKind::CameraAdded:
      d.added = added.fn;
      d.ctx = added.ctx;
      break;
    case EventKind::Object:
      if (!selects(e.body->objectHandler, kEdsObjectEvent_All, e.event)) break;
      d.object = e.body->objectHandler.fn;
      d.ctx = e.body->objectHandler.ctx;
      if (e.node) d.ref = newHandle(st, Kind::Item, e.body, e.volume, e.node);
      else if (e.volume) d.ref = newHandle(st, Kind::Volume, e.body, e.volume);
      break;
    case EventKind::Property:
      if (!selects(e.body->propertyHandler, kEdsPropertyEvent_All, e.event)) break;
      d.property = e.body->propertyHandler.fn;
      d.ctx = e.body->propertyHandler.ctx;
      break;
    case EventKind::State:
      if (!selects(e.body->stateHandler, kEdsStateEvent_All, e.event)) break;
      d.state = e.body->stateHandler.fn;
      d.ctx = e.body->stateHandler.ctx;
      break;
  }
  return d;
}

}  // namespace edscommon
