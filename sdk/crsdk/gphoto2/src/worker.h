// The layer's one thread. libgphoto2 has no locking and keeps global state,
// so every libgphoto2 call of the process runs here: callers queue work and
// wait for it with a bound, and the SDK's callbacks are raised from here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace crgp::detail {

class Worker {
 public:
  // `tick` runs between batches of queued work and returns how long the
  // thread may sleep (ms) before the next tick when nothing is queued.
  bool start(std::function<int()> tick);
  // Runs `last` on the thread after the queued work, then ends the thread.
  void stop(const std::function<void()>& last);
  bool running() const;
  bool onThread() const;

  // Runs `work` on the thread and waits up to `timeoutMs` for it. False when
  // the thread is not running or the wait ran out (the work still runs,
  // later: it must own what it uses). On the thread itself it runs at once.
  bool call(std::function<void()> work, int timeoutMs);
  // Queues `work` without waiting.
  bool post(std::function<void()> work);

 private:
  void loop();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::function<int()> tick_;
  std::function<void()> last_;
  std::thread thread_;
  std::thread::id id_;
  bool running_ = false;
  bool stopping_ = false;
};

Worker& worker();

// Aborts the process unless the caller is the layer's thread: every
// libgphoto2 call goes through it (ThreadSanitizer cannot see inside
// libgphoto2, so the rule is checked here).
void requireWorker(const char* call);

}  // namespace crgp::detail

// Wraps one libgphoto2 call: `GP(gp_camera_exit(camera, ctx))`.
#define GP(call) (::crgp::detail::requireWorker(#call), (call))
