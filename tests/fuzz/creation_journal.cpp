// The creation journal: the record reader and the journal check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"
#include "tenant_creation/creation_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)belvanto::parse_tenant_create_journal(bytes);
  (void)belvanto::check_creation_journal(bytes);
  return 0;
}
