#include "tenant_management/selectable_tenants.h"

#include "tenant_display/tenant_display.h"

namespace belvanto {

SelectableTenants collect_selectable_tenants(std::vector<Tenant> listed) {
  SelectableTenants result;
  result.tenants.reserve(listed.size());
  for (auto& tenant : listed) {
    auto shown = load_tenant_display(tenant);
    if (shown) {
      result.tenants.push_back(std::move(*shown));
    } else {
      // A record that cannot be read leaves the tenant as listed; the walk goes on.
      result.failure = std::move(shown.error().text);
      result.tenants.push_back(std::move(tenant));
    }
  }
  return result;
}

}  // namespace belvanto
