/*
 * Starts a program with pipes on its standard input and output and its standard error in a file,
 * then reads that output with timeouts. start builds the child's environment from the current one
 * plus the EnvChanges, wires up the pipes and hands them to detail::spawn; the parent keeps only
 * its own pipe ends in State. read_line and read_rest both use read_some, which appends the bytes
 * that have arrived to State::buffer, so bytes read but not yet taken carry over between calls.
 * The destructor closes both pipes, kills a child that is still running and deletes the error
 * file.
 */
#include "support/pipe_child.h"

#include <thread>

#include "support/fixtures.h"
#include "support/native_spawn.h"

#ifdef _WIN32
#include <map>

#include "platform/win32/wide.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
// POSIX does not require a header to declare environ, so it is declared here.
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

struct PipeChild::State {
  fs::path err_file;
  std::string buffer;
  // Set once a read finds the end of the output, so later reads return false at once.
  bool output_ended = false;
  detail::NativeChild native;
#ifdef _WIN32
  HANDLE in = nullptr;
  HANDLE out = nullptr;
#else
  int in = -1;
  int out = -1;
#endif
};

namespace {

#ifdef _WIN32
// The current environment with the changes applied, as a sorted UTF-16 block.
std::wstring environment_block(const EnvChanges& changes) {
  struct Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, Less> vars;
  wchar_t* block = GetEnvironmentStringsW();
  // Searching for '=' from position 1 keeps entries whose names begin with '=' whole. The
  // case-insensitive map lets a change to "path" replace "Path", since Windows treats those names
  // as the same.
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[platform::widen(name)] = platform::widen(*value);
    } else {
      vars.erase(platform::widen(name));
    }
  }
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  // The block ends with one extra NUL after the last entry's own.
  out += L'\0';
  return out;
}
#else
std::vector<std::string> environment_list(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    // Each inherited entry whose name a change mentions is dropped, then the set values are
    // appended. Example: with A=0, B=2, C=3 inherited and the changes {A=1, B removed}, the list
    // is C=3, A=1.
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}
#endif

}  // namespace

PipeChild PipeChild::start(const fs::path& exe, const std::vector<std::string>& args, const EnvChanges& env) {
  PipeChild child;
  child.state_ = new State;
  State& s = *child.state_;
  s.err_file = detail::output_file("-pipe.err");
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read = nullptr;
  HANDLE out_write = nullptr;
  CreatePipe(&in_read, &s.in, &sa, 0);
  CreatePipe(&s.out, &out_write, &sa, 0);
  // The pipes are created inheritable so the child gets its ends. The parent's ends must not be
  // inheritable, or the child would hold its own input's write end and never see that input close.
  SetHandleInformation(s.in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(s.out, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = detail::open_inheritable(s.err_file);
  std::wstring block = environment_block(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err;
  // Without a console, as every child of the tests (see child.cpp).
  detail::spawn(s.native, exe, args, si, DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, block.data());
  // The parent closes the child's ends so that the child's exit shows up as the end of the output.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err);
#else
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these ends out of any other child; dup2 onto descriptors 0 and 1 clears the
  // flag on the child's copies. On failure pid stays -1, so started() returns false.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    s.native.exit_code = -1;
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_strings = environment_list(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  detail::spawn(s.native, exe, args, actions, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  s.in = in_pipe[1];
  s.out = out_pipe[0];
  // The tests write to a child that may have ended; that must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
#endif
  return child;
}

PipeChild::PipeChild(PipeChild&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

PipeChild::~PipeChild() {
  if (state_ == nullptr) return;
  // Closing the input first lets a child that waits on it end by itself before it would be killed.
  // A moved-from object has no state and does nothing here.
  close_stdin();
  close_stdout();
  if (running()) {
    kill();
    wait_for(std::chrono::seconds(5));
  }
  std::error_code ec;
  fs::remove(state_->err_file, ec);
  delete state_;
}

bool PipeChild::started() const { return state_->native.pid > 0; }

std::string PipeChild::start_error() const { return state_->native.start_error; }

bool PipeChild::write_stdin(std::string_view bytes) {
#ifdef _WIN32
  if (state_->in == nullptr) return false;
  DWORD written = 0;
  return WriteFile(state_->in, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
#else
  if (state_->in < 0) return false;
  // A short write counts as a failure.
  return ::write(state_->in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
#endif
}

void PipeChild::close_stdin() {
#ifdef _WIN32
  if (state_->in) CloseHandle(state_->in);
  state_->in = nullptr;
#else
  if (state_->in >= 0) ::close(state_->in);
  state_->in = -1;
#endif
}

void PipeChild::close_stdout() {
#ifdef _WIN32
  if (state_->out) CloseHandle(state_->out);
  state_->out = nullptr;
#else
  if (state_->out >= 0) ::close(state_->out);
  state_->out = -1;
#endif
}

bool PipeChild::read_some(std::chrono::milliseconds timeout) {
  if (state_->output_ended) return false;
  char buffer[8192];
#ifdef _WIN32
  if (state_->out == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD available = 0;
    // The pipe is polled every 5 ms because ReadFile would block past the timeout. The peek fails
    // once the child's end is closed and nothing is left to read, which marks the end of the
    // output.
    if (!PeekNamedPipe(state_->out, nullptr, 0, nullptr, &available, nullptr)) {
      state_->output_ended = true;
      return false;
    }
    if (available > 0) break;
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  DWORD got = 0;
  if (!ReadFile(state_->out, buffer, sizeof buffer, &got, nullptr) || got == 0) {
    state_->output_ended = true;
    return false;
  }
  state_->buffer.append(buffer, got);
#else
  if (state_->out < 0) return false;
  pollfd p{state_->out, POLLIN, 0};
  // A timeout returns true with nothing read. A hang-up wakes poll, and read then returns 0, which
  // marks the end of the output.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  const ssize_t got = ::read(state_->out, buffer, sizeof buffer);
  if (got <= 0) {
    state_->output_ended = true;
    return false;
  }
  state_->buffer.append(buffer, static_cast<std::size_t>(got));
#endif
  return true;
}

std::optional<std::string> PipeChild::read_line(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lf = state_->buffer.find('\n');
    // Example: with "ok\nmore" buffered, the call returns "ok\n" and leaves "more". Each further
    // wait is cut down to what remains of the timeout.
    if (lf != std::string::npos) {
      std::string line = state_->buffer.substr(0, lf + 1);
      state_->buffer.erase(0, lf + 1);
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    if (!read_some(std::chrono::duration_cast<std::chrono::milliseconds>(end - now))) return std::nullopt;
  }
}

std::string PipeChild::read_rest(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (!read_some(std::chrono::duration_cast<std::chrono::milliseconds>(end - now))) break;
  }
  // Taking the buffer leaves it empty, so pending() returns nothing afterwards.
  return std::exchange(state_->buffer, std::string());
}

std::string PipeChild::pending() const { return state_->buffer; }

std::optional<int> PipeChild::wait_for(std::chrono::milliseconds timeout) { return state_->native.wait_for(timeout); }

// A zero wait only checks whether the exit code is already known.
bool PipeChild::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void PipeChild::kill() { state_->native.kill(); }

std::uint32_t PipeChild::pid() const { return static_cast<std::uint32_t>(state_->native.pid); }

std::string PipeChild::errors() const { return read_file(state_->err_file); }

fs::path backend_double_executable() {
#ifdef _WIN32
  return build_bin_dir() / "belvanto-backend.exe";
#else
  return build_bin_dir() / "belvanto-backend";
#endif
}

}  // namespace belvanto::test
