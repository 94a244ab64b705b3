#pragma once
// The start page's two long tenant-management commands: preparing the coordination folder and
// creating the next tenant; both end by storing a fresh start-up decision.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tenant_management/startup_decision.h"

namespace belvanto {

// Runs the shell's own executable elevated with one mode switch (arguments, purpose).
using ElevatedRunner = std::function<Status(const std::string& arguments, const std::string& purpose)>;

// How long the backend's initialisation run may take before it is ended.
inline constexpr std::chrono::milliseconds kInitializationLimit{600000};

// Replaces the held decision with a freshly computed one.
Status refresh_startup_selection(StartupSelection& selection);

// {"target": ..., "error": ...} of the refreshed decision, or an error text.
Result<nlohmann::json> prepare_tenant_coordination(StartupSelection& selection, const ElevatedRunner& elevated);

// The created tenant's id, or an error text. A failure after the target was checked still
// refreshes the held decision, so that a retry from the same page continues the creation.
Result<std::string> create_tenant(StartupSelection& selection, const ElevatedRunner& elevated,
                                  std::chrono::milliseconds initialization_limit = kInitializationLimit);

}  // namespace belvanto
