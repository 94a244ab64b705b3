// What a test prints when it gives up on a shell: the stacks of the threads of the running shell
// and of its guard, each thread's frames named by the functions of the shell's program. The
// built shell, the stand-in backend and a real headless browser as processes.
#include <gtest/gtest.h>

#include <regex>

#include "main_road_support.h"
#include "support/shell_stacks.h"

namespace belvanto::test {
namespace {

using namespace std::chrono_literals;

// The part of the report under the heading of the given role, up to the next heading.
std::string section(const std::string& report, const std::string& role, pid_t pid) {
  const std::string heading = "--- " + role + " " + std::to_string(pid) + ":";
  const auto begin = report.find(heading);
  if (begin == std::string::npos) return {};
  const auto end = report.find("\n--- ", begin + heading.size());
  return report.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

TEST_F(IsolatedRoad, AShellGivenUpOnShowsTheStacksOfItsThreadsAndOfItsGuard) {
  Child child = start_to_result();
  const pid_t shell_pid = static_cast<pid_t>(child.pid());
  // The guard is the shell's child that runs the shell's program.
  pid_t guard = 0;
  for (const auto& line : processes_naming(shell.temp())) {
    const auto pid = static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
    if (read_file("/proc/" + std::to_string(pid) + "/comm") == "belvanto-guard\n") guard = pid;
  }
  ASSERT_NE(guard, 0) << joined(processes_naming(shell.temp()));

  const std::string report = shell_stacks(20s);
  const std::string of_shell = section(report, "shell", shell_pid);
  const std::string of_guard = section(report, "guard", guard);
  ASSERT_FALSE(of_shell.empty()) << report;
  ASSERT_FALSE(of_guard.empty()) << report;
  // The shell's threads each with their frames, the main thread's down to main.
  const std::regex thread_heading("(^|\n)Thread [0-9]+ ");
  EXPECT_GT(std::distance(std::sregex_iterator(of_shell.begin(), of_shell.end(), thread_heading), std::sregex_iterator()),
            1)
      << of_shell;
  // A frame reads "#3  0x... in function (...) at file:line", or without address for a
  // function that the compiler put inline into its caller.
  const auto has_frame_in = [](const std::string& text, const std::string& function) {
    return std::regex_search(text, std::regex("\n#[0-9]+ +(0x[0-9a-f]+ in )?" + function));
  };
  EXPECT_TRUE(has_frame_in(of_shell, "main \\(")) << of_shell;
  // The shell's own frames name their source file and line.
  EXPECT_TRUE(has_frame_in(of_shell, "belvanto::[^\\n]* at [^\\n]+\\.(cpp|h):[0-9]+\\n")) << of_shell;
  EXPECT_TRUE(has_frame_in(of_guard, "belvanto::platform::process_tree::")) << of_guard;
  // Looking did not disturb the shell.
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(shell.eval_until("main", "document.readyState === 'complete'"));
}

}  // namespace
}  // namespace belvanto::test
