#include "window_host/run_events.h"

#include "backend_supervision/engine_failure.h"
#include "backend_supervision/ready_handshake.h"
#include "instance_control/running_backend.h"

namespace belvanto {

void on_run_event(webview::Application& app, ShellState& state, webview::RunEvent& event, CloseDialogue& dialogue) {
  using webview::RunEventKind;
  if (event.kind == RunEventKind::engine_failed) {
    report_engine_failure(app, state.backend, event.label, event.detail);
    return;
  }
  if (event.kind == RunEventKind::exit_requested && !event.exit_code && dialogue.running()) {
    // The last window went away by itself while a close's dialogue runs: the dialogue's close
    // completion ends the application, after the backup.
    event.hold_back();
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
  if (event.window_gone) {
    state.window_lost.store(true);
    // Where the window stood, for a window that comes back in its place.
    if (event.label == "main") remember_main_place(app, state);
  }
  // A close asked for while the dialogue runs stays held back: that dialogue decides, but a
  // window that is gone meanwhile makes it complete the close.
  (void)dialogue.begin(app, state, event.label, event.window_gone);
}

webview::RunCallback run_event_callback(ShellState& state) {
  return [&state, dialogue = std::make_shared<CloseDialogue>()](webview::Application& app, webview::RunEvent& event) {
    on_run_event(app, state, event, *dialogue);
  };
}

}  // namespace belvanto
