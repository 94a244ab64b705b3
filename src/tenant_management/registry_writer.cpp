/*
 * Builds and writes the registry's exact bytes. serialize_tenant_registry produces the JSON text,
 * and registry_with_new_tenant appends one entry, raises the revision and refuses results larger
 * than the creation steps' reader accepts. ensure_tenant_registry reads and checks an existing
 * file, refusing links, folders and oversized files before reading. When the file is missing, it
 * writes a first list holding only M1 through write_protected_file and then reads that back from
 * disk. The first list is written only when M1's folder is a real folder and
 * other_tenant_folders_exist finds no other tenant folder.
 */
#include "tenant_management/registry_writer.h"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/protected_write.h"
#include "tenant_creation/tenant_root.h"
#include "tenant_management/registry.h"

namespace belvanto {

namespace {

constexpr const char* kNotSerializable = "Mandantenliste kann nicht serialisiert werden";
constexpr const char* kWriterRegistryUnreadable = "Mandantenliste ist nicht lesbar";
constexpr const char* kWriterRegistryInvalid = "Mandantenliste ist ungueltig";
constexpr const char* kExistingTenantNotFound = "Bestandsmandant wurde nicht gefunden";
constexpr const char* kExistingTenantNotListed = "Bestandsmandant fehlt in der Mandantenliste";
constexpr const char* kRevisionExhausted = "Registry-Revision ist erschoepft";
constexpr const char* kRegistryFull = "Mandantenliste ist voll; kein weiterer Mandant kann angelegt werden";
constexpr const char* kRegistryLost =
    "Mandantenliste fehlt, obwohl weitere Mandantenordner vorhanden sind; Mandantenliste muss wiederhergestellt "
    "werden";
constexpr const char* kDataRootUnreadable = "Datenstamm ist nicht lesbar";

constexpr const char* kWriterExistingTenantName = "Bestehender Mandant";
constexpr const char* kExistingTenantColor = "#005EA8";

// The folder of tenant M1 as a real folder: links followed it is a folder, and it is no link.
bool m1_folder_usable(const std::filesystem::path& data_root) {
  const auto folder = tenant_folder_path(data_root, "M1");
  if (!folder) return false;
  const auto followed = platform::metadata_follow(*folder);
  // Both look-ups are needed. The followed one sees what the path leads to, and the unfollowed one
  // sees whether the name itself is a link. A link to a folder passes the first and fails the
  // second.
  const auto itself = platform::metadata_nofollow(*folder);
  return followed && followed->type == platform::EntryType::directory && itself && !itself->is_link;
}

// A published or half-built tenant other than M1: the first list would hide it for good.
Result<bool> other_tenant_folders_exist(const std::filesystem::path& data_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_root, ec);
  if (ec) return fail(kDataRootUnreadable);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (is_created_tenant_folder_name(name)) return true;
  }
  // An error while stepping ends the loop with ec set. It is reported as an unreadable data root
  // rather than read as a folder with no other tenants.
  if (ec) return fail(kDataRootUnreadable);
  return false;
}

// Links are refused and the smaller written limit applies. Any outcome other than a full read
// counts as invalid, while a failed call counts as unreadable.
Result<Registry> read_and_check(const std::filesystem::path& path) {
  const auto file = platform::read_regular_file(path, kWrittenRegistryMaxBytes, platform::LinkRule::refuse);
  if (!file) return fail(kWriterRegistryUnreadable);
  if (file->outcome != platform::ReadOutcome::read) return fail(kWriterRegistryInvalid);
  return load_tenant_registry(file->bytes);
}

}  // namespace

Result<std::string> serialize_tenant_registry(const std::vector<Tenant>& tenants, std::uint64_t revision) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& tenant : tenants) {
      nlohmann::json entry = nlohmann::json::object();
      entry["color"] = tenant.color;
      entry["id"] = tenant.id;
      // A tenant without a logo still gets the key, as null, so every entry has the same four
      // keys.
      entry["logo"] = tenant.logo ? nlohmann::json(*tenant.logo) : nlohmann::json(nullptr);
      entry["name"] = tenant.name;
      list.push_back(std::move(entry));
    }
    nlohmann::json record = nlohmann::json::object();
    record["revision"] = revision;
    record["schema"] = kRegistrySchema;
    record["tenants"] = std::move(list);
    // Objects keep their keys sorted by bytes; compact output; invalid UTF-8 throws.
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(kNotSerializable);
  }
}

// For example, the id "M4" gives the name "Mandant M4", the new-tenant colour and no logo.
Tenant new_tenant_entry(std::string_view id) {
  return Tenant{std::string(id), "Mandant " + std::string(id), kNewTenantColor, std::nullopt};
}

Result<std::string> registry_with_new_tenant(const Registry& registry, std::string_view id) {
  // Checked first because revision + 1 would wrap to 0 at the 64-bit maximum, and the loader
  // refuses revision 0. For example, revision 7 with two tenants becomes revision 8 with three.
  if (registry.revision == std::numeric_limits<std::uint64_t>::max()) return fail(kRevisionExhausted);
  auto tenants = registry.tenants;
  tenants.push_back(new_tenant_entry(id));
  auto bytes = serialize_tenant_registry(tenants, registry.revision + 1);
  if (!bytes) return bytes;
  // A list its own reader refuses would end every later creation step.
  if (bytes->size() > kWrittenRegistryMaxBytes) return fail(kRegistryFull);
  return bytes;
}

Result<Registry> ensure_tenant_registry(const std::filesystem::path& data_root,
                                        const std::filesystem::path& coordination_dir) {
  const auto path = coordination_dir / kRegistryFile;
  // Looked up without following links, so a link in place of the registry is seen and refused
  // rather than read through.
  const auto meta = platform::metadata_nofollow(path);
  if (meta) {
    if (meta->is_link || meta->type == platform::EntryType::directory) return fail(kWriterRegistryInvalid);
    // The size is checked before reading, so an oversized file is refused as invalid without being
    // loaded. A size that cannot be obtained counts as unreadable.
    const auto size = platform::size_nofollow(path);
    if (!size) return fail(kWriterRegistryUnreadable);
    if (*size > kWrittenRegistryMaxBytes) return fail(kWriterRegistryInvalid);
    auto registry = read_and_check(path);
    if (!registry) return registry;
    // The first entry must be M1. Since ids rise strictly, any other first id means M1 is absent
    // from the list.
    if (registry->tenants.empty() || registry->tenants.front().id != "M1") return fail(kExistingTenantNotListed);
    return registry;
  }
  // Only a not-found error means the file is missing. Any other look-up failure stops here, so no
  // first list is written where a file merely could not be inspected.
  if (!platform::is_not_found(meta.error().code)) return fail(kWriterRegistryUnreadable);

  // First list.
  TRY(tenant_folder_path(data_root, "M1"));
  if (!m1_folder_usable(data_root)) return fail(kExistingTenantNotFound);
  ASSIGN_OR_RETURN(const auto others, other_tenant_folders_exist(data_root));
  if (others) return fail(kRegistryLost);
  // The first list has revision 1 and a fixed name and colour for M1, unlike default_registry,
  // which uses the id as the name.
  const auto bytes = serialize_tenant_registry(
      {Tenant{"M1", kWriterExistingTenantName, kExistingTenantColor, std::nullopt}}, 1);
  if (!bytes) return fail(bytes.error());
  if (auto written = write_protected_file(coordination_dir, kRegistryFile, kFirstRegistryOperation, *bytes,
                                          LeftTemp::rewrite, CrashStep::first_registry_temp,
                                          CrashStep::first_registry_replace);
      !written) {
    return fail(written.error());
  }
  // Read back from disk, so the caller gets what the file holds after the protected write, checked
  // by the same rules as an existing file.
  return read_and_check(path);
}

}  // namespace belvanto
