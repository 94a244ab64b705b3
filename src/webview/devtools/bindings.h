#pragma once
// The global script object: pages call `belvanto.invoke(name, args)`; the call reaches the
// program's command handler through a binding, and the answer settles the page's promise.
// Only pages of the shell's own asset origin (the main frame of a window) may call commands;
// any other caller is answered as if the command did not exist, and nothing runs.
#include <memory>
#include <string>

#include "webview/application.h"
#include "webview/devtools/frame_tracker.h"
#include "webview/devtools/session.h"

namespace belvanto::webview::devtools {

inline constexpr const char* kBindingName = "__belvantoIpc";

// The injected script that defines the global script object over the binding.
std::string bridge_script();

// Runtime.bindingCalled of the window `window_label`: hands the call to the command handler
// (none: every command is unknown) and answers the page through its session.
void on_binding_called(const json& params, const FrameTracker& frames, const std::shared_ptr<Session>& session,
                       const CommandHandler& handler, const std::string& window_label);

}  // namespace belvanto::webview::devtools
