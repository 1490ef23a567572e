// Live view: while the PC bit of the output device is set the thread pulls
// frames between event waits (one per frame interval, none during
// the blackout after a release, when libgphoto2 would sleep and retry for
// up to 3 s); Ebbrin gets a copy of the newest.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Internal.h"

namespace edgp {

namespace {

// Ten times the frame interval, so a body that cannot give a preview is not asked again on each
// pass.
constexpr auto kAfterFailure = std::chrono::milliseconds(250);

// `fn` runs with the layer's lock held, so the handle it is given stays valid throughout; it must
// not wait for the layer's thread, which takes the same lock.
template <typename T, typename Fn>
EdsError streamCall(EdsStreamRef ref, T* out, Fn&& fn) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = lookup(l, ref);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  return fn(l, *h);
}

}  // namespace

// The lock is held to read the flags and to store the frame, not across the capture, so host calls
// are not held up by a slow preview.
void pullFrame(Layer& l, const std::shared_ptr<Body>& b) {
  {
    Lock lk(l.m);
    if (!b->evfWanted || !b->session) return;
  }
  const auto now = Clock::now();
  if (now < b->nextFrameAt || now < b->darkUntil || !b->camera) return;
  // The next due time is set before the pull. A frame due at 100 ms and pulled at 110 puts the
  // next at 125; pulled at 130, more than 25 ms late, it puts it at 155.
  b->nextFrameAt = nextFrameDue(b->nextFrameAt, now);
  CameraFile* file = newFile();
  if (!file) return;
  bulkCall();
  const int r = GP(gp_camera_capture_preview, b->camera, file, l.context);
  if (r == GP_OK) {
    const char* data = nullptr;
    unsigned long size = 0;
    if (GP(gp_file_get_data_and_size, file, &data, &size) == GP_OK && data && size > 0) {
      // `data` belongs to `file`, which is freed below, so the bytes are copied here, before the
      // lock is taken.
      auto frame = std::make_shared<const std::string>(data, size);
      Lock lk(l.m);
      if (b->evfWanted) b->frame = std::move(frame);
    }
  } else {
    // Replaces the due time set above, counted from before the failed call.
    b->nextFrameAt = now + kAfterFailure;
  }
  freeFile(file);
  // Plain GP_ERROR counts as no frame this time; other codes go to `failure`, which may reopen the
  // camera or drop the body.
  if (r != GP_OK && r != GP_ERROR) failure(l, b, r);
}

}  // namespace edgp

using namespace edgp;

extern "C" {

EdsError EdsCreateMemoryStream(EdsUInt64 size, EdsStreamRef* out) {
  if (!out) return EDS_ERR_INVALID_PARAMETER;
  auto memory = std::make_shared<std::string>();
  // The size is only a hint: a request for 100 MiB reserves 64, and the string grows when more is
  // written. The length starts at 0.
  memory->reserve(static_cast<std::size_t>(std::min<EdsUInt64>(size, 64u << 20)));
  Layer& l = L();
  Lock lk(l.m);
  Handle* h = newHandle(l, Kind::Stream, nullptr);
  h->memory = std::move(memory);
  *out = h;
  return EDS_ERR_OK;
}

EdsError EdsCreateEvfImageRef(EdsStreamRef stream, EdsEvfImageRef* out) {
  return streamCall(stream, out, [&](Layer& l, Handle& in) -> EdsError {
    if (in.kind != Kind::Stream || !in.memory) return EDS_ERR_INVALID_PARAMETER;
    Handle* h = newHandle(l, Kind::EvfImage, nullptr);
    // Image and stream share one string, so a download into the image is what the stream's pointer
    // and length then show.
    h->memory = in.memory;
    *out = h;
    return EDS_ERR_OK;
  });
}

EdsError EdsDownloadEvfImage(EdsCameraRef ref, EdsEvfImageRef image) {
  Layer& l = L();
  Lock lk(l.m);
  std::shared_ptr<Body> b;
  if (EdsError e = cameraOf(l, ref, true, b)) return e;
  Handle* h = lookup(l, image);
  if (!h) return EDS_ERR_INVALID_HANDLE;
  if (h->kind != Kind::EvfImage) return EDS_ERR_INVALID_PARAMETER;
  // A body without the output setting can never deliver; one that has it but holds no frame yet is
  // merely not ready.
  if (!b->props.count(kEdsPropID_Evf_OutputDevice)) return EDS_ERR_NOT_SUPPORTED;
  if (!b->evfWanted || !b->frame) return EDS_ERR_OBJECT_NOTREADY;
  // The frame stays with the body, so a second call may copy the same one. The assignment may move
  // the buffer: a pointer from EdsGetPointer must be fetched again after each download.
  h->memory->assign(*b->frame);
  return EDS_ERR_OK;
}

EdsError EdsGetPointer(EdsStreamRef stream, EdsVoid** out) {
  return streamCall(stream, out, [&](Layer&, Handle& h) -> EdsError {
    if (h.kind != Kind::Stream || !h.memory) return EDS_ERR_INVALID_PARAMETER;
    *out = h.memory->data();
    return EDS_ERR_OK;
  });
}

EdsError EdsGetLength(EdsStreamRef stream, EdsUInt64* out) {
  return streamCall(stream, out, [&](Layer&, Handle& h) -> EdsError {
    if (h.kind != Kind::Stream) return EDS_ERR_INVALID_PARAMETER;
    if (h.memory) {
      *out = h.memory->size();
      return EDS_ERR_OK;
    }
    // A stream without memory is backed by a file, whose current size is asked of the system.
    struct stat st {};
    if (::fstat(h.fd, &st) != 0) return EDS_ERR_FILE_IO_ERROR;
    *out = static_cast<EdsUInt64>(st.st_size);
    return EDS_ERR_OK;
  });
}

}  // extern "C"
