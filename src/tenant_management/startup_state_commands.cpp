/*
 * Answers the start page's two state queries from the held decision, each under the selection's
 * lock. startup_state serializes the view and adds canEditMetadata, turning a serialization
 * exception or a damaged lock into a fatal error. running_tenants probes each listed tenant's
 * instance lock and returns any failure as a result.
 */
#include "tenant_management/startup_state_commands.h"

#include <exception>

#include "common/fatal.h"
#include "instance_control/instance_lock.h"

namespace belvanto {

nlohmann::json startup_state(StartupSelection& selection) {
  auto answer = selection.with([](StartupDecision& decision) {
    nlohmann::json object;
    try {
      object = serialize_startup_view(decision.view);
    } catch (const std::exception&) {
      fatal_error(kStartupViewNotSerializable);
    }
    // canEditMetadata mirrors multi_tenant_active, so the page may edit tenants only outside the
    // fallback decision.
    object["canEditMetadata"] = decision.multi_tenant_active;
    return object;
  });
  if (!answer) fatal_error(kStartupStateLockPoisoned);
  return std::move(*answer);
}

Result<std::vector<std::string>> running_tenants(StartupSelection& selection) {
  // The probes run under the lock, so the list walked is the list the page was shown.
  auto answer = selection.with([](StartupDecision& decision) -> Result<std::vector<std::string>> {
    std::vector<std::string> running;
    // Outside multi-tenant operation, no probe runs and the answer is an empty list.
    if (!decision.multi_tenant_active) return running;
    for (const Tenant& tenant : decision.view.tenants) {
      ASSIGN_OR_RETURN(auto held, tenant_instance_running(tenant.id));
      if (held) running.push_back(tenant.id);
    }
    return running;
  });
  // Only a damaged lock is replaced by the selection text. A probe's own error passes through
  // unchanged.
  if (!answer && answer.error().kind == Error::Kind::lock_damaged) return fail(kSelectionLockDamaged);
  return answer;
}

}  // namespace belvanto
