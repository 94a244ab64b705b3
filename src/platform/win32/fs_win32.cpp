/*
 * Backs the platform file system interface with Win32 calls: entry metadata with or without
 * following links, the resolved final path, whole-file reads, replacing and moving files, an
 * administrator check, the executable's own path and UTF-8 path conversion. Each function that
 * opens a handle closes it before returning on every path. Failures are returned as the Win32
 * error code through fail_win32.
 */
#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "platform/fs.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

// The reparse-tag bit that marks a name surrogate, a reparse point standing for another entry such
// as a symbolic link or junction.
constexpr DWORD kNameSurrogateBit = 0x20000000;

Result<Metadata> metadata_of(const std::filesystem::path& path, bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open directories; FILE_FLAG_OPEN_REPARSE_POINT
  // opens a link itself instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const BOOL got = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  // The error is captured before CloseHandle, which could overwrite the last error.
  const Win32Code code = got ? 0 : last_error();
  CloseHandle(h);
  if (!got) return fail_win32(code);
  Metadata m;
  // Only name-surrogate reparse points count as links, and only when not following; other reparse
  // points fall through to the directory, device and file checks.
  m.is_link = !follow && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag.ReparseTag & kNameSurrogateBit);
  // A link seen by itself is neither file nor folder, as lstat reports it on Linux.
  if (m.is_link) {
    m.type = EntryType::other;
  } else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    m.type = EntryType::directory;
  } else if (tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) {
    m.type = EntryType::other;
  } else {
    m.type = EntryType::file;
  }
  return m;
}

}  // namespace

Result<Metadata> metadata_follow(const std::filesystem::path& path) { return metadata_of(path, true); }

Result<Metadata> metadata_nofollow(const std::filesystem::path& path) { return metadata_of(path, false); }

Result<std::string> final_path(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  std::vector<wchar_t> buffer(512);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (n == 0) {
      const Win32Code code = last_error();
      CloseHandle(h);
      return fail_win32(code);
    }
    // When the name fits, the return is its length without the terminator; otherwise it is the
    // size needed including it. For example, a 700-character path first returns 701, the buffer
    // grows to 702 and the next call returns 700.
    if (n < buffer.size()) {
      CloseHandle(h);
      return narrow(std::wstring_view(buffer.data(), n));
    }
    buffer.resize(n + 1);
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  std::string out;
  // A 64 KiB stack buffer; on a synchronous file, a successful read of zero bytes marks the end.
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      const Win32Code code = last_error();
      CloseHandle(h);
      return fail_win32(code);
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  CloseHandle(h);
  return out;
}

Status replace_existing_file(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // ReplaceFileW needs the target to exist and puts the replacement under the target's name; no
  // backup file is kept.
  if (!ReplaceFileW(target.c_str(), replacement.c_str(), nullptr, 0, nullptr, nullptr)) return fail_win32(last_error());
  return {};
}

Status move_file_replacing(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // Without MOVEFILE_COPY_ALLOWED the move fails across volumes; MOVEFILE_WRITE_THROUGH returns
  // only once the move is on disk.
  if (!MoveFileExW(replacement.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail_win32(last_error());
  }
  return {};
}

Status move_file_to(const std::filesystem::path& from, const std::filesystem::path& to, bool replace_existing) {
  // MOVEFILE_COPY_ALLOWED lets the move cross volumes as a copy and delete; without
  // replace_existing, an existing destination makes it fail.
  const DWORD flags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH | (replace_existing ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return fail_win32(last_error());
  return {};
}

bool is_administrator() {
  // IsUserAnAdmin, exported by shell32 under ordinal 680.
  using IsUserAnAdminFn = BOOL(WINAPI*)();
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return false;
  auto fn = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(GetProcAddress(shell32, MAKEINTRESOURCEA(680))));
  // A missing export reads as not administrator rather than as an error.
  const bool admin = fn != nullptr && fn() != FALSE;
  FreeLibrary(shell32);
  return admin;
}

std::filesystem::path program_data_fallback() { return std::filesystem::path(L"C:/ProgramData"); }

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A buffer that is too small gets a truncated name and a return equal to its size, so the loop
    // doubles it, e.g. 260 to 520; zero means failure and yields an empty path.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace belvanto::platform
