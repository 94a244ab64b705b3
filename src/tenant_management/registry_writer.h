#pragma once
// Writing the machine-wide tenant registry: its exact bytes, and the first list on a machine
// that has only the tenant of older installations.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// The largest registry the creation steps read; the writer never produces a larger one.
inline constexpr std::size_t kWrittenRegistryMaxBytes = 65536;
// The protected write of the first list runs under this operation id.
inline constexpr const char* kFirstRegistryOperation = "00000000000000000000000000000000";
inline constexpr const char* kNewTenantColor = "#2463BE";

// Compact JSON, keys in byte order (revision, schema, tenants; color, id, logo, name), a
// missing logo as null, minimal escapes, UTF-8 unescaped; no final line break. The list is
// written as given. "Mandantenliste kann nicht serialisiert werden" when it cannot be written.
Result<std::string> serialize_tenant_registry(const std::vector<Tenant>& tenants, std::uint64_t revision);

// The entry the publish step appends for a new tenant.
Tenant new_tenant_entry(std::string_view id);

// The registry with `id` appended and the revision raised by one, as bytes, or why it cannot
// be: the revision is exhausted, or the list would no longer fit its reader.
Result<std::string> registry_with_new_tenant(const Registry& registry, std::string_view id);

// The registry of the coordination folder, written first when it is missing and only tenant M1
// exists in the data root; otherwise read and checked. Never rewrites an existing registry.
// Runs only under the exclusive coordination lock.
Result<Registry> ensure_tenant_registry(const std::filesystem::path& data_root,
                                        const std::filesystem::path& coordination_dir);

}  // namespace belvanto
