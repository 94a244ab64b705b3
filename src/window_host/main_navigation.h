#pragma once
// The navigation hook of "main": the navigation actions of the backend's pages (log out,
// restart, tenant list) become a close of the window.
#include <string>

#include "backend_supervision/shell_state.h"
#include "webview/application.h"

namespace belvanto {

// The navigation handler of "main": true lets the navigation go on. The three action
// addresses on the running tenant's origin are cancelled and turned into a close of "main".
bool handle_main_navigation(webview::Application& app, ShellState& state, const std::string& url);

// The body of the short-lived close task: sends "main" the Close command when it exists.
void send_main_window_command(webview::Application* app);

}  // namespace belvanto
