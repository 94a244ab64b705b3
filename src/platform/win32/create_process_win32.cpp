/*
 * Supplies the pieces used to start children: a handle-list attribute for STARTUPINFOEX, a merged
 * and sorted environment block, a CreateProcessW that retries, and full paths of system programs.
 * InheritedHandles::set must succeed, with its handles still open, before its list is passed to
 * create_process.
 */
#include "platform/win32/create_process.h"

#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <map>

#include "platform/error.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

std::wstring upper_name(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

}  // namespace

InheritedHandles::~InheritedHandles() {
  if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
}

Status InheritedHandles::set(std::vector<HANDLE> handles) {
  handles_ = std::move(handles);
  SIZE_T size = 0;
  // Called with a null list, this only reports the size needed for one attribute. It fails by
  // design, so its result is not checked.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail_win32(last_error());
  // list_ is set before the update, so the destructor still deletes the initialized list if the
  // update fails.
  list_ = list;
  if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail_win32(last_error());
  }
  return ok();
}

std::wstring environment_block(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // The map keeps the entries sorted by upper-case name, which is the order a Windows environment
  // block expects.
  std::map<std::wstring, std::wstring> entries;  // upper-case name -> "Name=Value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // "=C:=C:\..." entries keep their leading "=" as part of the name.
      entries.emplace(upper_name(entry.substr(0, entry.find(L'=', 1))), entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = widen(name);
    if (value) {
      // The changed entry takes the caller's spelling of the name.
      entries[upper_name(wide_name)] = wide_name + L"=" + widen(*value);
    } else {
      entries.erase(upper_name(wide_name));
    }
  }
  std::wstring out;
  for (const auto& [key, entry] : entries) {
    out += entry;
    out.push_back(L'\0');
  }
  // The block ends with one more null after the last entry's own.
  out.push_back(L'\0');
  return out;
}

BOOL create_process(const wchar_t* program, wchar_t* command, BOOL inherit_handles, DWORD flags, void* environment,
                    STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  // The pause doubles each time: on a machine busy for a second, three quick attempts can all
  // meet the same condition.
  constexpr int kAttempts = 5;
  DWORD pause_ms = 100;
  // Pauses of 100, 200, 400 and 800 ms separate the five attempts, 1.5 s in all.
  for (int attempt = 1;; ++attempt, pause_ms *= 2) {
    if (CreateProcessW(program, command, nullptr, nullptr, inherit_handles, flags, environment, nullptr, startup, info)) {
      return TRUE;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
      SetLastError(error);
      return FALSE;
    }
    Sleep(pause_ms);
  }
}

std::filesystem::path system_program(const wchar_t* file_name) {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // If the system folder cannot be read, or does not fit the buffer, a fixed default path is used
  // instead.
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32") / file_name;
  return std::filesystem::path(std::wstring(folder, n)) / file_name;
}

}  // namespace belvanto::platform
