#pragma once
// The start page's command that opens the tenant the user picked: checks, the tenant's
// single-instance lock, the window "main" with a web data folder of the tenant's own, and
// the backend's launch on a port of its own choosing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend_supervision/shell_state.h"
#include "common/result.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kSelectionNotActive = "Mandantenauswahl ist nicht aktiv";
inline constexpr const char* kTenantNotListed = "Mandant ist nicht freigegeben";
inline constexpr const char* kTenantStartRunning = "Ein Mandantenstart laeuft bereits";
inline constexpr const char* kMainWindowConfigMissing = "main window configuration is missing";
inline constexpr const char* kAppDataFolderMissing = "Anwendungsdatenordner ist nicht ermittelbar";

// Success (the page receives null) or the error text for the page. Selections run one at a
// time: a second call waits for the first, so that its failure can never undo what the first
// call built (its window, its backend).
Status select_tenant(webview::Application& app, ShellState& state, const std::string& id);

// The web data folder of a tenant window: "<roaming app data>/<app identifier>/tenants/<id>".
Result<std::filesystem::path> tenant_web_data_folder(const std::string& id);

}  // namespace belvanto
