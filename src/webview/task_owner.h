#pragma once
// The one way work leaves the UI thread: each task runs on a thread of its own that its owner
// (the application) asks to stop and joins before the application's run ends. A task learns of
// the end through its stop token; it then stops quietly, without a report or an exit code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace belvanto::webview {

using TaskBody = std::function<void(std::stop_token)>;

// How soon a waiting task sees a stop. The waits below look at the stop token in slices instead
// of registering a stop callback: the standard library that the Windows build uses can miss the
// wake-up with which a stop ends its callback's run, and the waiter then waits for it forever
// (a shell that never ends).
inline constexpr std::chrono::milliseconds kStopSlice{20};

// Waits on cv, whose mutex lock holds, until ready() is true, a stop is requested or the time
// is over; ready()'s last answer.
template <class Ready>
bool wait_unless_stopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                         std::chrono::milliseconds timeout, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= until) return ready();
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kStopSlice));
  }
  return true;
}

// Sleeps for the time given, or less when a stop is requested; true when the time ran out
// without a stop.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds time);

// One started task as its starter sees it: it can ask this task alone to stop and wait until
// its body has returned. The thread itself is joined by the owner.
class Task {
 public:
  explicit Task(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Asks the task to stop and runs its waker, if it has one.
  void request_stop();
  // What a stop runs on the stopping thread besides the request, for a task that waits on
  // something other than its token (an event of the system): it must end that wait. Run at
  // once when a stop was asked for already. Never run under a lock of the task's body.
  void set_waker(std::function<void()> waker);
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
  std::function<void()> waker_;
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

// A set of worker threads that run posted tasks one after another, in the order they were
// posted: never a thread per task. A worker starts when a task finds every started worker busy,
// up to the bound, and then waits for the next task until the runner stops. A runner may keep
// only a few workers for good: those beyond that number end after they found no task for a
// while, and the runner joins them.
//
// A task that waits long (a backend call may take up to 120 s) holds its worker that long; the
// tasks behind it wait in the queue, never refused, and each starts as soon as a worker is free.
// What must not wait behind another kind of slow work gets a runner of its own (the application
// keeps one for page requests and one for commands), or a bound so large that slow tasks never
// take every worker (the page requests').
class TaskRunner {
 public:
  TaskRunner(std::string name, std::size_t max_workers);
  // Keeps `kept_workers` for good; the others end after `idle` without a task.
  TaskRunner(std::string name, std::size_t max_workers, std::size_t kept_workers, std::chrono::milliseconds idle);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues the body; false when the runner is stopping, or no worker runs and none could be
  // started: the body then never runs. An exception that leaves a body ends that task alone,
  // with its text on standard error. Any thread, never blocks on a task.
  [[nodiscard]] bool post(TaskBody body);
  // Asks every task to stop (through its token); no task is queued any more. The tasks queued
  // already still run, with their token stopped, so that what they hold is given back where it
  // is expected: they return at once. Any thread, never blocks.
  void request_stop();
  bool stop_requested() const;
  // request_stop, then waits until the queue is empty and joins every worker. Never from a task
  // of this runner.
  void stop_and_join();
  // Workers running now; tasks queued and not yet started.
  std::size_t workers() const;
  std::size_t queued() const;
  std::size_t max_workers() const { return max_workers_; }

 private:
  void work(std::list<std::thread>::iterator self);
  void join_retired();  // mutex_ not held

  const std::string name_;
  const std::size_t max_workers_;
  const std::size_t kept_workers_;
  const std::chrono::milliseconds idle_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TaskBody> queue_;
  std::list<std::thread> workers_;
  std::vector<std::thread> retired_;  // workers that ended before the runner, still to join
  std::size_t idle_workers_ = 0;      // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace belvanto::webview
