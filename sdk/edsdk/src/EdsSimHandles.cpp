// Handles: the live handle table, call entry (counting and armed faults),
// lookups by kind, and the camera list and card hierarchy walks.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

// Enters the handle in the table and in the accounting together; EdsRelease() undoes both. Call
// with Sim::m held, as the functions below do.
Handle* newHandle(Sim& s, Kind kind, std::shared_ptr<Body> body,
                  std::shared_ptr<Volume> vol, std::shared_ptr<Node> node) {
  Handle* h = edscommon::addHandle(s.handles, kind, std::move(body), std::move(vol), std::move(node));
  s.accounting.acquire(h);
  return h;
}

Handle* lookup(Sim& s, EdsBaseRef ref) { return edscommon::findHandle(s.handles, ref); }

// Counts the call and takes an armed fault for it.
EdsError enter(const char* name) {
  Sim& s = S();
  // Counted before the fault is taken, so a call made to fail still shows up in the counts. This
  // runs before the callers lock Sim::m.
  s.accounting.countCall(name);
  auto fault = s.faults.take(name);
  return fault ? *fault : EDS_ERR_OK;
}

// A live camera handle of a plugged body (with a session when asked).
EdsError camera(Sim& s, EdsBaseRef ref, bool needSession, std::shared_ptr<Body>& out) {
  // The order of the checks decides which error is reported: a dead handle first, then a wrong
  // kind, then an unplugged body, then a missing session.
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  // Filled before the state checks, so `out` is set even when the result is a disconnected or
  // sessionless error.
  out = h->body;
  if (!h->body->plugged) return EDS_ERR_COMM_DISCONNECTED;
  if (needSession && !h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  return EDS_ERR_OK;
}

// A live card handle (volume or item) whose body is plugged and in session.
EdsError cardHandle(Sim& s, EdsBaseRef ref, Handle*& out) {
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Volume && h->kind != Kind::Item) return EDS_ERR_INVALID_PARAMETER;
  if (!h->body->plugged) return EDS_ERR_COMM_DISCONNECTED;
  if (!h->body->session) return EDS_ERR_SESSION_NOT_OPEN;
  // Set on success only, unlike in camera().
  out = h;
  return EDS_ERR_OK;
}

// Narrows cardHandle() to files. `out` may already be set when a volume or folder is refused, so
// go by the result.
EdsError fileItem(Sim& s, EdsBaseRef ref, Handle*& out) {
  EdsError e = cardHandle(s, ref, out);
  if (e) return e;
  // The kind is tested first because volume handles are made without a node.
  if (out->kind != Kind::Item || out->node->folder) return EDS_ERR_INVALID_PARAMETER;
  return EDS_ERR_OK;
}

}  // namespace edsim::detail

extern "C" {

EdsError EdsRelease(EdsBaseRef ref) {
  if (EdsError f = enter("EdsRelease")) return f;
  Sim& s = S();
  Lock lk(s.m);
  // Tells whether the handle was in the table; a second release of the same handle finds nothing
  // and returns an invalid handle error.
  const bool live = edscommon::dropHandle(s.handles, ref);
  s.accounting.release(ref);  // a handle that is not live counts as a bad release
  return live ? EDS_ERR_OK : EDS_ERR_INVALID_HANDLE;
}

EdsError EdsGetCameraList(EdsCameraListRef* out) {
  if (EdsError f = enter("EdsGetCameraList")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  *out = nullptr;
  if (!s.initialized) return EDS_ERR_INTERNAL_ERROR;
  Handle* h = newHandle(s, Kind::List, nullptr);
  // A copy of the bus, so the list is a snapshot: cameras plugged or unplugged later change
  // neither its count nor its indexes, and the shared pointers keep its bodies alive.
  h->list = s.bus;
  *out = h;
  return EDS_ERR_OK;
}

// The hierarchy is list, camera, volume, then folders and files. Each kind counts its direct
// children only.
EdsError EdsGetChildCount(EdsBaseRef ref, EdsUInt32* out) {
  if (EdsError f = enter("EdsGetChildCount")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  std::size_t n = 0;
  switch (h->kind) {
    case Kind::List: n = h->list.size(); break;
    case Kind::Camera: {
      std::shared_ptr<Body> b;
      // Looks the handle up again, this time also requiring a plugged body with an open session,
      // which a list does not need.
      if (EdsError e = camera(s, ref, true, b)) return e;
      n = b->volumes.size();
      break;
    }
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      if (EdsError e = cardHandle(s, ref, c)) return e;
      // A file is an error here and not a folder with zero children.
      if (c->kind == Kind::Item && !c->node->folder) return EDS_ERR_INVALID_PARAMETER;
      // The root node stands in for the volume, since it is never given a handle of its own.
      n = (c->kind == Kind::Volume ? c->volume->root : c->node)->children.size();
      break;
    }
    case Kind::Stream:
    case Kind::EvfImage: return EDS_ERR_INVALID_PARAMETER;
  }
  *out = static_cast<EdsUInt32>(n);
  return EDS_ERR_OK;
}

// Follows the same hierarchy as EdsGetChildCount(). Each success makes a new handle, so asking for
// the same index twice gives two handles that both have to be released.
EdsError EdsGetChildAtIndex(EdsBaseRef ref, EdsInt32 index, EdsBaseRef* out) {
  if (EdsError f = enter("EdsGetChildAtIndex")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  // Checked after the lookup, so a dead handle with a negative index is still reported as an
  // invalid handle. The cast below relies on the index not being negative.
  if (index < 0) return EDS_ERR_INVALID_PARAMETER;
  auto i = static_cast<std::size_t>(index);
  switch (h->kind) {
    case Kind::List:
      // Valid indexes are 0 to size - 1. A body unplugged since the list was made still gets a
      // camera handle; camera() then reports it as disconnected.
      if (i >= h->list.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Camera, h->list[i]);
      return EDS_ERR_OK;
    case Kind::Camera: {
      std::shared_ptr<Body> b;
      if (EdsError e = camera(s, ref, true, b)) return e;
      if (i >= b->volumes.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Volume, b, b->volumes[i]);
      return EDS_ERR_OK;
    }
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      if (EdsError e = cardHandle(s, ref, c)) return e;
      // Only folders have children, so a file is refused whatever the index.
      if (c->kind == Kind::Item && !c->node->folder) return EDS_ERR_INVALID_PARAMETER;
      const auto& kids = (c->kind == Kind::Volume ? c->volume->root : c->node)->children;
      if (i >= kids.size()) return EDS_ERR_INVALID_PARAMETER;
      *out = newHandle(s, Kind::Item, c->body, c->volume, kids[i]);
      return EDS_ERR_OK;
    }
    case Kind::Stream:
    case Kind::EvfImage: return EDS_ERR_INVALID_PARAMETER;
  }
  return EDS_ERR_INVALID_PARAMETER;
}

// `out` is cleared first, so it is null on every failure past the argument check.
EdsError EdsGetParent(EdsBaseRef ref, EdsBaseRef* out) {
  if (EdsError f = enter("EdsGetParent")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  switch (h->kind) {
    // Success with a null parent, so a caller walking upwards has to test `out` and not just the
    // result.
    case Kind::List:
    case Kind::Camera: return EDS_ERR_OK;  // no parent
    case Kind::Stream:
    case Kind::EvfImage: return EDS_ERR_INVALID_PARAMETER;
    case Kind::Volume:
    case Kind::Item: {
      Handle* c = nullptr;
      // Needs a plugged body in session even though the handle already knows its volume and node.
      if (EdsError e = cardHandle(s, ref, c)) return e;
      *out = edscommon::parentOf(s, *c);
      return EDS_ERR_OK;
    }
  }
  return EDS_ERR_INVALID_PARAMETER;
}

}  // extern "C"

extern "C" {

// The stand-in speaks for the Canon framework on macOS. These calls describe
// the seam itself, so they are not counted among the body's calls.
EdsError EdsGetDriverInfo(EdsDriverInfo* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = EdsDriverInfo{};
  // The struct was cleared just before, so fields not written here read as zero. The array sizes
  // are passed as the limits for the copies.
  copyText(out->szDriver, sizeof out->szDriver, "edsdk");
  copyText(out->szPlatform, sizeof out->szPlatform, "darwin");
  return EDS_ERR_OK;
}

// Looks at the handle's kind directly and not through camera(), so the answer is "usb" without a
// session and even after the body was unplugged.
EdsError EdsGetCameraTransport(EdsCameraRef ref, EdsChar* out, EdsUInt32 size) {
  if (!out || size == 0) return EDS_ERR_INVALID_PARAMETER;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::Camera) return EDS_ERR_INVALID_PARAMETER;
  copyText(out, size, "usb");
  return EDS_ERR_OK;
}

// The simulated bodies are all on USB.
EdsError EdsSetNetworkCameras(const EdsChar* const*, EdsUInt32 count) {
  // An empty list asks for nothing and succeeds; any address at all is refused as not supported.
  return count == 0 ? EDS_ERR_OK : EDS_ERR_NOT_SUPPORTED;
}

// The simulated bodies have no log of their own.
EdsError EdsSetLogHandler(EdsLogHandler, EdsVoid*) { return EDS_ERR_OK; }

}  // extern "C"
