#pragma once
// What the two test spawners (Child and PipeChild) share below their classes: the started
// process, its output files and the start itself.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#endif

namespace belvanto::test::detail {

// A started child: its exit code once known, and on Windows the process's own handle (closed
// with the child).
struct NativeChild {
  std::optional<int> exit_code;
  std::string start_error;  // why the system did not start it
#ifdef _WIN32
  void* process = nullptr;
  unsigned long pid = 0;
#else
  int pid = -1;
#endif
  NativeChild() = default;
  NativeChild(const NativeChild&) = delete;
  NativeChild& operator=(const NativeChild&) = delete;
  ~NativeChild();
  // The exit code once the process has ended (signals count as 128 + number), or nothing when
  // it still runs after the timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill();
};

// A new file name in the tests' output folder, unique within this run and across runs that
// share the machine (it carries this process's id).
std::filesystem::path output_file(std::string_view suffix);

#ifdef _WIN32
// The file at path, created empty for writing, as a handle a child can inherit.
HANDLE open_inheritable(const std::filesystem::path& path);
// Starts exe with args under the standard handles of si (which the child inherits) and the
// environment block env (the current environment when null). A failed start records exit code -1.
void spawn(NativeChild& native, const std::filesystem::path& exe, const std::vector<std::string>& args,
           STARTUPINFOW& si, DWORD flags, void* env);
#else
// Starts exe with args under the file actions and the environment envp. A failed start records
// exit code -1.
void spawn(NativeChild& native, const std::filesystem::path& exe, const std::vector<std::string>& args,
           const posix_spawn_file_actions_t& actions, char* const envp[]);
#endif

}  // namespace belvanto::test::detail
