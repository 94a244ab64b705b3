/*
 * Runs background work on threads that stop cooperatively. TaskOwner gives each body its own
 * thread and a Task holding a stop token and a done flag. TaskRunner keeps a pool of workers that
 * take bodies from a queue, growing up to a maximum and retiring idle extras after a timeout.
 * Threads of finished tasks and retired workers are joined lazily, on the next spawn or post, or
 * at stop_and_join. Once stopping starts, both refuse new work.
 */
#include "webview/task_owner.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "webview/request_trace.h"

namespace belvanto::webview {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // Sleeps in slices of at most kStopSlice, so a stop is seen within one slice. It returns true
  // only when the whole time passed without a stop; for example, 250 ms with a 100 ms slice sleeps
  // 100, 100 and then 50.
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopSlice));
  }
  return !stop.stop_requested();
}

void Task::request_stop() {
  // The stop is requested before the waker is read. Because set_waker checks the stop under the
  // same mutex, a waker set concurrently is run by one side or the other and never missed.
  stop_.request_stop();
  std::function<void()> waker;
  {
    // A waker set from here on sees the stop and runs at once.
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

void Task::set_waker(std::function<void()> waker) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_.stop_requested()) {
      waker_ = std::move(waker);
      return;
    }
  }
  if (waker) waker();
}

void Task::wait() {
  std::unique_lock lock(mutex_);
  // Returns once the body has returned or thrown; the thread itself is not joined here.
  cv_.wait(lock, [this] { return done_; });
}

bool Task::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Task::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

TaskOwner::~TaskOwner() { stop_and_join(); }

std::shared_ptr<Task> TaskOwner::spawn(std::string name, TaskBody body) {
  std::lock_guard lock(mutex_);
  // A stopping owner spawns nothing and returns nullptr.
  if (stopping_.load()) return nullptr;
  // Threads of finished tasks are joined here, so entries_ holds only running tasks plus those
  // finished since the last spawn.
  join_finished();
  auto task = std::make_shared<Task>(std::move(name));
  try {
    // The thread holds the task, so the task lives until its body ends. Exceptions are printed to
    // stderr, and the task is still marked finished.
    std::thread thread([task, body = std::move(body)] {
      try {
        body(task->stop_.get_token());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", task->name().c_str(), error.what());
      } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", task->name().c_str());
      }
      task->finish();
    });
    entries_.push_back(Entry{task, std::move(thread)});
  } catch (const std::system_error&) {
    // If the thread cannot start, nothing is kept and the caller gets nullptr.
    return nullptr;
  }
  return task;
}

void TaskOwner::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_.store(true);
  // Only asks: threads keep running until their bodies see the token, and nothing is joined.
  for (auto& entry : entries_) entry.task->request_stop();
}

bool TaskOwner::stop_requested() const { return stopping_.load(); }

void TaskOwner::stop_and_join() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    for (auto& entry : entries_) entry.task->request_stop();
    // Entries are taken out under the lock and joined outside it, so a body that calls running()
    // or spawn() during the stop does not deadlock.
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

std::size_t TaskOwner::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry.task->done() ? 0 : 1;
  return count;
}

void TaskOwner::join_finished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->task->done()) {
      // join returns almost at once, since finish() is the thread's last step.
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

TaskRunner::TaskRunner(std::string name, std::size_t max_workers)
    : TaskRunner(std::move(name), max_workers, max_workers, std::chrono::milliseconds::max()) {}

TaskRunner::TaskRunner(std::string name, std::size_t max_workers, std::size_t kept_workers, std::chrono::milliseconds idle)
    : name_(std::move(name)),
      max_workers_(max_workers == 0 ? 1 : max_workers),
      kept_workers_(std::min(kept_workers, max_workers_)),
      idle_(idle) {}

TaskRunner::~TaskRunner() { stop_and_join(); }

bool TaskRunner::post(TaskBody body) {
  // A retired worker still holds the mutex as it leaves work(), so joining under the lock would
  // deadlock. It is joined here first, outside the lock.
  join_retired();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !body) return false;
    queue_.push_back(std::move(body));
    // The idle workers take the queued tasks first; a task left over wakes a new worker.
    if (idle_workers_ < queue_.size() && workers_.size() < max_workers_) {
      // Each worker gets its own list slot so it can erase itself later; list iterators stay valid
      // as other workers come and go. The new thread waits on the mutex until post releases it, so
      // *slot is set before the worker uses it.
      const auto slot = workers_.emplace(workers_.end());
      try {
        *slot = std::thread([this, slot] { work(slot); });
      } catch (const std::system_error&) {
        workers_.erase(slot);
        if (workers_.empty()) {
          // With no worker at all the body would never run, so it is taken back and the post
          // fails.
          queue_.pop_back();
          return false;
        }
        // The workers there are take it in turn.
      }
    }
  }
  changed_.notify_one();
  return true;
}

void TaskRunner::work(std::list<std::thread>::iterator self) {
  BELVANTO_TRACE(name_trace_thread(name_.c_str());)
  for (;;) {
    TaskBody body;
    {
      std::unique_lock lock(mutex_);
      // Counted as idle while waiting, so post knows how many queued bodies need no new worker.
      ++idle_workers_;
      const auto ready = [this] { return stopping_ || !queue_.empty(); };
      if (idle_ == std::chrono::milliseconds::max()) {
        changed_.wait(lock, ready);
      } else {
        for (;;) {
          // One of those kept for good waits for its next task with no clock.
          if (workers_.size() <= kept_workers_) {
            changed_.wait(lock, ready);
            break;
          }
          if (changed_.wait_for(lock, idle_, ready)) break;
          // A worker beyond those kept for good ends after a while without a task; the next
          // post or the runner's stop joins it.
          if (workers_.size() > kept_workers_) {
            --idle_workers_;
            // A thread cannot join itself, so it moves its thread object to retired_ and erases
            // its slot, both under the lock.
            retired_.push_back(std::move(*self));
            workers_.erase(self);
            return;
          }
        }
      }
      --idle_workers_;
      // After a stop, workers still drain the queue, handing each body a stopped token. They end
      // only once the queue is empty.
      if (queue_.empty()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      body(stop_.get_token());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", name_.c_str(), error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown exception\n", name_.c_str());
    }
  }
}

void TaskRunner::join_retired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& worker : retired) {
    if (worker.joinable()) worker.join();
  }
}

void TaskRunner::request_stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker cannot miss it between its check and its wait.
    stopping_ = true;
  }
  stop_.request_stop();
  changed_.notify_all();
}

bool TaskRunner::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TaskRunner::stop_and_join() {
  request_stop();
  // Workers neither start nor retire once the runner stops: the list is final.
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  // Workers that retired before the stop are joined last.
  join_retired();
}

std::size_t TaskRunner::workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t TaskRunner::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace belvanto::webview
