#pragma once
// A shared value under its own mutex. A holder that leaves by an exception (a fatal error on
// its thread) leaves the value damaged: every later access reports that instead of the value.
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace belvanto {

namespace guarded_detail {
template <typename R>
struct Flat {
  using type = R;
};
template <typename U>
struct Flat<Result<U>> {
  using type = U;
};
}  // namespace guarded_detail

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock. Its result comes back as one flat Result: a body that
  // returns a Result gives that result itself, any other body its value (or nothing). When an
  // earlier holder left abnormally the body does not run and the error is of kind
  // lock_damaged, which a caller that words the damage apart tells by the kind; so a body
  // passes no error of that kind on as its own.
  template <typename Fn, typename R = std::invoke_result_t<Fn, T&>>
  auto with(Fn&& fn) -> Result<typename guarded_detail::Flat<R>::type> {
    std::lock_guard lock(mutex_);
    if (damaged_) return fail(Error(Error::Kind::lock_damaged, 0));
    struct DamageOnUnwind {
      bool& damaged;
      int exceptions = std::uncaught_exceptions();
      ~DamageOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) damaged = true;
      }
    } guard{damaged_};
    if constexpr (std::is_void_v<R>) {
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
