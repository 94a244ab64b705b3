#pragma once
// A shared value under its own mutex. A holder that leaves by an exception (a fatal error on
// its thread) leaves the value damaged: every later access reports that instead of the value.
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace belvanto {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock and returns its result, or an error of kind lock_damaged
  // when an earlier holder left abnormally.
  template <typename Fn>
  auto with(Fn&& fn) -> Result<std::invoke_result_t<Fn, T&>> {
    std::lock_guard lock(mutex_);
    if (damaged_) return fail(Error(Error::Kind::lock_damaged, 0));
    struct DamageOnUnwind {
      bool& damaged;
      int exceptions = std::uncaught_exceptions();
      ~DamageOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) damaged = true;
      }
    } guard{damaged_};
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
      fn(value_);
      return {};
    } else {
      return fn(value_);
    }
  }

  bool damaged() {
    std::lock_guard lock(mutex_);
    return damaged_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool damaged_ = false;
};

}  // namespace belvanto
