#pragma once
// The page's leave question (beforeunload): the close guard makes every top page ask it, and
// the shell answers it in place of the browser. A question that follows an announced navigation
// of the main frame is the navigation's and is let through; any other is the user closing the
// window (close button, Ctrl+W, Alt+F4), which becomes the window's close request.
#include <functional>
#include <string>

#include "webview/devtools/frame_tracker.h"
#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

// The injected script that makes the user's close of a window a question to the shell.
std::string close_guard_script();

// Page.javascriptDialogOpening: answers a leave question, and calls close_window for one that
// no navigation asked. Other dialogs are left to the page.
void on_leave_question(const json& params, FrameTracker& frames, Session& session,
                       const std::function<void()>& close_window);

}  // namespace belvanto::webview::devtools
