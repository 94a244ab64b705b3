#include "main/elevated_modes.h"

#include "records/data_root.h"
#include "tenant_management/installation_coordination.h"

namespace belvanto {

namespace {
constexpr const char* kModeUnavailable = "Dieser Schritt ist in dieser Version nicht verfuegbar";
}

Status run_prepare_coordination_mode() {
  ASSIGN_OR_RETURN(const auto prepared, ensure_installation_coordination(machine_data_root()));
  return ok();
}

Status run_tenant_create_prepare() { return fail(kModeUnavailable); }
Status run_tenant_create_publish() { return fail(kModeUnavailable); }

}  // namespace belvanto
