#pragma once
// The UI thread's loop: steps posted from any thread run one after another, in order, on the
// thread that called run().
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace belvanto::webview {

class EventLoop {
 public:
  // False once the loop has stopped.
  bool post(std::function<void()> step);
  // Runs steps until stop(); steps still queued then are dropped.
  void run();
  void stop();
  bool on_loop_thread() const;
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  bool stopped_ = false;
  std::thread::id thread_;
};

}  // namespace belvanto::webview
