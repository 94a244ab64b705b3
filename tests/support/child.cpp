/*
 * Starts real processes for tests, with standard input read from the null device and standard
 * output and error written to fresh files in a shared temporary folder, then waits for them, kills
 * them and reads them back. Child owns a heap State that holds the two file paths and a
 * detail::NativeChild; start fills it through the platform's spawn, and every later call goes
 * through NativeChild, which keeps the exit code once it is known. The destructor deletes both
 * files, so output() and errors() must be read before a Child goes away.
 */
#include "support/child.h"

#include <atomic>
#include <sstream>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/fixtures.h"
#include "support/native_spawn.h"

#ifdef _WIN32
#include "platform/win32/command_line.h"
#include "platform/win32/create_process.h"
#include "platform/win32/wide.h"
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

// Held by pointer so that a move hands over the files and the process by copying one pointer; the
// moved-from Child keeps nullptr and its destructor does nothing.
struct Child::State {
  fs::path out_file;
  fs::path err_file;
  detail::NativeChild native;
};

Child Child::start(const fs::path& exe, const std::vector<std::string>& args) {
  Child child;
  child.state_ = new State;
  child.state_->out_file = detail::output_file(".out");
  child.state_->err_file = detail::output_file(".err");
#ifdef _WIN32
  // Opened inheritable so the child gets its own copies of the handles; the parent closes its
  // copies once spawn has returned, whether or not the start succeeded.
  HANDLE out = detail::open_inheritable(child.state_->out_file);
  HANDLE err = detail::open_inheritable(child.state_->err_file);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Standard input reads the null device, so a child that reads input sees end of file instead of
  // waiting.
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  // Without a console: none of the tests' children needs one, and under Wine every console costs
  // a process of its own.
  detail::spawn(child.state_->native, exe, args, si, DETACHED_PROCESS, nullptr);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child before the program starts: descriptors 0, 1 and 2 become the
  // null device and the two output files, which are created or truncated with owner-only rights.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.state_->out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.state_->err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  detail::spawn(child.state_->native, exe, args, actions, environ);
  posix_spawn_file_actions_destroy(&actions);
#endif
  return child;
}

Child Child::helper(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--helper", name};
  all.insert(all.end(), args.begin(), args.end());
  return start(platform::executable_path(), all);
}

Child::Child(Child&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Child::~Child() {
  if (state_ == nullptr) return;
  // A child still running is killed and given up to five seconds to end before its files are
  // removed; removal errors are dropped through the error_code overload.
  if (running()) {
    kill();
    wait_for(std::chrono::seconds(5));
  }
  std::error_code ec;
  fs::remove(state_->out_file, ec);
  fs::remove(state_->err_file, ec);
  delete state_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) { return state_->native.wait_for(timeout); }

// A zero timeout checks only once, so running() does not block; a child that failed to start has
// exit code -1 and counts as not running.
bool Child::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void Child::kill() { state_->native.kill(); }

unsigned long Child::pid() const { return static_cast<unsigned long>(state_->native.pid); }

std::string Child::output() const { return read_file(state_->out_file); }
// A child the system did not start says why in front of its (empty) error output.
std::string Child::errors() const {
  const std::string& start_error = state_->native.start_error;
  std::string text = start_error.empty() ? std::string() : "(not started: " + start_error + ")\n";
  return text + read_file(state_->err_file);
}

namespace detail {

fs::path output_file(std::string_view suffix) {
  // Made once per process, and the folder is shared by all test processes.
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / "belvanto-test-output";
    fs::create_directories(p);
    return p;
  }();
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const unsigned long self = GetCurrentProcessId();
#else
  const unsigned long self = static_cast<unsigned long>(getpid());
#endif
  // The process id plus a counter keeps names apart across concurrent test processes and calls:
  // process 4242 asking for ".out" and then ".err" gets 4242-0.out and then 4242-1.err.
  return folder / (std::to_string(self) + "-" + std::to_string(counter++) + std::string(suffix));
}

#ifdef _WIN32
HANDLE open_inheritable(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void spawn(NativeChild& native, const fs::path& exe, const std::vector<std::string>& args, STARTUPINFOW& si,
           DWORD flags, void* env) {
  std::vector<std::wstring> wide_args;
  for (const auto& a : args) wide_args.push_back(platform::widen(a));
  std::wstring cmd = platform::command_line(exe.native(), wide_args);
  PROCESS_INFORMATION pi{};
  // The shell's own start, which tries again where Wine's process start fails now and then.
  if (platform::create_process(exe.c_str(), cmd.data(), TRUE, flags, env, &si, &pi)) {
    // Only the process handle is kept; the thread handle is closed at once.
    CloseHandle(pi.hThread);
    native.process = pi.hProcess;
    native.pid = pi.dwProcessId;
  } else {
    // A failed start records the system's message and exit code -1, so wait_for answers at once
    // and errors() reports why.
    native.start_error = platform::win32_text(GetLastError());
    native.exit_code = -1;
  }
}
#else
void spawn(NativeChild& native, const fs::path& exe, const std::vector<std::string>& args,
           const posix_spawn_file_actions_t& actions, char* const envp[]) {
  // argv[0] is the executable path; the pointers point into all, which outlives the posix_spawn
  // call, and the list ends with nullptr.
  std::vector<std::string> all{exe.native()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp); rc == 0) {
    native.pid = pid;
  } else {
    // posix_spawn returns its error number instead of setting errno, so the text comes from rc.
    native.start_error = std::strerror(rc);
    native.exit_code = -1;
  }
}
#endif

NativeChild::~NativeChild() {
#ifdef _WIN32
  if (process) CloseHandle(process);
#endif
}

std::optional<int> NativeChild::wait_for(std::chrono::milliseconds timeout) {
  // A known exit code is returned again, because a POSIX child can be reaped only once and a later
  // waitpid would no longer find it.
  if (exit_code) return exit_code;
#ifdef _WIN32
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_code = static_cast<int>(code);
#else
  // Polls with WNOHANG every 5 ms until the deadline. An exit with status 3 gives 3; death by
  // SIGKILL (signal 9) gives 128 + 9 = 137, the same code TerminateProcess is given below, so a
  // kill reads alike on both platforms.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
  return exit_code;
}

void NativeChild::kill() {
  // Once the exit code is known the process has been reaped, so its pid is not signalled again.
  if (exit_code) return;
#ifdef _WIN32
  if (process) TerminateProcess(process, 137);
#else
  if (pid > 0) ::kill(pid, SIGKILL);
#endif
}

}  // namespace detail

#ifndef _WIN32
int parent_of(int pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The last ')' ends the command name, which may itself hold blanks or ')'; the state letter and
  // the parent id follow after ") ". A text with no ')' or nothing after it gives 0, and so does a
  // failed read of the fields.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}
#endif

RunResult run_process(const fs::path& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Child child = Child::start(exe, args);
  RunResult result;
  const auto code = child.wait_for(timeout);
  // On timeout the child is killed and given five seconds so that its output files are complete
  // before they are read; exit_code stays -1 and timed_out is set.
  if (!code) {
    result.timed_out = true;
    child.kill();
    child.wait_for(std::chrono::seconds(5));
  } else {
    result.exit_code = *code;
  }
  result.out = child.output();
  result.err = child.errors();
  return result;
}

}  // namespace belvanto::test
