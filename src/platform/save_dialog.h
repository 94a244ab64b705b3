#pragma once
// The desktop's file dialogs: save-as (downloads) and open (a page's file chooser).
// Windows: GetSaveFileNameW / GetOpenFileNameW. Linux: zenity when a display is there;
// otherwise the request goes to standard error and the dialog answers "cancelled".
// In test builds the hooks of platform/test_hooks.h answer in place of the dialogs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace belvanto::platform {

struct FileFilter {
  std::string name;     // "PDF-Dokument"
  std::string pattern;  // "*.pdf"
};

struct SaveDialogRequest {
  std::string title;
  std::string file_name;                    // proposed file name or path
  std::optional<std::string> initial_folder;
  std::vector<FileFilter> filters;          // in order; the first is selected
  std::optional<std::string> default_extension;
};

// The chosen path, or nothing when the user cancelled or the dialog failed.
std::optional<std::string> show_save_dialog(const SaveDialogRequest& request);

struct OpenDialogRequest {
  bool multiple = false;
};

// The chosen files, or nothing when the user cancelled or the dialog failed.
std::optional<std::vector<std::string>> show_open_dialog(const OpenDialogRequest& request);

// The platforms' own dialogs, behind the test hooks.
std::optional<std::string> native_save_dialog(const SaveDialogRequest& request);
std::optional<std::vector<std::string>> native_open_dialog(const OpenDialogRequest& request);

}  // namespace belvanto::platform
