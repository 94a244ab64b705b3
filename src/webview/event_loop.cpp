/*
 * Runs posted steps in FIFO order on the thread that calls run(). post, stop and the state checks
 * may be called from any thread, all under one mutex.
 */
#include "webview/event_loop.h"

#include "webview/request_trace.h"

namespace belvanto::webview {

bool EventLoop::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    steps_.push_back(std::move(step));
  }
  // Notified after the lock is released, so the woken loop does not block at once on the mutex.
  cv_.notify_one();
  return true;
}

void EventLoop::run() {
  BELVANTO_TRACE(name_trace_thread("UI");)
  {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopped_ || !steps_.empty(); });
      // Stop wins over queued steps: they are dropped even if they were posted before stop().
      if (stopped_) {
        steps_.clear();
        return;
      }
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // The step runs without the lock, so it may post further steps.
    step();
  }
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool EventLoop::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  // False before run() starts, since a default thread id matches no thread.
  return thread_ == std::this_thread::get_id();
}

bool EventLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace belvanto::webview
