// Handles and events: the live handle table, the hierarchy walks, handler
// registration and delivery in EdsGetEvent on the caller's thread. The item
// handle an object handler receives is made at delivery.
#include <cstring>

#include "Internal.h"

namespace edgp {

namespace {

template <typename Fn>
bool selects(const Registration<Fn>& r, std::uint32_t all, std::uint32_t event) {
  return r.fn && (r.selector == all || r.selector == event);
}

bool hasHandler(const Layer& l, const Event& e) {
  switch (e.kind) {
    case Event::Kind::CameraAdded: return l.added.fn != nullptr;
    case Event::Kind::Object: return e.body->objectHandler.fn != nullptr;
    case Event::Kind::Property: return e.body->propertyHandler.fn != nullptr;
    case Event::Kind::State: return e.body->stateHandler.fn != nullptr;
  }
  return false;
}

// One handler call, prepared under the lock and made without it.
struct Delivery {
  Event::Kind kind = Event::Kind::CameraAdded;
  EdsCameraAddedHandler added = nullptr;
  EdsObjectEventHandler object = nullptr;
  EdsPropertyEventHandler property = nullptr;
  EdsStateEventHandler state = nullptr;
  void* ctx = nullptr;
  std::uint32_t event = 0;
  std::uint32_t a = 0;
  EdsBaseRef ref = nullptr;

  void call() const {
    switch (kind) {
      case Event::Kind::CameraAdded: if (added) added(ctx); break;
      case Event::Kind::Object: if (object) object(event, ref, ctx); break;
      case Event::Kind::Property: if (property) property(event, a, 0, ctx); break;
      case Event::Kind::State: if (state) state(event, a, ctx); break;
    }
  }
};

Delivery prepare(Layer& l, const Event& e) {
  Delivery d;
  d.kind = e.kind;
  d.event = e.event;
  d.a = e.a;
  switch (e.kind) {
    case Event::Kind::CameraAdded:
      d.added = l.added.fn;
      d.ctx = l.added.ctx;
      break;
    case Event::Kind::Object:
      if (!selects(e.body->objectHandler, kEdsObjectEvent_All, e.event)) break;
      d.object = e.body->objectHandler.fn;
      d.ctx = e.body->objectHandler.ctx;
      if (e.node) d.ref = newHandle(l, Kind::Item, e.body, e.volume, e.node);
      else if (e.volume) d.ref = newHandle(l, Kind::Volume, e.body, e.volume);
      break;
    case Event::Kind::Property:
      if (!selects(e.body->propertyHandler, kEdsPropertyEvent_All, e.event)) break;
      d.property = e.body->propertyHandler.fn;
      d.ctx = e.body->propertyHandler.ctx;
      break;
    case Event::Kind::State:
      if (!selects(e.body->stateHandler, kEdsStateEvent_All, e.event)) break;
      d.state = e.body->stateHandler.fn;
      d.ctx = e.body->stateHandler.ctx;
      break;
  }
  return d;
}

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
  return nullptr;
}

}  // namespace

void copyText(char* out, std::size_t cap, const std::string& text) {
  std::memset(out, 0, cap);
  std::memcpy(out, text.data(), std::min(text.size(), cap - 1));
}

Handle* newHandle(Layer& l, Kind kind, std::shared_ptr<Body> body, std::shared_ptr<Volume> volume,
                  std::shared_ptr<Node> node) {
  auto h = std::make_unique<Handle>();
  h->kind = kind;
  h->body = std::move(body);
  h->volume = std::move(volume);
  h->node = std::move(node);
  Handle* raw = h.get();
  l.handles.emplace(raw, std::move(h));
  return raw;
}

Handle* lookup(Layer& l, EdsBaseRef ref) {
  auto it = l.handles.find(ref);
  return it == l.handles.end() ? nullptr : it->second.get();
}

EdsError cameraOf(Layer& l, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out) {
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  out = h->body;
  if (out->lost || !out->present) return EDS_ERR_COMM_DISCONNECTED;
  if (needSession && !out->session) return EDS_ERR_SESSION_NOT_OPEN;
  return EDS_ERR_OK;
}

EdsError cardOf(Layer& l, EdsBaseRef ref, Handle*& out) {
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Volume && h->kind != Kind::Item) return EDS_ERR_INVALID_PARAMETER;
  if (h->body->lost || !h->body->present) return EDS_ERR_COMM_DISCONNECTED;
  if (!h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  out = h;
  return EDS_ERR_OK;
}

void enqueue(Layer& l, Event e) {
  if (!l.initialized || !hasHandler(l, e)) return;
  l.events.push_back(std::move(e));
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsRelease(EdsBaseRef ref) {
  Layer& l = L();
  Lock lk(l.m);
  auto it = l.handles.find(ref);
  if (it == l.handles.end()) {
    ++l.badReleases;
    return EDS_ERR_INVALID_HANDLE;
  }
  if (it->second->fd >= 0) ::close(it->second->fd);
  l.handles.erase(it);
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
    if (EdsError e = cameraOf(l, ref, true, b)) return e;
    n = b->volumes.size();
  } else {
    Handle* c = nullptr;
    if (EdsError e = cardOf(l, ref, c)) return e;
    const auto* kids = childrenOf(*c);
    if (!kids) return EDS_ERR_INVALID_PARAMETER;
    n = kids->size();
  }
  *out = static_cast<EdsUInt32>(n);
  return EDS_ERR_OK;
}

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
  if (h->kind == Kind::List || h->kind == Kind::Camera) return EDS_ERR_OK;
  Handle* c = nullptr;
  if (EdsError e = cardOf(l, ref, c)) return e;
  if (c->kind == Kind::Volume) {
    *out = newHandle(l, Kind::Camera, c->body);
    return EDS_ERR_OK;
  }
  auto parent = c->node->parent.lock();
  if (!parent) return EDS_ERR_OK;
  if (c->volume && parent == c->volume->root)
    *out = newHandle(l, Kind::Volume, c->body, c->volume);
  else
    *out = newHandle(l, Kind::Item, c->body, c->volume, parent);
  return EDS_ERR_OK;
}

EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler handler, EdsVoid* ctx) {
  Layer& l = L();
  Lock lk(l.m);
  l.added = {handler, handler ? ctx : nullptr, 0};
  return EDS_ERR_OK;
}

EdsError EdsSetObjectEventHandler(EdsCameraRef ref, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* ctx) {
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

EdsError EdsGetEvent(void) {
  Layer& l = L();
  Lock lk(l.m);
  if (!l.initialized) return EDS_ERR_OK;
  std::deque<Event> batch;
  batch.swap(l.events);
  for (const Event& e : batch) {
    Delivery d = prepare(l, e);
    lk.unlock();
    d.call();
    lk.lock();
  }
  return EDS_ERR_OK;
}

}  // extern "C"
