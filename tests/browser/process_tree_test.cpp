// Nothing that the browser or the backend starts outlives the shell, whichever way it ends: also
// not a backend helper that runs with an environment of its own, lost its parent, or left the
// backend's process group or session. The test process is the child subreaper of the run, so
// whatever the shell leaves behind is handed to it and found by its parent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "main_road_support.h"
#include "platform/process.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Live children of this process that it did not start as the shell (zombies are reaped).
std::vector<std::string> handed_over(pid_t shell) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(shell)) continue;
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    if (state == 'Z') {
      ::waitpid(std::stoi(pid), nullptr, WNOHANG);
      continue;
    }
    found.push_back(pid + " " + read_file(it->path() / "cmdline").substr(0, 80));
  }
  return found;
}

enum class End { close_button, sigterm, sigkill };

struct EndCase {
  const char* name;
  End way;
};

class ProcessTreeTest : public IsolatedRoad, public testing::WithParamInterface<EndCase> {};

// The backend's helpers, each as its way of escaping and its pid.
std::vector<std::pair<std::string, pid_t>> helpers_in(const fs::path& file) {
  std::vector<std::pair<std::string, pid_t>> out;
  std::istringstream lines(read_file(file));
  std::string way;
  for (pid_t pid = 0; lines >> way >> pid;) out.emplace_back(way, pid);
  return out;
}

TEST_P(ProcessTreeTest, NothingOfTheRunOutlivesTheShell) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path helpers_file = shell.temp() / "helpers.txt";
  shell.set("BELVANTO_DOUBLE_MODE", ("spawn-helpers:" + helpers_file.string()).c_str());
  Child child = start_to_result();
  ASSERT_TRUE(fs::exists(helpers_file));
  const auto helpers = helpers_in(helpers_file);
  ASSERT_EQ(helpers.size(), 4u) << read_file(helpers_file);
  // Held by descriptor, so that a number handed to another process meanwhile cannot pass for one.
  std::vector<platform::OwnedHandle> held;
  for (const auto& [way, pid] : helpers) {
    held.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(held.back()) << way;
    // None carries anything of the shell's environment.
    EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(pid) / "environ"),
              std::string("BELVANTO_HELPER=") + way + std::string("\0PATH=/usr/bin:/bin\0", 20));
  }
  const auto pid_of = [&](const std::string& way) {
    for (const auto& [name, pid] : helpers) {
      if (name == way) return pid;
    }
    return pid_t{0};
  };
  // The new session's helper left every group and the session of the run.
  EXPECT_NE(::getsid(pid_of("new-session")), ::getsid(static_cast<pid_t>(child.pid())));
  EXPECT_EQ(::getpgid(pid_of("new-group")), pid_of("new-group"));

  switch (GetParam().way) {
    case End::close_button: ASSERT_TRUE(request_close(shell, "main")); break;
    case End::sigterm: ::kill(static_cast<pid_t>(child.pid()), SIGTERM); break;
    case End::sigkill: ::kill(static_cast<pid_t>(child.pid()), SIGKILL); break;
  }
  EXPECT_TRUE(child.wait_for(30s).has_value());
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    pollfd ended{held[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 15000), 1) << helpers[i].first << " " << helpers[i].second << " lives on";
  }
  EXPECT_TRUE(wait_until([&] { return handed_over(static_cast<pid_t>(child.pid())).empty(); }, 15s))
      << joined(handed_over(static_cast<pid_t>(child.pid())));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessTreeTest,
                         testing::Values(EndCase{"CloseButton", End::close_button}, EndCase{"Sigterm", End::sigterm},
                                         EndCase{"Sigkill", End::sigkill}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard's times of sleep of its own accord and of being made to yield.
long long switches_of(pid_t pid) {
  long long sum = -1;
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      sum = (sum < 0 ? 0 : sum) + std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

// While the shell lives, its guard watches nothing of the machine: it sleeps until the shell
// ends (a guard that looked at every process ten times a second woke ten times a second).
TEST_F(IsolatedRoad, TheGuardSleepsWhileTheShellLives) {
  Child child = start_to_result();
  const pid_t shell_pid = static_cast<pid_t>(child.pid());
  pid_t guard = 0;
  for (const pid_t pid : children_of(shell_pid)) {
    if (read_file(fs::path("/proc") / std::to_string(pid) / "comm") == "belvanto-guard\n") guard = pid;
  }
  ASSERT_NE(guard, 0);
  const long long at_rest = switches_of(guard);
  ASSERT_GE(at_rest, 0);
  std::this_thread::sleep_for(3s);
  EXPECT_LE(switches_of(guard) - at_rest, 1);
  EXPECT_TRUE(child.running());

  ::kill(shell_pid, SIGKILL);
  EXPECT_TRUE(child.wait_for(30s).has_value());
  EXPECT_TRUE(wait_until([&] { return !platform::process_alive(static_cast<std::uint32_t>(guard)); }, 15s));
}

}  // namespace
}  // namespace belvanto::test
