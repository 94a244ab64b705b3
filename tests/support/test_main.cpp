#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/helpers.h"
#include "support/shell_stacks.h"
#include "support/wait.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#endif

namespace belvanto::test {

namespace {

#ifndef _WIN32
// The test program's children, those it took over included (the lists of all its threads).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    // Read without streams: a thread that ended meanwhile makes the read fail (ESRCH), which a
    // file stream reports by throwing, and this runs where nothing may throw.
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string list;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) list.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    std::istringstream pids(list);
    for (pid_t pid = 0; pids >> pid;) out.push_back(pid);
  }
  return out;
}

// The test program is the child subreaper of everything it starts: whatever loses its parent
// below it is handed to it, so that it stays in its tree. A runner that kills the tree of a test
// that overran its limit (ctest kills by parent, from the top) finds all of it, and the program
// itself ends all of it when it ends.
void hold_own_tree() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Kills the program's children, takes over what they leave, and so on until none is left (or
// what is left would not end within a few seconds).
void end_own_tree() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    const auto children = own_children();
    if (children.empty()) return;
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    // Only its own children are signalled, each before it is reaped: no number is another's yet.
    for (const pid_t pid : children) {
      while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
}
#else
void hold_own_tree() {}
void end_own_tree() {}
#endif

std::map<std::string, HelperFn>& helper_table() {
  static std::map<std::string, HelperFn> table;
  return table;
}
// Ends the program when one test case runs longer than BELVANTO_TEST_CASE_LIMIT seconds, after
// saying which case it is and what it waits for, and printing where its shells stand (their
// threads' stacks, at most 8 s): a hang then ends before the runner's own limit, which is at
// least 10 s later, and its log tells where it hung.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    const std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
    running_ = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    const std::lock_guard lock(mutex_);
    running_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (!running_ || std::chrono::steady_clock::now() - started_ < limit_) continue;
      std::fprintf(stderr,
                   "[ HANG     ] %s ran longer than its limit of %lld s (BELVANTO_TEST_CASE_LIMIT), %s; the program "
                   "ends here\n",
                   name_.c_str(), static_cast<long long>(limit_.count()), current_wait().c_str());
      std::fflush(stderr);
      report_shell_stacks("the case hung", true);
      std::fflush(stdout);
      std::fflush(stderr);
      end_own_tree();
      std::_Exit(124);
    }
  }

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool running_ = false;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFn fn) { helper_table()[name] = fn; }

}  // namespace belvanto::test

#ifdef _WIN32
// Under Wine the desktop is a process of its own that a program using windows starts and that
// ends a second after its last user: while the tests run, it would end and start again with
// every few test programs, started each time by whichever program came first, a test's own
// children included. This helper is a user of the desktop until its standard input ends, so
// that the run starts the desktop once, before the tests, and keeps it.
BELVANTO_TEST_HELPER(hold_desktop) {
  const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "hold_desktop: no window (error %lu)\n", GetLastError());
    return 1;
  }
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got != 0) {
  }
  DestroyWindow(window);
  return 0;
}
#endif

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--helper") {
    const auto& table = belvanto::test::helper_table();
    const auto it = table.find(argv[2]);
    if (it == table.end()) {
      std::fprintf(stderr, "unknown helper %s\n", argv[2]);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  // A copy of this executable standing in for another program (a backend started under its own
  // name) runs the helper named by BELVANTO_TEST_HELPER with all its arguments.
  if (const char* name = std::getenv("BELVANTO_TEST_HELPER"); name != nullptr && *name != '\0') {
    const auto& table = belvanto::test::helper_table();
    const auto it = table.find(name);
    if (it == table.end()) {
      std::fprintf(stderr, "unknown helper %s\n", name);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 1, argv + argc));
  }
  belvanto::test::hold_own_tree();
  testing::InitGoogleMock(&argc, argv);
  const char* limit = std::getenv("BELVANTO_TEST_CASE_LIMIT");
  const long seconds = limit == nullptr ? 0 : std::strtol(limit, nullptr, 10);
  std::unique_ptr<belvanto::test::Watchdog> watchdog;
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  if (seconds > 0) {
    watchdog = std::make_unique<belvanto::test::Watchdog>(std::chrono::seconds(seconds));
    listeners.Append(watchdog.get());
  }
  const int result = RUN_ALL_TESTS();
  if (watchdog) listeners.Release(watchdog.get());
  belvanto::test::end_own_tree();
  return result;
}
