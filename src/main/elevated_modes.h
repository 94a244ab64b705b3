#pragma once
// Bodies of the elevated modes. Each runs one privileged tenant-management step and reports
// only through its result; the process entry turns it into the exit code.
#include "common/result.h"
#include "tenant_management/elevated_creation.h"

namespace belvanto {

Status run_prepare_coordination_mode();

}  // namespace belvanto
