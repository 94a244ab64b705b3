#pragma once
// Waiting in tests: a wait polls its condition until it holds or its limit passes. A wait that
// gives up says how long it waited next to its limit and where it waits, and while it runs the
// watchdog of the test program (test_main.cpp) can name it when a test case hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace belvanto::test {

// What a wait found: true when the condition held. It reads as a bool, and in EXPECT_TRUE or
// ASSERT_TRUE a failed wait prints the time used and the limit, and the stacks of the test's
// shells (shell_stacks.h).
class Waited {
 public:
  Waited(bool held, std::chrono::milliseconds used, std::chrono::milliseconds limit, std::source_location where)
      : held_(held), used_(used), limit_(limit), where_(where) {}
  operator bool() const { return held_; }
  operator testing::AssertionResult() const;
  std::string describe() const;

 private:
  bool held_;
  std::chrono::milliseconds used_;
  std::chrono::milliseconds limit_;
  std::source_location where_;
};

// The wait in progress on any thread of this program, for the watchdog: its place and limit.
// The latest wait begun is named; when it ends, the one it interrupted is named again.
class WaitScope {
 public:
  WaitScope(std::source_location where, std::chrono::milliseconds limit);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  struct Open {
    std::source_location where;
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point since;
  };

 private:
  std::optional<Open> interrupted_;
};
// "waiting at file:line for 12.3 s of its limit of 40 s", or "in no wait".
std::string current_wait();

// Polls cond every poll interval until it holds or the limit passes.
template <typename Cond>
Waited wait_until(Cond cond, std::chrono::milliseconds limit,
                  std::source_location where = std::source_location::current(),
                  std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const WaitScope scope(where, limit);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  bool held = false;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      held = true;
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  if (!held) held = cond();
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Waited(held, used, limit, where);
}

}  // namespace belvanto::test
