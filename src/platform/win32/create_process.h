#pragma once
// The start of child processes on Windows: the one CreateProcessW of the shell, the handles a
// child inherits, its environment block and the full paths of the system's programs.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace belvanto::platform {

// The attribute list of STARTUPINFOEX that lets a child inherit exactly these handles and no
// other inheritable handle of the shell. Deleted with the object.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles();
  // The handles must stay open (and the vector alive) until the child is created.
  Status set(std::vector<HANDLE> handles);
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The shell's environment with the changes (a value sets, none removes), as a sorted Unicode
// block. Names compare without regard to case, as Windows does.
std::wstring environment_block(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// CreateProcessW with the same arguments. A start that fails with ERROR_INTERNAL_ERROR ran
// nothing; under load Wine's process start gives it now and then (about once in a thousand
// starts), so it is tried again, up to five times in 1.5 s. On failure the last error is that
// of the last attempt.
BOOL create_process(const wchar_t* program, wchar_t* command, BOOL inherit_handles, DWORD flags, void* environment,
                    STARTUPINFOW* startup, PROCESS_INFORMATION* info);

// A program of the system folder by its full path: never by bare name, where a program search
// could find another one of that name first.
std::filesystem::path system_program(const wchar_t* file_name);

}  // namespace belvanto::platform
