#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/elevation.h"

extern char** environ;

namespace belvanto::platform {

namespace {

constexpr const char* kPkexec = "pkexec";
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

// Root runs the program itself; anyone else asks through pkexec, whose refusal (126, 127) is
// the refused consent. The child's end is polled, so that a child left running past the limit
// stays unobserved as on Windows.
ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& arguments,
                         std::chrono::milliseconds timeout) {
  const bool as_root = ::geteuid() == 0;
  std::vector<std::string> words;
  if (!as_root) words.emplace_back(kPkexec);
  words.push_back(program.string());
  words.push_back(arguments);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = as_root ? ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                              : ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (started != 0) return {ElevatedOutcome::not_started, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) {
        const auto code = static_cast<std::uint32_t>(WEXITSTATUS(status));
        if (!as_root && (code == 126 || code == 127)) return {ElevatedOutcome::not_started, 0};
        return {ElevatedOutcome::ended, code};
      }
      // Ended by a signal: the code a shell would report for it.
      if (WIFSIGNALED(status)) return {ElevatedOutcome::ended, 128u + static_cast<std::uint32_t>(WTERMSIG(status))};
      return {ElevatedOutcome::status_unreadable, 0};
    }
    if (ended < 0) return {ElevatedOutcome::status_unreadable, 0};
    if (std::chrono::steady_clock::now() >= deadline) return {ElevatedOutcome::timed_out, 0};
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace belvanto::platform
