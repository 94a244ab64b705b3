/*
 * Shows the common save and open file dialogs and returns the chosen paths narrowed, or nullopt
 * when the dialog is cancelled or fails. Both dialogs write into a fixed NUL-filled wide buffer.
 * The save dialog takes a proposed name, filters, a title, a start folder and a default extension.
 * The open dialog splits its buffer into one path or a folder with names.
 */
#include <windows.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>

#include "platform/save_dialog.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

// The buffer holds 32768 wide characters, room for long paths and for multi-select lists.
constexpr std::size_t kFileBufferUnits = 32768;

// "name\0pattern\0...\0\0"
std::wstring filter_text(const std::vector<FileFilter>& filters) {
  // For example, the filter ("Text", "*.txt") gives "Text\0*.txt\0" and then the closing NUL.
  std::wstring text;
  for (const auto& filter : filters) {
    text += widen(filter.name);
    text.push_back(L'\0');
    text += widen(filter.pattern);
    text.push_back(L'\0');
  }
  // The extra NUL ends the list; with no filters, the text is a single NUL, an empty list.
  text.push_back(L'\0');
  return text;
}

}  // namespace

std::optional<std::string> native_save_dialog(const SaveDialogRequest& request) {
  std::wstring buffer(kFileBufferUnits, L'\0');
  const std::wstring proposed = widen(request.file_name);
  // The name is cut to leave at least one NUL in the buffer, which was filled with NULs
  // beforehand.
  proposed.copy(buffer.data(), std::min(proposed.size(), kFileBufferUnits - 1));
  const std::wstring filters = filter_text(request.filters);
  const std::wstring title = widen(request.title);
  const std::wstring folder = request.initial_folder ? widen(*request.initial_folder) : std::wstring();
  const std::wstring extension = request.default_extension ? widen(*request.default_extension) : std::wstring();
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.lpstrFilter = filters.c_str();
  // The filter index is 1-based, so 1 selects the first filter.
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(kFileBufferUnits);
  // A null start folder lets the dialog choose its own.
  dialog.lpstrInitialDir = request.initial_folder ? folder.c_str() : nullptr;
  dialog.lpstrTitle = title.c_str();
  // OFN_NOCHANGEDIR leaves the process's current directory unchanged, and OFN_OVERWRITEPROMPT asks
  // before an existing file is replaced.
  dialog.Flags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
  dialog.lpstrDefExt = request.default_extension ? extension.c_str() : nullptr;
  if (!GetSaveFileNameW(&dialog)) return std::nullopt;
  // buffer.c_str() ends at the first NUL, so only the chosen path is returned.
  return narrow(std::wstring_view(buffer.c_str()));
}

std::optional<std::vector<std::string>> native_open_dialog(const OpenDialogRequest& request) {
  std::wstring buffer(kFileBufferUnits, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(kFileBufferUnits);
  // OFN_EXPLORER makes a multi-select result NUL-separated instead of space-separated.
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER | (request.multiple ? OFN_ALLOWMULTISELECT : 0);
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  // One file: its path. Several: the folder, then each name, each ended by NUL.
  std::vector<std::wstring> parts;
  // The loop stops at the empty string of the double NUL. For example, "C:\dir\0a.txt\0b.txt\0\0"
  // gives the parts C:\dir, a.txt and b.txt.
  for (const wchar_t* p = buffer.c_str(); *p != L'\0'; p += wcslen(p) + 1) parts.emplace_back(p);
  std::vector<std::string> files;
  if (parts.size() == 1) {
    files.push_back(narrow(parts[0]));
  } else {
    // The folder is joined to each name with a backslash, giving C:\dir\a.txt and C:\dir\b.txt in
    // the example above.
    for (std::size_t i = 1; i < parts.size(); ++i) files.push_back(narrow(parts[0] + L"\\" + parts[i]));
  }
  return files;
}

}  // namespace belvanto::platform
