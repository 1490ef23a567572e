// Live view: the output device property, memory streams, evf images and
// frame downloads.
#include "EdsSimInternal.h"

using namespace edsim::detail;

namespace edsim::detail {

void setUpLiveView(Body& b) {
  b.frames.reset();
  if (!b.liveView.enabled) return;
  b.props.try_emplace(kEdsPropID_Evf_OutputDevice, kEdsEvfOutputDevice_TFT);
  b.frames = std::make_shared<sim::LiveFrames>(b.liveView, bodyName(b));
  evfOutputChanged(b, 0);
}

std::uint32_t evfOutput(const Body& b) {
  auto it = b.props.find(kEdsPropID_Evf_OutputDevice);
  return it == b.props.end() ? 0 : it->second;
}

void evfOutputChanged(Body& b, std::uint32_t before) {
  if (b.frames && !(before & kEdsEvfOutputDevice_PC) && (evfOutput(b) & kEdsEvfOutputDevice_PC))
    b.evfSince = sim::liveNow();
}

namespace {

// A call on a stream or evf image handle that answers through `out`: counts
// `name` and returns a fault armed for it, sets `*out` to `cleared`, then,
// under the lock, runs `fn(handle)` once `ref` is found to be a live handle.
template <typename Out, typename Fn>
EdsError streamCall(const char* name, EdsBaseRef ref, Out* out, Out cleared, Fn&& fn) {
  if (EdsError f = enter(name)) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = cleared;
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = lookup(s, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  return fn(s, *h);
}

bool isMemoryStream(const Handle& h) { return h.kind == Kind::Stream && h.memory; }

}  // namespace

}  // namespace edsim::detail

extern "C" {

EdsError EdsCreateMemoryStream(EdsUInt64 size, EdsStreamRef* out) {
  if (EdsError f = enter("EdsCreateMemoryStream")) return f;
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  *out = nullptr;
  constexpr EdsUInt64 kMostRoom = 64u << 20;  // room reserved up front; the stream grows past it
  auto memory = std::make_shared<std::string>();
  memory->reserve(static_cast<std::size_t>(std::min(size, kMostRoom)));
  Sim& s = S();
  Lock lk(s.m);
  Handle* h = newHandle(s, Kind::Stream, nullptr);
  h->memory = std::move(memory);
  *out = h;
  return EDS_ERR_OK;
}

EdsError EdsCreateEvfImageRef(EdsStreamRef stream, EdsEvfImageRef* out) {
  return streamCall("EdsCreateEvfImageRef", stream, out, EdsEvfImageRef{nullptr},
                    [&](Sim& s, Handle& in) -> EdsError {
    if (!isMemoryStream(in)) return EDS_ERR_INVALID_PARAMETER;
    Handle* h = newHandle(s, Kind::EvfImage, nullptr);
    h->memory = in.memory;
    *out = h;
    return EDS_ERR_OK;
  });
}

EdsError EdsDownloadEvfImage(EdsCameraRef ref, EdsEvfImageRef image) {
  if (EdsError f = enter("EdsDownloadEvfImage")) return f;
  Sim& s = S();
  std::shared_ptr<sim::LiveFrames> frames;
  sim::LiveClock::time_point since;
  {
    Lock lk(s.m);
    std::shared_ptr<Body> b;
    if (EdsError e = camera(s, ref, true, b)) return e;
    Handle* h = lookup(s, image);
    if (!h) return EDS_ERR_INVALID_HANDLE;
    if (h->kind != Kind::EvfImage) return EDS_ERR_INVALID_PARAMETER;
    if (!b->frames) return EDS_ERR_NOT_SUPPORTED;
    if (!(evfOutput(*b) & kEdsEvfOutputDevice_PC)) return EDS_ERR_OBJECT_NOTREADY;
    frames = b->frames;
    since = b->evfSince;
  }
  // A frame is encoded without the lock, so events keep flowing meanwhile.
  auto frame = frames->newest(since, sim::liveNow());
  if (!frame) return EDS_ERR_OBJECT_NOTREADY;
  Lock lk(s.m);
  Handle* h = lookup(s, image);
  if (!h || h->kind != Kind::EvfImage) return EDS_ERR_INVALID_HANDLE;
  h->memory->assign(*frame->jpeg);
  return EDS_ERR_OK;
}

EdsError EdsGetPointer(EdsStreamRef stream, EdsVoid** out) {
  return streamCall("EdsGetPointer", stream, out, static_cast<EdsVoid*>(nullptr),
                    [&](Sim&, Handle& h) -> EdsError {
    if (!isMemoryStream(h)) return EDS_ERR_INVALID_PARAMETER;
    *out = h.memory->data();
    return EDS_ERR_OK;
  });
}

EdsError EdsGetLength(EdsStreamRef stream, EdsUInt64* out) {
  return streamCall("EdsGetLength", stream, out, EdsUInt64{0}, [&](Sim&, Handle& h) -> EdsError {
    if (h.kind != Kind::Stream) return EDS_ERR_INVALID_PARAMETER;
    if (h.memory) {
      *out = h.memory->size();
      return EDS_ERR_OK;
    }
    struct stat st{};
    if (::fstat(h.fd, &st) != 0) return EDS_ERR_FILE_IO_ERROR;
    *out = static_cast<EdsUInt64>(st.st_size);
    return EDS_ERR_OK;
  });
}

}  // extern "C"
