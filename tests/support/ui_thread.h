#pragma once
// The UI thread of the in-process fake applications: runs posted steps one after another in the
// order they came, until it is destroyed (steps already posted still run).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace belvanto::test {

class UiThread {
 public:
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // False once the thread is stopping: the step is dropped.
  bool post(std::function<void()> step);
  bool current() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs every step posted so far and waits for it (at once when called on the thread).
  void drain();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace belvanto::test
