#pragma once
// The start page's two state commands: what to show (the held start-up view plus whether
// tenants may be edited) and which listed tenants are open at the moment.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tenant_management/startup_decision.h"

namespace belvanto {

inline constexpr const char* kStartupViewNotSerializable = "startup view serializable";

// The seven keys of the held view and `canEditMetadata`. Never an error: a damaged selection
// lock is a fatal error ("startup state lock poisoned").
nlohmann::json startup_state(StartupSelection& selection);

// The ids of the listed tenants whose single-instance lock exists, in list order; empty
// outside multi-tenant operation. The first failing probe ends the walk with its text.
Result<std::vector<std::string>> running_tenants(StartupSelection& selection);

}  // namespace belvanto
