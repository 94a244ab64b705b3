// The tenant registry: the record reader and the loading with its checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"
#include "tenant_management/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)belvanto::parse_registry(text);
  (void)belvanto::load_tenant_registry(text);
  return 0;
}
