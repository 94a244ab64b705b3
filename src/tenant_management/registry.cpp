/*
 * Reads the registry file from the coordination folder, checks it and resolves which tenant id a
 * refresh would target. read_registry_file sorts the file into read, not found or unreadable.
 * load_tenant_registry parses the text and runs check_tenant on each entry in order, carrying the
 * previous number from one call to the next. resolve_tenant_target starts from the loaded
 * registry, or from the default registry while only M1's folder exists. It weighs `pending` from
 * open_coordination_dir and the result of next_creation_target against the folders on disk, and
 * require_tenant_target folds that result into two view fields. Nothing here writes to disk.
 */
#include "tenant_management/registry.h"

#include <limits>

#include "common/text.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_creation/next_creation_target.h"

namespace belvanto {

namespace {

constexpr const char* kRegistryInvalid = "Mandantenliste ist ungueltig";
constexpr const char* kIdInvalid = "Mandanten-ID ist ungueltig";
constexpr const char* kMetadataInvalid = "Mandantenmetadaten sind ungueltig";
constexpr const char* kLogoInvalid = "Mandantenlogo ist ungueltig";
constexpr const char* kRegistryUnreadable = "Mandantenliste ist nicht lesbar";
constexpr const char* kExistingTenantMissing = "Bestandsmandant wurde nicht gefunden";
constexpr const char* kIdExhausted = "Mandanten-ID ist erschoepft";
constexpr const char* kNoTargetFound = "kein Mandantenziel ermittelt (Ergebnis leer)";

constexpr const char* kDefaultColor = "#005EA8";

// A logo must name one entry inside the tenant's folder, so "logo.png" passes while "a/b.png",
// "a\b.png" or ".." fail.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name != "." && name != "..";
}

// previous_number keeps the last accepted number between calls, so ids must rise strictly. M1 then
// M3 passes, while M3 then M2, or M3 twice, fails with the metadata text. Because it starts at 0,
// the first entry may be any valid number.
Status check_tenant(const Tenant& tenant, std::uint32_t& previous_number) {
  const auto number = tenant_number(tenant.id);
  if (!number) return fail(kIdInvalid);
  // The folder-name rules refuse what the number alone lets through: a sign, a leading zero, M0.
  TRY(tenant_folder_path(".", tenant.id));
  if (*number <= previous_number) return fail(kMetadataInvalid);
  previous_number = *number;
  if (trim_unicode_whitespace(tenant.name).empty()) return fail(kMetadataInvalid);
  // The name goes into window titles, the backend's environment block and log lines; a NUL
  // would cut the environment block there.
  if (contains_control_character(tenant.name)) return fail(kMetadataInvalid);
  if (!is_hex_color(tenant.color)) return fail(kMetadataInvalid);
  if (tenant.logo && !is_plain_file_name(*tenant.logo)) return fail(kLogoInvalid);
  return ok();
}

// Gives the plain form with no padding or sign, so 4 becomes "M4".
std::string numbered_id(std::uint64_t number) {
  std::string id = "M";
  id += std::to_string(number);
  return id;
}

bool registry_lists(const Registry& registry, std::string_view id) {
  for (const auto& tenant : registry.tenants) {
    if (tenant.id == id) return true;
  }
  return false;
}

}  // namespace

RegistryFile read_registry_file(const std::filesystem::path& data_root) {
  const auto path = data_root / kCoordinationFolder / kRegistryFile;
  // A pipe, a device, a folder or a file past the limit is a registry that cannot be read.
  auto file = platform::read_regular_file(path, kRegistryMaxBytes, platform::LinkRule::follow);
  // Only a not-found error code counts as a missing file. Any other failure to read, links
  // followed, counts as unreadable.
  if (!file) {
    return {platform::is_not_found(file.error().code) ? RegistryFileState::not_found : RegistryFileState::unreadable, {}};
  }
  if (file->outcome != platform::ReadOutcome::read) return {RegistryFileState::unreadable, {}};
  if (!is_valid_utf8(file->bytes)) return {RegistryFileState::unreadable, {}};
  return {RegistryFileState::read, std::move(file->bytes)};
}

bool tenant_m1_folder_exists(const std::filesystem::path& data_root) {
  const auto folder = tenant_folder_path(data_root, "M1");
  if (!folder) return false;
  const auto meta = platform::metadata_follow(*folder);
  return meta && meta->type == platform::EntryType::directory;
}

// Only the part after a leading "M" is parsed, capped at the 32-bit maximum. "M12" gives 12, while
// "m12" or "X12" give none.
std::optional<std::uint32_t> tenant_number(std::string_view id) {
  if (id.empty() || id.front() != 'M') return std::nullopt;
  const auto value = parse_unsigned_decimal(id.substr(1), std::numeric_limits<std::uint32_t>::max(), true);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

Registry default_registry() { return Registry{kRegistrySchema, 1, {Tenant{"M1", "M1", kDefaultColor, std::nullopt}}}; }

Result<Registry> load_tenant_registry(std::string_view text) {
  auto registry = parse_registry(text);
  if (!registry) return fail(kRegistryInvalid);
  // After parsing, the schema must match, the revision must be at least 1 and the list must not be
  // empty. The resolution below reads tenants.back() and relies on that last rule.
  if (registry->schema != kRegistrySchema || registry->revision == 0 || registry->tenants.empty()) {
    return fail(kRegistryInvalid);
  }
  std::uint32_t previous_number = 0;
  for (const auto& tenant : registry->tenants) {
    TRY(check_tenant(tenant, previous_number));
  }
  return registry;
}

Result<std::optional<std::string>> resolve_tenant_target(const std::filesystem::path& data_root) {
  Registry registry;
  const auto file = read_registry_file(data_root);
  switch (file.state) {
    case RegistryFileState::read: {
      ASSIGN_OR_RETURN(auto loaded, load_tenant_registry(file.text));
      registry = std::move(loaded);
      break;
    }
    case RegistryFileState::not_found:
      // A missing file is accepted only while M1's folder is a directory. The default registry is
      // then used in memory and is never written.
      if (!tenant_m1_folder_exists(data_root)) return fail(kExistingTenantMissing);
      registry = default_registry();
      break;
    case RegistryFileState::unreadable:
      return fail(kRegistryUnreadable);
  }

  // The last entry holds the highest number because the loader demands rising ids. At the 32-bit
  // maximum, adding one would wrap, so that case reports exhaustion. For example, if the last
  // entry is M7, the candidate is M8.
  const auto last = tenant_number(registry.tenants.back().id);
  if (!last || *last == std::numeric_limits<std::uint32_t>::max()) return fail(kIdExhausted);

  ASSIGN_OR_RETURN(const auto pending, open_coordination_dir(data_root));
  // A value in `pending` takes precedence over the computed next id.
  const std::string candidate = pending.value_or(numbered_id(*last + 1));

  // A target from next_creation_target wins outright. Otherwise the candidate is returned only
  // when an entry with its folder name exists on disk but the registry does not list it. A listed
  // candidate, or one with no folder entry, gives none.
  ASSIGN_OR_RETURN(const auto creation, next_creation_target(data_root, registry));
  if (creation) return std::optional<std::string>((creation)->id);
  if (registry_lists(registry, candidate)) return std::optional<std::string>();
  if (path_entry_exists(tenant_folder_path(data_root, candidate))) return std::optional<std::string>(candidate);
  return std::optional<std::string>();
}

// A failing resolution gives no target and its error text. An empty resolution gives no target and
// the no-target text. Otherwise the id is returned with no error.
TenantTargetFields require_tenant_target(const std::filesystem::path& data_root) {
  const auto resolved = resolve_tenant_target(data_root);
  if (!resolved) return {std::nullopt, resolved.error().text};
  if (!*resolved) return {std::nullopt, std::string(kNoTargetFound)};
  return {**resolved, std::nullopt};
}

// A path that could not be computed counts as absent. Links are not followed, so the link's own
// entry is what gets looked up.
bool path_entry_exists(const Result<std::filesystem::path>& path) {
  if (!path) return false;
  return platform::metadata_nofollow(*path).has_value();
}

}  // namespace belvanto
