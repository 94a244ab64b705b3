#include "main/elevated_modes.h"

#include "tenant_management/elevated_creation.h"
#include "tenant_management/installation_coordination.h"

namespace belvanto {

Status run_prepare_coordination_mode() {
  ASSIGN_OR_RETURN(const auto prepared, ensure_installation_coordination(elevated_data_root()));
  return ok();
}

}  // namespace belvanto
