#pragma once
// Real child processes for the process tests: the built shell, the stand-in backend, or this
// test executable in helper mode. The child inherits the current environment.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace belvanto::test {

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts exe with args; standard output and error go to files that output()/errors() read.
  static Child start(const std::filesystem::path& exe, const std::vector<std::string>& args);
  // Starts this test executable as "--helper name args...".
  static Child helper(const std::string& name, const std::vector<std::string>& args = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // The exit code, or nothing when the child still runs after the timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill();
  bool running();
  unsigned long pid() const;
  std::string output() const;
  std::string errors() const;  // begins with why the system did not start it, if it did not

 private:
  Child() = default;
  struct State;
  State* state_ = nullptr;
};

// The first line of a child's output, without the line end of either platform.
inline std::string first_line(const std::string& out) { return out.substr(0, out.find_first_of("\r\n")); }

#ifndef _WIN32
// The parent of a process from /proc/<pid>/stat (the name in brackets may hold blanks): 0 when
// unknown.
int parent_of(int pid);
#endif

RunResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace belvanto::test
