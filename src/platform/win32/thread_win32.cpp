#include "platform/thread.h"

#include <windows.h>

#include <memory>

#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// A plain function with the system's calling convention: the 32-bit build would not accept a
// lambda here.
DWORD WINAPI thread_entry(LPVOID raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->body();
  return 0;
}

void name_thread(HANDLE thread, const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep no name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(thread, widen(name).c_str());
}

}  // namespace

Status run_thread_with_stack(std::size_t stack_bytes, const std::string& name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  // The size is the reservation, not the first commit, so the whole stack is there to grow into.
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, thread_entry, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
  if (!thread) return fail_win32(::GetLastError());
  start.release();  // the thread owns it now
  name_thread(thread, name);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

}  // namespace belvanto::platform
