#include "window_host/run_events.h"

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "backend_supervision/engine_failure.h"
#include "instance_control/running_backend.h"

namespace belvanto {

void on_run_event(webview::Application& app, ShellState& state, webview::RunEvent& event) {
  using webview::RunEventKind;
  if (event.kind == RunEventKind::engine_failed) {
    app.request_task_stop();
    report_engine_failure(state.backend, event.label, event.detail);
    return;
  }
  if (event.kind == RunEventKind::exit_requested || event.kind == RunEventKind::exiting) {
    app.request_task_stop();
    stop_backend(state.backend);
    return;
  }
  if (event.kind != RunEventKind::window_close_requested) return;
  if (event.label != "main" && event.label != "selector") return;
  event.hold_back();
  if (!backup_dialogue_allows_close(state.backend.active)) return;
  on_window_closed(app, state, event.label);
}

}  // namespace belvanto
