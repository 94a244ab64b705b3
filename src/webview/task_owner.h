#pragma once
// The one way work leaves the UI thread: each task runs on a thread of its own that its owner
// (the application) asks to stop and joins before the application's run ends. A task learns of
// the end through its stop token; it then stops quietly, without a report or an exit code.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace belvanto::webview {

using TaskBody = std::function<void(std::stop_token)>;

// Sleeps for the time given, or less when a stop is requested; true when the time ran out
// without a stop.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds time);

// One started task as its starter sees it: it can ask this task alone to stop and wait until
// its body has returned. The thread itself is joined by the owner.
class Task {
 public:
  explicit Task(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void request_stop() { stop_.request_stop(); }
  // Until the body returned; never from the task itself.
  void wait();
  bool done() const;

 private:
  friend class TaskOwner;
  void finish();
  const std::string name_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

class TaskOwner {
 public:
  TaskOwner() = default;
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Starts the body on a new thread. Nothing when the owner is stopping or no thread could
  // be started: the body then never runs. An exception that leaves the body ends the task
  // alone, with its text on standard error.
  [[nodiscard]] std::shared_ptr<Task> spawn(std::string name, TaskBody body);
  // Asks every task to stop; no task starts any more. Any thread, never blocks.
  void request_stop();
  bool stop_requested() const;
  // Asks every task to stop and joins every thread. Never from a task of this owner.
  void stop_and_join();
  // Tasks whose body has not returned yet.
  std::size_t running() const;

 private:
  struct Entry {
    std::shared_ptr<Task> task;
    std::thread thread;
  };
  void join_finished();  // mutex_ held

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::atomic<bool> stopping_{false};
};

}  // namespace belvanto::webview
