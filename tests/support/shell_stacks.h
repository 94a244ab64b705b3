#pragma once
// Where a shell stood when a test gave up on it: the stacks of every thread of each shell the
// test program started and of its guard, as gdb prints them. A wait that did not hold in a
// check, a script the shell never answered and the hang watchdog print them.
#include <chrono>
#include <filesystem>
#include <string>

namespace belvanto::test {

// A folder whose processes count as the test's shells as well, also when they have left the
// test program's tree (a relaunched shell): a shell's environment names it. Noted for the life
// of the object.
class ShellFolderNote {
 public:
  explicit ShellFolderNote(std::filesystem::path folder);
  ~ShellFolderNote();
  ShellFolderNote(const ShellFolderNote&) = delete;
  ShellFolderNote& operator=(const ShellFolderNote&) = delete;

 private:
  std::filesystem::path folder_;
};

// The stacks of the shells and guards there are now, each headed by its pid and role; empty
// when there is none (and always on Windows). Asking all of them takes at most `limit`.
std::string shell_stacks(std::chrono::milliseconds limit);

// Prints the stacks to the error output under a line that says why, once per test case (what
// gives up after the first is mostly its consequence); `always` prints them again (the
// watchdog, before the program ends).
void report_shell_stacks(const std::string& why, bool always = false);

}  // namespace belvanto::test
