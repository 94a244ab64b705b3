#pragma once
// An event that happens at most once, and the one callback told of it: a callback given after
// the event runs at once, on the thread that gives it; one given before runs on the thread that
// fires the event, outside the lock.
#include <functional>
#include <mutex>

namespace belvanto {

class OnceEvent {
 public:
  // Keeps the callback for the event (replacing one kept before), or runs it now when the event
  // has happened.
  void on(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        callback_ = std::move(callback);
        return;
      }
    }
    if (callback) callback();
  }
  // The event happens: the kept callback runs, once. False when it had happened before.
  bool fire() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      fired_ = true;
      callback = std::move(callback_);
    }
    if (callback) callback();
    return true;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> callback_;
  bool fired_ = false;
};

}  // namespace belvanto
