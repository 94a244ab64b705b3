#pragma once
// A failure of the browser under the shell's windows (it ended by itself, or another program
// holds its web data folder): the backend stopped, a line in the tenant's desktop-startup.log
// and an error box. The application ends with exit code 1 afterwards.
#include <optional>
#include <string>

#include "records/backend_state.h"
#include "webview/app_handle.h"

namespace belvanto {

inline constexpr const char* kEngineFailureCaption = "Belvanto – Browserfehler";

// The tenant home whose log receives the line: the running backend's, else tenant M1's.
std::string engine_failure_home(ActiveInstance& active);

// Appends the line to "<home>/Logs/desktop-startup.log" of engine_failure_home and returns the
// file's path, or nothing when there is no home to log in. Never fails towards the caller.
std::optional<std::string> append_engine_line(ActiveInstance& active, const std::string& line);

// A window whose page died is back: "Browser wiederhergestellt (<label>): <why>" in the same log,
// only where that tenant home exists already (the selector's may have none: it is not made for a
// line).
void note_browser_recovered(ActiveInstance& active, const std::string& label, const std::string& why);

// "Browser fehlgeschlagen (<label>): <detail>" in "<home>/Logs/desktop-startup.log", then the
// box, then the end: the application's work is told, the backend stops. The box waits on the
// user off the UI thread; the application's end waits for it (it shows on the calling thread
// only when the application is ending already). Never fails towards the caller.
void report_engine_failure(webview::AppHandle& app, BackendState& backend, const std::string& label,
                           const std::string& detail);

}  // namespace belvanto
