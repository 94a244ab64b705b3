/*
 * Runs posted steps on a single worker thread in the order posted, sharing one mutex and condition
 * variable with the posting threads. The destructor sets stopping_ and joins, and the loop exits
 * only once the queue is empty.
 */
#include "support/ui_thread.h"

#include <future>

namespace belvanto::test {

UiThread::UiThread() : thread_([this] { loop(); }) {}

UiThread::~UiThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool UiThread::post(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    steps_.push_back(std::move(step));
  }
  cv_.notify_all();
  return true;
}

void UiThread::drain() {
  if (current()) return;
  std::promise<void> done;
  auto future = done.get_future();
  // done lives on this stack, so the wait is required. Once stopping, post refuses the step and
  // drain returns at once. Running on the thread itself would deadlock, hence the current() check
  // above.
  if (post([&done] { done.set_value(); })) future.wait();
}

void UiThread::loop() {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
      // The queue is empty here only when stopping_ is set, so steps queued before the stop still
      // run.
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    step();
  }
}

}  // namespace belvanto::test
