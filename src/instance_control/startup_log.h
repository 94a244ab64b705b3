#pragma once
// The start-up logs in "<tenant home>/Logs": the timing log "startup-timing.log" with one line
// per mark, and the start-failure log "desktop-startup.log" with one line per failed start.
#include <chrono>
#include <string>
#include <string_view>

#include "records/backend_state.h"
#include "webview/app_handle.h"

namespace belvanto {

// The two letters that mark the shell's lines in the timing log.
inline constexpr const char* kTimingTag = "BD";
// Marks of the shell's own set-up begin with this word (e.g. "shell:app-gebaut").
inline constexpr const char* kShellMarkPrefix = "shell:";

inline constexpr const char* kTimingLogName = "startup-timing.log";
inline constexpr const char* kStartFailureLogName = "desktop-startup.log";
inline constexpr const char* kStartFailureCaption = "Belvanto – Startfehler";
// The folder below the user's own application data whose "Logs" takes a start-failure line
// that the tenant home refuses.
inline constexpr const char* kUserLogsFolder = "Belvanto";

// "<unix ms> BD +<elapsed ms>ms <label>\n"; a wall clock before 1970 gives 0.
std::string timing_line(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::duration elapsed,
                        std::string_view label);

// Marks one step of the start. The first call of the process takes the start instant. Lines
// are held in memory until the log root is known (and while the file cannot be opened), then
// written in the order they were made. Never fails towards the caller.
void startup_trace(std::string_view label);

// Names the tenant home whose "Logs" folder receives the timing log from now on, and writes
// the mark "log-root gesetzt" after every line held so far. Called by the backend launch.
void set_log_root(const std::string& tenant_home);

// A failed start: the line "Start fehlgeschlagen (<stage>): <message>" in desktop-startup.log
// (the tenant home's; the user's own "Belvanto/Logs" where the home refuses it), the error box
// that names the file holding the line (blocking this thread until closed), the backend stopped, and the application
// asked to exit with code 1; when that request cannot be delivered the process ends at once
// with code 1. No failure of the log stops the rest.
void report_startup_failure(webview::AppHandle& app, BackendState& backend, const std::string& tenant_home,
                            const std::string& stage, const std::string& message);

// Whether a start failure before the application may make the home it logs into.
enum class FailureHome {
  existing_only,  // a tenant folder of the data root: a failure never creates one
  make,           // the isolated run's own home, which its launch would make as well
};

// A failed start before the application exists (no backend, no event loop): the same line and
// box; the "Logs" folder is made, but the home itself only as `home` allows. The caller ends the
// process with code 1.
void report_startup_failure_before_app(const std::string& tenant_home, FailureHome home, const std::string& stage,
                                       const std::string& message);

}  // namespace belvanto
