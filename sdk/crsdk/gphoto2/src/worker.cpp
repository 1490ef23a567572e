/*
 * Runs queued work and a periodic tick on one thread. start() launches loop(), post() appends to
 * queue_ and wakes it, and call() posts and then waits on a state of its own. stop() refuses new
 * work, lets the queue drain and joins. m_ guards the queue and the flags, but is released while
 * work, the tick or the last function runs, so these may use post() and call().
 */
#include "worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace crgp::detail {

Worker& worker() {
  static Worker& w = *new Worker;  // outlives every static that may call it
  return w;
}

void requireWorker(const char* call) {
  if (worker().onThread()) return;
  std::fprintf(stderr, "crsdk gphoto2: %s called off the layer's thread\n", call);
  std::abort();
}

bool Worker::start(std::function<int()> tick) {
  std::lock_guard<std::mutex> g(m_);
  if (running_) return false;
  tick_ = std::move(tick);
  stopping_ = false;
  running_ = true;
  try {
    // std::thread throws when no thread can be created; the flag is then put back so that a later
    // start() can try again.
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    running_ = false;
    return false;
  }
  id_ = thread_.get_id();
  return true;
}

void Worker::stop(const std::function<void()>& last) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_ || stopping_) return;
    stopping_ = true;
    last_ = last;
  }
  cv_.notify_all();
  // Joins without m_, which loop() needs to see stopping_ and drain the queue. running_ and id_
  // stay set until the thread has ended, so onThread() still holds inside `last`.
  thread_.join();
  std::lock_guard<std::mutex> g(m_);
  running_ = false;
  id_ = {};
  tick_ = nullptr;
  last_ = nullptr;
}

bool Worker::running() const {
  std::lock_guard<std::mutex> g(m_);
  return running_ && !stopping_;
}

bool Worker::onThread() const {
  std::lock_guard<std::mutex> g(m_);
  return running_ && std::this_thread::get_id() == id_;
}

bool Worker::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_ || stopping_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
  return true;
}

bool Worker::call(std::function<void()> work, int timeoutMs) {
  if (onThread()) {
    work();
    return true;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the queued lambda because the wait may run out first; a local object would be gone
  // when the work finishes.
  auto done = std::make_shared<Done>();
  bool queued = post([work = std::move(work), done] {
    work();
    {
      std::lock_guard<std::mutex> g(done->m);
      done->done = true;
    }
    done->cv.notify_all();
  });
  if (!queued) return false;
  std::unique_lock<std::mutex> lk(done->m);
  return done->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return done->done; });
}

void Worker::loop() {
#if defined(__SANITIZE_ADDRESS__)
  // libgphoto2 keeps what it allocates in port modules it unloads, where no
  // suppression can name it: this thread's allocations are not leak-checked
  // (the layer's own objects are counted instead, see objects.h).
  __lsan_disable();
#endif
  {
    // start() sets id_ after the thread exists; wait for it.
    std::lock_guard<std::mutex> g(m_);
  }
  int sleepMs = 0;
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock<std::mutex> lk(m_);
      if (queue_.empty() && !stopping_ && sleepMs > 0)
        cv_.wait_for(lk, std::chrono::milliseconds(sleepMs), [&] { return !queue_.empty() || stopping_; });
      // Takes the whole queue at once; what the work posts meanwhile runs in the next batch, after
      // a tick. When stopping, only an empty batch ends the loop.
      batch.swap(queue_);
      if (batch.empty() && stopping_) break;
    }
    for (auto& work : batch) work();
    sleepMs = tick_ ? tick_() : 50;
  }
  std::function<void()> last;
  {
    std::lock_guard<std::mutex> g(m_);
    last = last_;
  }
  if (last) last();
}

}  // namespace crgp::detail
