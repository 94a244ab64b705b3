#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/child_run.h"
#include "platform/posix/errno_map.h"

extern char** environ;

namespace belvanto::platform {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

std::vector<std::string> environment_with(const ChildRunRequest& request) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    entries.emplace(entry.substr(0, entry.find('=')), entry);
  }
  for (const auto& [name, value] : request.environment_changes) {
    if (value) {
      entries[name] = name + "=" + *value;
    } else {
      entries.erase(name);
    }
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  return out;
}

std::uint32_t code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return static_cast<std::uint32_t>(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Result<ChildRunEnd> run_child_and_wait(const ChildRunRequest& request, std::chrono::milliseconds limit) {
  std::vector<std::string> args{request.program.native()};
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = environment_with(request);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions spawn;
  for (int fd : {0, 1, 2}) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", flags, 0) != 0) {
      return fail_win32(kErrorNotEnoughMemory);
    }
  }
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, request.program.c_str(), &spawn.actions, nullptr, argv.data(), envp.data());
  if (err != 0) return fail_win32(win32_from_errno(err));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return ChildRunEnd{false, code_of(status)};
    if (got < 0 && errno != EINTR) return fail_win32(last_error());
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ChildRunEnd{true, 0};
}

}  // namespace belvanto::platform
