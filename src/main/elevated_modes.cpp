#include "main/elevated_modes.h"

#include "tenant_management/elevated_creation.h"
#include "tenant_management/installation_coordination.h"

namespace belvanto {

Status run_prepare_coordination_mode() {
  const auto prepared = ensure_installation_coordination(elevated_data_root());
  if (!prepared) return fail(prepared.error());
  return ok();
}

}  // namespace belvanto
