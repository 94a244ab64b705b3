#pragma once
// Bringing a top-level window back to the user: restoring it when it is minimised and asking
// for the foreground (IsIconic, ShowWindow with SW_RESTORE, SetForegroundWindow on Windows).
#include <memory>

#include "webview/app_handle.h"

namespace belvanto::platform {

// The window of a native handle (an HWND) as the focus listener uses it. On Linux there is no
// native handle of our own (the browser's windows are reached through its protocol, and the
// web-view layer implements webview::NativeWindow itself): nullptr there, and for a null handle.
std::shared_ptr<webview::NativeWindow> native_window_from_handle(void* handle);

}  // namespace belvanto::platform
