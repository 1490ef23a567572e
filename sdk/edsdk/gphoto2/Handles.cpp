// Handles and events: the live handle table, the hierarchy walks, handler
// registration and delivery in EdsGetEvent on the caller's thread. The item
// handle an object handler receives is made at delivery.
#include "Internal.h"

namespace edgp {

namespace {

// The three per-camera setters share this. `slot` names the Body member to fill, so the
// registration belongs to the body and not to the handle it was made through. The selector must
// equal `all` or lie in lo..hi, both ends included. Neither presence nor session is checked, so a
// handler can be set before a session opens. A null `fn` clears the slot together with its
// context.
template <typename Fn>
EdsError registerHandler(EdsCameraRef ref, std::uint32_t selector, std::uint32_t all,
                         std::uint32_t lo, std::uint32_t hi, Fn fn, void* ctx,
                         Registration<Fn> Body::*slot) {
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  if (selector != all && (selector < lo || selector > hi)) return EDS_ERR_INVALID_PARAMETER;
  (*h->body).*slot = Registration<Fn>{fn, fn ? ctx : nullptr, selector};
  return EDS_ERR_OK;
}

// The children of a volume or folder, in listing order.
const std::vector<std::shared_ptr<Node>>* childrenOf(const Handle& h) {
  if (h.kind == Kind::Volume) return &h.volume->root->children;
  if (h.kind == Kind::Item && h.node->isFolder) return &h.node->children;
  // Null means the handle cannot have children at all; an empty folder gives a pointer to an empty
  // vector instead.
  return nullptr;
}

}  // namespace

// Takes no lock: the callers in this file already hold Layer::m, which is not recursive.
Handle* newHandle(Layer& l, Kind kind, std::shared_ptr<Body> body, std::shared_ptr<Volume> volume,
                  std::shared_ptr<Node> node) {
  return edscommon::addHandle(l.handles, kind, std::move(body), std::move(volume), std::move(node));
}

Handle* lookup(Layer& l, EdsBaseRef ref) { return edscommon::findHandle(l.handles, ref); }

// `out` is filled before the state checks, so a caller also gets the body along with the
// disconnected and session-not-open errors. A lost or absent body is reported ahead of a missing
// session.
EdsError cameraOf(Layer& l, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out) {
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  out = h->body;
  if (out->lost || !out->present) return EDS_ERR_COMM_DISCONNECTED;
  if (needSession && !out->session) return EDS_ERR_SESSION_NOT_OPEN;
  return EDS_ERR_OK;
}

// Unlike cameraOf, this writes `out` on success only and requires a session each time. It reads
// h->body unchecked, so volume and item handles must be made with a body.
EdsError cardOf(Layer& l, EdsBaseRef ref, Handle*& out) {
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Volume && h->kind != Kind::Item) return EDS_ERR_INVALID_PARAMETER;
  if (h->body->lost || !h->body->present) return EDS_ERR_COMM_DISCONNECTED;
  if (!h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  out = h;
  return EDS_ERR_OK;
}

// Call with Layer::m held. The handler test happens here, at queueing, so an event that finds no
// handler is dropped and a later registration does not bring it back.
void enqueue(Layer& l, Event e) {
  if (!l.initialized || !edscommon::hasHandler(l.added, e)) return;
  l.events.push_back(std::move(e));
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsRelease(EdsBaseRef ref) {
  Layer& l = L();
  Lock lk(l.m);
  if (!edscommon::dropHandle(l.handles, ref)) {
    // Releases of an unknown reference are counted as well as refused.
    ++l.badReleases;
    return EDS_ERR_INVALID_HANDLE;
  }
  return EDS_ERR_OK;
}

EdsError EdsGetChildCount(EdsBaseRef ref, EdsUInt32* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  std::size_t n = 0;
  if (h->kind == Kind::List) {
    n = h->list.size();
  } else if (h->kind == Kind::Camera) {
    std::shared_ptr<Body> b;
    // cameraOf looks the same reference up again, this time for the presence and session checks. A
    // list, above, is counted without either.
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
    n = b->volumes.size();
  } else {
    Handle* c = nullptr;
    if (EdsError e = cardOf(l, ref, c)) return e;
    const auto* kids = childrenOf(*c);
    // A file is refused here, whereas an empty folder succeeds with a count of 0.
    if (!kids) return EDS_ERR_INVALID_PARAMETER;
    n = kids->size();
  }
  *out = static_cast<EdsUInt32>(n);
  return EDS_ERR_OK;
}

// Steps one level down: list to camera, camera to volume, volume or folder to item. `out` is
// nulled first, so a failure past that point leaves null in it. The lock is dropped between calls,
// so an index taken from an earlier count may no longer fit and is checked against the current
// vector.
EdsError EdsGetChildAtIndex(EdsBaseRef ref, EdsInt32 index, EdsBaseRef* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (index < 0) return EDS_ERR_INVALID_PARAMETER;
  const auto i = static_cast<std::size_t>(index);
  if (h->kind == Kind::List) {
    if (i >= h->list.size()) return EDS_ERR_INVALID_PARAMETER;
    *out = newHandle(l, Kind::Camera, h->list[i]);
    return EDS_ERR_OK;
  }
  if (h->kind == Kind::Camera) {
    std::shared_ptr<Body> b;
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
    if (i >= b->volumes.size()) return EDS_ERR_INVALID_PARAMETER;
    *out = newHandle(l, Kind::Volume, b, b->volumes[i]);
    return EDS_ERR_OK;
  }
  Handle* c = nullptr;
  if (EdsError e = cardOf(l, ref, c)) return e;
  const auto* kids = childrenOf(*c);
  if (!kids || i >= kids->size()) return EDS_ERR_INVALID_PARAMETER;
  *out = newHandle(l, Kind::Item, c->body, c->volume, (*kids)[i]);
  return EDS_ERR_OK;
}

EdsError EdsGetParent(EdsBaseRef ref, EdsBaseRef* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  // The top two levels have no parent to report: success with a null `out`, even for a camera that
  // is gone.
  if (h->kind == Kind::List || h->kind == Kind::Camera) return EDS_ERR_OK;
  Handle* c = nullptr;
  if (EdsError e = cardOf(l, ref, c)) return e;
  *out = edscommon::parentOf(l, *c);
  return EDS_ERR_OK;
}

// Kept on the layer and not on a body, so it needs no camera reference and has no selector to
// check.
EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler handler, EdsVoid* ctx) {
  Layer& l = L();
  Lock lk(l.m);
  l.added = {handler, handler ? ctx : nullptr, 0};
  return EDS_ERR_OK;
}

EdsError EdsSetObjectEventHandler(EdsCameraRef ref, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* ctx) {
  // Each event family has its own range, so a property event such as 0x101 is refused here.
  return registerHandler(ref, event, kEdsObjectEvent_All, 0x201, 0x2FF, handler, ctx,
                         &Body::objectHandler);
}

EdsError EdsSetPropertyEventHandler(EdsCameraRef ref, EdsPropertyEvent event,
                                    EdsPropertyEventHandler handler, EdsVoid* ctx) {
  return registerHandler(ref, event, kEdsPropertyEvent_All, 0x101, 0x1FF, handler, ctx,
                         &Body::propertyHandler);
}

EdsError EdsSetCameraStateEventHandler(EdsCameraRef ref, EdsStateEvent event,
                                       EdsStateEventHandler handler, EdsVoid* ctx) {
  return registerHandler(ref, event, kEdsStateEvent_All, 0x301, 0x3FF, handler, ctx,
                         &Body::stateHandler);
}

// Takes the whole queue at once, then prepares each event under the lock and calls its handler
// without it. Handlers may therefore call back into these functions, which lock the same
// non-recursive mutex. Events queued meanwhile wait in l.events for the next call; if a handler
// itself calls EdsGetEvent, they are delivered ahead of the rest of this batch.
EdsError EdsGetEvent(void) {
  Layer& l = L();
  Lock lk(l.m);
  if (!l.initialized) return EDS_ERR_OK;
  std::deque<Event> batch;
  batch.swap(l.events);
  for (const Event& e : batch) {
    // Prepared one at a time and not all up front, so l.added is read afresh after each callback
    // and a change made by an earlier handler counts.
    const edscommon::Delivery d = edscommon::prepare<Handle>(l, l.added, e);
    lk.unlock();
    d.call();
    lk.lock();
  }
  return EDS_ERR_OK;
}

}  // extern "C"
