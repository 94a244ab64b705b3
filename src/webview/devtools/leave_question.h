#pragma once
// The page's leave question (beforeunload): the close guard makes every top page ask it, and
// the shell answers it in place of the browser. A question that follows an announced navigation
// of the main frame is the navigation's and is let through; any other is the user closing the
// window (close button, Ctrl+W, Alt+F4), which becomes the window's close request.
#include <functional>
#include <string>
#include <string_view>

#include "webview/devtools/frame_tracker.h"
#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

// The binding through which a page hands the shell an address the browser does not load itself
// (mailto: and the like); the browser's own hand-over to the desktop is cancelled.
inline constexpr const char* kHandOnBindingName = "__belvantoHandOn";

// Whether the browser loads the address itself (a web address, or one that never leaves the
// browser); any other is for a program of the desktop, which only the shell starts.
bool browser_loads_itself(std::string_view url);

// The injected script that makes the user's close of a window a question to the shell, and
// hands the shell the addresses the browser would give to another program.
std::string close_guard_script();

// Page.javascriptDialogOpening: answers a leave question, and calls close_window for one that
// no navigation asked. Other dialogs are left to the page.
void on_leave_question(const json& params, FrameTracker& frames, Session& session,
                       const std::function<void()>& close_window);

}  // namespace belvanto::webview::devtools
