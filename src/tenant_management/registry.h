#pragma once
// Reading the machine-wide tenant registry and resolving which tenant id comes next.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// The largest registry file that is read; a larger one counts as unreadable. Far above any
// real list of tenants, far below what a 32-bit process can hold.
inline constexpr std::size_t kRegistryMaxBytes = 1024 * 1024;

// The registry file as the decision and the resolution read it: its text, or why there is none.
// Content that is not UTF-8 counts as unreadable, like a denied access, and so does anything but
// a regular file of at most kRegistryMaxBytes; only a missing file counts as not found.
enum class RegistryFileState { read, not_found, unreadable };
struct RegistryFile {
  RegistryFileState state = RegistryFileState::not_found;
  std::string text;
};
RegistryFile read_registry_file(const std::filesystem::path& data_root);

// Whether the folder of tenant M1 ("Belvanto" in the data root) is a directory, links followed.
bool tenant_m1_folder_exists(const std::filesystem::path& data_root);

// The number after the "M" of a tenant id: decimal digits that fit 32 bits, one leading plus
// sign passed over when digits follow it.
std::optional<std::uint32_t> tenant_number(std::string_view id);

// The registry assumed while the file is missing but the folder of M1 exists; never written.
Registry default_registry();

// The registry text checked by the registry's own rules, returned exactly as read.
Result<Registry> load_tenant_registry(std::string_view text);

// The id the next tenant would take: a tenant id, none, or an error text.
Result<std::optional<std::string>> resolve_tenant_target(const std::filesystem::path& data_root);

// The resolution folded into the view's two refresh fields; exactly one of them is set.
struct TenantTargetFields {
  std::optional<std::string> target;
  std::optional<std::string> error;
};
TenantTargetFields require_tenant_target(const std::filesystem::path& data_root);

// Whether a look-up of the computed path, without following links, succeeds.
bool path_entry_exists(const Result<std::filesystem::path>& path);

}  // namespace belvanto
