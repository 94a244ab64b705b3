#pragma once
// The end of the work with a tenant: the completion of an accepted close of "main" or
// "selector", and the relaunch of the shell into the tenant selector.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend_supervision/shell_state.h"
#include "platform/error.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kLogoutExitAction = "/logout?desktop_exit=1";
inline constexpr const char* kRestartAction = "/desktop/neustart";
inline constexpr const char* kTenantListAction = "/desktop/mandanten";
inline constexpr const char* kAppMessageCaption = "Belvanto – Datensicherung";
inline constexpr const char* kRestartFailed = "Die App konnte nicht neu gestartet werden. Bitte manuell starten.";
inline constexpr const char* kSelectorReopenFailed = "Die Mandantenauswahl konnte nicht erneut geoeffnet werden.";

// Multi-tenant operation as the held decision says; a damaged lock counts as off.
bool multi_tenant_active(StartupSelection& selection);

// The operating-system steps of a relaunch, replaceable for tests; the defaults are real.
struct RelaunchSystem {
  std::function<std::filesystem::path()> executable;
  std::function<Result<std::uint32_t>(const std::filesystem::path&, const std::vector<std::string>&)>
      start;
  std::function<void(std::uint32_t)> allow_foreground;
};
RelaunchSystem real_relaunch_system();

// Completes an accepted close of the window `label`: stops the backend and either relaunches
// the shell or ends it; in every case the loop is asked to exit with code 0.
void on_window_closed(webview::Application& app, ShellState& state, const std::string& label);
void on_window_closed_with(webview::Application& app, ShellState& state, const std::string& label,
                           const RelaunchSystem& system);

// Message box without owner, caption "Belvanto – Datensicherung", OK alone.
void show_app_message(const std::string& text, bool error);

}  // namespace belvanto
