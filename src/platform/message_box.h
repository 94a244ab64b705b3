#pragma once
// Message boxes without an owner window (MessageBoxW). Linux: zenity when a display is there;
// otherwise the caption and text go to standard error and the box answers "cancelled".
//
// Tests never reach a real box. Two hooks stand in front of it, checked in this order:
// - set_message_box_hook: a process-wide function that receives caption, text and flags and
//   returns the answer;
// - the environment variable BELVANTO_TEST_MESSAGE_BOX_LOG naming a file: each box appends one
//   JSON line {"caption":...,"text":...,"flags":...} to it and answers with the decimal value
//   of BELVANTO_TEST_MESSAGE_BOX_ANSWER (IDCANCEL when that is missing or not a number); a
//   comma-separated list answers the boxes in turn, its last value every further box. For
//   process tests of the built shell.
#include <functional>
#include <string>

namespace belvanto::platform {

// Buttons and icons as MessageBoxW takes them.
inline constexpr unsigned kMbOk = 0x00;
inline constexpr unsigned kMbOkCancel = 0x01;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;

// Answers as MessageBoxW returns them.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Shows the box and blocks the calling thread until it is closed; returns the answer.
int show_message_box(const std::string& caption, const std::string& text, unsigned flags);

using MessageBoxHook = std::function<int(const std::string& caption, const std::string& text, unsigned flags)>;

// Replaces every box of the process by the hook; an empty hook brings the boxes back.
void set_message_box_hook(MessageBoxHook hook);

// The box of the system itself, bypassing the hooks (one per platform).
int show_system_message_box(const std::string& caption, const std::string& text, unsigned flags);

}  // namespace belvanto::platform
