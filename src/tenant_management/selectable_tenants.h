#pragma once
// The tenant list the start page shows: the registry's tenants with the names and colours of
// their display records.
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace belvanto {

struct SelectableTenants {
  std::vector<Tenant> tenants;           // as many as listed, in registry order
  std::optional<std::string> failure;    // the text of the last tenant whose record failed to load
};

SelectableTenants collect_selectable_tenants(std::vector<Tenant> listed);

}  // namespace belvanto
