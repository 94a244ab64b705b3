#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file_write.h"

namespace belvanto::platform {

namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

NewFile::~NewFile() { close(); }

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SysResult<void> NewFile::write_all(std::string_view bytes) {
  if (handle_ == -1) return sys_fail(kErrorInvalidHandle);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data() + done, chunk, &written, nullptr)) return sys_fail(last_error());
    if (written == 0) return sys_fail(kErrorGenFailure);
    done += written;
  }
  return {};
}

SysResult<void> NewFile::flush() {
  if (handle_ == -1) return sys_fail(kErrorInvalidHandle);
  if (!FlushFileBuffers(as_handle(handle_))) return sys_fail(last_error());
  return {};
}

void NewFile::close() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = -1;
}

SysResult<NewFile> create_new_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error());
  NewFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  return file;
}

SysResult<void> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return sys_fail(last_error());
  return {};
}

}  // namespace belvanto::platform
