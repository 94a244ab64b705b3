// Nothing that the browser or the backend starts outlives the shell, whichever way it ends: also
// not a backend helper that left the backend's process group and session. The test process is
// the child subreaper of the run, so whatever the shell leaves behind is handed to it and found
// by its parent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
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

TEST_P(ProcessTreeTest, NothingOfTheRunOutlivesTheShell) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path helper_file = shell.temp() / "helper.pid";
  shell.set("BELVANTO_DOUBLE_MODE", ("spawn-session-helper:" + helper_file.string()).c_str());
  Child child = start_to_result();
  ASSERT_TRUE(fs::exists(helper_file));
  const pid_t helper = std::stoi(read_file(helper_file));
  ASSERT_TRUE(platform::process_alive(static_cast<std::uint32_t>(helper)));
  // The helper left the shell's session (and with it every group of the run); the shell adopted
  // it when its parent ended.
  EXPECT_NE(::getsid(helper), ::getsid(static_cast<pid_t>(child.pid())));

  switch (GetParam().way) {
    case End::close_button: ASSERT_TRUE(request_close(shell, "main")); break;
    case End::sigterm: ::kill(static_cast<pid_t>(child.pid()), SIGTERM); break;
    case End::sigkill: ::kill(static_cast<pid_t>(child.pid()), SIGKILL); break;
  }
  EXPECT_TRUE(child.wait_for(30s).has_value());
  EXPECT_TRUE(wait_until([&] { return !platform::process_alive(static_cast<std::uint32_t>(helper)); }, 15s));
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
