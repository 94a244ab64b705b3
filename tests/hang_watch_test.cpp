// A test program that its hang watch ends leaves no process of its own behind: whatever it
// started, in every way a process can slip from its parent's hold (a double fork, a session or a
// process group of its own, a child of the shell's process-tree guard), is killed with it. And
// while it runs, all of it stays in its tree, where a runner that kills an overrunning test by
// its tree (as ctest does, by each process's parent) finds it.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/handle.h"
#include "platform/posix/launch.h"
#include "support/child.h"
#include "support/fixtures.h"

extern char** environ;

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;

// Set for the test program that this test starts: where it writes down what it started.
constexpr const char* kStartedVariable = "BELVANTO_TEST_HANG_STARTED";

const std::vector<std::string> kWays = {"child", "double-fork", "new-session", "new-group", "guarded"};

// Starts a process that sleeps for ten minutes, in one way of leaving this program's hold; its
// pid, 0 when it could not be started.
pid_t start_sleeper(const std::string& way) {
  if (way == "guarded") {
    platform::LaunchOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"600"};
    options.tie = platform::ChildTie::shell;
    const auto started = platform::launch_process(options);
    return started ? *started : 0;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  char name[] = "sleep";
  char seconds[] = "600";
  char* const argv[] = {name, seconds, nullptr};
  const bool orphaned = way == "double-fork" || way == "new-session";
  const bool session = way == "new-session";
  const bool group = way == "new-group";
  const pid_t first = ::fork();
  if (first == 0) {
    if (group) ::setpgid(0, 0);
    if (session) ::setsid();
    if (orphaned) {
      const pid_t second = ::fork();
      if (second != 0) ::_exit(second < 0 ? 1 : 0);
    }
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    ::execve("/bin/sleep", argv, environ);
    ::_exit(127);
  }
  ::close(report[1]);
  pid_t pid = 0;
  if (first < 0 || ::read(report[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  ::close(report[0]);
  if (orphaned && first > 0) ::waitpid(first, nullptr, 0);
  return pid;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  for (int step = 0; step < 64 && pid > 1; ++step) {
    pid = parent_of(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

TEST(HangWatch, EndsEverythingTheProgramStarted) {
  if (const char* file = std::getenv(kStartedVariable); file != nullptr && *file != '\0') {
    // The test program under watch: it starts its processes, writes them down and hangs.
    std::string listing;
    for (const auto& way : kWays) listing += way + " " + std::to_string(start_sleeper(way)) + "\n";
    write_file(std::string(file) + ".part", listing);
    fs::rename(std::string(file) + ".part", file);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  TempDir dir;
  const fs::path started_file = dir / "started.txt";
  std::optional<Child> program;
  {
    ScopedEnv started(kStartedVariable, started_file.c_str());
    ScopedEnv limit("BELVANTO_TEST_CASE_LIMIT", "3");
    program.emplace(Child::start(platform::executable_path(), {"--gtest_filter=HangWatch.EndsEverythingTheProgramStarted"}));
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(started_file); }, std::chrono::seconds(30))) << program->errors();
  std::istringstream lines(read_file(started_file));
  std::vector<std::pair<std::string, platform::OwnedHandle>> sleepers;
  std::string way;
  for (pid_t pid = 0; lines >> way >> pid;) {
    ASSERT_NE(pid, 0) << way << " did not start";
    // Held by descriptor, so that a number handed to another process meanwhile cannot pass.
    sleepers.emplace_back(way, platform::OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    ASSERT_TRUE(sleepers.back().second) << way;
    EXPECT_TRUE(descends_from(pid, static_cast<pid_t>(program->pid()))) << way << " left the program's tree";
  }
  ASSERT_EQ(sleepers.size(), kWays.size());

  const auto code = program->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 124);
  EXPECT_NE(program->errors().find("[ HANG     ] HangWatch.EndsEverythingTheProgramStarted"), std::string::npos)
      << program->errors();
  for (const auto& [name, handle] : sleepers) {
    pollfd ended{handle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 15000), 1) << name << " outlived the program";
  }
}

}  // namespace
}  // namespace belvanto::test
#endif
