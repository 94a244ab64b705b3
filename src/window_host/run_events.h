#pragma once
// The run-event callback of the application: every exit of the loop stops the backend; a close
// request of "main" or "selector" is held back and runs the backup-before-exit dialogue with
// the backend before the close completion takes over; a failed engine is reported.
#include "backend_supervision/shell_state.h"
#include "webview/application.h"

namespace belvanto {

void on_run_event(webview::Application& app, ShellState& state, webview::RunEvent& event);

}  // namespace belvanto
