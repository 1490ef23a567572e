// Live view: the thread pulls preview frames between event waits while a
// caller watches, and keeps the newest; callers copy it out.
#include <algorithm>
#include <cstring>

#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

namespace {

constexpr std::uint32_t kMinBuffer = 1u << 20;
// Pulls failed in a row before a caller hears of it.
constexpr int kFailingPulls = 3;

}  // namespace

void pullFrame(Body& body) {
  Layer& L = Layer::get();
  const CrDeviceHandle handle = body.session;
  CameraFile* file = makePlainFile();
  if (!file) return;
  noteImageCall();
  const int r = GP(gp_camera_capture_preview(body.camera, file, L.ctx));
  std::string bytes;
  if (r >= GP_OK) {
    const char* data = nullptr;
    unsigned long size = 0;
    if (GP(gp_file_get_data_and_size(file, &data, &size)) >= GP_OK && data) bytes.assign(data, size);
  }
  dropFile(file);
  if (r < GP_OK && isLinkError(r)) {
    afterFailure(body, r);
    return;
  }
  auto s = sessionOf(handle);
  if (!s) return;
  std::lock_guard<std::mutex> g(L.m);
  if (r < GP_OK || bytes.empty()) {
    ++s->pullFailures;
    // A body that never gave a frame has no live view.
    if (s->frameNo == 0 || r == GP_ERROR_NOT_SUPPORTED) s->liveViewRefused = true;
    return;
  }
  s->pullFailures = 0;
  // libgphoto2 gives no frame number: a frame is new when its bytes differ.
  if (bytes != s->frame) {
    s->frame = std::move(bytes);
    ++s->frameNo;
  }
}

CrError liveViewInfo(CrDeviceHandle handle, CrImageInfo* info) {
  if (!info) return CrError_InvalidParameter;
  auto s = sessionOf(handle);
  if (!s) return CrError_InvalidHandle;
  Layer& L = Layer::get();
  std::unique_lock<std::mutex> lk(L.m);
  if (s->state != SessionState::Connected) return CrError_Connect_Disconnected;
  if (s->liveViewRefused) return CrError_NotSupported;
  if (s->frameNo == 0) {
    // The first frame tells whether the body has live view at all.
    lk.unlock();
    (void)worker().call(
        [handle] {
          if (Body* body = bodyOfSession(handle)) pullFrame(*body);
        },
        kCallWaitMs);
    lk.lock();
    if (s->state != SessionState::Connected) return CrError_Connect_Disconnected;
    if (s->liveViewRefused) return CrError_NotSupported;
  }
  info->SetBufferSize(std::max<std::uint32_t>(kMinBuffer, static_cast<std::uint32_t>(s->frame.size() * 2)));
  return CrError_None;
}

CrError liveViewImage(CrDeviceHandle handle, CrImageDataBlock* block) {
  if (!block || !block->GetData()) return CrError_InvalidParameter;
  auto s = sessionOf(handle);
  if (!s) return CrError_InvalidHandle;
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  if (s->state != SessionState::Connected) return CrError_Connect_Disconnected;
  if (s->liveViewRefused) return CrError_NotSupported;
  s->liveViewAsked = std::chrono::steady_clock::now();
  if (s->pullFailures >= kFailingPulls) return CrError_Generic;
  if (s->frame.empty() || s->frameNo == s->frameGiven) return CrError_Api_NoNewFrame;
  if (block->GetSize() < s->frame.size()) return CrError_InvalidParameter;
  std::memcpy(block->GetData(), s->frame.data(), s->frame.size());
  block->SetImage(block->GetData(), static_cast<std::uint32_t>(s->frame.size()), s->frameNo);
  s->frameGiven = s->frameNo;
  return CrError_None;
}

}  // namespace crgp::detail
