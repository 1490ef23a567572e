// Connections: Connect and Disconnect, lost links and bodies that come back.
#include "layer.h"
#include "objects.h"
#include "worker.h"

namespace crgp::detail {

// Returns a shared_ptr copied under m, so the session stays valid for the caller even if
// releaseDevice erases it from the map meanwhile. An unknown handle gives null; a Lost or Closed
// session is still returned, so a caller that cares must check the state.
std::shared_ptr<Session> sessionOf(CrDeviceHandle handle) {
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  auto it = L.sessions.find(handle);
  return it == L.sessions.end() ? nullptr : it->second;
}

// Handle 0 marks a body without a session, so it must match nothing: asking for 0 would otherwise
// return an idle body.
Body* bodyOfSession(CrDeviceHandle handle) {
  for (auto& b : Layer::get().bodies)
    if (handle != 0 && b->session == handle && b->camera) return b.get();
  return nullptr;
}

// Picks the callback under m but calls it after unlocking. m is not recursive, so a callback that
// led back to code taking m on this thread, such as sessionOf, would deadlock. Sessions that are
// Lost or Closed get no call.
void raise(CrDeviceHandle handle, const std::function<void(IDeviceCallback*)>& call) {
  IDeviceCallback* callback = nullptr;
  {
    Layer& L = Layer::get();
    std::lock_guard<std::mutex> g(L.m);
    auto it = L.sessions.find(handle);
    if (it == L.sessions.end() || it->second->state != SessionState::Connected) return;
    callback = it->second->callback;
  }
  if (callback) call(callback);
}

bool isLinkError(int result) {
  switch (result) {
    case GP_ERROR_IO_USB_FIND:
    case GP_ERROR_IO:
    case GP_ERROR_IO_READ:
    case GP_ERROR_IO_WRITE:
    case GP_ERROR_TIMEOUT:
      return true;
    default:
      return false;
  }
}

void afterFailure(Body& body, int result) {
  if (!isLinkError(result)) return;
  // A USB body still on the bus answered late or badly: the link holds.
  if (!body.network && stillListed(body.port)) return;
  // dropBody destroys the body, so the handle is copied out first. Once this function has dropped
  // it, the caller's reference is dead too.
  const CrDeviceHandle handle = body.session;
  dropBody(body);
  if (handle == 0) {
    publishEntries();
    return;
  }
  // Lost before the callback: a caller it wakes sees the session lost.
  Layer& L = Layer::get();
  IDeviceCallback* callback = nullptr;
  {
    std::lock_guard<std::mutex> g(L.m);
    auto it = L.sessions.find(handle);
    // Only a Connected session turns Lost, so one that is already Lost or Closed gets no
    // OnDisconnected.
    if (it != L.sessions.end() && it->second->state == SessionState::Connected) {
      it->second->state = SessionState::Lost;
      callback = it->second->callback;
    }
  }
  publishEntries();
  if (callback) callback->OnDisconnected(CrError_Connect_Disconnected);
}

void reattach(Body& body, Session& session) {
  // Read before m is taken: it talks to the camera, and callers' threads would wait on m for as
  // long as that takes.
  Snapshot snapshot = readSnapshot(body);
  body.session = session.handle;
  {
    Layer& L = Layer::get();
    std::lock_guard<std::mutex> g(L.m);
    session.snapshot = std::move(snapshot);
    // Must precede the raise below, which passes nothing on unless the state is Connected. The
    // frame is cleared so that a picture from before the loss is not kept as the newest.
    session.state = SessionState::Connected;
    session.frame.clear();
  }
  const std::uint32_t version = layerVersion();
  raise(session.handle, [version](IDeviceCallback* cb) { cb->OnConnected(version); });
}

CrError connect(ICrCameraObjectInfo* info, IDeviceCallback* callback, CrDeviceHandle* handle) {
  if (!info || !callback || !handle) return CrError_InvalidParameter;
  Layer& L = Layer::get();
  {
    std::lock_guard<std::mutex> g(L.m);
    if (!L.up) return CrError_NotInitialised;
  }
  const std::string serial = serialOfInfo(info);
  struct Answer {
    std::mutex m;
    CrError error = CrError_Connect_Failed;
    CrDeviceHandle handle = 0;
  };
  // Shared with the job, because the wait ends after kCallWaitMs: a job that finishes later must
  // still find the Answer alive.
  auto answer = std::make_shared<Answer>();
  bool answered = worker().call(
      [answer, serial, callback] {
        Layer& L = Layer::get();
        Body* body = nullptr;
        // A body another program holds was never read, so its serial is empty; it matches an info
        // with an empty id and ends in Busy below. If several bodies match, the last one is taken.
        for (auto& b : L.bodies)
          if (b->serial == serial && (b->camera || b->openResult == GP_ERROR_IO_USB_CLAIM)) body = b.get();
        CrError error = CrError_None;
        if (!body) error = CrError_Connect_Failed;
        else if (!body->camera) error = CrError_Connect_Busy;
        else if (!body->capture) error = CrError_Connect_NotRemote;
        else if (body->session) error = CrError_Connect_Busy;
        if (error != CrError_None) {
          std::lock_guard<std::mutex> g(answer->m);
          answer->error = error;
          return;
        }
        auto session = std::make_shared<Session>();
        session->callback = callback;
        session->serial = serial;
        session->snapshot = readSnapshot(*body);
        char stamp[32];
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::snprintf(stamp, sizeof stamp, "%lld",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        session->stamp = stamp;
        {
          std::lock_guard<std::mutex> g(L.m);
          // Handles start at 1, which leaves 0 free to mean "no session" in Body.
          session->handle = L.nextHandle++;
          L.sessions[session->handle] = session;
        }
        body->session = session->handle;
        body->releaseOpen = false;
        {
          std::lock_guard<std::mutex> g(answer->m);
          answer->error = CrError_None;
          answer->handle = session->handle;
        }
        // OnConnected goes to the worker as a job of its own, posted once the answer is filled in.
        // raise looks the handle up again, so a session closed by then gets no call.
        const std::uint32_t version = layerVersion();
        const CrDeviceHandle h = session->handle;
        (void)worker().post([h, version] { raise(h, [version](IDeviceCallback* cb) { cb->OnConnected(version); }); });
      },
      kCallWaitMs);
  if (!answered) return CrError_Connect_Failed;
  std::lock_guard<std::mutex> g(answer->m);
  if (answer->error == CrError_None) *handle = answer->handle;
  return answer->error;
}

namespace {

// On the thread: the session ends; its body is let go (the next poll opens it
// again for enumeration).
void closeOnThread(CrDeviceHandle handle) {
  auto session = sessionOf(handle);
  if (!session) return;
  if (Body* body = bodyOfSession(handle)) {
    {
      Layer& L = Layer::get();
      std::lock_guard<std::mutex> g(L.m);
      // Set before the drain, so nothing passed to raise while the last events are read reaches a
      // caller that is ending the session.
      session->state = SessionState::Closed;
    }
    drainEvents(*body);
    body->session = 0;
    dropBody(*body);
    publishEntries();
  }
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  session->state = SessionState::Closed;
}

}  // namespace

// The session stays in the map as Closed, so disconnecting twice still succeeds; only
// releaseDevice makes the handle invalid.
CrError disconnect(CrDeviceHandle handle) {
  if (!sessionOf(handle)) return CrError_InvalidHandle;
  return worker().call([handle] { closeOnThread(handle); }, kCallWaitMs) ? CrError_None : CrError_Generic;
}

CrError releaseDevice(CrDeviceHandle handle) {
  if (!sessionOf(handle)) return CrError_InvalidHandle;
  (void)worker().call([handle] { closeOnThread(handle); }, kCallWaitMs);
  Layer& L = Layer::get();
  std::lock_guard<std::mutex> g(L.m);
  // Erased whatever the close came to. A close still running holds its own shared_ptr from
  // sessionOf, so the session is not destroyed under it.
  L.sessions.erase(handle);
  return CrError_None;
}

}  // namespace crgp::detail
