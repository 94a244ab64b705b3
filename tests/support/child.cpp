#include "support/child.h"

#include <atomic>

#include "platform/fs.h"
#include "support/fixtures.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

struct Child::State {
  fs::path out_file;
  fs::path err_file;
  detail::NativeChild native;
};

namespace {

fs::path output_folder() {
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / "belvanto-test-output";
    fs::create_directories(p);
    return p;
  }();
  return folder;
}

fs::path unique_output_file(const char* suffix) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const unsigned long self = GetCurrentProcessId();
#else
  const unsigned long self = static_cast<unsigned long>(getpid());
#endif
  return output_folder() / (std::to_string(self) + "-" + std::to_string(counter++) + suffix);
}

#ifdef _WIN32
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(c);
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

HANDLE open_inheritable(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

Child Child::start(const fs::path& exe, const std::vector<std::string>& args) {
  Child child;
  child.state_ = new State;
  child.state_->out_file = unique_output_file(".out");
  child.state_->err_file = unique_output_file(".err");
#ifdef _WIN32
  std::wstring cmd = quote_argument(exe.native());
  for (const auto& a : args) cmd += L" " + quote_argument(platform::widen(a));
  HANDLE out = open_inheritable(child.state_->out_file);
  HANDLE err = open_inheritable(child.state_->err_file);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  if (ok) {
    CloseHandle(pi.hThread);
    child.state_->native.process = pi.hProcess;
    child.state_->native.pid = pi.dwProcessId;
  } else {
    child.state_->native.exit_code = -1;
  }
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.state_->out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.state_->err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{exe.native()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    child.state_->native.pid = pid;
  } else {
    child.state_->native.exit_code = -1;
  }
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

bool Child::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void Child::kill() { state_->native.kill(); }

unsigned long Child::pid() const { return static_cast<unsigned long>(state_->native.pid); }

std::string Child::output() const { return read_file(state_->out_file); }
std::string Child::errors() const { return read_file(state_->err_file); }

namespace detail {

NativeChild::~NativeChild() {
#ifdef _WIN32
  if (process) CloseHandle(process);
#endif
}

std::optional<int> NativeChild::wait_for(std::chrono::milliseconds timeout) {
  if (exit_code) return exit_code;
#ifdef _WIN32
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_code = static_cast<int>(code);
#else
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
  if (exit_code) return;
#ifdef _WIN32
  if (process) TerminateProcess(process, 137);
#else
  if (pid > 0) ::kill(pid, SIGKILL);
#endif
}

}  // namespace detail

RunResult run_process(const fs::path& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Child child = Child::start(exe, args);
  RunResult result;
  const auto code = child.wait_for(timeout);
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
