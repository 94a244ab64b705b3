#pragma once
// Test hooks of the platform services, so that tests never show a box or a dialog and never
// open an address for real. They exist only in builds configured with BELVANTO_TEST_HOOKS
// (the Linux build and the Windows test build); the product has none, and each of its
// services goes straight to the system.
//
// In the process: set_*_hook replaces the service by a function; an empty one restores it.
// Across processes, for tests that run the built shell, environment variables:
// - BELVANTO_TEST_MESSAGE_BOX_LOG names a file: each box appends one JSON line
//   {"caption":...,"text":...,"flags":...} to it and answers with the decimal value of
//   BELVANTO_TEST_MESSAGE_BOX_ANSWER (IDCANCEL when that is missing or not a number); a
//   comma-separated list answers the boxes in turn, its last value every further box;
// - BELVANTO_TEST_SAVE_DIALOG names the chosen path ("" or unset: no hook; "cancel" cancels;
//   "accept" takes the proposed path, as a user who just presses Return); the answer comes after
//   BELVANTO_TEST_SAVE_DIALOG_DELAY_MS milliseconds when that is set, as from a user who reads;
// - BELVANTO_TEST_SAVE_DIALOG_LOG names a file: each save-as dialog that the hook answers appends
//   one JSON line {"title","file_name","initial_folder","filters":[[name,pattern]...],
//   "default_extension"} (null for a missing folder or extension);
// - BELVANTO_TEST_OPEN_FILES names the chosen files, separated by line feeds ("cancel" cancels);
// - BELVANTO_TEST_OPEN_URL_LOG names a file to which each address is appended as one line.
// The in-process hook goes first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/save_dialog.h"

namespace belvanto::platform {

#if BELVANTO_TEST_HOOKS

using MessageBoxHook = std::function<int(const std::string& caption, const std::string& text, unsigned flags)>;
using SaveDialogHook = std::function<std::optional<std::string>(const SaveDialogRequest&)>;
using OpenDialogHook = std::function<std::optional<std::vector<std::string>>(const OpenDialogRequest&)>;
using OpenUrlHook = std::function<void(const std::string& url)>;

void set_message_box_hook(MessageBoxHook hook);
void set_save_dialog_hook(SaveDialogHook hook);
void set_open_dialog_hook(OpenDialogHook hook);
void set_open_url_hook(OpenUrlHook hook);

// What the services ask first: a hook's answer, or nothing when no hook is set.
std::optional<int> hooked_message_box(const std::string& caption, const std::string& text, unsigned flags);
std::optional<std::optional<std::string>> hooked_save_dialog(const SaveDialogRequest& request);
std::optional<std::optional<std::vector<std::string>>> hooked_open_dialog(const OpenDialogRequest& request);
// True when a hook took the address.
bool hooked_open_url(const std::string& url);

#else

inline std::optional<int> hooked_message_box(const std::string&, const std::string&, unsigned) { return std::nullopt; }
inline std::optional<std::optional<std::string>> hooked_save_dialog(const SaveDialogRequest&) { return std::nullopt; }
inline std::optional<std::optional<std::vector<std::string>>> hooked_open_dialog(const OpenDialogRequest&) {
  return std::nullopt;
}
inline bool hooked_open_url(const std::string&) { return false; }

#endif

}  // namespace belvanto::platform
