/*
 * Formats the outcome of a wait and keeps one process-wide record of the wait in progress for
 * current_wait. WaitScope replaces that record under a single mutex and keeps the record it
 * replaced. Its destructor puts the kept record back, so nested waits on one thread unwind in
 * order.
 */
#include "support/wait.h"

#include <cstdio>
#include <mutex>

#include "support/shell_stacks.h"

namespace belvanto::test {

namespace {

using OpenWait = WaitScope::Open;

std::mutex& wait_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<OpenWait>& open_wait() {
  static std::optional<OpenWait> wait;
  return wait;
}

std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  // Example: 12345 ms becomes "12.3 s".
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

std::string place(const std::source_location& where) {
  std::string file = where.file_name();
  // The last "/tests/" is cut before, so "/src/proj/tests/tcp_test.cpp" becomes
  // "tests/tcp_test.cpp"; other paths stay whole.
  if (const auto at = file.rfind("/tests/"); at != std::string::npos) file = file.substr(at + 1);
  return file + ":" + std::to_string(where.line());
}

}  // namespace

Waited::operator testing::AssertionResult() const {
  if (held_) return testing::AssertionSuccess();
  // Only this conversion, as used inside EXPECT_TRUE or ASSERT_TRUE, prints stacks; reading a
  // Waited as a bool never does.
  report_shell_stacks("a wait " + describe());
  return testing::AssertionFailure() << describe();
}

std::string Waited::describe() const {
  return std::string(held_ ? "held" : "did not hold") + " after " + seconds(used_) + " (limit " + seconds(limit_) +
         ", " + place(where_) + ")";
}

WaitScope::WaitScope(std::source_location where, std::chrono::milliseconds limit) {
  const std::lock_guard lock(wait_mutex());
  // Kept as it is now, with no check on thread or order: waits on two threads that end out of
  // order restore each other's kept records.
  interrupted_ = open_wait();
  open_wait() = OpenWait{where, limit, std::chrono::steady_clock::now()};
}

WaitScope::~WaitScope() {
  const std::lock_guard lock(wait_mutex());
  open_wait() = interrupted_;
}

std::string current_wait() {
  const std::lock_guard lock(wait_mutex());
  const auto& wait = open_wait();
  if (!wait) return "in no wait of the test's own";
  const auto used =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait->since);
  return "waiting at " + place(wait->where) + " for " + seconds(used) + " of its limit of " + seconds(wait->limit);
}

}  // namespace belvanto::test
