/*
 * Builds registry, tenant, journal and display JSON texts by plain string concatenation, then
 * writes them into a temporary data tree through TenantDataRoot. Every path the class returns
 * derives from root(), which lies under the temporary folder, so tests never touch a real data
 * root. The environment overrides live exactly as long as the TenantDataRoot object.
 */
#pragma once
// A machine data root under a temporary folder (PROGRAMDATA points at it for the life of the
// fixture, the isolated launch context is cleared) with helpers that lay out the tenant
// registry, tenant folders, display records and the creation journal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "records/records.h"
#include "support/fixtures.h"

namespace belvanto::test {

// Two distinct fixed operation ids, so tests can tell one creation operation from another.
inline constexpr const char* kOperationA = "0123456789ABCDEF0123456789ABCDEF";
inline constexpr const char* kOperationB = "FEDCBA9876543210FEDCBA9876543210";

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; control characters pass
// through unescaped.
inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The logo key is omitted entirely when the tenant has no logo, rather than written as null.
inline std::string tenant_json(const Tenant& tenant) {
  std::string out = "{\"id\":" + json_text(tenant.id) + ",\"name\":" + json_text(tenant.name) +
                    ",\"color\":" + json_text(tenant.color);
  if (tenant.logo) out += ",\"logo\":" + json_text(*tenant.logo);
  return out + "}";
}

inline std::string registry_json(const std::vector<Tenant>& tenants, std::uint64_t revision = 1,
                                 std::string_view schema = kRegistrySchema) {
  // Revision and schema can be overridden so tests can produce registries that are stale or of an
  // unknown schema.
  std::string out = "{\"schema\":" + json_text(schema) + ",\"revision\":" + std::to_string(revision) + ",\"tenants\":[";
  // A comma goes before every entry except the first; an empty vector gives "tenants":[].
  for (std::size_t i = 0; i < tenants.size(); ++i) out += (i ? "," : "") + tenant_json(tenants[i]);
  return out + "]}";
}

inline std::string journal_json(std::string_view id, std::string_view operation, std::string_view phase) {
  return "{\"schema\":" + json_text(kJournalSchema) + ",\"id\":" + json_text(id) +
         ",\"operation_id\":" + json_text(operation) + ",\"phase\":" + json_text(phase) + "}";
}

inline std::string display_json(std::string_view id, std::string_view name, std::string_view color) {
  return "{\"schema\":" + json_text(kDisplaySchema) + ",\"id\":" + json_text(id) + ",\"name\":" + json_text(name) +
         ",\"color\":" + json_text(color) + "}";
}

// A tenant as the registry lists it, named after its id.
inline Tenant listed(std::string id, std::string color = "#112233") {
  // The name is built from id before id is moved into the Tenant, so "M2" yields the name "Mandant
  // M2".
  std::string name = "Mandant " + id;
  return Tenant{std::move(id), std::move(name), std::move(color), std::nullopt};
}

inline std::vector<Tenant> listed_all(std::initializer_list<const char*> ids) {
  std::vector<Tenant> out;
  for (const char* id : ids) out.push_back(listed(id));
  return out;
}

class TenantDataRoot {
 public:
  TenantDataRoot()
      : program_data_("PROGRAMDATA", platform::path_to_utf8(tmp_.path()).c_str()),
        elevated_program_data_("BELVANTO_TEST_ELEVATED_PROGRAMDATA", platform::path_to_utf8(tmp_.path()).c_str()),
        home_("BELVANTO_HOME", nullptr),
        port_("BELVANTO_DESKTOP_PORT", nullptr),
        instance_("BELVANTO_SINGLE_INSTANCE_ID", nullptr),
        title_("BELVANTO_WINDOW_TITLE", nullptr) {}

  const std::filesystem::path& temp() const { return tmp_.path(); }
  std::filesystem::path root() const { return tmp_.path() / "Norvane"; }
  std::filesystem::path coordination() const { return root() / "MultiMandant"; }
  std::filesystem::path registry_path() const { return coordination() / "mandanten.v1.json"; }
  std::filesystem::path journal_path() const { return coordination() / "tenant-create.pending.json"; }

  static std::string folder_name(std::string_view id) {
    // Only M1 maps to the bare folder "Belvanto"; any other id gets a suffix, so "M2" gives
    // "Belvanto_M2".
    return id == "M1" ? std::string("Belvanto") : "Belvanto_" + std::string(id);
  }
  std::filesystem::path tenant_folder(std::string_view id) const { return root() / folder_name(id); }

  // Always writes revision 1 with the default schema; use write_registry_text for anything else.
  void write_registry(const std::vector<Tenant>& tenants) const { write_file(registry_path(), registry_json(tenants)); }
  void write_registry_text(std::string_view text) const { write_file(registry_path(), text); }
  void make_tenant_folder(std::string_view id) const { std::filesystem::create_directories(tenant_folder(id)); }
  void make_coordination() const { std::filesystem::create_directories(coordination()); }
  void write_display(std::string_view id, std::string_view name, std::string_view color) const {
    write_file(tenant_folder(id) / "tenant-display.v1.json", display_json(id, name, color));
  }
  // Writes arbitrary text, so tests can plant malformed display records.
  void write_display_text(std::string_view id, std::string_view text) const {
    write_file(tenant_folder(id) / "tenant-display.v1.json", text);
  }
  // The defaults describe a reservation by operation A, the usual starting state for a pending
  // creation.
  void write_journal(std::string_view id, std::string_view operation = kOperationA,
                     std::string_view phase = "reserved") const {
    write_file(journal_path(), journal_json(id, operation, phase));
  }
  void write_prepared(std::string_view operation, std::string_view content) const {
    // The temporary file name embeds the operation id, e.g. ".tenant-create.pending.json.<op>.tmp"
    // next to the journal.
    write_file(coordination() / (".tenant-create.pending.json." + std::string(operation) + ".tmp"), content);
  }

 private:
  // Declared first so the folder exists before the environment members read its path; members are
  // destroyed in reverse order, so the variables are restored before the folder goes.
  TempDir tmp_;
  ScopedEnv program_data_;
  ScopedEnv elevated_program_data_;
  ScopedEnv home_;
  ScopedEnv port_;
  ScopedEnv instance_;
  ScopedEnv title_;
};

}  // namespace belvanto::test
