// The live handle table both implementations of the seam keep: every
// Eds*Ref is a heap object registered here, and a pointer is looked up
// before it is used, so a released or foreign handle is never touched.
// Handle is the implementation's EdsOpaqueObject: a kind, a body, a volume,
// a node and a stream's descriptor fd.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "EDSDK.h"

namespace edscommon {

template <typename Handle>
using HandleTable = std::unordered_map<Handle*, std::unique_ptr<Handle>>;

template <typename Handle>
Handle* addHandle(HandleTable<Handle>& table, typename Handle::Kind kind,
                  decltype(Handle::body) body, decltype(Handle::volume) volume,
                  decltype(Handle::node) node) {
  auto h = std::make_unique<Handle>();
  h->kind = kind;
  h->body = std::move(body);
  h->volume = std::move(volume);
  h->node = std::move(node);
  Handle* raw = h.get();
  table.emplace(raw, std::move(h));
  return raw;
}

template <typename Handle>
Handle* findHandle(HandleTable<Handle>& table, EdsBaseRef ref) {
  auto it = table.find(ref);
  return it == table.end() ? nullptr : it->second.get();
}

// Releases a live handle, closing a file stream's file; false when `ref` is
// not one.
template <typename Handle>
bool dropHandle(HandleTable<Handle>& table, EdsBaseRef ref) {
  auto it = table.find(ref);
  if (it == table.end()) return false;
  if (it->second->fd >= 0) ::close(it->second->fd);
  table.erase(it);
  return true;
}

// The handle of what holds the volume or card item `c`: a volume's camera,
// an item's folder or volume; null for an item with no parent left.
template <typename State, typename Handle>
EdsBaseRef parentOf(State& st, const Handle& c) {
  using Kind = typename Handle::Kind;
  if (c.kind == Kind::Volume) return newHandle(st, Kind::Camera, c.body);
  auto parent = c.node->parent.lock();
  if (!parent) return nullptr;
  if (c.volume && parent == c.volume->root) return newHandle(st, Kind::Volume, c.body, c.volume);
  return newHandle(st, Kind::Item, c.body, c.volume, parent);
}

// Text into a fixed, NUL-terminated field of the seam, cut to fit.
void copyText(char* out, std::size_t cap, const std::string& text);

// Opens the file of a file stream as the seam's access and disposition ask.
EdsError openStreamFile(const EdsChar* path, EdsFileCreateDisposition disposition,
                        EdsAccess access, int& fd);

// EdsCreateFileStream: the file opened, then its stream handle made under
// the state's lock (st.m).
template <typename Handle, typename State>
EdsError createFileStream(State& st, const EdsChar* path, EdsFileCreateDisposition disposition, EdsAccess access,
                          EdsStreamRef* out) {
  if (!path || !out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  int fd = -1;
  if (EdsError e = openStreamFile(path, disposition, access, fd)) return e;
  std::lock_guard<std::mutex> lk(st.m);
  Handle* h = newHandle(st, Handle::Kind::Stream, nullptr);
  h->fd = fd;
  *out = h;
  return EDS_ERR_OK;
}

}  // namespace edscommon
