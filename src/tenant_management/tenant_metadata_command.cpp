#include "tenant_management/tenant_metadata_command.h"

#include <algorithm>

#include "tenant_display/tenant_display.h"

namespace belvanto {

Result<Tenant> update_tenant_metadata(StartupSelection& selection, const std::string& id, const std::string& name,
                                      const std::string& color) {
  // The values are judged before the lock, so a bad name is reported wherever the page runs.
  TRY(validate_tenant_display(name, color));
  auto answer = selection.with([&](StartupDecision& decision) -> Result<Tenant> {
    if (!decision.multi_tenant_active || !decision.view.selectionRequired) return fail(kTenantEditingInactive);
    auto& tenants = decision.view.tenants;
    const auto entry = std::find_if(tenants.begin(), tenants.end(), [&](const Tenant& t) { return t.id == id; });
    if (entry == tenants.end()) return fail(kTenantNotReleased);
    // The save runs under the lock: no other command sees the list between the file and it.
    ASSIGN_OR_RETURN(auto saved, save_tenant_display(*entry, name, color));
    *entry = saved;
    return saved;
  });
  if (!answer && answer.error().kind == Error::Kind::lock_damaged) return fail(kSelectionLockDamaged);
  return answer;
}

}  // namespace belvanto
