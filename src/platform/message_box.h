#pragma once
// Message boxes without an owner window (MessageBoxW). Linux: zenity when a display is there;
// otherwise the caption and text go to standard error and the box answers "cancelled".
//
// In test builds the hooks of platform/test_hooks.h answer in place of the box.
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

// The box of the system itself, bypassing the test hooks (one per platform).
int show_system_message_box(const std::string& caption, const std::string& text, unsigned flags);

}  // namespace belvanto::platform
