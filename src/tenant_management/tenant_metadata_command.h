#pragma once
// The start page's rename and recolour of one listed tenant: the tenant's display record is
// written (never the registry) and the held list follows at once.
#include <string>

#include "common/result.h"
#include "records/records.h"
#include "tenant_management/startup_decision.h"

namespace belvanto {

inline constexpr const char* kTenantEditingInactive = "Mandantenbearbeitung ist nicht aktiv";
inline constexpr const char* kTenantNotReleased = "Mandant ist nicht freigegeben";

// The tenant as saved (id and logo kept, the new name, the colour in upper case), or the
// error text for the page.
Result<Tenant> update_tenant_metadata(StartupSelection& selection, const std::string& id, const std::string& name,
                                      const std::string& color);

}  // namespace belvanto
