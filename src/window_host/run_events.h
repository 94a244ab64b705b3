#pragma once
// The run-event callback of the application: every exit of the loop stops the backend; a close
// request of "main" or "selector" is held back and runs the backup-before-exit dialogue with
// the backend off the UI thread, one at a time, before the close completion takes over on the
// UI thread; a failed engine is reported. A window that went away by itself still gets the
// dialogue before the backend stops: the last window's exit waits for its close completion.
#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/shell_state.h"
#include "webview/application.h"

namespace belvanto {

void on_run_event(webview::Application& app, ShellState& state, webview::RunEvent& event, CloseDialogue& dialogue);

// The callback the application runs with; it owns the close dialogue.
webview::RunCallback run_event_callback(ShellState& state);

}  // namespace belvanto
