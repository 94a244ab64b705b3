#include "tenant_creation/next_creation_target.h"

#include <cstdint>
#include <limits>

#include "common/text.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/creation_journal.h"

namespace belvanto {

namespace {

constexpr const char* kTargetIdInvalid = "Mandanten-ID ist ungueltig";
constexpr const char* kGap = "Luecke in der Mandantenliste; keine Neuanlage";
constexpr const char* kJournalIdInvalid = "Anlagejournal-ID ist ungueltig";
constexpr const char* kJournalOutOfSequence = "Anlagejournal passt nicht zur Mandantenfolge";
constexpr const char* kFolderNotCheckable = "-Datenordner ist nicht pruefbar";

std::optional<std::uint64_t> number_after_first(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return parse_unsigned_decimal(id.substr(1), std::numeric_limits<std::uint32_t>::max(), true);
}

}  // namespace

Result<std::optional<CreationTarget>> next_creation_target(const std::filesystem::path& data_root,
                                                           const Registry& registry) {
  ASSIGN_OR_RETURN(const auto pending, open_coordination_dir(data_root));

  // Kept wider than a tenant number so that a full list of 32-bit numbers cannot wrap around.
  std::uint64_t next = 1;
  for (const auto& tenant : registry.tenants) {
    const auto number = number_after_first(tenant.id);
    if (!number) return fail(kTargetIdInvalid);
    if (*number != next) return fail(kGap);
    ++next;
  }

  if (pending) {
    const std::string& journal_id = *pending;
    const auto number = number_after_first(journal_id);
    if (!number) return fail(kJournalIdInvalid);
    bool listed = false;
    for (const auto& tenant : registry.tenants) listed = listed || tenant.id == journal_id;
    if (*number != next && !listed) return fail(kJournalOutOfSequence);
    // An interrupted creation may have made the folder already, so it is not looked at.
    return std::optional<CreationTarget>(CreationTarget{journal_id, true});
  }

  std::string target = "M";
  target += std::to_string(next);
  ASSIGN_OR_RETURN(const auto folder, tenant_folder_path(data_root, target));
  // Anything under that name, a dangling link included, keeps a new tenant from being created
  // over it.
  const auto meta = platform::metadata_nofollow(folder);
  if (meta) return std::optional<CreationTarget>();
  if (platform::is_not_found(meta.error().code)) return std::optional<CreationTarget>(CreationTarget{target, false});
  return fail(target + kFolderNotCheckable);
}

}  // namespace belvanto
