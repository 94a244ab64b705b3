#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/browser_process.h"
#include "platform/env.h"
#include "platform/win32/command_line.h"
#include "platform/win32/create_process.h"

namespace belvanto::platform {

namespace fs = std::filesystem;

struct BrowserProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE to_browser = nullptr;
  HANDLE from_browser = nullptr;
  DWORD pid = 0;
  // Guards the process handle, which is let go once the process ended.
  std::mutex mutex;
};

namespace {

// The C runtime's descriptor inheritance block: a count, one flag byte per descriptor, then one
// handle per descriptor. The browser finds its pipe on C-runtime descriptors 3 and 4.
std::string crt_inheritance_block(HANDLE fd3, HANDLE fd4) {
  constexpr unsigned char kOpen = 0x01;
  constexpr unsigned char kPipe = 0x08;
  const int count = 5;
  const unsigned char flags[5] = {0, 0, 0, kOpen | kPipe, kOpen | kPipe};
  const HANDLE handles[5] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, fd3, fd4};
  std::string block(sizeof(int) + sizeof(flags) + sizeof(handles), '\0');
  std::memcpy(block.data(), &count, sizeof(int));
  std::memcpy(block.data() + sizeof(int), flags, sizeof(flags));
  std::memcpy(block.data() + sizeof(int) + sizeof(flags), handles, sizeof(handles));
  return block;
}

void close_if(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

BrowserProcess::BrowserProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserProcess::~BrowserProcess() {
  if (!impl_) return;
  close_if(impl_->to_browser);
  close_if(impl_->from_browser);
  close_if(impl_->process);
  close_if(impl_->job);  // kill-on-close: ends whatever the browser left running
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const fs::path& exe, const std::vector<std::string>& args,
                                                                const EnvironmentChanges& environment_changes) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE cmd_read = nullptr, cmd_write = nullptr, evt_read = nullptr, evt_write = nullptr;
  if (!CreatePipe(&cmd_read, &cmd_write, &inherit, 0)) return fail_win32(GetLastError());
  if (!CreatePipe(&evt_read, &evt_write, &inherit, 0)) {
    const DWORD err = GetLastError();
    close_if(cmd_read);
    close_if(cmd_write);
    return fail_win32(err);
  }
  SetHandleInformation(cmd_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(evt_read, HANDLE_FLAG_INHERIT, 0);

  auto impl = std::make_unique<Impl>();
  impl->to_browser = cmd_write;
  impl->from_browser = evt_read;
  impl->job = CreateJobObjectW(nullptr, nullptr);
  if (impl->job == nullptr) {
    const DWORD err = GetLastError();
    close_if(cmd_read);
    close_if(evt_write);
    return fail_win32(err);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  std::wstring command = command_line(exe.native(), args);
  std::wstring environment = environment_block(environment_changes);

  std::string block = crt_inheritance_block(cmd_read, evt_write);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  startup.cbReserved2 = static_cast<WORD>(block.size());
  startup.lpReserved2 = reinterpret_cast<LPBYTE>(block.data());
  PROCESS_INFORMATION info{};
  const BOOL started =
      create_process(nullptr, command.data(), TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), &startup, &info);
  const DWORD err = GetLastError();
  close_if(nul);
  close_if(cmd_read);
  close_if(evt_write);
  if (!started) return fail_win32(err);
  AssignProcessToJobObject(impl->job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  impl->process = info.hProcess;
  impl->pid = info.dwProcessId;
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(std::move(impl)));
}

Status BrowserProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(impl_->to_browser, bytes.data(), chunk, &written, nullptr)) return fail_win32(GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::size_t> BrowserProcess::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(impl_->from_browser, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20)), &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail_win32(err);
  }
  return static_cast<std::size_t>(got);
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds timeout, Leftovers) {
  // Waited for in short slices, so that a kill from another thread never waits long for the lock.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSlice);
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->process == nullptr) return true;
      if (WaitForSingleObject(impl_->process, static_cast<DWORD>(slice.count())) == WAIT_OBJECT_0) {
        // The browser's helpers are in its job: none may outlive it. The ended process is let go
        // at once, not when the shell ends.
        if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);
        close_if(impl_->process);
        return true;
      }
    }
    if (left <= std::chrono::milliseconds(0)) return false;
  }
}

void BrowserProcess::kill() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);
  if (impl_->process != nullptr) TerminateProcess(impl_->process, 1);
}

unsigned long BrowserProcess::pid() const { return impl_->pid; }

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> env_path(std::string_view name) {
  auto value = env_get(name);
  if (!value || value->native.empty()) return std::nullopt;
  return fs::path(value->native);
}

// Each folder of the PATH in turn, without the program's own folder or the current folder that
// SearchPathW would look at first.
std::optional<fs::path> on_path(const wchar_t* name) {
  auto value = env_get("PATH");
  if (!value) return std::nullopt;
  const std::wstring& path = value->native;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The default value of "App Paths\msedge.exe", machine-wide first, then the user's; in the
// process's own registry view and then in the other one (the installer may write either).
std::optional<fs::path> registered_app_path(const wchar_t* name) {
  const std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + name;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}}) {
      HKEY opened = nullptr;
      if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) continue;
      // RRF_RT_REG_SZ also takes a REG_EXPAND_SZ value and expands it; asking for REG_EXPAND_SZ
      // without RRF_NOEXPAND is refused (87).
      wchar_t value[MAX_PATH * 2] = {};
      DWORD size = sizeof(value);
      const LSTATUS read = RegGetValueW(opened, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value, &size);
      RegCloseKey(opened);
      if (read != ERROR_SUCCESS) continue;
      std::wstring text(value);
      if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
      if (!text.empty() && is_file(fs::path(text))) return fs::path(text);
    }
  }
  return std::nullopt;
}

}  // namespace

// BELVANTO_BROWSER, the PATH, the App Paths key, then Edge's install folders (the 32-bit and
// 64-bit program folders as a 32-bit process sees them, then a per-user install).
std::optional<fs::path> find_browser_executable() {
  if (auto chosen = env_path("BELVANTO_BROWSER")) return chosen;
  constexpr const wchar_t* kEdge = L"msedge.exe";
  if (auto found = on_path(kEdge)) return found;
  if (auto found = registered_app_path(kEdge)) return found;
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432", "LOCALAPPDATA"}) {
    auto base = env_path(root);
    if (!base) continue;
    const fs::path candidate = *base / "Microsoft" / "Edge" / "Application" / kEdge;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool display_available() { return true; }

bool running_as_root() { return false; }

}  // namespace belvanto::platform
