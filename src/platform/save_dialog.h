#pragma once
// The desktop's file dialogs: save-as (downloads) and open (a page's file chooser).
// Windows: GetSaveFileNameW / GetOpenFileNameW. Linux: zenity when a display is there;
// otherwise the request goes to standard error and the dialog answers "cancelled".
//
// Test hooks, so that tests never open a real dialog:
// - in the process: set_save_dialog_hook / set_open_dialog_hook answer in place of the dialog;
// - across processes: BELVANTO_TEST_SAVE_DIALOG names the chosen path ("" or unset: no hook;
//   the value "cancel" cancels), BELVANTO_TEST_OPEN_FILES names the chosen files, separated by
//   line feeds ("cancel" cancels). A hook answers without showing anything.
#include <functional>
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

using SaveDialogHook = std::function<std::optional<std::string>(const SaveDialogRequest&)>;
using OpenDialogHook = std::function<std::optional<std::vector<std::string>>(const OpenDialogRequest&)>;
// An empty hook restores the real dialog.
void set_save_dialog_hook(SaveDialogHook hook);
void set_open_dialog_hook(OpenDialogHook hook);

// The platforms' own dialogs, behind the hooks.
std::optional<std::string> native_save_dialog(const SaveDialogRequest& request);
std::optional<std::vector<std::string>> native_open_dialog(const OpenDialogRequest& request);

}  // namespace belvanto::platform
