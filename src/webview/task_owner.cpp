#include "webview/task_owner.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace belvanto::webview {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds time) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, time, [] { return false; });
  return !stop.stop_requested();
}

void Task::wait() {
  std::unique_lock lock(mutex_);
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
  if (stopping_.load()) return nullptr;
  join_finished();
  auto task = std::make_shared<Task>(std::move(name));
  try {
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
    return nullptr;
  }
  return task;
}

void TaskOwner::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_.store(true);
  for (auto& entry : entries_) entry.task->request_stop();
}

bool TaskOwner::stop_requested() const { return stopping_.load(); }

void TaskOwner::stop_and_join() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    for (auto& entry : entries_) entry.task->request_stop();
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
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace belvanto::webview
