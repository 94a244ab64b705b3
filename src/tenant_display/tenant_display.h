#pragma once
// The per-tenant display record "tenant-display.v1.json": the name and colour under which a
// tenant is shown, overriding the values it was listed with in the registry.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

inline constexpr const char* kDisplayFile = "tenant-display.v1.json";
inline constexpr std::size_t kDisplayMaxBytes = 4096;

// Name: no white space at either end, 1 to 80 characters, no control characters. Colour: "#"
// and six hexadecimal digits. Only the first failure is reported.
Status validate_tenant_display(std::string_view name, std::string_view color);

// The display file's path in a tenant folder that is a real directory; the file may be absent.
Result<std::filesystem::path> tenant_display_file(const std::filesystem::path& tenant_folder);

// The tenant to show: the listed tenant with the record's name and upper-cased colour, or the
// listed tenant unchanged when the folder holds no record.
Result<Tenant> read_tenant_display(const std::filesystem::path& tenant_folder, const Tenant& listed);

// The reading of the record's bytes (at most kDisplayMaxBytes) against the listed tenant, as
// read_tenant_display does it after the read.
Result<Tenant> tenant_display_from_bytes(std::string_view bytes, const Tenant& listed);

// read_tenant_display for the tenant's folder under the machine data root.
Result<Tenant> load_tenant_display(const Tenant& listed);

// The written form: compact JSON, keys in field order, only the escapes JSON requires.
Result<std::string> write_tenant_display_json(const Display& display);

// Writes the tenant's record through a temporary file and an atomic replacement, and returns
// the tenant as read back.
Result<Tenant> save_tenant_display(const Tenant& listed, std::string_view name, std::string_view color);

}  // namespace belvanto
