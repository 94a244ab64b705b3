#include "tenant_creation/tenant_root.h"

#include <string_view>
#include <system_error>

#include "common/text.h"
#include "platform/creation_fs.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/crash_steps.h"
#include "tenant_creation/creation_journal.h"

namespace belvanto {

namespace {

constexpr std::string_view kStagingPrefix = ".Belvanto_";
constexpr std::string_view kStagingSuffix = ".pending";
constexpr std::size_t kOperationIdDigits = 32;

constexpr const char* kStagingNotCreated = "Mandanten-Vorbereitung kann nicht angelegt werden";
constexpr const char* kStagingInvalid = "Mandanten-Vorbereitung ist ungueltig";
constexpr const char* kStagingForeignMarker = "Mandanten-Vorbereitung gehoert nicht zum Vorgang";
constexpr const char* kStagingUnlistable = "Mandanten-Vorbereitung ist nicht lesbar";
constexpr const char* kStagingForeignContent = "Fremder Mandanten-Vorbereitungsbestand";
constexpr const char* kMarkerNotSerializable = "Mandanten-Marker ist ungueltig";
constexpr const char* kMarkerNotCreated = "Mandanten-Marker kann nicht angelegt werden";
constexpr const char* kMarkerNotWritten = "Mandanten-Marker kann nicht geschrieben werden";
constexpr const char* kMarkerNotRemoved = "Abgebrochener Mandanten-Marker kann nicht bereinigt werden";
constexpr const char* kRootAclNotSet = "Mandanten-Root-ACL konnte nicht gesetzt werden";
constexpr const char* kRootNotActivated = "Mandanten-Root kann nicht aktiviert werden";
constexpr const char* kRootMissing = "Mandanten-Root fehlt";
constexpr const char* kRootInvalid = "Mandanten-Root ist ungueltig";
constexpr const char* kRootUnreadable = "Mandanten-Root ist nicht lesbar";
constexpr const char* kRootHoldsLink = "Mandanten-Root enthaelt einen Link";
constexpr const char* kOwnerMarkerMissing = "Mandanten-Eigentumsmarker fehlt";
constexpr const char* kOwnerMarkerInvalid = "Mandanten-Eigentumsmarker ist ungueltig";
constexpr const char* kOwnerMarkerUnreadable = "Mandanten-Eigentumsmarker ist nicht lesbar";
constexpr const char* kRootForeign = "Mandanten-Root gehoert nicht zum Anlagevorgang";

constexpr std::size_t kMarkerMaxBytes = 4096;

// The staging folder's entries, or nothing when it cannot be listed.
std::optional<std::size_t> count_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
  if (ec) return std::nullopt;
  return count;
}

// The staging folder as this operation can continue it: created when absent; refused when it
// is no real folder or holds what another operation put there. A marker that fails the
// record check is this operation's own write that stopped halfway (the folder's name ties it to
// the operation): it is deleted and written again.
Status take_staging_folder(const std::filesystem::path& staging, const Journal& journal) {
  if (!platform::metadata_follow(staging)) {
    if (!platform::create_folder_with_rights(staging, platform::FolderRights::tenant_root)) {
      return fail(kStagingNotCreated);
    }
    crash_after(CrashStep::staging_folder);
    return ok();
  }
  const auto itself = platform::metadata_nofollow(staging);
  if (!itself || itself->is_link || itself->type != platform::EntryType::directory) return fail(kStagingInvalid);
  const auto marker = staging / kTenantCreateMarkerFile;
  if (platform::metadata_follow(marker)) {
    const auto file = platform::read_regular_file(marker, kMarkerMaxBytes, platform::LinkRule::refuse);
    if (!file || file->outcome != platform::ReadOutcome::read) return fail(kStagingInvalid);
    const auto record = check_creation_journal(file->bytes);
    if (!record) {
      if (!platform::remove_file(marker)) return fail(kMarkerNotRemoved);
      return ok();
    }
    if (record->operation_id != journal.operation_id) return fail(kStagingForeignMarker);
    return ok();
  }
  const auto entries = count_entries(staging);
  if (!entries) return fail(kStagingUnlistable);
  if (*entries != 0) return fail(kStagingForeignContent);
  return ok();
}

Status write_marker(const std::filesystem::path& marker, const Journal& journal) {
  const auto bytes = write_tenant_create_journal(journal);
  if (!bytes) return fail(kMarkerNotSerializable);
  auto file = platform::create_new_file(marker);
  if (!file) return fail(kMarkerNotCreated);
  if (!file->write_all(*bytes) || !file->flush()) {
    file->close();
    return fail(kMarkerNotWritten);
  }
  file->close();
  return ok();
}

// The id of a tenant that a creation makes (M2 and up) in any letter case: its folder is named
// after it.
bool is_created_tenant_id(std::string_view id) {
  if (id.empty() || (id.front() != 'M' && id.front() != 'm')) return false;
  std::string canonical(id);
  canonical.front() = 'M';
  return canonical != "M1" && tenant_folder_path(".", canonical).has_value();
}

bool is_operation_id_in_any_case(std::string_view text) {
  if (text.size() != kOperationIdDigits) return false;
  for (const char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path staging_folder_path(const std::filesystem::path& data_root, const Journal& journal) {
  return data_root / platform::path_from_utf8(std::string(kStagingPrefix) + journal.id + "." + journal.operation_id +
                                              std::string(kStagingSuffix));
}

bool is_created_tenant_folder_name(std::string_view name) {
  const std::string folded = ascii_lower(name);
  std::string_view rest = folded;
  const std::string staging_prefix = ascii_lower(kStagingPrefix);
  if (!rest.starts_with(staging_prefix)) {
    // "Belvanto_M<n>" is the staging name without its dot, id and operation alone.
    const std::string_view folder_prefix = std::string_view(staging_prefix).substr(1);
    return rest.starts_with(folder_prefix) && is_created_tenant_id(rest.substr(folder_prefix.size()));
  }
  rest.remove_prefix(staging_prefix.size());
  if (!rest.ends_with(kStagingSuffix)) return false;
  rest.remove_suffix(kStagingSuffix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return is_created_tenant_id(rest.substr(0, dot)) && is_operation_id_in_any_case(rest.substr(dot + 1));
}

Status prepare_tenant_root(const std::filesystem::path& data_root, const Journal& journal) {
  ASSIGN_OR_RETURN(const auto root, tenant_folder_path(data_root, journal.id));
  if (platform::metadata_follow(root)) return verify_tenant_root_marker(data_root, journal);

  const auto staging = staging_folder_path(data_root, journal);
  if (auto taken = take_staging_folder(staging, journal); !taken) return taken;
  const auto marker = staging / kTenantCreateMarkerFile;
  if (!platform::metadata_follow(marker)) {
    if (auto written = write_marker(marker, journal); !written) return written;
    crash_after(CrashStep::marker);
  }
  if (!platform::apply_tenant_root_rights(staging)) return fail(kRootAclNotSet);
  crash_after(CrashStep::root_rights);
  if (!platform::rename_folder_no_replace(staging, root)) return fail(kRootNotActivated);
  crash_after(CrashStep::root_rename);
  return verify_tenant_root_marker(data_root, journal);
}

Status verify_tenant_root_marker(const std::filesystem::path& data_root, const Journal& journal) {
  ASSIGN_OR_RETURN(const auto root, tenant_folder_path(data_root, journal.id));
  const auto meta = platform::metadata_nofollow(root);
  if (!meta) return fail(kRootMissing);
  if (meta->is_link || meta->type != platform::EntryType::directory) return fail(kRootInvalid);

  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return fail(kRootUnreadable);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto entry = platform::metadata_nofollow(it->path());
    if (!entry) return fail(kRootUnreadable);
    if (entry->is_link) return fail(kRootHoldsLink);
  }
  if (ec) return fail(kRootUnreadable);

  const auto marker = root / kTenantCreateMarkerFile;
  const auto marker_meta = platform::metadata_nofollow(marker);
  if (!marker_meta) return fail(kOwnerMarkerMissing);
  if (marker_meta->is_link || marker_meta->type == platform::EntryType::directory) return fail(kOwnerMarkerInvalid);
  const auto file = platform::read_regular_file(marker, kMarkerMaxBytes, platform::LinkRule::refuse);
  if (!file) return fail(kOwnerMarkerUnreadable);
  if (file->outcome != platform::ReadOutcome::read) return fail(kOwnerMarkerInvalid);
  ASSIGN_OR_RETURN(const auto record, check_creation_journal(file->bytes));
  if (record.operation_id != journal.operation_id || record.id != journal.id) return fail(kRootForeign);
  return ok();
}

}  // namespace belvanto
