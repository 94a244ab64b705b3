#pragma once
// The web views' password-autosave setting: turned on once in the window the set-up step
// builds, on the UI thread. A failure is only reported on standard error.
#include <memory>

#include "webview/web_resource.h"

namespace belvanto {

inline constexpr const char* kPasswordAutosaveFailed = "WebView2 password autosave could not be enabled: ";

void enable_password_autosave(const std::shared_ptr<webview::WebView>& webview);

}  // namespace belvanto
