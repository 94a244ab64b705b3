#include <windows.h>

#include <limits>

#include "platform/handle.h"

namespace belvanto::platform {

void OwnedHandle::reset() {
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = nullptr;
}

bool wait_readable(const OwnedHandle& handle, std::chrono::milliseconds timeout) {
  // Anonymous pipes know no waiting with a time-out: their fill level is looked at in slices.
  constexpr DWORD kSlice = 10;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD available = 0;
    // A writer that went away, or a handle that is no pipe, fails here: the read tells.
    if (!PeekNamedPipe(handle.get(), nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(kSlice);
  }
}

Status write_all(const OwnedHandle& handle, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t rest = bytes.size() - done;
    const DWORD chunk = rest > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(rest);
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data() + done, chunk, &written, nullptr)) return fail_win32(last_error());
    done += written;
  }
  return {};
}

Result<std::size_t> read_some(const OwnedHandle& handle, std::span<char> buffer) {
  const DWORD want = buffer.size() > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                                       : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(handle.get(), buffer.data(), want, &got, nullptr)) {
    const Win32Code code = last_error();
    // The writer closed its end: the end of the data, as on a file.
    if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail_win32(code);
  }
  return static_cast<std::size_t>(got);
}

Result<OwnedHandle> open_scratch_file() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return fail_win32(length == 0 ? last_error() : ERROR_BUFFER_OVERFLOW);
  wchar_t name[MAX_PATH + 1];
  if (GetTempFileNameW(folder, L"blv", 0, name) == 0) return fail_win32(last_error());
  // Shared with nobody, and deleted by the system once the last handle is closed, also when
  // the process ends without closing it.
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const Win32Code code = last_error();
    DeleteFileW(name);
    return fail_win32(code);
  }
  return OwnedHandle(file);
}

Status reserve_file_space(const OwnedHandle& handle, std::uint64_t size) {
  if (size == 0) return {};
  // The file is made that long (the file system takes its room then) and the position goes back
  // to where the next bytes are written.
  LARGE_INTEGER here{};
  LARGE_INTEGER none{};
  if (!SetFilePointerEx(handle.get(), none, &here, FILE_CURRENT)) return fail_win32(last_error());
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (here.QuadPart < end.QuadPart) {
    if (!SetFilePointerEx(handle.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle.get())) {
      const Win32Code code = last_error();
      SetFilePointerEx(handle.get(), here, nullptr, FILE_BEGIN);
      return fail_win32(code);
    }
  }
  if (!SetFilePointerEx(handle.get(), here, nullptr, FILE_BEGIN)) return fail_win32(last_error());
  return {};
}

Status seek_to(const OwnedHandle& handle, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle.get(), to, nullptr, FILE_BEGIN)) return fail_win32(last_error());
  return {};
}

Status flush_to_disk(const OwnedHandle& handle) {
  if (!FlushFileBuffers(handle.get())) return fail_win32(last_error());
  return {};
}

}  // namespace belvanto::platform
