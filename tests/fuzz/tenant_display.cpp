// The display record: the record reader and its reading against a listed tenant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"
#include "tenant_display/tenant_display.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)belvanto::parse_tenant_display(bytes);
  static const belvanto::Tenant kListed{"M2", "Mandant 2", "#1F6FEB", std::nullopt};
  (void)belvanto::tenant_display_from_bytes(bytes, kListed);
  return 0;
}
