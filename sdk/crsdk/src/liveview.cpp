// Live view: frame information and frames.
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

// Tells callers how large a live view buffer must be and fills it with the newest frame. The size
// comes from the body's frame source, and the image call copies a frame only if it is newer than
// the last one that session received. Both need a connected session on a plugged body.
CrError Simulator::liveViewInfo(CrDeviceHandle handle, CrImageInfo* info) {
  return connectedCall("GetLiveViewImageInfo", handle, info != nullptr,
                       [&](Session&, Body& b) -> CrError {
    if (!b.frames) return CrError_NotSupported;
    info->SetBufferSize(static_cast<std::uint32_t>(b.frames->maxBytes()));
    return CrError_None;
  });
}

// Repeats handleCall's steps by hand because its work would run under m_, while encoding has to
// happen outside it.
CrError Simulator::liveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) {
  static const char* const kCall = "GetLiveViewImage";
  accounting_.countCall(kCall);
  if (auto f = faults_.take(kCall)) return *f;
  if (!block || !block->GetData() || block->GetSize() == 0) return CrError_InvalidParameter;
  HandleCall call{*this, handle, false};
  {
    std::lock_guard<std::mutex> g(m_);
    if (CrError e = enterLocked(handle, false, nullptr)) return e;
    call.entered = true;
  }
  slowDown(kCall);
  // Looks the session up again each time the lock is taken: the body may
  // leave while a frame is being encoded.
  auto connected = [&](Session*& s, Body*& b) -> CrError {
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return CrError_InvalidHandle;
    s = &it->second;
    b = bodyByIdLocked(s->bodyId);
    if (s->state != SessionState::Connected || !b || !b->plugged) return CrError_Connect_Disconnected;
    return CrError_None;
  };
  std::shared_ptr<sim::LiveFrames> frames;
  sim::LiveClock::time_point since;
  {
    std::lock_guard<std::mutex> g(m_);
    Session* s = nullptr;
    Body* b = nullptr;
    if (CrError e = connected(s, b)) return e;
    if (!b->frames) return CrError_NotSupported;
    // The shared pointer keeps the frame source alive while the lock is free, even if the body
    // drops it.
    frames = b->frames;
    since = s->liveSince;
  }
  // Encoded without the lock, so callbacks keep flowing meanwhile.
  auto frame = frames->newest(since, sim::liveNow());
  std::lock_guard<std::mutex> g(m_);
  Session* s = nullptr;
  Body* b = nullptr;
  if (CrError e = connected(s, b)) return e;
  // With 7 as the last frame delivered, a newest frame of 7 is refused and 8 is copied. A new
  // connection starts again from 0.
  if (!frame || frame->number <= s->lastLiveFrame) return CrError_Api_NoNewFrame;
  // Guards the copy below. lastLiveFrame is not advanced, so a retry with a larger buffer can
  // still get this frame.
  if (frame->jpeg->size() > block->GetSize()) return CrError_InvalidParameter;
  std::memcpy(block->GetData(), frame->jpeg->data(), frame->jpeg->size());
  block->SetImage(block->GetData(), static_cast<std::uint32_t>(frame->jpeg->size()),
                  static_cast<std::uint32_t>(frame->number));
  s->lastLiveFrame = frame->number;
  return CrError_None;
}

}  // namespace crsim::detail
